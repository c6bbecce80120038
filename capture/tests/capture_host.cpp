// A host that writes no dump, for the capture library's tests: it loads plug-ins
// and runs a script of steps given as arguments, printing one line per step.
// Its crash protection recovers a protected call from a fatal fault, as some
// hosts do, with a vectored handler added before any plug-in is loaded.
//   load NAME PATH               LoadLibrary, the plug-in known as NAME afterwards
//   preload PATH                 LoadLibrary of any DLL, kept loaded
//   done-round                   prints "round" (a mark in the output)
//   pause MS                     Sleep(MS)
//   start NAME FOLDER UPLOADER MAX  the plug-in's capture start ("-": NULL); prints its code
//   start-sized NAME SIZE        a start whose options say SIZE bytes; prints its code
//   run NAME KIND                call the plug-in's run(KIND) unprotected
//   protected NAME KIND          the same under the host's crash protection
//   other PATH                   a protected call into another DLL that crashes
//   host-fault                   a protected null read in the host's own code
//   host-cxx                     a C++ exception thrown and caught by the host
//   stop NAME | unload NAME      the plug-in's stop; FreeLibrary
//   burst COUNT                  COUNT C++ exceptions thrown and caught by the host; prints the seconds
//   fault-burst COUNT            COUNT null reads in the host's code, each recovered; prints the seconds
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using StartFunction = int (*)(const wchar_t*, const wchar_t*, unsigned);
using SizedStartFunction = int (*)(unsigned);
using StopFunction = void (*)();
using RunFunction = int (*)(int);
using OtherFunction = int (*)();

template <typename Function> Function exported(HMODULE module, const char* name) {
    // Through void(*)(): GetProcAddress's type says nothing of the function's.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct Plugin {
    HMODULE module = nullptr;
    StartFunction start = nullptr;
    SizedStartFunction startSized = nullptr;
    StopFunction stop = nullptr;
    RunFunction run = nullptr;
};

// The crash protection: a recovery point per thread; the handler sends the
// faulting thread there.
thread_local void* recovery[5];
thread_local bool protecting = false;
int* volatile hostNowhere = nullptr;

void recover() { __builtin_longjmp(recovery, 1); }

LONG CALLBACK crashProtection(EXCEPTION_POINTERS* exception) {
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    bool fatal = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_INT_DIVIDE_BY_ZERO;
    if (!protecting || !fatal) return EXCEPTION_CONTINUE_SEARCH;
    protecting = false;
    exception->ContextRecord->Rip = reinterpret_cast<DWORD64>(&recover);
    exception->ContextRecord->Rsp = (exception->ContextRecord->Rsp & ~DWORD64{15}) - 8;
    return EXCEPTION_CONTINUE_EXECUTION;
}

template <typename Call> void protectedCall(Call call) {
    if (__builtin_setjmp(recovery) == 0) {
        protecting = true;
        int result = call();
        protecting = false;
        printf("returned %d\n", result);
    } else {
        printf("recovered\n");
    }
}

__attribute__((noinline)) int hostRead() { return hostNowhere[1]; }

} // namespace

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    AddVectoredExceptionHandler(1, crashProtection);
    std::map<std::wstring, Plugin> plugins;
    for (int i = 1; i < argc; ++i) {
        std::wstring step = argv[i];
        auto next = [&]() -> const wchar_t* {
            if (i + 1 >= argc) {
                fprintf(stderr, "missing argument after %ls\n", step.c_str());
                exit(2);
            }
            return argv[++i];
        };
        auto plugin = [&]() -> Plugin& { return plugins[next()]; };
        if (step == L"load") {
            std::wstring name = next();
            Plugin& loaded = plugins[name];
            loaded.module = LoadLibraryW(next());
            if (!loaded.module) {
                printf("cannot load %ls (%lu)\n", name.c_str(), GetLastError());
                return 3;
            }
            loaded.start = exported<StartFunction>(loaded.module, "capture_plugin_start");
            loaded.startSized = exported<SizedStartFunction>(loaded.module, "capture_plugin_start_with_size");
            loaded.stop = exported<StopFunction>(loaded.module, "capture_plugin_stop");
            loaded.run = exported<RunFunction>(loaded.module, "capture_plugin_run");
            printf("loaded %ls\n", name.c_str());
        } else if (step == L"done-round") {
            printf("round\n");
        } else if (step == L"pause") {
            Sleep(static_cast<DWORD>(_wtoi(next())));
        } else if (step == L"preload") {
            printf("preloaded %d\n", LoadLibraryW(next()) ? 1 : 0);
        } else if (step == L"start") {
            Plugin& target = plugin();
            std::wstring folder = next(), uploader = next();
            unsigned maxDumps = static_cast<unsigned>(_wtoi(next()));
            int code = target.start(folder == L"-" ? nullptr : folder.c_str(),
                                    uploader == L"-" ? nullptr : uploader.c_str(), maxDumps);
            printf("start %d\n", code);
        } else if (step == L"start-sized") {
            Plugin& target = plugin();
            printf("start %d\n", target.startSized(static_cast<unsigned>(_wtoi(next()))));
        } else if (step == L"run") {
            Plugin& target = plugin();
            int kind = _wtoi(next());
            printf("run %d\n", kind);
            printf("returned %d\n", target.run(kind));
        } else if (step == L"protected") {
            Plugin& target = plugin();
            int kind = _wtoi(next());
            protectedCall([&] { return target.run(kind); });
        } else if (step == L"other") {
            HMODULE other = LoadLibraryW(next());
            auto crash = other ? exported<OtherFunction>(other, "other_plugin_crash") : nullptr;
            if (!crash) return 4;
            protectedCall(crash);
        } else if (step == L"host-fault") {
            protectedCall(hostRead);
        } else if (step == L"host-cxx") {
            try {
                throw std::runtime_error("the host's own");
            } catch (const std::exception& error) {
                printf("caught %s\n", error.what());
            }
        } else if (step == L"stop") {
            plugin().stop();
            printf("stopped\n");
        } else if (step == L"unload") {
            Plugin& target = plugin();
            printf("unloaded %d\n", FreeLibrary(target.module) ? 1 : 0);
            target = Plugin{};
        } else if (step == L"fault-burst") {
            // The host's own fatal faults, recovered: the library's costlier path (whose code is it?).
            int count = _wtoi(next());
            LARGE_INTEGER frequency, begin, end;
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&begin);
            int recovered = 0;
            for (int n = 0; n < count; ++n) {
                if (__builtin_setjmp(recovery) == 0) {
                    protecting = true;
                    hostRead();
                    protecting = false;
                } else {
                    ++recovered;
                }
            }
            QueryPerformanceCounter(&end);
            printf("fault-burst %d %.6f\n", recovered,
                   double(end.QuadPart - begin.QuadPart) / double(frequency.QuadPart));
        } else if (step == L"burst") {
            // The host's own exceptions, raised and caught: what the library must leave alone, cheaply.
            int count = _wtoi(next());
            LARGE_INTEGER frequency, begin, end;
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&begin);
            int caught = 0;
            for (int n = 0; n < count; ++n) {
                try {
                    throw n;
                } catch (int) {
                    ++caught;
                }
            }
            QueryPerformanceCounter(&end);
            printf("burst %d %.6f\n", caught, double(end.QuadPart - begin.QuadPart) / double(frequency.QuadPart));
        } else {
            fprintf(stderr, "unknown step %ls\n", step.c_str());
            return 2;
        }
    }
    printf("done\n");
    return 0;
}
