/* crashreporter-capture-wer.dll: the runtime exception module Windows' error
 * reporting loads, in its own process, for the crashes no handler in the host
 * sees (fast fails, heap corruption). `crashreporter_capture_start` registers it
 * with the address of the plug-in's settings as its context; this module reads
 * them from the crashed process, claims the crash only when it is the guarded
 * module's, and writes the same dump the library would, from outside.
 *
 * Built from the capture library's own source, so that the dump's folder, name,
 * bounds and user stream are written once. */
#define CRASHREPORTER_CAPTURE_WER_BUILD
#include "crashreporter_capture.c"

#include <psapi.h>

/* WER_RUNTIME_EXCEPTION_INFORMATION as werapi.h documents it, declared here
 * because not every toolchain's werapi.h compiles on its own. */
typedef struct capture_wer_crash {
    DWORD dwSize;
    HANDLE hProcess;
    HANDLE hThread;
    EXCEPTION_RECORD exceptionRecord;
    CONTEXT context;
    PCWSTR pwszReportId;
    BOOL bIsFatal;
    DWORD dwReserved;
} capture_wer_crash;

#define CAPTURE_EVENT_NAME L"CrashReporterCapture"

/* The process image's file name, the first part of the dump's name. */
static BOOL process_file_name(HANDLE process, wchar_t *name, DWORD chars) {
    wchar_t path[CAPTURE_PATH_CHARS];
    DWORD length = CAPTURE_PATH_CHARS;
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) return FALSE;
    return copy_text(name, chars, file_name_of(path));
}

static BOOL read_settings(HANDLE process, PVOID address, capture_settings *settings) {
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, address, settings, sizeof *settings, &read) || read != sizeof *settings)
        return FALSE;
    return settings->magic == CAPTURE_SETTINGS_MAGIC && settings->structSize == sizeof *settings &&
           settings->moduleSize && settings->streamBytes <= CAPTURE_STREAM_BYTES &&
           settings->dumpFolder[CAPTURE_PATH_CHARS - 1] == 0 && settings->uploader[CAPTURE_PATH_CHARS - 1] == 0;
}

typedef BOOL(WINAPI *symbols_start)(HANDLE, PCWSTR, BOOL);
typedef BOOL(WINAPI *symbols_end)(HANDLE);
typedef BOOL(WINAPI *stack_walker)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                                   PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                   PTRANSLATE_ADDRESS_ROUTINE64);

static FARPROC dbghelp_function(HMODULE dbghelp, const char *name) {
    return GetProcAddress(dbghelp, name);
}

/* True when the module holding `address` in the crashed process was loaded from the Windows folder. */
static BOOL is_remote_system_module(HANDLE process, DWORD64 base) {
    static wchar_t path[CAPTURE_PATH_CHARS];
    wchar_t windowsFolder[MAX_PATH];
    UINT folderLength = GetSystemWindowsDirectoryW(windowsFolder, MAX_PATH);
    if (folderLength == 0 || folderLength >= MAX_PATH) return FALSE;
    if (windowsFolder[folderLength - 1] == L'\\') --folderLength;
    DWORD length = K32GetModuleFileNameExW(process, (HMODULE)(ULONG_PTR)base, path, CAPTURE_PATH_CHARS);
    return length > folderLength && length < CAPTURE_PATH_CHARS && path[folderLength] == L'\\' &&
           CompareStringOrdinal(path, (int)folderLength, windowsFolder, (int)folderLength, TRUE) == CSTR_EQUAL;
}

/* The fault lies in Windows' code: the plug-in's when the first frame outside
 * Windows' modules is the plug-in's, found with dbghelp's walker over the crashed
 * process (a crash that reaches this module is past every handler). */
static BOOL called_from_guarded_module(const capture_settings *settings, const capture_wer_crash *crash,
                                       HMODULE dbghelp) {
#if defined(_M_X64) || defined(__x86_64__)
    union {
        FARPROC procedure;
        symbols_start start;
        symbols_end end;
        stack_walker walk;
        PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTable;
        PGET_MODULE_BASE_ROUTINE64 moduleBase;
    } initialize, cleanup, walk, functionTable, moduleBase;
    initialize.procedure = dbghelp_function(dbghelp, "SymInitializeW");
    cleanup.procedure = dbghelp_function(dbghelp, "SymCleanup");
    walk.procedure = dbghelp_function(dbghelp, "StackWalk64");
    functionTable.procedure = dbghelp_function(dbghelp, "SymFunctionTableAccess64");
    moduleBase.procedure = dbghelp_function(dbghelp, "SymGetModuleBase64");
    if (!initialize.procedure || !cleanup.procedure || !walk.procedure || !functionTable.procedure ||
        !moduleBase.procedure || !initialize.start(crash->hProcess, NULL, TRUE))
        return FALSE;
    static CONTEXT context;
    context = crash->context;
    STACKFRAME64 frame;
    ZeroMemory(&frame, sizeof frame);
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    BOOL guarded = FALSE;
    for (int depth = 0; depth < CAPTURE_MAX_SYSTEM_FRAMES; ++depth) {
        if (!walk.walk(IMAGE_FILE_MACHINE_AMD64, crash->hProcess, crash->hThread, &frame, &context, NULL,
                       functionTable.functionTable, moduleBase.moduleBase, NULL) || !frame.AddrPC.Offset)
            break;
        DWORD64 pc = frame.AddrPC.Offset;
        if (pc - settings->moduleBase < settings->moduleSize) {
            guarded = depth > 0;
            break;
        }
        DWORD64 base = moduleBase.moduleBase(crash->hProcess, pc);
        if (!base || !is_remote_system_module(crash->hProcess, base)) break;
    }
    cleanup.end(crash->hProcess);
    return guarded;
#else
    (void)settings;
    (void)crash;
    (void)dbghelp;
    return FALSE;
#endif
}

static BOOL is_guarded_fault(const capture_settings *settings, const capture_wer_crash *crash, HMODULE dbghelp) {
    DWORD code = crash->exceptionRecord.ExceptionCode;
    /* A fast fail (__fastfail, /GS) is STATUS_STACK_BUFFER_OVERRUN; heap corruption is fatal already. */
    if (!is_fatal_code(code) && code != 0xC0000409) return FALSE;
    DWORD64 address = (DWORD64)(ULONG_PTR)crash->exceptionRecord.ExceptionAddress;
    return address - settings->moduleBase < settings->moduleSize ||
           called_from_guarded_module(settings, crash, dbghelp);
}

__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventCallback(
    PVOID context, const capture_wer_crash *crash, BOOL *claimed, PWSTR eventName,
    PDWORD eventNameChars, PDWORD signatureCount) {
    static capture_settings settings;
    static wchar_t hostName[MAX_PATH];
    *claimed = FALSE;
    if (!crash || !read_settings(crash->hProcess, context, &settings)) return S_OK;
    if ((DWORD)settings.dumpsWritten >= settings.maxDumps) return S_OK;
    if (!process_file_name(crash->hProcess, hostName, MAX_PATH)) return S_OK;
    HMODULE dbghelp = NULL;
    minidump_writer writer = load_minidump_writer(&dbghelp);
    if (!writer) return S_OK;
    if (!is_guarded_fault(&settings, crash, dbghelp)) {
        FreeLibrary(dbghelp);
        return S_OK;
    }
    EXCEPTION_RECORD record = crash->exceptionRecord;
    CONTEXT threadContext = crash->context;
    EXCEPTION_POINTERS pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &threadContext;
    dump_job job;
    job.process = crash->hProcess;
    job.processId = GetProcessId(crash->hProcess);
    job.threadId = GetThreadId(crash->hThread);
    job.exception = &pointers;
    job.excludedThreadId = 0;
    job.settings = &settings;
    job.hostName = hostName;
    int result = write_dump_file(&job, writer);
    FreeLibrary(dbghelp);
    if (result != CRASHREPORTER_CAPTURE_WRITTEN) return S_OK;
    *claimed = TRUE;
    /* Windows files the report under this event, with one signature value. */
    if (eventName && eventNameChars && *eventNameChars > wide_length(CAPTURE_EVENT_NAME))
        copy_text(eventName, *eventNameChars, CAPTURE_EVENT_NAME);
    if (eventNameChars) *eventNameChars = (DWORD)wide_length(CAPTURE_EVENT_NAME) + 1;
    if (signatureCount) *signatureCount = 1;
    return S_OK;
}

/* One signature value: the exception code, in decimal. */
__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(
    PVOID context, const capture_wer_crash *crash, DWORD index, PWSTR name, PDWORD nameChars,
    PWSTR value, PDWORD valueChars) {
    (void)context;
    static const wchar_t key[] = L"ExceptionCode";
    wchar_t text[16] = L"";
    if (index != 0 || !crash || !name || !nameChars || !value || !valueChars) return E_INVALIDARG;
    append_number(text, 16, crash->exceptionRecord.ExceptionCode);
    if (*nameChars <= wide_length(key) || *valueChars <= wide_length(text)) return E_INVALIDARG;
    copy_text(name, *nameChars, key);
    copy_text(value, *valueChars, text);
    return S_OK;
}

/* No debugger is launched for a crash this module claimed. */
__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID context, const capture_wer_crash *crash, PBOOL isCustomDebugger, PWSTR debugger,
    PDWORD debuggerChars, PBOOL autoLaunch) {
    (void)context;
    (void)crash;
    (void)debugger;
    (void)debuggerChars;
    if (isCustomDebugger) *isCustomDebugger = FALSE;
    if (autoLaunch) *autoLaunch = FALSE;
    return S_OK;
}
