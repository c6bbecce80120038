// A small test plug-in whose crash is an unhandled C++ exception, raised the way
// MSVC's _CxxThrowException raises it on x64: code 0xE06D7363 with four
// parameters (the magic number, the object, the ThrowInfo, the image base).
// Its throw information is laid out statically as MSVC lays it out: ThrowInfo,
// CatchableTypeArray and CatchableTypes in .rdata with image-relative fields,
// the TypeDescriptors (whose spare field the runtime writes) in .data. A normal
// minidump holds none of it: the receiver reads it from the stored DLL.
// The marker (THROW-LINE) lets tests find the expected line here.
#include <windows.h>

#define EXPORT extern "C" __declspec(dllexport)

asm(R"(
    .section .rdata,"dr"
    .p2align 3
    .globl throw_info_PresetError
throw_info_PresetError:
    .long 0                                 # attributes
    .long 0                                 # pmfnUnwind: no destructor
    .long 0                                 # pForwardCompat
    .rva catchable_types_PresetError        # pCatchableTypeArray
catchable_types_PresetError:
    .long 2                                 # nCatchableTypes: the class, then its base
    .rva catchable_type_PresetError
    .rva catchable_type_runtime_error
catchable_type_PresetError:
    .long 0                                 # properties
    .rva type_descriptor_PresetError        # pType
    .long 0, -1, 0                          # thisDisplacement: mdisp, pdisp, vdisp
    .long 16                                # sizeOrOffset
    .long 0                                 # copyFunction
catchable_type_runtime_error:
    .long 0
    .rva type_descriptor_runtime_error
    .long 0, -1, 0
    .long 16
    .long 0

    .data
    .p2align 3
type_descriptor_PresetError:
    .quad 0                                 # pVFTable (type_info's; none here)
    .quad 0                                 # spare
    .asciz ".?AVPresetError@glimmer@@"
    .p2align 3
type_descriptor_runtime_error:
    .quad 0
    .quad 0
    .asciz ".?AVruntime_error@std@@"
    .text
)");

extern "C" const unsigned char throw_info_PresetError[];
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace glimmer {

struct PresetError {
    const char* message;
    int preset;
};

__attribute__((noinline)) void loadPreset(int preset) {
    PresetError error{"the preset is damaged", preset};
    ULONG_PTR parameters[4] = {0x19930520, reinterpret_cast<ULONG_PTR>(&error),
                               reinterpret_cast<ULONG_PTR>(throw_info_PresetError),
                               reinterpret_cast<ULONG_PTR>(&__ImageBase)};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 4, parameters); // THROW-LINE
}

} // namespace glimmer

EXPORT const char* crash_plugin_version() { return "1.0"; }

EXPORT int crash_plugin_process(int preset) {
    glimmer::loadPreset(preset);
    return 0;
}
