// A small host for the test plug-in: loads it, asks it to crash, and writes a
// minidump from an unhandled-exception filter, as a real host's crash handler does.
// Usage: crash_host <plug-in DLL> <kind 1..4> <dump path>
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// The dump is written by a thread of its own: the crashing thread may have no stack
// left (a stack overflow), and MiniDumpWriteDump needs plenty.
struct DumpRequest {
    HANDLE requested = nullptr;
    HANDLE written = nullptr;
    EXCEPTION_POINTERS* exception = nullptr;
    DWORD threadId = 0;
    const wchar_t* path = nullptr;
    BOOL result = FALSE;
};
DumpRequest request;

DWORD WINAPI dumpWriterThread(void*) {
    WaitForSingleObject(request.requested, INFINITE);
    HANDLE file = CreateFileW(request.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION info{};
        info.ThreadId = request.threadId;
        info.ExceptionPointers = request.exception;
        info.ClientPointers = FALSE;
        auto type = MiniDumpNormal;
        request.result = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                           type, &info, nullptr, nullptr);
        CloseHandle(file);
    }
    SetEvent(request.written);
    return 0;
}

LONG WINAPI writeDumpFilter(EXCEPTION_POINTERS* exception) {
    request.exception = exception;
    request.threadId = GetCurrentThreadId();
    SetEvent(request.requested);
    WaitForSingleObject(request.written, 60000);
    // The exit code tells the script whether the dump was written.
    TerminateProcess(GetCurrentProcess(), request.result ? 3 : 4);
    return EXCEPTION_EXECUTE_HANDLER;
}

// A stack overflow leaves little stack for the search of handlers that ends in the
// unhandled-exception filter (too little under Wine): it is taken first, here.
LONG WINAPI stackOverflowHandler(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
    return writeDumpFilter(exception);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fputs("usage: crash_host <plug-in DLL> <kind 1..4> <dump path>\n", stderr);
        return 2;
    }
    request.path = argv[3];
    request.requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    request.written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE writer = CreateThread(nullptr, 0, dumpWriterThread, nullptr, 0, nullptr);
    if (!request.requested || !request.written || !writer) return 5;
    SetUnhandledExceptionFilter(writeDumpFilter);
    AddVectoredExceptionHandler(1, stackOverflowHandler);

    HMODULE plugin = LoadLibraryW(argv[1]);
    if (!plugin) {
        fprintf(stderr, "cannot load the plug-in (error %lu)\n", GetLastError());
        return 6;
    }
    using VersionFunction = const char* (*)();
    using ProcessFunction = int (*)(int);
    auto version = reinterpret_cast<VersionFunction>(GetProcAddress(plugin, "crash_plugin_version"));
    auto process = reinterpret_cast<ProcessFunction>(GetProcAddress(plugin, "crash_plugin_process"));
    if (!version || !process) return 7;
    printf("plug-in %s, kind %ls\n", version(), argv[2]);
    fflush(stdout);
    int result = process(_wtoi(argv[2]));
    printf("no crash (%d)\n", result);
    return 1;
}
