/*
 * Holds both sides of the unusable-symbol protocol: the runner's text list of marked files and its
 * parser, the runner's reading of the progress file after a child has ended, the placement that
 * replaces a marked file, and the child's SymbolReadingWatch. In the child, enter writes the key
 * and arms ITIMER_PROF with the CPU time that is left. leave, run by Reading's destructor, disarms
 * the timer, keeps what was left and empties the progress file, so all the reads of one run share
 * a single budget.
 */
#include "receiver/queue/symbol_reading.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "receiver/processing/crash_report.h"

namespace crashreporter {
namespace {

// Control bytes, tab and newline among them, become spaces so that a reason cannot break the
// one-line, tab-separated format.
std::string withoutControls(std::string_view text) {
    std::string clean(text);
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return clean;
}

// A one-shot timer, since it_interval stays zero: 1 500 000 µs gives 1 s and 500 000 µs.
itimerval cpuTimer(std::chrono::microseconds value) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(value.count() / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(value.count() % 1'000'000);
    return timer;
}

// The longest key a progress file holds: a store path's two parts.
constexpr std::size_t maxKeyBytes = 4096;

} // namespace

std::string unusableSymbolListText(const std::vector<UnusableSymbolFile>& files) {
    std::string text;
    for (const UnusableSymbolFile& file : files) {
        // A key that is empty or holds a tab or newline would break the format, so that file is
        // left out of the list.
        if (file.symbolKey.empty() || file.symbolKey.find_first_of("\t\n") != std::string::npos) continue;
        text += file.symbolKey + '\t' + withoutControls(file.reason) + '\n';
    }
    return text;
}

std::map<std::string, std::string> parseUnusableSymbolList(std::string_view text) {
    std::map<std::string, std::string> files;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::size_t tab = line.find('\t');
        // Lines with an empty key or no tab are skipped. A last line without a newline is still
        // read, and for a repeated key the first reason is kept.
        if (tab == 0 || tab == std::string_view::npos) continue;
        files.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return files;
}

std::string symbolFileBeingRead(const std::filesystem::path& progressFile) {
    int descriptor = ::open(progressFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    // One byte more than the longest key, so that a full-length key and its newline fit: 4096 + 1.
    std::string text(maxKeyBytes + 1, '\0');
    ssize_t got = ::pread(descriptor, text.data(), text.size(), 0);
    ::close(descriptor);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Only a whole line counts: the child writes the key and its newline at once.
    std::size_t end = text.find('\n');
    if (end == std::string::npos) return {};
    return text.substr(0, end);
}

SymbolPlacement placeSymbolUpload(CrashIndex& index, TemporaryFile& file, const std::filesystem::path& symbolsFolder,
                                  const SymbolFilePath& path) {
    std::string key = symbolFileKey(path.fileName, path.identifier);
    auto marked = index.unusableSymbolReason(key);
    // An empty outer optional means the index could not answer; the inner optional holds a reason
    // when the stored file is marked.
    if (!marked) return SymbolPlacement::Failed;
    SymbolPlacement placed = placeSymbolFile(file, symbolsFolder, path, marked->has_value());
    // The mark is cleared only after the new file is in place, so a failure between the two steps
    // leaves the mark in place rather than an unmarked bad file.
    if (placed == SymbolPlacement::Placed && marked->has_value() && !index.clearUnusableSymbolFile(key))
        return SymbolPlacement::Failed;
    return placed;
}

SymbolReadingWatch::SymbolReadingWatch(const std::filesystem::path& progressFile, std::chrono::milliseconds cpuBudget)
    : left_(cpuBudget) {
    // SIGPROF's own action ends the process: its reason is then plain to the runner.
    ::signal(SIGPROF, SIG_DFL);
    sigset_t profiling;
    sigemptyset(&profiling);
    sigaddset(&profiling, SIGPROF);
    ::sigprocmask(SIG_UNBLOCK, &profiling, nullptr);
    // No O_CREAT, so the runner must have made the file already; if it cannot be opened, progress_
    // stays -1 and no key is ever written.
    if (!progressFile.empty()) progress_ = ::open(progressFile.c_str(), O_WRONLY | O_CLOEXEC);
}

SymbolReadingWatch::~SymbolReadingWatch() {
    if (progress_ >= 0) ::close(progress_);
}

SymbolReadingWatch::Reading SymbolReadingWatch::enter(const std::string& key) {
    if (progress_ >= 0) {
        std::string line = key.substr(0, maxKeyBytes) + '\n';
        // One write, then the rest cut: a reader sees the old line or the new one.
        if (::pwrite(progress_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()))
            (void)::ftruncate(progress_, static_cast<off_t>(line.size()));
    }
    // At least 1 µs, because a zero it_value disarms the timer; with the budget used up, the timer
    // still fires at once and ends the child.
    itimerval timer = cpuTimer(std::max(left_, std::chrono::microseconds(1)));
    ::setitimer(ITIMER_PROF, &timer, nullptr);
    return Reading(*this);
}

void SymbolReadingWatch::leave() {
    itimerval stopped{}, left{};
    ::setitimer(ITIMER_PROF, &stopped, &left);
    // What is left becomes the budget of the next read.
    left_ = std::chrono::seconds(left.it_value.tv_sec) + std::chrono::microseconds(left.it_value.tv_usec);
    // The file is emptied so that a child dying outside a read leaves no key behind, and no file
    // gets marked.
    if (progress_ >= 0) (void)::ftruncate(progress_, 0);
}

} // namespace crashreporter
