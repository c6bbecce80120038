#include "receiver/http/password_check_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace crashreporter {

PasswordCheckPool::PasswordCheckPool(unsigned threads, std::size_t maxWaiting) : maxWaiting_(maxWaiting) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

PasswordCheckPool::~PasswordCheckPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool PasswordCheckPool::submit(std::function<void()> check, bool first) {
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= (first ? 2 * maxWaiting_ : maxWaiting_)) return false;
        if (first) waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(firstWaiting_++), std::move(check));
        else waiting_.push_back(std::move(check));
    }
    wake_.notify_one();
    return true;
}

bool PasswordCheckPool::full() {
    std::lock_guard lock(mutex_);
    return waiting_.size() >= maxWaiting_;
}

void PasswordCheckPool::serve() {
    // Below the event threads (nice 10 on this thread alone): on a small
    // machine a flood of checks takes the spare CPU, not the pages' and uploads'.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), checkNiceness);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // Every queued check is someone's request waiting for its answer: run them all before stopping.
        if (waiting_.empty()) return;
        std::function<void()> check = std::move(waiting_.front());
        waiting_.pop_front();
        if (firstWaiting_ > 0) --firstWaiting_;
        lock.unlock();
        check();
        lock.lock();
    }
}

} // namespace crashreporter
