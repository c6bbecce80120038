/*
 * Keeps the exception-code and fast-fail tables as constexpr arrays sorted by code, and answers
 * lookups by binary search over them. Compile-time checks prove that each array is in order, which
 * the search depends on. findExceptionCode and findFastFailCode share one template, and
 * exceptionCodeName narrows the exception lookup to the name alone. Every pointer and string view
 * handed out refers into these static arrays and their string literals, so it stays valid for the
 * whole run and needs no freeing.
 */
#include "receiver/processing/exception_codes.h"

#include <algorithm>
#include <iterator>

namespace crashreporter {
namespace {

// Sorted by code.
constexpr ExceptionCodeEntry exceptionCodes[] = {
    {0x40000015, "STATUS_FATAL_APP_EXIT", "The program ended itself: abort() or a fatal application exit"},
    {0x40010005, "DBG_CONTROL_C", "Ctrl+C was pressed under a debugger"},
    {0x40010008, "DBG_CONTROL_BREAK", "Ctrl+Break was pressed under a debugger"},
    {0x406D1388, "MS_VC_SET_THREAD_NAME", "A thread name was set the old way (an exception for the debugger)"},
    {0x80000001, "EXCEPTION_GUARD_PAGE", "A guard page was touched"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT", "A misaligned data access"},
    {0x80000003, "EXCEPTION_BREAKPOINT", "A breakpoint instruction ran (int 3, __debugbreak or DebugBreak)"},
    {0x80000004, "EXCEPTION_SINGLE_STEP", "A single-step trap"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR", "In-page error: memory whose backing file could not be read"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE", "An invalid handle was used"},
    {0xC000000D, "STATUS_INVALID_PARAMETER", "An invalid parameter was passed to a system function"},
    {0xC0000017, "STATUS_NO_MEMORY", "Out of memory"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction: the processor could not run the code at the address"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION", "The program went on after an exception that cannot be continued"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION", "An exception handler returned an invalid disposition"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND", "Floating-point denormal operand"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO", "Floating-point division by zero"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT", "Floating-point inexact result"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION", "Floating-point invalid operation"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW", "Floating-point overflow"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK", "Floating-point stack check"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW", "Floating-point underflow"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW", "Integer overflow in a division"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction: the code ran an instruction only the kernel may run"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "Stack overflow: the thread used up its stack"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND", "A DLL the program needs was not found"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND", "A function the program imports is missing from its DLL"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT", "The program was ended by Ctrl+C"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED", "A DLL failed to initialise"},
    {0xC00002B4, "STATUS_FLOAT_MULTIPLE_FAULTS", "Several floating-point faults"},
    {0xC00002B5, "STATUS_FLOAT_MULTIPLE_TRAPS", "Several floating-point traps"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION", "Heap corruption: the heap manager found its own records damaged"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN", "Fast fail: the program ended itself on a detected corruption"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER", "An invalid parameter was passed to a C runtime function"},
    {0xC0000420, "STATUS_ASSERTION_FAILURE", "An assertion failed"},
    {0xC06D007E, "VcppException(ERROR_MOD_NOT_FOUND)", "A delay-loaded DLL was not found"},
    {0xC06D007F, "VcppException(ERROR_PROC_NOT_FOUND)", "A delay-loaded function was not found"},
    {0xE0435251, "CRASHREPORTER_CAPTURE_REQUEST", "Written on request by the plug-in"},
    {0xE06D7363, "C++ exception", "Unhandled C++ exception"},
};

// winnt.h's FAST_FAIL_* codes, sorted by code.
constexpr FastFailCodeEntry fastFailCodes[] = {
    {0, "FAST_FAIL_LEGACY_GS_VIOLATION", "a stack buffer overrun (legacy /GS check)"},
    {1, "FAST_FAIL_VTGUARD_CHECK_FAILURE", "a damaged virtual function table"},
    {2, "FAST_FAIL_STACK_COOKIE_CHECK_FAILURE", "a stack buffer overrun (the /GS cookie was overwritten)"},
    {3, "FAST_FAIL_CORRUPT_LIST_ENTRY", "a damaged linked-list entry"},
    {4, "FAST_FAIL_INCORRECT_STACK", "an incorrect stack"},
    {5, "FAST_FAIL_INVALID_ARG", "an invalid argument"},
    {6, "FAST_FAIL_GS_COOKIE_INIT", "the stack cookie was not initialised"},
    {7, "FAST_FAIL_FATAL_APP_EXIT", "the C runtime's abort()"},
    {8, "FAST_FAIL_RANGE_CHECK_FAILURE", "a range check failed"},
    {9, "FAST_FAIL_UNSAFE_REGISTRY_ACCESS", "an unsafe registry access"},
    {10, "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE", "Control Flow Guard stopped an indirect call to an invalid target"},
    {11, "FAST_FAIL_GUARD_WRITE_CHECK_FAILURE", "a guarded write failed its check"},
    {12, "FAST_FAIL_INVALID_FIBER_SWITCH", "an invalid fiber switch"},
    {13, "FAST_FAIL_INVALID_SET_OF_CONTEXT", "an invalid thread context was set"},
    {14, "FAST_FAIL_INVALID_REFERENCE_COUNT", "a reference count went wrong"},
    {18, "FAST_FAIL_INVALID_JUMP_BUFFER", "an invalid longjmp buffer"},
    {19, "FAST_FAIL_MRDATA_MODIFIED", "read-only loader data was modified"},
    {20, "FAST_FAIL_CERTIFICATION_FAILURE", "a certification failure"},
    {21, "FAST_FAIL_INVALID_EXCEPTION_CHAIN", "a damaged exception handler chain"},
    {22, "FAST_FAIL_CRYPTO_LIBRARY", "a failure in the crypto library"},
    {23, "FAST_FAIL_INVALID_CALL_IN_DLL_CALLOUT", "an invalid call during a DLL callout"},
    {24, "FAST_FAIL_INVALID_IMAGE_BASE", "an invalid image base"},
    {25, "FAST_FAIL_DLOAD_PROTECTION_FAILURE", "delay-load protection failed"},
    {26, "FAST_FAIL_UNSAFE_EXTENSION_CALL", "an unsafe extension call"},
    {27, "FAST_FAIL_DEPRECATED_SERVICE_INVOKED", "a deprecated service was called"},
    {28, "FAST_FAIL_INVALID_BUFFER_ACCESS", "an invalid buffer access"},
    {29, "FAST_FAIL_INVALID_BALANCED_TREE", "a damaged balanced tree"},
    {30, "FAST_FAIL_INVALID_NEXT_THREAD", "an invalid next thread"},
    {31, "FAST_FAIL_GUARD_ICALL_CHECK_SUPPRESSED", "a suppressed Control Flow Guard call target"},
    {32, "FAST_FAIL_APCS_DISABLED", "APCs were disabled"},
    {33, "FAST_FAIL_INVALID_IDLE_STATE", "an invalid idle state"},
    {34, "FAST_FAIL_MRDATA_PROTECTION_FAILURE", "loader data protection failed"},
    {35, "FAST_FAIL_UNEXPECTED_HEAP_EXCEPTION", "an unexpected heap exception"},
    {36, "FAST_FAIL_INVALID_LOCK_STATE", "an invalid lock state"},
    {37, "FAST_FAIL_GUARD_JUMPTABLE", "Control Flow Guard stopped a jump through a table"},
    {38, "FAST_FAIL_INVALID_LONGJUMP_TARGET", "an invalid longjmp target"},
    {39, "FAST_FAIL_INVALID_DISPATCH_CONTEXT", "an invalid dispatch context"},
    {40, "FAST_FAIL_INVALID_THREAD", "an invalid thread"},
    {41, "FAST_FAIL_INVALID_SYSCALL_NUMBER", "an invalid system call number"},
    {42, "FAST_FAIL_INVALID_FILE_OPERATION", "an invalid file operation"},
    {43, "FAST_FAIL_LPAC_ACCESS_DENIED", "access denied to a less-privileged app container"},
    {44, "FAST_FAIL_GUARD_SS_FAILURE", "the shadow stack did not match the return address"},
    {45, "FAST_FAIL_LOADER_CONTINUITY_FAILURE", "a loader continuity failure"},
    {46, "FAST_FAIL_GUARD_EXPORT_SUPPRESSION_FAILURE", "a suppressed export was called"},
    {47, "FAST_FAIL_INVALID_CONTROL_STACK", "an invalid control stack"},
    {48, "FAST_FAIL_SET_CONTEXT_DENIED", "setting a thread context was denied"},
    {49, "FAST_FAIL_INVALID_IAT", "an invalid import address table"},
    {50, "FAST_FAIL_HEAP_METADATA_CORRUPTION", "damaged heap records"},
    {51, "FAST_FAIL_PAYLOAD_RESTRICTION_VIOLATION", "a payload restriction was violated"},
    {52, "FAST_FAIL_LOW_LABEL_ACCESS_DENIED", "low-integrity access denied"},
    {53, "FAST_FAIL_ENCLAVE_CALL_FAILURE", "an enclave call failed"},
    {54, "FAST_FAIL_UNHANDLED_LSS_EXCEPTON", "an unhandled exception in a secure process"},
    {55, "FAST_FAIL_ADMINLESS_ACCESS_DENIED", "adminless access denied"},
    {56, "FAST_FAIL_UNEXPECTED_CALL", "an unexpected call"},
    {57, "FAST_FAIL_CONTROL_INVALID_RETURN_ADDRESS", "an invalid return address"},
    {58, "FAST_FAIL_UNEXPECTED_HOST_BEHAVIOR", "unexpected host behaviour"},
    {59, "FAST_FAIL_FLAGS_CORRUPTION", "damaged flags"},
    {60, "FAST_FAIL_VEH_CORRUPTION", "a damaged vectored exception handler list"},
    {61, "FAST_FAIL_ETW_CORRUPTION", "damaged event tracing records"},
    {62, "FAST_FAIL_RIO_ABORT", "a registered I/O abort"},
    {63, "FAST_FAIL_INVALID_PFN", "an invalid page frame number"},
    {64, "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE_XFG", "Control Flow Guard (XFG) stopped an indirect call"},
    {65, "FAST_FAIL_CAST_GUARD", "a cast guard check failed"},
    {66, "FAST_FAIL_HOST_VISIBILITY_CHANGE", "a host visibility change"},
    {67, "FAST_FAIL_KERNEL_CET_SHADOW_STACK_ASSIST", "a kernel shadow stack assist"},
    {68, "FAST_FAIL_PATCH_CALLBACK_FAILED", "a patch callback failed"},
    {69, "FAST_FAIL_NTDLL_PATCH_FAILED", "patching ntdll failed"},
    {70, "FAST_FAIL_INVALID_FLS_DATA", "invalid fiber-local storage data"},
    {0xFFFFFFFF, "FAST_FAIL_INVALID_FAST_FAIL_CODE", "an invalid fast-fail code"},
};

// Orders two entries of the same table by code alone. The lambda is generic, so it serves both
// entry types. Names and words play no part, so two lines with the same code would compare equal
// and still pass the sortedness checks below.
constexpr auto byCode = [](const auto& a, const auto& b) { return a.code < b.code; };
// std::is_sorted is constexpr since C++20, so a line added out of order stops the build here
// instead of making lower_bound miss entries at run time. For example, moving the 0x80000003 line
// after the 0xC0000005 line would fail this assertion.
static_assert(std::is_sorted(std::begin(exceptionCodes), std::end(exceptionCodes), byCode));
// The fast-fail table is checked the same way. Its final 0xFFFFFFFF line is the largest 32-bit
// value, so it must stay last.
static_assert(std::is_sorted(std::begin(fastFailCodes), std::end(fastFailCodes), byCode));

// Works for any array of entries with a `code` member. The array is taken by reference, so N is
// deduced and begin and end cover every line. The table must be sorted by code, which the
// assertions above guarantee for both tables used here.
template <typename Entry, std::size_t N>
const Entry* findIn(const Entry (&table)[N], std::uint32_t code) {
    // lower_bound finds the first entry whose code is not below `code`, in about log2(N)
    // comparisons. For 0xC0000007, which has no line, it stops at the 0xC0000008 entry; for a code
    // above every line, it returns the end.
    auto found = std::lower_bound(std::begin(table), std::end(table), code,
                                  [](const Entry& entry, std::uint32_t value) { return entry.code < value; });
    // A hit needs both a position inside the table and an exact code match; without the second
    // test, the nearest larger entry would be handed out. Worked: 0xC0000005 lands on its own
    // entry and returns its address; 0xC0000007 lands on 0xC0000008 and returns nullptr; fast-fail
    // code 15 lands on 18, since 15 to 17 have no lines, and returns nullptr. If two lines shared
    // a code, the first one would be returned.
    return found != std::end(table) && found->code == code ? &*found : nullptr;
}

} // namespace

// Returns a pointer into the static table, or nullptr for a code with no line, so callers must
// test it before use.
const ExceptionCodeEntry* findExceptionCode(std::uint32_t code) { return findIn(exceptionCodes, code); }
// The same search over the fast-fail table. The code here is __fastfail's argument, not the
// exception code that carried it.
const FastFailCodeEntry* findFastFailCode(std::uint32_t code) { return findIn(fastFailCodes, code); }

// Gives the name alone, so a caller that only labels a crash needs no null check.
std::string_view exceptionCodeName(std::uint32_t code) {
    const ExceptionCodeEntry* entry = findExceptionCode(code);
    // The empty view marks an unknown code; it cannot be mistaken for a found name, because every
    // line in the table has a non-empty name.
    return entry ? entry->name : std::string_view();
}

} // namespace crashreporter
