// crashreporter-receiver --config FILE [--reindex]
// crashreporter-receiver --config FILE --add-user NAME --role viewer|triager|admin
//                                      | --remove-user NAME | --list-users
//
// With --reindex it rebuilds the index from the stored dumps and exits (run it
// with the server stopped). The user commands (user_commands.h) manage who
// may sign in to the pages, and exit.
// Runs the receiving server until SIGTERM or SIGINT. The signals are blocked
// before any thread starts, so that only the waiting thread below takes them
// and the server stops between requests, never in the middle of storing one.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/http/receiver_config.h"
#include "receiver/http/receiver_server.h"
#include "receiver/http/user_commands.h"
#include "receiver/index/index_repair.h"

namespace {

// Each upload's buffers are taken and freed on whichever thread serves it.
// glibc gives a thread arena's free top back to the kernel once it passes
// 128 KiB, so under load the next upload faults those pages in again (about
// one page fault per upload at 200 KiB x 8), and each trim interrupts the
// other cores to flush their TLBs. Keeping up to 1 MiB per arena ends that
// churn and bounds what is kept idle to a few MiB.
constexpr int keptFreeBytesPerArena = 1 << 20;

int usage() {
    std::fputs("usage: crashreporter-receiver --config FILE [--reindex]\n"
               "       crashreporter-receiver --config FILE --add-user NAME --role viewer|triager|admin\n"
               "       crashreporter-receiver --config FILE --remove-user NAME | --list-users\n",
               stderr);
    return 2;
}

// Rebuilds storage/index.sqlite3 from storage/dumps; 0 when the new index is in place.
int runReindex(const std::filesystem::path& storage) {
    crashreporter::ReindexReport report = crashreporter::reindexStorage(storage);
    if (!report.error.empty()) {
        std::fprintf(stderr, "crashreporter-receiver: reindex failed: %s\n", report.error.c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "crashreporter-receiver: reindexed %zu stored dumps (%zu with their upload details from the old "
                 "index); %zu old rows had no stored dump; the old index is kept as index.sqlite3.before-reindex\n",
                 report.dumps, report.keptFromOldIndex, report.oldRowsWithoutDump);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace crashreporter;
    ::mallopt(M_TRIM_THRESHOLD, keptFreeBytesPerArena);
    bool reindex = argc == 4 && std::strcmp(argv[3], "--reindex") == 0;
    std::vector<std::string> userArguments(argv + std::min(argc, 3), argv + argc);
    bool userCommand = isUserCommand(userArguments);
    if ((argc != 3 && !reindex && !userCommand) || std::strcmp(argv[1], "--config") != 0) return usage();

    std::filesystem::path configPath = argv[2];
    std::ifstream configFile(configPath, std::ios::binary);
    if (!configFile) {
        std::fprintf(stderr, "crashreporter-receiver: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(configFile)), std::istreambuf_iterator<char>());
    ConfigResult parsed = parseReceiverConfig(text, std::filesystem::absolute(configPath).parent_path());
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "crashreporter-receiver: %s: %s\n", argv[2], parsed.error.c_str());
        return 1;
    }

    if (userCommand) return runUserCommand(parsed.config, userArguments, stdin, stdout, stderr);

    if (reindex && !parsed.config.database.empty()) {
        // A PostgreSQL index is restored from its backups (pg_dump); stored dumps
        // without a row are given one at every start either way.
        std::fprintf(stderr, "crashreporter-receiver: --reindex rebuilds the SQLite index in storage; this "
                             "configuration keeps the index in PostgreSQL (\"database\")\n");
        return 1;
    }
    if (reindex) return runReindex(parsed.config.storage);

    // Every open connection holds a descriptor: make room for maxConnections
    // and the files being stored beside them, as far as the hard limit allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlim_t wanted = static_cast<rlim_t>(parsed.config.maxConnections) + 256;
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
            files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR2); // sent by main itself when serving ends without a signal
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto receiver = CrashReceiver::create(parsed.config, error);
    if (!receiver) {
        std::fprintf(stderr, "crashreporter-receiver: %s\n", error.c_str());
        return 1;
    }
    int port = receiver->bind();
    if (port < 0) {
        std::fprintf(stderr, "crashreporter-receiver: cannot listen on %s:%d\n", parsed.config.host.c_str(),
                     parsed.config.port);
        return 1;
    }

    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        if (received != SIGUSR2) std::fprintf(stderr, "crashreporter-receiver: stopping\n");
        receiver->stop();
    });
    std::fprintf(stderr, "crashreporter-receiver: listening on http://%s:%d%s\n", parsed.config.host.c_str(), port,
                 parsed.config.path.c_str());
    bool served = receiver->run();
    pthread_kill(signalWaiter.native_handle(), SIGUSR2);
    signalWaiter.join();
    receiver.reset();
    return served ? 0 : 1;
}
