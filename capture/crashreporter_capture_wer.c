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

static BOOL is_guarded_fault(const capture_settings *settings, const capture_wer_crash *crash) {
    DWORD code = crash->exceptionRecord.ExceptionCode;
    /* A fast fail (__fastfail, /GS) is STATUS_STACK_BUFFER_OVERRUN; heap corruption is fatal already. */
    if (!is_fatal_code(code) && code != 0xC0000409) return FALSE;
    DWORD64 address = (DWORD64)(ULONG_PTR)crash->exceptionRecord.ExceptionAddress;
    return address - settings->moduleBase < settings->moduleSize;
}

__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventCallback(
    PVOID context, const capture_wer_crash *crash, BOOL *claimed, PWSTR eventName,
    PDWORD eventNameChars, PDWORD signatureCount) {
    static capture_settings settings;
    static wchar_t hostName[MAX_PATH];
    *claimed = FALSE;
    if (!crash || !read_settings(crash->hProcess, context, &settings) || !is_guarded_fault(&settings, crash))
        return S_OK;
    if ((DWORD)settings.dumpsWritten >= settings.maxDumps) return S_OK;
    if (!process_file_name(crash->hProcess, hostName, MAX_PATH)) return S_OK;
    HMODULE dbghelp = NULL;
    minidump_writer writer = load_minidump_writer(&dbghelp);
    if (!writer) return S_OK;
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
