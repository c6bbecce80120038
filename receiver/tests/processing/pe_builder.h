// Builds small PE32+ files for the tests: headers, a code section, unwind data
// (.xdata), the exception directory (.pdata) and a CodeView debug record, each at
// a fixed RVA so tests can name addresses. Fields are public so that a test can
// make the headers lie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crashreporter::testing {

// One UNWIND_CODE slot: the prolog offset, the operation and its OpInfo.
constexpr std::uint16_t unwindSlot(std::uint8_t codeOffset, std::uint8_t operation, std::uint8_t operationInfo) {
    return static_cast<std::uint16_t>(codeOffset | ((operation | (operationInfo << 4)) << 8));
}
// A slot holding a plain 16-bit operand.
constexpr std::uint16_t operandSlot(std::uint16_t value) { return value; }

struct BuiltUnwindInfo {
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::uint8_t prologSize = 0;
    std::uint8_t frameRegister = 0;
    std::uint8_t frameOffset = 0;
    std::vector<std::uint16_t> slots; // stored order (reverse prolog order)
    // UNW_FLAG_CHAININFO's entry: begin, end, unwind info RVA.
    std::optional<std::array<std::uint32_t, 3>> chained;
    std::optional<std::uint8_t> countOverride; // a CountOfCodes that lies
};

// UNWIND_INFO bytes as the linker lays them out.
std::vector<std::byte> encodeUnwindInfo(const BuiltUnwindInfo& info);

class PeBuilder {
public:
    static constexpr std::uint32_t textRva = 0x1000;
    static constexpr std::uint32_t xdataRva = 0x9000;
    static constexpr std::uint32_t pdataRva = 0xA000;
    static constexpr std::uint32_t rdataRva = 0xB000;

    std::uint64_t imageBase = 0x180000000;
    std::uint32_t timeDateStamp = 0x61A2B3C4;
    std::uint32_t sizeOfImage = 0xC000;
    std::uint16_t machine = 0x8664;
    std::uint16_t magic = 0x20B;
    std::vector<std::byte> text;  // code at textRva
    std::vector<std::byte> xdata; // unwind info at xdataRva
    std::vector<std::array<std::uint32_t, 3>> runtimeFunctions; // at pdataRva
    std::optional<std::uint32_t> exceptionDirectorySize; // a size that lies
    std::optional<std::uint32_t> exceptionDirectoryRva;  // an RVA that lies
    std::string pdbPath = "C:\\build\\Reverb.pdb";
    std::array<std::byte, 16> guid{};
    std::uint32_t age = 3;
    bool withCodeView = true;
    // Exported functions (RVA, name; an empty name exports by ordinal only),
    // written as an export directory at exportRva in .rdata.
    static constexpr std::uint32_t exportRva = 0xB400;
    std::vector<std::pair<std::uint32_t, std::string>> exports;

    // Places code at textRva + offset (growing .text), returns its RVA.
    std::uint32_t putCode(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    // Appends UNWIND_INFO to .xdata (4-aligned), returns its RVA.
    std::uint32_t addUnwindInfo(const BuiltUnwindInfo& info);
    // Adds a RUNTIME_FUNCTION.
    void addFunction(std::uint32_t begin, std::uint32_t end, std::uint32_t unwindInfoRva) {
        runtimeFunctions.push_back({begin, end, unwindInfoRva});
    }

    std::vector<std::byte> build() const;

    // File offsets in the last built file.
    mutable std::uint32_t ntHeadersOffset = 0;
    mutable std::uint32_t sectionTableOffset = 0;
};

} // namespace crashreporter::testing
