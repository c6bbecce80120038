/* Calls the WER module's callback as Windows' error reporting would: it runs a
 * child under a small debugger loop, and at the child's first fatal fault, with
 * the child stopped there, hands crashreporter-capture-wer.dll the crashed
 * process, thread, exception record and context, then ends the child before
 * any handler in it runs. The context is the guarded plug-in's settings, found
 * in its module's memory as `crashreporter_capture_start` registers them.
 * Usage: wer_check <WER module> <guarded module's file name> <child command line>
 * Prints "claimed 0|1" and the callback's event name; exit 0 when called. */
#define CRASHREPORTER_CAPTURE_WER_BUILD
#include "capture/crashreporter_capture.c"

#include <psapi.h>
#include <stdio.h>

typedef struct wer_crash {
    DWORD dwSize;
    HANDLE hProcess;
    HANDLE hThread;
    EXCEPTION_RECORD exceptionRecord;
    CONTEXT context;
    PCWSTR pwszReportId;
    BOOL bIsFatal;
    DWORD dwReserved;
} wer_crash;
typedef HRESULT(WINAPI *event_callback)(PVOID, const wer_crash *, BOOL *, PWSTR, PDWORD, PDWORD);

/* The settings' address in the child: the first aligned capture_settings in the
 * guarded module's image whose magic, size and module base match. */
static PVOID find_settings(HANDLE process, const wchar_t *moduleName) {
    HMODULE modules[256];
    DWORD bytes = 0;
    if (!K32EnumProcessModules(process, modules, sizeof modules, &bytes)) return NULL;
    for (DWORD i = 0; i < bytes / sizeof modules[0]; ++i) {
        wchar_t name[MAX_PATH];
        if (!K32GetModuleBaseNameW(process, modules[i], name, MAX_PATH) || lstrcmpiW(name, moduleName)) continue;
        MODULEINFO info;
        if (!K32GetModuleInformation(process, modules[i], &info, sizeof info)) return NULL;
        static BYTE page[4096 + sizeof(capture_settings)];
        BYTE *base = (BYTE *)info.lpBaseOfDll;
        for (DWORD offset = 0; offset < info.SizeOfImage; offset += 4096) {
            SIZE_T read = 0;
            ZeroMemory(page, sizeof page);
            if (!ReadProcessMemory(process, base + offset, page, 4096, &read)) continue;
            ReadProcessMemory(process, base + offset + 4096, page + 4096, sizeof(capture_settings), &read);
            for (DWORD at = 0; at < 4096; at += 8) {
                const capture_settings *candidate = (const capture_settings *)(page + at);
                if (candidate->magic == CAPTURE_SETTINGS_MAGIC && candidate->structSize == sizeof(capture_settings) &&
                    candidate->moduleBase == (DWORD64)(ULONG_PTR)base)
                    return base + offset + at;
            }
        }
    }
    return NULL;
}

int wmain(int argc, wchar_t **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 4) {
        fputs("usage: wer_check <WER module> <guarded module> <child command line>\n", stderr);
        return 2;
    }
    HMODULE wer = LoadLibraryW(argv[1]);
    union {
        FARPROC procedure;
        event_callback callback;
    } found;
    found.procedure = wer ? GetProcAddress(wer, "OutOfProcessExceptionEventCallback") : NULL;
    if (!found.procedure || !GetProcAddress(wer, "OutOfProcessExceptionEventSignatureCallback") ||
        !GetProcAddress(wer, "OutOfProcessExceptionEventDebuggerLaunchCallback")) {
        puts("the WER module lacks a callback");
        return 3;
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessW(NULL, argv[3], NULL, NULL, FALSE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL, &startup, &child)) {
        printf("cannot start the child (%lu)\n", GetLastError());
        return 4;
    }
    int status = 5;
    DEBUG_EVENT event;
    while (WaitForDebugEvent(&event, 120000)) {
        DWORD continueStatus = DBG_CONTINUE;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile)
            CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            const EXCEPTION_RECORD *record = &event.u.Exception.ExceptionRecord;
            if (!is_fatal_code(record->ExceptionCode) || !event.u.Exception.dwFirstChance) {
                if (record->ExceptionCode != EXCEPTION_BREAKPOINT) continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            } else {
                static wer_crash crash;
                ZeroMemory(&crash, sizeof crash);
                crash.dwSize = sizeof crash;
                crash.hProcess = child.hProcess;
                crash.hThread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
                crash.exceptionRecord = *record;
                crash.context.ContextFlags = CONTEXT_ALL;
                GetThreadContext(crash.hThread, &crash.context);
                crash.bIsFatal = TRUE;
                PVOID settings = find_settings(child.hProcess, argv[2]);
                BOOL claimed = FALSE;
                wchar_t eventName[64] = L"";
                DWORD eventChars = 64, signatures = 0;
                HRESULT result = found.callback(settings, &crash, &claimed, eventName, &eventChars, &signatures);
                printf("settings %s\nresult 0x%08lx\nclaimed %d\nevent %ls\nsignatures %lu\n",
                       settings ? "found" : "missing", (unsigned long)result, claimed ? 1 : 0, eventName, signatures);
                CloseHandle(crash.hThread);
                TerminateProcess(child.hProcess, 9);
                status = 0;
            }
        }
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return status;
}
