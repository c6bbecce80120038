#include "platform/limited_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crashreporter {
namespace {

// Exit status a child reports when exec failed, as shells use for "cannot run".
constexpr int cannotRunStatus = 127;

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read = ends[0];
        write = ends[1];
        return true;
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

void setLimit(int resource, rlim_t value) {
    rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeChild(char* const* argv, const Pipe& output, const Pipe& errors, const ProcessLimits& limits,
                              pid_t parent) {
    ::setpgid(0, 0);
    // The child dies with the thread that runs it: a killed processor leaves no
    // walker behind to live on under init until its CPU limit. A parent already
    // gone before the request took effect is seen in getppid().
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(cannotRunStatus);
    int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(output.write, STDOUT_FILENO) < 0 ||
        ::dup2(errors.write, STDERR_FILENO) < 0)
        ::_exit(cannotRunStatus);
    setLimit(RLIMIT_AS, limits.addressSpaceBytes);
    // The soft limit sends SIGXCPU; the hard limit one second later kills.
    rlimit cpu{limits.cpuSeconds, limits.cpuSeconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    setLimit(RLIMIT_CORE, 0);
    ::execv(argv[0], argv);
    ::_exit(cannotRunStatus);
}

// Appends what `descriptor` has to `kept` up to `cap`; false at end of file.
bool drain(int descriptor, std::string& kept, std::size_t cap, bool& overflowed) {
    char buffer[16384];
    ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    std::size_t room = cap - std::min(cap, kept.size());
    kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    if (static_cast<std::size_t>(got) > room) overflowed = true;
    return true;
}

} // namespace

std::string ProcessResult::failureReason() const {
    switch (ending) {
    case ProcessEnding::Exited:
        return exitCode == 0 ? std::string() : "exited with status " + std::to_string(exitCode);
    case ProcessEnding::Signalled:
        if (signalNumber == SIGXCPU || signalNumber == SIGKILL) return "CPU time limit (signal " + std::to_string(signalNumber) + ")";
        return "killed by signal " + std::to_string(signalNumber);
    case ProcessEnding::TimedOut:
        return "wall-time limit";
    case ProcessEnding::OutputTooLarge:
        return "output over its limit";
    case ProcessEnding::StartFailed:
        return "could not be started";
    }
    return {};
}

ProcessResult runLimitedProcess(const std::vector<std::string>& arguments, const ProcessLimits& limits) {
    ProcessResult result;
    if (arguments.empty()) return result;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    Pipe output, errors;
    if (!output.open() || !errors.open()) return result;
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) return result;
    if (child == 0) becomeChild(argv.data(), output, errors, limits, parent);
    // Both sides set the group, so that a kill never races the child's own setpgid.
    ::setpgid(child, child);
    output.closeWrite();
    errors.closeWrite();

    const auto deadline = std::chrono::steady_clock::now() + limits.wallTime;
    bool outputOpen = true, errorsOpen = true, overflowed = false, errorOverflow = false, timedOut = false;
    while (outputOpen || errorsOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd watched[2] = {{outputOpen ? output.read : -1, POLLIN, 0}, {errorsOpen ? errors.read : -1, POLLIN, 0}};
        int ready = ::poll(watched, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (outputOpen && watched[0].revents) outputOpen = drain(output.read, result.output, limits.maxOutputBytes, overflowed);
        if (errorsOpen && watched[1].revents) errorsOpen = drain(errors.read, result.errorText, limits.maxErrorBytes, errorOverflow);
        if (overflowed) break;
    }
    if (timedOut || overflowed) ::kill(-child, SIGKILL);

    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) break;
        if (errno != EINTR) return result;
    }
    // Grandchildren, if any, go with the group.
    ::kill(-child, SIGKILL);
    if (timedOut) {
        result.ending = ProcessEnding::TimedOut;
    } else if (overflowed) {
        result.ending = ProcessEnding::OutputTooLarge;
    } else if (WIFSIGNALED(status)) {
        result.ending = ProcessEnding::Signalled;
        result.signalNumber = WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == cannotRunStatus && result.output.empty()) {
        result.ending = ProcessEnding::StartFailed;
        result.exitCode = cannotRunStatus;
    } else {
        result.ending = ProcessEnding::Exited;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

} // namespace crashreporter
