/* The capture library: compiled into a plug-in, it writes a minidump of the
 * plug-in's own crashes, and of nothing else, into the folder the uploader reads.
 *
 * It replaces nothing process-wide. It adds one vectored exception handler that
 * always answers "continue search", so whatever the host does with a crash (its
 * own dump, its crash protection, Windows' reporting) happens as it would without
 * it. It takes a first-chance exception only when its code is fatal (access
 * violation, in-page error, illegal or privileged instruction, integer divide by
 * zero or overflow, stack overflow, array bounds, misalignment, heap corruption)
 * and the fault lies in the plug-in's module, or in a Windows module called by the
 * plug-in's code with no handler in between that could take it.
 *
 * C11 and the Windows API only; dbghelp.dll is loaded from the system folder by
 * `crashreporter_capture_start`. Strings are UTF-16, as Windows' paths are. */
#ifndef CRASHREPORTER_CAPTURE_H
#define CRASHREPORTER_CAPTURE_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as the dump's user stream names it. */
#define CRASHREPORTER_CAPTURE_VERSION "1.0.0"

/* The exception code of a dump written by `crashreporter_capture_write_dump`: an
 * application code (customer bit set), so no system code is taken for it. */
#define CRASHREPORTER_CAPTURE_REQUEST_CODE 0xE0435251u

/* The minidump user stream naming the library: UTF-8 lines of "key=value",
 * "library=crashreporter-capture", "version=<version>", "module=<file name of the
 * guarded module>". Its type lies above LastReservedStream (0xFFFF). */
#define CRASHREPORTER_CAPTURE_STREAM_TYPE 0x43524301u

/* The runtime exception module `crashreporter_capture_start` registers with
 * Windows' error reporting when it lies beside the plug-in. */
#define CRASHREPORTER_CAPTURE_WER_MODULE L"crashreporter-capture-wer.dll"

typedef struct crashreporter_capture_options {
    /* sizeof(crashreporter_capture_options): lets later versions add members. */
    unsigned size;
    /* The folder dumps are written to, made when missing. NULL: the user's
     * %USERPROFILE%\AppData\Local\CrashDumps, where Windows writes its own and the
     * uploader looks. The text is copied; it need not outlive the call. */
    const wchar_t *dumpFolder;
    /* NULL: none. Else the full path of the uploader, started once (no window,
     * no inherited handles, not waited for) after a dump is in place. Copied. */
    const wchar_t *uploader;
    /* The most dumps one process writes; 0 means 1, so a host that survives the
     * plug-in's crash and meets it again does not fill the disk. */
    unsigned maxDumpsPerProcess;
} crashreporter_capture_options;

/* Return codes of `crashreporter_capture_start`. */
enum {
    CRASHREPORTER_CAPTURE_ARMED = 0,            /* armed now, or already armed */
    CRASHREPORTER_CAPTURE_BAD_OPTIONS = 1,      /* size too small, or a path too long */
    CRASHREPORTER_CAPTURE_NO_MODULE = 2,        /* the module holding the library was not found */
    CRASHREPORTER_CAPTURE_NO_DBGHELP = 3,       /* dbghelp.dll or MiniDumpWriteDump is missing */
    CRASHREPORTER_CAPTURE_NO_FOLDER = 4,        /* no dump folder: no user profile */
    CRASHREPORTER_CAPTURE_NO_THREAD = 5,        /* the writer thread or its events could not be made */
    CRASHREPORTER_CAPTURE_NO_HANDLER = 6        /* the vectored handler could not be added */
};

/* Return codes of `crashreporter_capture_write_dump`. */
enum {
    CRASHREPORTER_CAPTURE_WRITTEN = 0,          /* the dump is in place under its final name */
    CRASHREPORTER_CAPTURE_NOT_ARMED = 1,        /* `start` did not arm, or `stop` was called */
    CRASHREPORTER_CAPTURE_BUSY = 2,             /* another dump is being written */
    CRASHREPORTER_CAPTURE_LIMIT = 3,            /* maxDumpsPerProcess reached, or the folder holds 10 dumps */
    CRASHREPORTER_CAPTURE_FAILED = 4            /* writing failed, or took longer than 30 s */
};

/* Arms the library for the module it is compiled into (found from its own code
 * address). NULL options: every default. Returns CRASHREPORTER_CAPTURE_ARMED, or
 * another code and arms nothing. A second call while armed returns
 * CRASHREPORTER_CAPTURE_ARMED and changes nothing. While armed the module is held
 * loaded: call `crashreporter_capture_stop` from the plug-in's own shutdown, not
 * from DllMain. Registers crashreporter-capture-wer.dll when it lies beside the
 * module. Not to be called from DllMain (it starts a thread). */
int crashreporter_capture_start(const crashreporter_capture_options *options);

/* Removes the handler, ends the writer thread and releases the module. Safe to
 * call any number of times, armed or not. */
void crashreporter_capture_stop(void);

/* Writes a dump of the calling thread now, for what no exception shows (a C++
 * exception ending in std::terminate, a failed assertion): the calling thread is
 * the crashing one, with exception code CRASHREPORTER_CAPTURE_REQUEST_CODE. Same
 * folder, name and bounds as a crash's dump. Returns CRASHREPORTER_CAPTURE_WRITTEN
 * or another code above; the caller goes on or ends as it chooses. */
int crashreporter_capture_write_dump(void);

#ifdef __cplusplus
}
#endif

#endif
