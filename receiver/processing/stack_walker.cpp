/*
 * Recovers each thread's chain of callers from an x86-64 minidump. walkCrashingThread and
 * walkAllThreads build one Walker, which holds a view of the dump's stacks and memory, a
 * base-sorted module index and a per-module cache of parsed binaries that every thread it walks
 * shares. Walker::walk starts from the thread's context registers and asks unwindWithUnwindData
 * for each caller, which applies the binary's unwind codes or emulates an epilogue; when that
 * fails or gives an implausible caller, unwindByScan searches the stack for a word that passes
 * looksLikeReturnAddress. Each caller's register state becomes the next callee, and registers a
 * callee may clobber are dropped from the known set at every step. walk resets the stack bounds on
 * each call, so threads are walked one after another through the same Walker.
 */
#include "receiver/processing/stack_walker.h"

#include <algorithm>
#include <limits>

#include "receiver/processing/little_endian.h"
#include "receiver/processing/module_image_memory.h"

namespace crashreporter {
namespace {

// The registers a callee must preserve (Windows x64 calling convention): RBX,
// RSP, RBP, RSI, RDI, R12-R15. The others are unknown in a caller.
constexpr std::uint16_t nonvolatileRegisters = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | 0xF000u;

// Registers of one frame as far as unwinding has recovered them: `value` is indexed by register
// number, `known` has one bit per register whose value can be relied on, and `rip` is kept apart
// from the sixteen. Masking `known` leaves old numbers in `value`, so readers check has() first.
struct RegisterState {
    std::array<std::uint64_t, 16> value{};
    std::uint16_t known = 0;
    std::uint64_t rip = 0;

    bool has(unsigned reg) const { return (known >> reg) & 1u; }
    void set(unsigned reg, std::uint64_t v) {
        value[reg] = v;
        known = static_cast<std::uint16_t>(known | (1u << reg));
    }
    std::uint64_t rsp() const { return value[registerRsp]; }
};

// x86-64 user and kernel halves: bits 63..47 all equal.
bool isCanonical(std::uint64_t address) {
    // Example: 0x00007FFFFFFFFFFF and 0xFFFF800000000000 pass, while 0x0000800000000000 fails;
    // zero counts as canonical, so a zero instruction pointer has to be ruled out elsewhere.
    return address < 0x0000800000000000ull || address >= 0xFFFF800000000000ull;
}

// True when the bytes just before a return address end with a call instruction:
// E8 rel32, or FF /2 with any of its ModRM forms (register, [reg], [reg+disp8],
// [reg+disp32], SIB, RIP-relative). `before` ends at the return address.
bool endsWithCall(std::span<const std::byte> before) {
    const std::size_t n = before.size();
    // at(k) reads the k-th byte counting back from the return address, so at(1) is the last byte
    // before it.
    auto at = [&](std::size_t back) { return std::to_integer<std::uint8_t>(before[n - back]); };
    if (n >= 5 && at(5) == 0xE8) return true;
    // FF followed by a ModRM with reg field 2, then `tail` bytes of SIB and displacement.
    for (std::size_t length = 2; length <= 7 && length <= n; ++length) {
        if (at(length) != 0xFF) continue;
        const std::uint8_t modrm = at(length - 1);
        if (((modrm >> 3) & 7) != 2) continue;
        const unsigned mod = modrm >> 6;
        const unsigned rm = modrm & 7;
        std::size_t expected = 2; // opcode, ModRM
        if (mod != 3 && rm == 4) {
            ++expected; // SIB
            // The SIB byte sits right after ModRM; with mod 0, a base field of 5 means a 32-bit
            // displacement follows in place of a base register.
            const unsigned base = at(length - 2) & 7;
            if (mod == 0 && base == 5) expected += 4;
        }
        if (mod == 0 && rm == 5) expected += 4; // RIP-relative disp32
        else if (mod == 1) expected += 1;
        else if (mod == 2) expected += 4;
        if (expected == length) return true;
    }
    return false;
}

// Holds what every walk of one process shares: the dump's memory, the modules ordered by base
// address, and each module's parsed binary, filled lazily as frames reach it.
class Walker {
public:
    Walker(const CrashedProcess& process, const MinidumpSource& dump, const ModuleImageLookup& images,
           const WalkLimits& limits)
        : process_(process), memory_(dump, memoryRanges(process)), images_(images), limits_(limits),
          parsed_(process.modules.size()) {
        // moduleOrder_ holds indexes into process.modules sorted by base, so moduleAt can
        // binary-search without reordering the process's own list.
        moduleOrder_.resize(process.modules.size());
        for (std::size_t i = 0; i < moduleOrder_.size(); ++i) moduleOrder_[i] = i;
        std::sort(moduleOrder_.begin(), moduleOrder_.end(),
                  [&](std::size_t a, std::size_t b) { return process.modules[a].base < process.modules[b].base; });
    }

    // Walks one thread from its context through its stack memory, keeping its
    // first `maxFrames` frames; with `bottomFrames`, it walks on (to `maxWalked`
    // frames in all) and keeps the last `bottomFrames` too.
    StackWalk walk(const Amd64Registers& context, const DumpMemoryRange& stack, std::size_t maxFrames,
                   std::size_t bottomFrames = 0, std::size_t maxWalked = 0) {
        stackStart_ = stack.start;
        stackEnd_ = stack.start + stack.size;
        StackWalk walk;
        RegisterState state;
        // The context gives all sixteen integer registers, so the first frame starts with every
        // register known, which the first function's unwind codes may need.
        for (unsigned r = 0; r < 16; ++r) state.set(r, context.integer[r]);
        state.rip = context.rip;
        walk.frames.push_back(frameFor(state, FrameTrust::Context, false));
        FrameTrust trust = FrameTrust::Context;
        // Past the top: the last bottomFrames frames, in a ring from `bottomNext`.
        std::vector<StackFrame> bottom;
        std::size_t bottomNext = 0;
        // walked counts every frame produced, the context frame included, whether it was kept at
        // the top, kept in the ring, or later overwritten in it.
        std::uint64_t walked = 1;
        // Example: maxFrames 1024, bottomFrames 64 and 2000 frames walked give framesLeftOut 2000
        // - 1024 - 64 = 912 and leftOutAfter 1024; the rotate moves the oldest ring entry, at
        // bottomNext, to the front so the bottom frames stay in caller order.
        auto finish = [&](WalkEnd end, std::string reason) {
            if (!bottom.empty()) {
                walk.framesLeftOut = walked - walk.frames.size() - bottom.size();
                if (walk.framesLeftOut > 0) walk.leftOutAfter = walk.frames.size();
                std::rotate(bottom.begin(), bottom.begin() + static_cast<std::ptrdiff_t>(bottomNext), bottom.end());
                walk.frames.insert(walk.frames.end(), bottom.begin(), bottom.end());
            }
            walk.end = end;
            walk.endReason = std::move(reason);
            return std::move(walk);
        };
        for (;;) {
            // The context frame's RIP is the instruction the thread stopped at; callers hold
            // return addresses, which are looked up one byte back.
            const bool isCaller = walked > 1;
            FrameTrust callerTrust = FrameTrust::Cfi;
            auto caller = unwindWithUnwindData(state, isCaller);
            // A zero RIP with a growing stack pointer marks the thread's outermost frame; it is
            // caught here because isCanonical accepts zero, so acceptable would let it through.
            if (caller && caller->rip == 0 && caller->rsp() > state.rsp())
                return finish(WalkEnd::EndOfStack, "the unwind data ends the stack");
            if (caller && !acceptable(state, *caller)) caller.reset();
            if (!caller) {
                callerTrust = FrameTrust::Scan;
                // The scan gets the current frame's trust, which decides how many words it may
                // search.
                caller = unwindByScan(state, trust);
            }
            if (!caller) return finish(WalkEnd::NoCallerFound, "no caller found by unwind data or by scanning the stack");
            // With a bottom ring the limit is maxWalked, never below maxFrames; without one it is
            // maxFrames. The check follows a successful unwind, so FrameLimit means more frames
            // existed: with maxFrames 64 and no ring, the 65th caller is found and the walk stops
            // there.
            const std::size_t limit = bottomFrames > 0 ? std::max(maxWalked, maxFrames) : maxFrames;
            if (walked >= limit) return finish(WalkEnd::FrameLimit, "stopped at " + std::to_string(limit) + " frames");
            ++walked;
            // Frames fill the top list, then the ring up to bottomFrames, then overwrite the
            // ring's oldest slot, so bottomNext always points at the oldest entry. With
            // bottomFrames 0 the limit is maxFrames and the top list never fills first, so the
            // overwrite never meets an empty ring.
            if (walk.frames.size() < maxFrames) {
                walk.frames.push_back(frameFor(*caller, callerTrust, true));
            } else if (bottom.size() < bottomFrames) {
                bottom.push_back(frameFor(*caller, callerTrust, true));
            } else {
                bottom[bottomNext] = frameFor(*caller, callerTrust, true);
                bottomNext = (bottomNext + 1) % bottom.size();
            }
            state = *caller;
            trust = callerTrust;
        }
    }

    // The frame of an instruction address alone, for a thread whose stack is not saved.
    StackFrame contextFrame(std::uint64_t instruction, std::uint64_t stackPointer) const {
        // Nothing is unwound here, so the address is looked up as it stands, as for a first frame.
        StackFrame frame{instruction, instruction, stackPointer, FrameTrust::Context, {}, 0};
        frame.moduleIndex = moduleAt(instruction);
        if (frame.moduleIndex) frame.moduleOffset = instruction - process_.modules[*frame.moduleIndex].base;
        return frame;
    }

private:
    static std::vector<DumpMemoryRange> memoryRanges(const CrashedProcess& process) {
        // Every kept thread's stack, then the memory lists (which often hold the stacks again).
        std::vector<DumpMemoryRange> ranges;
        if (process.crashingThread && process.crashingThread->stack) ranges.push_back(*process.crashingThread->stack);
        for (const DumpThread& thread : process.threads)
            if (thread.stack) ranges.push_back(*thread.stack);
        ranges.insert(ranges.end(), process.memory.begin(), process.memory.end());
        return ranges;
    }

    StackFrame frameFor(const RegisterState& state, FrameTrust trust, bool isCaller) const {
        StackFrame frame;
        frame.instructionAddress = state.rip;
        // Looking one byte back keeps a call that ends a function inside that function for symbol
        // lookup; a zero RIP stays zero instead of wrapping.
        frame.lookupAddress = isCaller && state.rip != 0 ? state.rip - 1 : state.rip;
        frame.stackPointer = state.rsp();
        frame.trust = trust;
        frame.moduleIndex = moduleAt(frame.lookupAddress);
        if (frame.moduleIndex) frame.moduleOffset = frame.lookupAddress - process_.modules[*frame.moduleIndex].base;
        return frame;
    }

    std::optional<std::size_t> moduleAt(std::uint64_t address) const {
        // upper_bound gives the first module whose base is above the address; stepping back from
        // it visits modules whose bases are at or below the address, nearest first. Example: with
        // bases 0x1000 and 0x5000, address 0x5200 tries the 0x5000 module first.
        auto after = std::upper_bound(moduleOrder_.begin(), moduleOrder_.end(), address,
                                      [&](std::uint64_t value, std::size_t i) { return value < process_.modules[i].base; });
        // Overlapping images (a damaged dump) are looked through a few deep, not all.
        for (int depth = 0; depth < 8 && after != moduleOrder_.begin(); ++depth) {
            --after;
            if (process_.modules[*after].contains(address)) return *after;
        }
        return std::nullopt;
    }

    // The module's binary, parsed once; nothing when there is none, it is not a
    // PE32+ x86-64 image, or it is not the build the dump recorded.
    const PeImage* imageOf(std::size_t module) {
        // parsed_ has two optional layers: the outer one records that the lookup was tried, the
        // inner one whether it gave a usable image, so a missing or mismatched binary is never
        // fetched or parsed twice.
        auto& slot = parsed_[module];
        if (!slot) {
            slot.emplace();
            if (images_) {
                const DumpModule& record = process_.modules[module];
                if (auto bytes = images_(record)) {
                    auto image = PeImage::parse(*bytes);
                    // An image of another build is dropped, leaving the slot engaged but empty.
                    if (image && isBuildOf(*image, record)) *slot = std::move(image);
                }
            }
        }
        return *slot ? &**slot : nullptr;
    }

    // The caller's stack pointer must strictly grow, so each step makes progress and the walk
    // ends, and must stay within the thread's saved stack; sitting exactly at its end is allowed.
    bool acceptable(const RegisterState& callee, const RegisterState& caller) const {
        return isCanonical(caller.rip) && caller.rsp() > callee.rsp() && caller.rsp() >= stackStart_ &&
               caller.rsp() <= stackEnd_;
    }

    std::optional<std::uint64_t> readStack(std::uint64_t address) const { return memory_.readU64(address); }

    std::optional<RegisterState> unwindWithUnwindData(const RegisterState& state, bool isCaller) {
        // Callers found by scanning know only RSP; without RSP no unwind data can be applied.
        if (!state.has(registerRsp)) return std::nullopt;
        // The same one-byte-back lookup as frameFor, so a return address just past a function's
        // end still finds the function that made the call.
        const std::uint64_t lookup = isCaller ? state.rip - 1 : state.rip;
        auto module = moduleAt(lookup);
        if (!module) return std::nullopt;
        const PeImage* image = imageOf(*module);
        // A binary whose unwind data has a problem is not used at all, leaving the frame to
        // scanning.
        if (!image || !image->unwindDataProblem().empty()) return std::nullopt;
        const std::uint64_t base = process_.modules[*module].base;
        const auto lookupRva = static_cast<std::uint32_t>(lookup - base);
        const std::uint64_t ripRva = state.rip - base;

        auto function = image->findRuntimeFunction(lookupRva);
        if (!function) {
            // No entry: a leaf function, which keeps its return address at RSP. Only in code.
            if (!image->isExecutable(lookupRva)) return std::nullopt;
            return popReturnAddress(state);
        }
        auto info = image->unwindInfo(*function);
        if (!info) return std::nullopt;

        // offset is unsigned, so a RIP before the function's begin address wraps to a huge number
        // and never counts as inside the prolog.
        const std::uint64_t offset = ripRva - function->beginAddress;
        const bool inProlog = ripRva >= function->beginAddress && offset < info->prologSize;
        // Epilogue emulation is tried only past the prolog and while RIP lies inside the
        // function's range; if the bytes there are not an epilogue, the unwind codes are applied
        // in full.
        if (!inProlog && ripRva < function->endAddress) {
            if (auto epilogue = emulateEpilogue(*image, *function, static_cast<std::uint32_t>(ripRva), state)) return epilogue;
        }

        RegisterState caller = state;
        // Codes whose instruction has not run yet are skipped; only the entry
        // holding the instruction can be in its prolog.
        std::uint32_t prologOffset = inProlog ? static_cast<std::uint32_t>(offset) : std::numeric_limits<std::uint32_t>::max();
        bool machineFrame = false;
        // Chained entries continue the same function's prolog, so their codes apply in full;
        // maxChainedUnwindInfos caps the chain, so entries that chain in a loop still end the
        // unwind.
        for (std::size_t depth = 0;; ++depth) {
            if (!applyUnwindCodes(*info, prologOffset, caller, machineFrame)) return std::nullopt;
            if (!info->chained) break;
            if (depth + 1 >= limits_.maxChainedUnwindInfos) return std::nullopt;
            info = image->unwindInfo(*info->chained);
            if (!info) return std::nullopt;
            prologOffset = std::numeric_limits<std::uint32_t>::max();
        }
        // A machine frame already gave RIP and RSP from the interrupt frame; otherwise the return
        // address sits at the unwound RSP and is popped.
        if (!machineFrame) {
            auto returnAddress = readStack(caller.rsp());
            if (!returnAddress) return std::nullopt;
            caller.rip = *returnAddress;
            caller.value[registerRsp] += 8;
        }
        // Only callee-saved registers carry over to the caller; the mask keeps RSP known.
        caller.known &= nonvolatileRegisters;
        return caller;
    }

    // Applies one UNWIND_INFO's codes (reverse prolog order) to `state`.
    bool applyUnwindCodes(const UnwindInfo& info, std::uint32_t prologOffset, RegisterState& state, bool& machineFrame) const {
        // Saves are relative to the frame as the prolog left it: the frame register
        // minus FrameOffset * 16 once UWOP_SET_FPREG has run, RSP otherwise.
        std::uint64_t frameBase = state.rsp();
        // frameBase is fixed once, before any code runs, so saves are read from the frame as the
        // prolog, whole or partly run, left it. Example: a frame register with FrameOffset 2 gives
        // a base 32 bytes below its value.
        if (info.frameRegister != 0) {
            const bool frameRegisterSet = std::any_of(info.codes.begin(), info.codes.end(), [&](const UnwindCode& code) {
                return code.operation == UnwindOperation::SetFrameRegister && code.codeOffset <= prologOffset;
            });
            if (frameRegisterSet) {
                if (!state.has(info.frameRegister)) return false;
                frameBase = state.value[info.frameRegister] - std::uint64_t{info.frameOffset} * 16;
            }
        }
        // Codes are stored in reverse prolog order, so applying them front to back undoes the
        // prolog from its last instruction to its first.
        for (const UnwindCode& code : info.codes) {
            if (code.codeOffset > prologOffset) continue;
            switch (code.operation) {
            case UnwindOperation::PushNonvolatile: {
                auto saved = readStack(state.rsp());
                // A push or save that claims to restore RSP would break the stack-pointer
                // bookkeeping, so it fails the unwind.
                if (!saved || code.reg == registerRsp) return false;
                state.set(code.reg, *saved);
                state.value[registerRsp] += 8;
                break;
            }
            case UnwindOperation::AllocateLarge:
            case UnwindOperation::AllocateSmall:
                state.value[registerRsp] += code.value;
                break;
            case UnwindOperation::SetFrameRegister:
                if (!state.has(info.frameRegister)) return false;
                state.value[registerRsp] = state.value[info.frameRegister] - std::uint64_t{info.frameOffset} * 16;
                break;
            case UnwindOperation::SaveNonvolatile: {
                auto saved = readStack(frameBase + code.value);
                if (!saved || code.reg == registerRsp) return false;
                state.set(code.reg, *saved);
                break;
            }
            case UnwindOperation::PushMachineFrame: {
                // The CPU pushed SS, RSP, EFLAGS, CS, RIP (and perhaps an error code).
                const std::uint64_t at = state.rsp() + (code.value != 0 ? 8 : 0);
                auto rip = readStack(at);
                auto rsp = readStack(at + 24);
                if (!rip || !rsp) return false;
                state.rip = *rip;
                state.value[registerRsp] = *rsp;
                machineFrame = true;
                break;
            }
            case UnwindOperation::SaveXmm128:   // XMM registers are not tracked
            case UnwindOperation::Epilog:       // epilogues are found by their instructions
            case UnwindOperation::LegacySaveXmm:
                break;
            }
        }
        return true;
    }

    // When the instruction at `ripRva` begins the rest of an epilogue, as Windows
    // recognises one: an optional `add rsp, imm` or `lea rsp, [reg + disp]`, then
    // `pop`s, then `ret` or a REX.W indirect `jmp` (a tail call), following
    // `jmp`s that stay inside the function. Its effect on `state`; nothing when it
    // is not an epilogue or a read fails.
    std::optional<RegisterState> emulateEpilogue(const PeImage& image, const RuntimeFunction& function,
                                                 std::uint32_t ripRva, const RegisterState& state) const {
        RegisterState caller = state;
        std::uint64_t rva = ripRva;
        auto code = image.bytesFromRva(ripRva, 16);
        // Bytes past what the binary gave read as 0x100, which no opcode test matches, so a short
        // read fails comparisons instead of indexing past the span.
        auto byte = [&](std::size_t i) { return i < code.size() ? std::to_integer<std::uint8_t>(code[i]) : 0x100u; };

        // The first two forms add a sign-extended 8-bit or 32-bit immediate to RSP, each only when
        // all its bytes were read.
        if (byte(0) == 0x48 && byte(1) == 0x83 && byte(2) == 0xC4 && code.size() >= 4) {
            caller.value[registerRsp] += static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(byte(3))));
            rva += 4;
        } else if (byte(0) == 0x48 && byte(1) == 0x81 && byte(2) == 0xC4 && code.size() >= 7) {
            caller.value[registerRsp] += static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(*readU32At(code, 3))));
            rva += 7;
        } else if ((byte(0) == 0x48 || byte(0) == 0x49) && byte(1) == 0x8D && byte(2) != 0x100u) {
            const unsigned modrm = byte(2);
            const unsigned mod = modrm >> 6;
            const unsigned base = (modrm & 7) | ((byte(0) & 1) << 3);
            if (((modrm >> 3) & 7) != registerRsp || (modrm & 7) == 4 || (mod != 1 && mod != 2)) return std::nullopt;
            if (!caller.has(base)) return std::nullopt;
            std::int64_t displacement = 0;
            if (mod == 1 && code.size() >= 4) displacement = static_cast<std::int8_t>(byte(3));
            else if (mod == 2 && code.size() >= 7) displacement = static_cast<std::int32_t>(*readU32At(code, 3));
            else return std::nullopt;
            caller.value[registerRsp] = caller.value[base] + static_cast<std::uint64_t>(displacement);
            rva += mod == 1 ? 4 : 7;
        }

        // First decide that the rest is an epilogue, then pop; a pop's read may fail.
        struct Pop {
            unsigned reg;
        };
        std::vector<Pop> pops;
        std::uint64_t returnImmediate = 0;
        // The instruction cap bounds followed jumps too, so jumps that loop inside the function
        // give no result.
        for (std::size_t instruction = 0;; ++instruction) {
            if (instruction >= limits_.maxEpilogueInstructions) return std::nullopt;
            code = image.bytesFromRva(static_cast<std::uint32_t>(rva), 16);
            std::size_t i = 0;
            unsigned rex = 0;
            // A REX prefix is taken off first: its low bit extends a pop's register to R8 to R15,
            // and its W bit marks the indirect tail-call jump.
            if ((byte(0) & 0xF0) == 0x40) {
                rex = byte(0);
                i = 1;
            }
            const unsigned op = byte(i);
            if (op >= 0x58 && op <= 0x5F) {
                const unsigned reg = (op - 0x58) | ((rex & 1) << 3);
                if (reg == registerRsp) return std::nullopt;
                pops.push_back({reg});
                rva += i + 1;
                continue;
            }
            // The epilogue ends at a plain return, a return that also releases a 16-bit count of
            // bytes, a repeated-prefix return, or a REX.W indirect jump whose ModRM reg field is
            // 4; any other instruction means RIP was not in an epilogue.
            if (rex == 0 && op == 0xC3) break;
            if (rex == 0 && op == 0xC2 && code.size() >= 3) {
                returnImmediate = *readU16At(code, 1);
                break;
            }
            if (rex == 0 && op == 0xF3 && byte(1) == 0xC3) break;
            if ((rex & 0x08) != 0 && op == 0xFF && byte(i + 1) != 0x100u && ((byte(i + 1) >> 3) & 7) == 4) break;
            // Relative jumps are measured from their own end and followed only inside the
            // function: a jump at RVA 0x100 with 8-bit displacement 0x10 goes to 0x112.
            if (rex == 0 && (op == 0xE9 || op == 0xEB)) {
                const std::size_t length = op == 0xE9 ? 5 : 2;
                if (code.size() < length) return std::nullopt;
                const std::int64_t displacement = op == 0xE9 ? static_cast<std::int32_t>(*readU32At(code, 1))
                                                             : static_cast<std::int8_t>(byte(1));
                const std::uint64_t target = rva + length + static_cast<std::uint64_t>(displacement);
                if (target < function.beginAddress || target >= function.endAddress) return std::nullopt;
                rva = target;
                continue;
            }
            return std::nullopt;
        }
        // Pops are replayed in the order they were decoded, each reading the word at the current
        // RSP.
        for (const Pop& pop : pops) {
            auto saved = readStack(caller.rsp());
            if (!saved) return std::nullopt;
            caller.set(pop.reg, *saved);
            caller.value[registerRsp] += 8;
        }
        auto returnAddress = readStack(caller.rsp());
        if (!returnAddress) return std::nullopt;
        caller.rip = *returnAddress;
        // The return releases its own 8 bytes plus any immediate it carried.
        caller.value[registerRsp] += 8 + returnImmediate;
        caller.known &= nonvolatileRegisters;
        return caller;
    }

    // Used for a leaf function, which has no prolog, so RSP points straight at the return address.
    std::optional<RegisterState> popReturnAddress(const RegisterState& state) const {
        auto returnAddress = readStack(state.rsp());
        if (!returnAddress) return std::nullopt;
        RegisterState caller = state;
        caller.rip = *returnAddress;
        caller.value[registerRsp] += 8;
        caller.known &= nonvolatileRegisters;
        return caller;
    }

    // A word that a call instruction could have pushed: inside a loaded module's
    // image, and when its binary is at hand, in code right after a call.
    bool looksLikeReturnAddress(std::uint64_t word) {
        if (word == 0 || !isCanonical(word)) return false;
        // The call lies before the return address: a module's base (a handle on the stack) is not one.
        auto module = moduleAt(word - 1);
        if (!module) return false;
        const PeImage* image = imageOf(*module);
        // Without the binary, landing inside a module's image is all that can be checked.
        if (!image) return true;
        const std::uint64_t rva = word - process_.modules[*module].base;
        // The byte just before the return address, the call's last byte, must lie in an executable
        // section.
        if (!image->isExecutable(static_cast<std::uint32_t>(rva - 1))) return false;
        // Windows from 7 bytes back down to 2 are tried, and the first one the binary gives bytes
        // for decides; because endsWithCall tries every length up to the window's size, a 7-byte
        // window covers every call form it knows, and a shorter one serves near the start of the
        // image.
        for (std::uint32_t back = 7; back >= 2; --back) {
            if (rva < back) continue;
            auto before = image->bytesAtRva(static_cast<std::uint32_t>(rva - back), back);
            if (!before.empty()) return endsWithCall(before);
        }
        return true; // the bytes before it are not in the binary: nothing to check
    }

    std::optional<RegisterState> unwindByScan(const RegisterState& state, FrameTrust trust) {
        // A frame found from the context or unwind data has a reliable RSP, so the scan may search
        // further; after a scanned frame it stays close.
        const std::size_t words =
            trust == FrameTrust::Context || trust == FrameTrust::Cfi ? limits_.scanWordsFromTrustedFrame : limits_.scanWords;
        const std::uint64_t rsp = state.rsp();
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint64_t address = rsp + 8 * i;
            // Stops on address overflow, on leaving the saved stack, or where fewer than 8 bytes
            // of it remain.
            if (address < rsp || address < stackStart_ || address >= stackEnd_ || stackEnd_ - address < 8) break;
            auto word = readStack(address);
            if (!word) break;
            if (!looksLikeReturnAddress(*word)) continue;
            // A scanned caller knows RSP alone, so at the next step any unwind code that needs a
            // frame register fails and the walk may scan again.
            RegisterState caller;
            caller.set(registerRsp, address + 8);
            caller.rip = *word;
            return caller;
        }
        return std::nullopt;
    }

    const CrashedProcess& process_;
    DumpMemory memory_;
    const ModuleImageLookup& images_;
    const WalkLimits& limits_;
    std::vector<std::optional<std::optional<PeImage>>> parsed_;
    std::vector<std::size_t> moduleOrder_;
    // Set at the start of each walk(); acceptable and unwindByScan keep every caller inside these
    // bounds.
    std::uint64_t stackStart_ = 0;
    std::uint64_t stackEnd_ = 0;
};

} // namespace

std::string_view frameTrustText(FrameTrust trust) {
    switch (trust) {
    case FrameTrust::Context: return "context";
    case FrameTrust::Cfi: return "cfi";
    case FrameTrust::FramePointer: return "frame-pointer";
    case FrameTrust::Scan: return "scan";
    }
    // A value outside the enum falls out of the switch and reads as "scan".
    return "scan";
}

namespace {

StackWalk walkCrashing(const CrashedProcess& process, Walker& walker, const WalkLimits& limits) {
    StackWalk walk;
    // A dump that records no architecture is taken as x86-64 and walked.
    if (process.processorArchitecture && *process.processorArchitecture != processorArchitectureAmd64) {
        walk.end = WalkEnd::NotAmd64;
        if (*process.processorArchitecture == processorArchitectureX86) {
            walk.endReason = "x86 dumps are not walked";
            // An x86 dump gets its one context frame from EIP and ESP, looked up in the same
            // module list.
            if (process.crashingThread && process.crashingThread->x86Context)
                walk.frames.push_back(walker.contextFrame(process.crashingThread->x86Context->eip,
                                                          process.crashingThread->x86Context->esp));
        } else {
            walk.endReason = "only x86-64 dumps are walked (processor architecture " +
                             std::to_string(*process.processorArchitecture) + ")";
        }
        return walk;
    }
    // A context without a stack still yields the first frame; the end reason is the process's own
    // problem text as read from the dump.
    if (process.crashingThread && process.crashingThread->context && !process.crashingThread->stack) {
        // Where the stack was not saved, the context is all there is.
        walk.frames.push_back(walker.contextFrame(process.crashingThread->context->rip,
                                                  process.crashingThread->context->integer[registerRsp]));
        walk.end = WalkEnd::NoCallerFound;
        walk.endReason = process.problem;
        return walk;
    }
    // With the context or the crashing thread itself missing, no frame is produced at all.
    if (!process.crashingThread || !process.crashingThread->context || !process.crashingThread->stack) {
        walk.end = WalkEnd::NoCrashingThread;
        walk.endReason = process.problem.empty() ? "no crashing thread" : process.problem;
        return walk;
    }
    return walker.walk(*process.crashingThread->context, *process.crashingThread->stack, limits.maxFrames,
                       limits.bottomFrames, limits.maxFramesWalked);
}

} // namespace

StackWalk walkCrashingThread(const CrashedProcess& process, const MinidumpSource& dump, const ModuleImageLookup& images,
                             const WalkLimits& limits) {
    // The Walker lives only for this call, so the images it parsed are dropped when it returns.
    Walker walker(process, dump, images, limits);
    return walkCrashing(process, walker, limits);
}

std::vector<ThreadWalk> walkAllThreads(const CrashedProcess& process, const MinidumpSource& dump,
                                       const ModuleImageLookup& images, const WalkLimits& limits) {
    // One walker for all: each binary is parsed once, whichever thread reaches it first.
    Walker walker(process, dump, images, limits);
    std::vector<ThreadWalk> walks;
    // Zero when there is no crashing thread; the skip test below also checks crashingThread, so a
    // thread whose id is 0 is still walked then.
    const std::uint32_t crashingId = process.crashingThread ? process.crashingThread->threadId : 0;
    if (process.crashingThread) {
        ThreadWalk crashed;
        crashed.threadId = crashingId;
        crashed.crashed = true;
        // When several threads share the id, the last one's name is kept.
        for (const DumpThread& thread : process.threads)
            if (thread.id == crashingId) crashed.name = thread.name;
        crashed.walk = walkCrashing(process, walker, limits);
        walks.push_back(std::move(crashed));
    }
    // Same rule as walkCrashing: a dump without an architecture is walked as x86-64.
    const bool amd64 = !process.processorArchitecture || *process.processorArchitecture == processorArchitectureAmd64;
    for (const DumpThread& thread : process.threads) {
        // The crashing thread's entry counts toward maxThreads, so at most maxThreads - 1 other
        // threads follow it.
        if (walks.size() >= limits.maxThreads) break;
        if (process.crashingThread && thread.id == crashingId) continue;
        ThreadWalk other;
        other.threadId = thread.id;
        other.name = thread.name;
        if (!amd64) {
            other.walk.end = WalkEnd::NotAmd64;
            other.walk.endReason = "only x86-64 dumps are walked";
        } else if (!thread.context) {
            other.walk.end = WalkEnd::NoCallerFound;
            other.walk.endReason = "the thread's context is not in the file";
        } else if (!thread.stack) {
            other.walk.frames.push_back(walker.contextFrame(thread.context->rip, thread.context->integer[registerRsp]));
            other.walk.end = WalkEnd::NoCallerFound;
            other.walk.endReason = "the thread's stack is not in the file";
        } else {
            // No bottomFrames is passed, so each other thread stops at maxFramesPerOtherThread
            // frames with nothing left out.
            other.walk = walker.walk(*thread.context, *thread.stack, limits.maxFramesPerOtherThread);
        }
        walks.push_back(std::move(other));
    }
    return walks;
}

StackWalk walkCrashingThread(const MinidumpSource& dump, const ModuleImageLookup& images, const WalkLimits& limits) {
    // The CrashedProcess read here is a temporary that lives until the end of this statement,
    // which covers the whole walk because the Walker is local to the callee.
    return walkCrashingThread(readCrashedProcess(dump), dump, images, limits);
}

} // namespace crashreporter
