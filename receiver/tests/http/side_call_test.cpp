#include "receiver/http/side_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace crashreporter {
namespace {

// The committer starts the folder's fsync, writes rows meanwhile, then waits
// for the fsync's result: the call must run while its caller goes on, and each
// start() must give that call's own result, however often it is read.
TEST(SideCall, RunsWhileItsCallerGoesOnAndGivesEachCallsResult) {
    std::mutex mutex;
    std::condition_variable wake;
    bool callerWentOn = false;
    std::atomic<int> calls{0};
    std::thread::id callThread;
    SideCall call([&] {
        std::unique_lock lock(mutex);
        callThread = std::this_thread::get_id();
        // Made on the caller's thread, start() would wait here until the timeout.
        bool sawCaller = wake.wait_for(lock, std::chrono::seconds(10), [&] { return callerWentOn; });
        callerWentOn = false;
        return sawCaller && ++calls % 2 == 1;
    });

    for (bool expected : {true, false}) {
        call.start();
        {
            std::lock_guard lock(mutex);
            callerWentOn = true;
        }
        wake.notify_all();
        EXPECT_EQ(call.result(), expected);
        EXPECT_EQ(call.result(), expected);
        EXPECT_NE(callThread, std::this_thread::get_id());
    }
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace crashreporter
