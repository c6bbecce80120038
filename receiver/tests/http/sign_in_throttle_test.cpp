// The pieces that keep a sign-in flood from stalling the receiver: the
// password check pool, the receiver-wide budget, the address blocks failures
// count by, and deadlines that count only the client's time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "receiver/http/client_address.h"
#include "receiver/http/connection_watch.h"
#include "receiver/http/password_check_pool.h"
#include "receiver/http/sign_in_budget.h"

namespace crashreporter {
namespace {

using namespace std::chrono_literals;

TEST(PasswordCheckPool, RunsChecksOnItsThreadsAndRefusesPastItsQueueAKnownBrowserFirst) {
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::string ran; // what each check was, in the order they started: r(unning), w(aiting), k(nown browser)
    bool onCallerThread = false;
    const auto caller = std::this_thread::get_id();
    auto check = [&](char kind) {
        return [&, kind] {
            std::unique_lock lock(mutex);
            onCallerThread = onCallerThread || std::this_thread::get_id() == caller;
            ran += kind;
            wake.notify_all();
            wake.wait(lock, [&] { return release; });
        };
    };
    {
        PasswordCheckPool pool(2, 3);
        // Two run, three wait: the sixth is refused at once, and nothing of it runs.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(check('r')));
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return ran.size() == 2; });
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(check('w')));
        EXPECT_TRUE(pool.full());
        EXPECT_FALSE(pool.submit(check('x')));
        // A known browser's check has places of its own, and goes ahead of the others.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(check('k'), true));
        EXPECT_FALSE(pool.submit(check('x'), true));
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        wake.notify_all();
        // Stopping runs what still waits: each is a request waiting for its answer.
    }
    EXPECT_EQ(ran, "rrkkkwww");
    EXPECT_FALSE(onCallerThread);
}

TEST(SignInBudget, SixtyFailuresAMinuteThenRefusedUntilTheOldestLeavesTheMinute) {
    SignInBudget budget;
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    for (int i = 0; i < 59; ++i) budget.countFailure(start + i * 100ms);
    EXPECT_EQ(budget.retryAfterSeconds(start + 6s), 0);
    budget.countFailure(start + 6s);
    EXPECT_EQ(budget.retryAfterSeconds(start + 6s), 54);
    EXPECT_EQ(budget.retryAfterSeconds(start + 59s + 500ms), 1);
    EXPECT_EQ(budget.retryAfterSeconds(start + 60s), 0);
    // Still within the minute of the second-oldest: one more failure refuses again.
    budget.countFailure(start + 60s);
    EXPECT_EQ(budget.retryAfterSeconds(start + 60s), 1);
    EXPECT_EQ(budget.retryAfterSeconds(start + 120s), 0);
}

TEST(ClientAddress, FailuresCountByIPv4AddressOrIPv6Slash64) {
    const std::pair<std::string, std::string> cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"[2001:DB8:1:2::99]", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, block] : cases) EXPECT_EQ(addressBlock(address), block) << address;
}

// A connection whose head is late because the server did not read it (its
// bytes wait in the socket) is not the client's fault; once read, the time
// the server then waits for the rest is.
TEST(ConnectionWatch, DeadlinesCountOnlyTheTimeTheServerWaitedForTheClient) {
    std::atomic<int> closed{0};
    ConnectionWatch::Limits limits;
    limits.headDeadline = 10s;
    limits.bodyGrace = 10s;
    limits.minBodyRate = 1024;
    ConnectionWatch watch(limits, [&](const std::string&, const std::string&) { ++closed; });
    int client[2], other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    // The sweeper thread sweeps with the real clock too; these sweeps run far ahead of it.
    WatchedConnection* stalled = watch.opened(client[0], "stalled");
    WatchedConnection* silent = watch.opened(other[0], "silent");
    const auto start = stalled->connected;
    ASSERT_EQ(::send(client[1], "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    // 30 s with the bytes unread: the server's time.
    EXPECT_EQ(watch.sweep(start + 30s), 1u); // the silent one, whose socket is empty
    EXPECT_EQ(closed, 1);
    // Read now; the client's clock runs from here.
    char buffer[64];
    ASSERT_EQ(::recv(client[0], buffer, sizeof buffer, 0), 16);
    EXPECT_EQ(watch.sweep(start + 39s), 0u);
    EXPECT_EQ(watch.sweep(start + 41s), 1u);
    EXPECT_EQ(closed, 2);
    watch.closed(stalled);
    watch.closed(silent);
    for (int socket : {client[0], client[1], other[0], other[1]}) ::close(socket);
}

TEST(ConnectionWatch, TheBodyRateIsTakenOverTheClientsTimeAndEndsWithTheBody) {
    ConnectionWatch::Limits limits;
    limits.headDeadline = 10s;
    limits.bodyGrace = 10s;
    limits.minBodyRate = 1024;
    ConnectionWatch watch(limits, [](const std::string&, const std::string&) {});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    WatchedConnection* connection = watch.opened(pair[0], "slow body");
    watch.headComplete(connection);
    const auto start = connection->lastChecked;
    connection->bodyBytes = 12 * 1024;
    // Bytes waiting unread for 60 s do not lower the client's rate.
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(watch.sweep(start + 60s), 0u);
    char byte;
    ASSERT_EQ(::recv(pair[0], &byte, 1, 0), 1);
    EXPECT_EQ(watch.sweep(start + 71s), 0u); // 12 KiB in 11 s of the client's time
    EXPECT_EQ(watch.sweep(start + 73s), 1u); // 12 KiB in 13 s
    watch.closed(connection);
    ::close(pair[0]);
    ::close(pair[1]);
    // With the whole body in, the time is the server's: no deadline applies.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    connection = watch.opened(pair[0], "whole body");
    watch.headComplete(connection);
    EXPECT_TRUE(watch.answering(connection));
    EXPECT_EQ(watch.sweep(connection->lastChecked + 600s), 0u);
    watch.closed(connection);
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace
} // namespace crashreporter
