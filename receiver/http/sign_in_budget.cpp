/*
 * Keeps the times of the newest failed sign-ins in a mutex-guarded deque. countFailure appends a
 * failure and trims the deque to allowed_ entries; retryAfterSeconds waits only once the deque is
 * full, until its oldest entry leaves the window.
 */
#include "receiver/http/sign_in_budget.h"

#include <algorithm>

namespace crashreporter {

SignInBudget::SignInBudget(int allowed, std::chrono::milliseconds window) : allowed_(allowed), window_(window) {}

std::int64_t SignInBudget::retryAfterSeconds(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An allowance of zero or less never refuses.
    if (allowed_ <= 0 || failures_.size() < static_cast<std::size_t>(allowed_)) return 0;
    const auto openAt = failures_.front() + window_;
    if (openAt <= now) return 0;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(openAt - now).count();
    // Rounded up, so 1500 ms left gives 2 seconds; a remainder under 1 ms still gives 1.
    return std::max<std::int64_t>(1, (milliseconds + 999) / 1000);
}

void SignInBudget::countFailure(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    failures_.push_back(now);
    while (failures_.size() > static_cast<std::size_t>(std::max(allowed_, 0))) failures_.pop_front();
}

} // namespace crashreporter
