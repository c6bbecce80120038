// A child program run under limits (POSIX only, the receiver's side): its
// address space, CPU seconds and wall time are capped and its output is read up
// to a cap, so that a program fed with input from outside (a dump, a PDB) that
// crashes, stalls or floods costs that one run and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace crashreporter {

struct ProcessLimits {
    std::uint64_t addressSpaceBytes = 1ull << 30; // RLIMIT_AS
    unsigned cpuSeconds = 30;                     // RLIMIT_CPU: SIGXCPU, then SIGKILL a second later
    std::chrono::milliseconds wallTime{60'000};   // the whole process group is killed past it
    std::size_t maxOutputBytes = 8u << 20;        // standard output kept; past it the child is killed
    std::size_t maxErrorBytes = 4096;             // standard error kept (the rest is read and dropped)
};

enum class ProcessEnding {
    Exited,         // exitCode holds its status
    Signalled,      // signalNumber says which (SIGSEGV, SIGXCPU, SIGKILL from RLIMIT_CPU, ...)
    TimedOut,       // killed at the wall-time limit
    OutputTooLarge, // killed when its output passed maxOutputBytes
    StartFailed,    // no child could be made, or the program could not be run
};

struct ProcessResult {
    ProcessEnding ending = ProcessEnding::StartFailed;
    int exitCode = -1;
    int signalNumber = 0;
    std::string output;
    std::string errorText;

    bool succeeded() const { return ending == ProcessEnding::Exited && exitCode == 0; }
    // A short reason for a run that did not succeed, e.g. "killed by signal 11".
    std::string failureReason() const;
};

// Runs arguments[0] (a path, not searched in PATH) with the arguments, no
// standard input, in a process group of its own, and waits for it within the
// limits. The child gets SIGKILL when the calling thread ends (PR_SET_PDEATHSIG):
// the call waits for the child, so that happens only when the caller's process
// dies, and then no child outlives it.
ProcessResult runLimitedProcess(const std::vector<std::string>& arguments, const ProcessLimits& limits);

} // namespace crashreporter
