/* The capture library (see crashreporter_capture.h).
 *
 * Crash time is split in two. The faulting thread, in the vectored handler, only
 * decides whether the crash is the plug-in's, with no allocation and no call
 * that needs stack (a stack overflow leaves it almost none), hands the exception
 * to the writer thread made by `start`, and waits for it. The writer thread names,
 * writes and renames the dump, and starts the uploader.
 *
 * crashreporter_capture_wer.c builds the runtime exception module from this same
 * file (CRASHREPORTER_CAPTURE_WER_BUILD), so the dump's folder, name, bounds and
 * user stream are written once for both. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dbghelp.h>

#include "crashreporter_capture.h"

/* Room for the folder and uploader paths; longer options are refused. */
#define CAPTURE_PATH_CHARS 1024
/* Windows' own default count for LocalDumps: no dump once the folder holds this many. */
#define CAPTURE_FOLDER_DUMP_LIMIT 10
/* How long a crashing thread waits for its dump. Tests under Wine, whose
 * dbghelp is many times slower than Windows', build with a longer bound. */
#ifdef CRASHREPORTER_CAPTURE_WRITE_TIMEOUT_MS
#define CAPTURE_WRITE_TIMEOUT_MS CRASHREPORTER_CAPTURE_WRITE_TIMEOUT_MS
#else
#define CAPTURE_WRITE_TIMEOUT_MS 30000
#endif
/* Frames walked from a fault in Windows' code to the first frame outside it. */
#define CAPTURE_MAX_SYSTEM_FRAMES 16
/* Names tried per dump: "<host>.<pid>.dmp", then "_1" … "_99" before ".dmp". */
#define CAPTURE_MAX_NAME_SUFFIX 99
#define CAPTURE_STREAM_BYTES 1024
#define CAPTURE_SETTINGS_MAGIC 0x53435243u /* "CRCS" */

/* What the WER module reads from the crashed process: the plug-in's own copy of
 * its settings, at the address registered as the module's context. Both sides
 * are compiled from this file, so the layout is the same. */
typedef struct capture_settings {
    DWORD magic;
    DWORD structSize;
    DWORD64 moduleBase;
    DWORD moduleSize;
    DWORD maxDumps;
    volatile LONG dumpsWritten;
    DWORD streamBytes;
    wchar_t dumpFolder[CAPTURE_PATH_CHARS];
    wchar_t uploader[CAPTURE_PATH_CHARS];
    char stream[CAPTURE_STREAM_BYTES]; /* the user stream's text */
} capture_settings;

typedef BOOL(WINAPI *minidump_writer)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                      PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

/* One dump to write, in this process or (the WER module) in another. */
typedef struct dump_job {
    HANDLE process;
    DWORD processId;
    DWORD threadId;
    EXCEPTION_POINTERS *exception; /* in this process */
    DWORD excludedThreadId;        /* the writer thread: not in the dump; 0 for none */
    const capture_settings *settings;
    const wchar_t *hostName;       /* the host .exe's file name */
} dump_job;

static BOOL is_fatal_code(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case 0xC0000374: /* STATUS_HEAP_CORRUPTION */
        return TRUE;
    default:
        return FALSE;
    }
}

static size_t wide_length(const wchar_t *text) {
    size_t length = 0;
    while (text[length]) ++length;
    return length;
}

/* Appends `text` to `buffer` (capacity `chars`); FALSE, leaving it cut, when it does not fit. */
static BOOL append_text(wchar_t *buffer, size_t chars, const wchar_t *text) {
    size_t at = wide_length(buffer);
    size_t i = 0;
    for (; text[i]; ++i) {
        if (at + i + 1 >= chars) {
            buffer[at + i] = 0;
            return FALSE;
        }
        buffer[at + i] = text[i];
    }
    buffer[at + i] = 0;
    return TRUE;
}

static BOOL copy_text(wchar_t *buffer, size_t chars, const wchar_t *text) {
    buffer[0] = 0;
    return append_text(buffer, chars, text);
}

static void append_number(wchar_t *buffer, size_t chars, DWORD value) {
    wchar_t digits[12] = {0};
    int count = 0;
    do {
        digits[count++] = (wchar_t)(L'0' + value % 10);
        value /= 10;
    } while (value && count < 11);
    wchar_t text[12] = {0};
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = 0;
    append_text(buffer, chars, text);
}

static const wchar_t *file_name_of(const wchar_t *path) {
    const wchar_t *name = path;
    for (const wchar_t *at = path; *at; ++at)
        if (*at == L'\\' || *at == L'/') name = at + 1;
    return name;
}

/* Makes the folder and each missing parent. */
static void make_folder(const wchar_t *folder) {
    wchar_t partial[CAPTURE_PATH_CHARS];
    size_t length = wide_length(folder);
    if (length >= CAPTURE_PATH_CHARS) return;
    for (size_t i = 0; i <= length; ++i) {
        partial[i] = folder[i];
        /* Each separator after the drive ("C:\") or share ("\\server\share\") ends a parent. */
        if ((folder[i] == L'\\' || folder[i] == L'/' || folder[i] == 0) && i > 2) {
            partial[i] = 0;
            CreateDirectoryW(partial, NULL);
            partial[i] = folder[i];
        }
    }
}

static BOOL ends_with_dmp(const wchar_t *name) {
    size_t length = wide_length(name);
    return length >= 4 && CompareStringOrdinal(name + length - 4, 4, L".dmp", 4, TRUE) == CSTR_EQUAL;
}

/* The .dmp files in the folder, counted up to `limit`. */
static unsigned count_dumps(const wchar_t *folder, unsigned limit) {
    wchar_t pattern[CAPTURE_PATH_CHARS + 8];
    copy_text(pattern, CAPTURE_PATH_CHARS + 8, folder);
    append_text(pattern, CAPTURE_PATH_CHARS + 8, L"\\*.dmp");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL, 0);
    if (search == INVALID_HANDLE_VALUE) return 0;
    unsigned count = 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ends_with_dmp(found.cFileName)) ++count;
    } while (count < limit && FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

/* Leaves the writer thread out of the dump; every other callback keeps its default. */
static BOOL CALLBACK leave_out_writer(PVOID context, const PMINIDUMP_CALLBACK_INPUT input,
                                      PMINIDUMP_CALLBACK_OUTPUT output) {
    (void)output;
    DWORD writer = *(const DWORD *)context;
    switch (input->CallbackType) {
    case IncludeThreadCallback:
        return input->IncludeThread.ThreadId != writer;
    case ThreadCallback:
    case ThreadExCallback:
    case ModuleCallback:
    case IncludeModuleCallback:
        return TRUE;
    default:
        return FALSE;
    }
}

/* Starts the uploader once: no window, no inherited handles, not waited for. */
static void start_uploader(const wchar_t *uploader) {
    static wchar_t commandLine[CAPTURE_PATH_CHARS + 3];
    copy_text(commandLine, CAPTURE_PATH_CHARS + 3, L"\"");
    append_text(commandLine, CAPTURE_PATH_CHARS + 3, uploader);
    append_text(commandLine, CAPTURE_PATH_CHARS + 3, L"\"");
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started;
    if (CreateProcessW(uploader, commandLine, NULL, NULL, FALSE, DETACHED_PROCESS | CREATE_NO_WINDOW, NULL, NULL,
                       &startup, &started)) {
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
}

/* Writes the dump under a temporary name, renames it to "<host>.<pid>.dmp" (or
 * "_1" … before ".dmp" when taken) once complete, then starts the uploader.
 * Returns a CRASHREPORTER_CAPTURE_* code of write_dump. Runs on a thread with a
 * whole stack: the writer thread, or the WER host. */
static int write_dump_file(const dump_job *job, minidump_writer writer) {
    static wchar_t finalPath[CAPTURE_PATH_CHARS + MAX_PATH + 32];
    static wchar_t temporaryPath[CAPTURE_PATH_CHARS + MAX_PATH + 40];
    const size_t chars = CAPTURE_PATH_CHARS + MAX_PATH + 32;
    const capture_settings *settings = job->settings;
    make_folder(settings->dumpFolder);
    if (count_dumps(settings->dumpFolder, CAPTURE_FOLDER_DUMP_LIMIT) >= CAPTURE_FOLDER_DUMP_LIMIT)
        return CRASHREPORTER_CAPTURE_LIMIT;

    copy_text(temporaryPath, chars + 8, settings->dumpFolder);
    append_text(temporaryPath, chars + 8, L"\\");
    append_text(temporaryPath, chars + 8, job->hostName);
    append_text(temporaryPath, chars + 8, L".");
    append_number(temporaryPath, chars + 8, job->processId);
    append_text(temporaryPath, chars + 8, L".dmp.tmp");
    HANDLE file = CreateFileW(temporaryPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return CRASHREPORTER_CAPTURE_FAILED;

    MINIDUMP_EXCEPTION_INFORMATION exception;
    exception.ThreadId = job->threadId;
    exception.ExceptionPointers = job->exception;
    exception.ClientPointers = FALSE;
    MINIDUMP_USER_STREAM stream;
    stream.Type = CRASHREPORTER_CAPTURE_STREAM_TYPE;
    stream.BufferSize = settings->streamBytes;
    stream.Buffer = (PVOID)settings->stream;
    MINIDUMP_USER_STREAM_INFORMATION streams;
    streams.UserStreamCount = 1;
    streams.UserStreamArray = &stream;
    DWORD excluded = job->excludedThreadId;
    MINIDUMP_CALLBACK_INFORMATION callback;
    callback.CallbackRoutine = leave_out_writer;
    callback.CallbackParam = &excluded;
    /* Thread info, unloaded modules, and the memory the stacks point at: what the
     * receiver needs for a C++ exception's type and what the stack refers to. */
    MINIDUMP_TYPE type = (MINIDUMP_TYPE)(MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules |
                                         MiniDumpWithIndirectlyReferencedMemory);
    BOOL written = writer(job->process, job->processId, file, type, &exception, &streams,
                          excluded ? &callback : NULL);
    CloseHandle(file);
    if (!written) {
        DeleteFileW(temporaryPath);
        return CRASHREPORTER_CAPTURE_FAILED;
    }
    for (DWORD suffix = 0; suffix <= CAPTURE_MAX_NAME_SUFFIX; ++suffix) {
        copy_text(finalPath, chars, settings->dumpFolder);
        append_text(finalPath, chars, L"\\");
        append_text(finalPath, chars, job->hostName);
        append_text(finalPath, chars, L".");
        append_number(finalPath, chars, job->processId);
        if (suffix) {
            append_text(finalPath, chars, L"_");
            append_number(finalPath, chars, suffix);
        }
        append_text(finalPath, chars, L".dmp");
        /* No replacing: a name taken, even in a race, moves on to the next. */
        if (MoveFileExW(temporaryPath, finalPath, 0)) {
            if (settings->uploader[0]) start_uploader(settings->uploader);
            return CRASHREPORTER_CAPTURE_WRITTEN;
        }
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    DeleteFileW(temporaryPath);
    return CRASHREPORTER_CAPTURE_FAILED;
}

static BOOL system_folder_path(wchar_t *buffer, size_t chars, const wchar_t *file) {
    UINT length = GetSystemDirectoryW(buffer, (UINT)chars);
    if (length == 0 || length >= chars) return FALSE;
    return append_text(buffer, chars, L"\\") && append_text(buffer, chars, file);
}

static minidump_writer load_minidump_writer(HMODULE *dbghelp) {
    wchar_t path[MAX_PATH + 16];
    if (!system_folder_path(path, MAX_PATH + 16, L"dbghelp.dll")) return NULL;
    *dbghelp = LoadLibraryExW(path, NULL, 0);
    if (!*dbghelp) return NULL;
    union {
        FARPROC procedure;
        minidump_writer writer;
    } found;
    found.procedure = GetProcAddress(*dbghelp, "MiniDumpWriteDump");
    if (!found.procedure) {
        FreeLibrary(*dbghelp);
        *dbghelp = NULL;
    }
    return found.writer;
}

#ifndef CRASHREPORTER_CAPTURE_WER_BUILD

/* SizeOfImage from the PE header of a module mapped at `base` in this process. */
static DWORD image_size(const BYTE *base) {
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
    return nt->OptionalHeader.SizeOfImage;
}

/* "library=…\nversion=…\nmodule=<file name>\n" in UTF-8. */
static DWORD compose_stream(char *buffer, size_t bytes, const wchar_t *modulePath) {
    static const char head[] = "library=crashreporter-capture\nversion=" CRASHREPORTER_CAPTURE_VERSION "\nmodule=";
    size_t at = 0;
    for (; head[at] && at + 1 < bytes; ++at) buffer[at] = head[at];
    int name = WideCharToMultiByte(CP_UTF8, 0, file_name_of(modulePath), -1, buffer + at, (int)(bytes - at - 1),
                                   NULL, NULL);
    if (name > 0) at += (size_t)name - 1; /* without its terminating zero */
    buffer[at++] = '\n';
    return (DWORD)at;
}

typedef HRESULT(WINAPI *wer_module_registration)(PCWSTR, PVOID);
typedef HRESULT(WINAPI *thread_naming)(HANDLE, PCWSTR);

/* Everything `start` sets and `stop` clears, under `control`. */
static SRWLOCK control = SRWLOCK_INIT;
static volatile LONG armed;
static capture_settings settings;
static HMODULE guardedModule;      /* the module holding this library, held loaded while armed */
static PVOID handler;
static HANDLE writerThread;
static DWORD writerThreadId;
static HANDLE requestEvent, doneEvent, stopEvent;
static HMODULE dbghelp;
static minidump_writer minidumpWriter;
static wchar_t hostName[MAX_PATH];
static wchar_t windowsFolder[MAX_PATH];
static DWORD windowsFolderLength;
static wchar_t werModulePath[MAX_PATH + 64];
static BOOL werRegistered;

/* Handlers running now: `stop` lets them leave before the module may go. */
static volatile LONG handlersRunning;
/* One crash at a time: held from the decision to the dump's end. */
static volatile LONG busy;
/* The hand-over between a crashing thread and the writer. */
enum { HANDOFF_IDLE, HANDOFF_REQUESTED, HANDOFF_DONE, HANDOFF_ABANDONED };
static volatile LONG handoff;
static dump_job request;
static EXCEPTION_POINTERS requestPointers;
static EXCEPTION_RECORD requestRecord;
static CONTEXT requestContext;
static volatile LONG requestResult;

/* Scratch of the decision, used under `busy`: nothing on the faulting stack. */
static CONTEXT unwindContext;
static wchar_t modulePath[CAPTURE_PATH_CHARS];
/* Which modules were loaded from the Windows folder, by base and identity, so a
 * host raising many faults in one module asks the loader once. */
#define CAPTURE_CACHED_MODULES 32
static struct {
    DWORD64 base;
    DWORD size;
    DWORD timeDateStamp;
    BOOL system;
} moduleCache[CAPTURE_CACHED_MODULES];
static unsigned moduleCacheNext;

static BOOL in_guarded_module(DWORD64 address) {
    return address - settings.moduleBase < settings.moduleSize;
}

static BOOL is_system_module(DWORD64 base) {
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)(ULONG_PTR)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)((const BYTE *)dos + dos->e_lfanew);
    DWORD size = nt->OptionalHeader.SizeOfImage;
    DWORD stamp = nt->FileHeader.TimeDateStamp;
    for (unsigned i = 0; i < CAPTURE_CACHED_MODULES; ++i)
        if (moduleCache[i].base == base && moduleCache[i].size == size && moduleCache[i].timeDateStamp == stamp)
            return moduleCache[i].system;
    DWORD length = GetModuleFileNameW((HMODULE)(ULONG_PTR)base, modulePath, CAPTURE_PATH_CHARS);
    BOOL system = length > windowsFolderLength && length < CAPTURE_PATH_CHARS &&
                  modulePath[windowsFolderLength] == L'\\' &&
                  CompareStringOrdinal(modulePath, (int)windowsFolderLength, windowsFolder,
                                       (int)windowsFolderLength, TRUE) == CSTR_EQUAL;
    unsigned slot = moduleCacheNext++ % CAPTURE_CACHED_MODULES;
    moduleCache[slot].base = base;
    moduleCache[slot].size = size;
    moduleCache[slot].timeDateStamp = stamp;
    moduleCache[slot].system = system;
    return system;
}

#if defined(_M_X64) || defined(__x86_64__)
/* NT_TIB.Self's offset in the TEB, read through a variable: GCC's -Warray-bounds
 * takes a constant offset of the GS segment for a null pointer's. */
static volatile DWORD tibSelfOffset = 0x30;

static const NT_TIB *current_tib(void) {
    return (const NT_TIB *)(ULONG_PTR)__readgsqword(tibSelfOffset);
}

static BOOL on_this_stack(DWORD64 address, DWORD64 bytes) {
    const NT_TIB *tib = current_tib();
    return address >= (DWORD64)(ULONG_PTR)tib->StackLimit && address + bytes <= (DWORD64)(ULONG_PTR)tib->StackBase &&
           address + bytes > address;
}

/* x64 Windows keeps handlers in unwind data only and leaves the TEB's frame list
 * empty; Wine's own code registers its __TRY frames there, on the stack. A frame
 * between the fault and the plug-in's frame is a handler that may take it. */
static BOOL frame_handler_between(DWORD64 faultStack, DWORD64 pluginStack) {
    const NT_TIB *tib = current_tib();
    DWORD64 frame = (DWORD64)(ULONG_PTR)tib->ExceptionList;
    return frame >= faultStack && frame < pluginStack;
}

/* A fault in Windows' code is the plug-in's when the first frame outside Windows'
 * modules is in the plug-in, found with the system's own unwinder, and no Windows
 * frame in between has an exception handler that could take it. */
static BOOL called_from_guarded_module(const CONTEXT *fault) {
    unwindContext = *fault;
    for (int frame = 0; frame < CAPTURE_MAX_SYSTEM_FRAMES; ++frame) {
        DWORD64 pc = unwindContext.Rip;
        if (in_guarded_module(pc)) return frame > 0 && !frame_handler_between(fault->Rsp, unwindContext.Rsp);
        PVOID base = NULL;
        if (!RtlPcToFileHeader((PVOID)(ULONG_PTR)pc, &base) || !base || !is_system_module((DWORD64)(ULONG_PTR)base))
            return FALSE;
        if (!on_this_stack(unwindContext.Rsp, 8)) return FALSE;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &imageBase, NULL);
        if (!function) {
            /* A leaf function: the return address is on top of the stack. */
            unwindContext.Rip = *(const DWORD64 *)(ULONG_PTR)unwindContext.Rsp;
            unwindContext.Rsp += 8;
            continue;
        }
        PVOID handlerData = NULL;
        DWORD64 establisherFrame = 0;
        if (RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, pc, function, &unwindContext, &handlerData,
                             &establisherFrame, NULL))
            return FALSE;
    }
    return FALSE;
}
#else
static BOOL called_from_guarded_module(const CONTEXT *fault) {
    (void)fault;
    return FALSE;
}
#endif

static DWORD64 instruction_address(const CONTEXT *context) {
#if defined(_M_X64) || defined(__x86_64__)
    return context->Rip;
#elif defined(_M_IX86) || defined(__i386__)
    return context->Eip;
#elif defined(_M_ARM64) || defined(__aarch64__)
    return context->Pc;
#else
#error "unsupported processor"
#endif
}

/* Hands the exception to the writer thread and waits at most 30 s. Called with
 * `busy` held; the writer releases it when the wait gave up first. */
static int hand_to_writer(EXCEPTION_POINTERS *pointers) {
    request.exception = pointers;
    request.threadId = GetCurrentThreadId();
    requestResult = CRASHREPORTER_CAPTURE_FAILED;
    ResetEvent(doneEvent);
    InterlockedExchange(&handoff, HANDOFF_REQUESTED);
    SetEvent(requestEvent);
    WaitForSingleObject(doneEvent, CAPTURE_WRITE_TIMEOUT_MS);
    if (InterlockedCompareExchange(&handoff, HANDOFF_ABANDONED, HANDOFF_REQUESTED) == HANDOFF_REQUESTED)
        return CRASHREPORTER_CAPTURE_FAILED; /* the writer finishes, then releases `busy` */
    int result = (int)requestResult;
    InterlockedExchange(&handoff, HANDOFF_IDLE);
    InterlockedExchange(&busy, 0);
    return result;
}

static BOOL dumps_left(void) {
    return (DWORD)settings.dumpsWritten < settings.maxDumps;
}

static LONG CALLBACK capture_handler(EXCEPTION_POINTERS *pointers) {
    InterlockedIncrement(&handlersRunning);
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (is_fatal_code(code) && armed && dumps_left() && GetCurrentThreadId() != writerThreadId &&
        InterlockedCompareExchange(&busy, 1, 0) == 0) {
        DWORD64 pc = instruction_address(pointers->ContextRecord);
        if (in_guarded_module(pc) || called_from_guarded_module(pointers->ContextRecord))
            hand_to_writer(pointers);
        else
            InterlockedExchange(&busy, 0);
    }
    InterlockedDecrement(&handlersRunning);
    return EXCEPTION_CONTINUE_SEARCH;
}

static DWORD WINAPI writer_main(void *unused) {
    (void)unused;
    HANDLE waits[2] = {stopEvent, requestEvent};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        int result = CRASHREPORTER_CAPTURE_LIMIT;
        if (dumps_left()) {
            result = write_dump_file(&request, minidumpWriter);
            if (result == CRASHREPORTER_CAPTURE_WRITTEN) InterlockedIncrement(&settings.dumpsWritten);
        }
        requestResult = result;
        if (InterlockedCompareExchange(&handoff, HANDOFF_DONE, HANDOFF_REQUESTED) == HANDOFF_REQUESTED) {
            SetEvent(doneEvent);
        } else { /* the crashing thread stopped waiting */
            InterlockedExchange(&handoff, HANDOFF_IDLE);
            InterlockedExchange(&busy, 0);
        }
    }
    return 0;
}

static void close_handle(HANDLE *handle) {
    if (*handle) CloseHandle(*handle);
    *handle = NULL;
}

/* Undoes what `start` did, in reverse; `control` held. */
static void disarm(void) {
    InterlockedExchange(&armed, 0);
    if (handler) RemoveVectoredExceptionHandler(handler);
    handler = NULL;
    if (werRegistered) {
        union {
            FARPROC procedure;
            wer_module_registration unregister;
        } found;
        found.procedure = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerUnregisterRuntimeExceptionModule");
        if (found.procedure) found.unregister(werModulePath, &settings);
        werRegistered = FALSE;
    }
    /* A handler that began before the removal may still run: let it leave. */
    for (int i = 0; handlersRunning && i < 2000; ++i) Sleep(1);
    BOOL writerEnded = TRUE;
    if (writerThread) {
        SetEvent(stopEvent);
        /* A dump being written is finished first. */
        writerEnded = WaitForSingleObject(writerThread, CAPTURE_WRITE_TIMEOUT_MS + 5000) == WAIT_OBJECT_0;
        if (!writerEnded) return; /* it still runs our code: keep everything, the module too */
        close_handle(&writerThread);
    }
    writerThreadId = 0;
    close_handle(&requestEvent);
    close_handle(&doneEvent);
    close_handle(&stopEvent);
    if (dbghelp) FreeLibrary(dbghelp);
    dbghelp = NULL;
    minidumpWriter = NULL;
    if (guardedModule) FreeLibrary(guardedModule); /* the hold `start` took; the host still has its own */
    guardedModule = NULL;
}

static void name_writer_thread(void) {
    union {
        FARPROC procedure;
        thread_naming name;
    } found;
    found.procedure = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    if (found.procedure) found.name(writerThread, L"crashreporter-capture dump writer");
}

static void register_wer_module(const wchar_t *guardedPath) {
    if (!copy_text(werModulePath, MAX_PATH + 64, guardedPath)) return;
    wchar_t *name = (wchar_t *)file_name_of(werModulePath);
    *name = 0;
    if (!append_text(werModulePath, MAX_PATH + 64, CRASHREPORTER_CAPTURE_WER_MODULE)) return;
    if (GetFileAttributesW(werModulePath) == INVALID_FILE_ATTRIBUTES) return;
    union {
        FARPROC procedure;
        wer_module_registration registerModule;
    } found;
    found.procedure = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerRegisterRuntimeExceptionModule");
    werRegistered = found.procedure && SUCCEEDED(found.registerModule(werModulePath, &settings));
}

static int arm(const crashreporter_capture_options *options) {
    if (options && options->size < sizeof *options) return CRASHREPORTER_CAPTURE_BAD_OPTIONS;
    ZeroMemory(&settings, sizeof settings);
    settings.magic = CAPTURE_SETTINGS_MAGIC;
    settings.structSize = sizeof settings;
    settings.maxDumps = options && options->maxDumpsPerProcess ? options->maxDumpsPerProcess : 1;
    if (options && options->dumpFolder) {
        if (!copy_text(settings.dumpFolder, CAPTURE_PATH_CHARS, options->dumpFolder))
            return CRASHREPORTER_CAPTURE_BAD_OPTIONS;
    } else {
        DWORD length = GetEnvironmentVariableW(L"USERPROFILE", settings.dumpFolder, CAPTURE_PATH_CHARS);
        if (length == 0 || length >= CAPTURE_PATH_CHARS) return CRASHREPORTER_CAPTURE_NO_FOLDER;
        if (!append_text(settings.dumpFolder, CAPTURE_PATH_CHARS, L"\\AppData\\Local\\CrashDumps"))
            return CRASHREPORTER_CAPTURE_BAD_OPTIONS;
    }
    if (options && options->uploader && !copy_text(settings.uploader, CAPTURE_PATH_CHARS, options->uploader))
        return CRASHREPORTER_CAPTURE_BAD_OPTIONS;

    /* The module holding this code, from one of its own addresses; taken with a
     * reference, so the module stays loaded while the handler and thread exist. */
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(const void *)&settings,
                            &guardedModule))
        return CRASHREPORTER_CAPTURE_NO_MODULE;
    settings.moduleBase = (DWORD64)(ULONG_PTR)guardedModule;
    settings.moduleSize = image_size((const BYTE *)guardedModule);
    DWORD length = GetModuleFileNameW(guardedModule, modulePath, CAPTURE_PATH_CHARS);
    if (!settings.moduleSize || length == 0 || length >= CAPTURE_PATH_CHARS) return CRASHREPORTER_CAPTURE_NO_MODULE;
    settings.streamBytes = compose_stream(settings.stream, CAPTURE_STREAM_BYTES, modulePath);

    wchar_t hostPath[CAPTURE_PATH_CHARS];
    length = GetModuleFileNameW(NULL, hostPath, CAPTURE_PATH_CHARS);
    if (length == 0 || length >= CAPTURE_PATH_CHARS || !copy_text(hostName, MAX_PATH, file_name_of(hostPath)))
        return CRASHREPORTER_CAPTURE_NO_MODULE;
    windowsFolderLength = GetSystemWindowsDirectoryW(windowsFolder, MAX_PATH);
    if (windowsFolderLength == 0 || windowsFolderLength >= MAX_PATH) return CRASHREPORTER_CAPTURE_NO_DBGHELP;
    /* "C:\" has its separator already; the comparison wants the folder without it. */
    if (windowsFolder[windowsFolderLength - 1] == L'\\') windowsFolder[--windowsFolderLength] = 0;
    ZeroMemory(moduleCache, sizeof moduleCache);

    minidumpWriter = load_minidump_writer(&dbghelp);
    if (!minidumpWriter) return CRASHREPORTER_CAPTURE_NO_DBGHELP;

    requestEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    doneEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!requestEvent || !doneEvent || !stopEvent) return CRASHREPORTER_CAPTURE_NO_THREAD;
    busy = 0;
    handoff = HANDOFF_IDLE;
    request.process = GetCurrentProcess();
    request.processId = GetCurrentProcessId();
    request.settings = &settings;
    request.hostName = hostName;
    writerThread = CreateThread(NULL, 0, writer_main, NULL, 0, &writerThreadId);
    if (!writerThread) return CRASHREPORTER_CAPTURE_NO_THREAD;
    request.excludedThreadId = writerThreadId;
    name_writer_thread();

    handler = AddVectoredExceptionHandler(1, capture_handler);
    if (!handler) return CRASHREPORTER_CAPTURE_NO_HANDLER;
    register_wer_module(modulePath);
    InterlockedExchange(&armed, 1);
    return CRASHREPORTER_CAPTURE_ARMED;
}

int crashreporter_capture_start(const crashreporter_capture_options *options) {
    AcquireSRWLockExclusive(&control);
    int result = CRASHREPORTER_CAPTURE_ARMED;
    if (!armed) {
        result = arm(options);
        if (result != CRASHREPORTER_CAPTURE_ARMED) disarm();
    }
    ReleaseSRWLockExclusive(&control);
    return result;
}

void crashreporter_capture_stop(void) {
    AcquireSRWLockExclusive(&control);
    if (armed) disarm();
    ReleaseSRWLockExclusive(&control);
}

int crashreporter_capture_write_dump(void) {
    if (!armed) return CRASHREPORTER_CAPTURE_NOT_ARMED;
    if (!dumps_left()) return CRASHREPORTER_CAPTURE_LIMIT;
    if (InterlockedCompareExchange(&busy, 1, 0) != 0) return CRASHREPORTER_CAPTURE_BUSY;
    /* An exception record of our own code at the caller's place: the reader
     * shows the calling thread as the crashing one, here. */
    RtlCaptureContext(&requestContext);
    ZeroMemory(&requestRecord, sizeof requestRecord);
    requestRecord.ExceptionCode = CRASHREPORTER_CAPTURE_REQUEST_CODE;
    requestRecord.ExceptionAddress = (PVOID)(ULONG_PTR)instruction_address(&requestContext);
    requestPointers.ExceptionRecord = &requestRecord;
    requestPointers.ContextRecord = &requestContext;
    return hand_to_writer(&requestPointers);
}

#endif /* CRASHREPORTER_CAPTURE_WER_BUILD */
