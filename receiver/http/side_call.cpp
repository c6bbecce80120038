/*
 * Runs one function on a dedicated thread, one call at a time. start() sets asked_ under the mutex
 * and wakes the thread; serve() makes the call with the lock released, then publishes result_ and
 * done_, and result() blocks until done_ is set.
 */
#include "receiver/http/side_call.h"

#include <system_error>

namespace crashreporter {

SideCall::SideCall(std::function<bool()> call) : call_(std::move(call)) {
    // std::thread throws system_error when no thread can be made; thread_ then stays unjoinable,
    // and start() makes the call inline.
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
    }
}

SideCall::~SideCall() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SideCall::start() {
    if (!thread_.joinable()) {
        result_ = call_();
        done_ = true;
        return;
    }
    std::lock_guard lock(mutex_);
    asked_ = true;
    done_ = false;
    wake_.notify_all();
}

bool SideCall::result() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return done_; });
    return result_;
}

void SideCall::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return closing_ || asked_; });
        // Closing with no call pending ends the thread, while a pending call is still made first.
        if (!asked_) return;
        asked_ = false;
        // The lock is released for the call's length so that result() waiters are not held out.
        lock.unlock();
        bool result = call_();
        lock.lock();
        result_ = result;
        done_ = true;
        wake_.notify_all();
    }
}

} // namespace crashreporter
