// The receiver-wide budget of failed sign-ins: at most `allowed` within
// `window` across every name and address, so that a flood from many
// addresses, each under its own counts, still cannot run password checks
// without end. Past it, sign-ins are refused until the oldest of those
// failures leaves the window; the caller lets through a browser with the
// user's device cookie, so a flood never locks the team out.
//
// Kept in this receiver's memory: receivers sharing a database each keep
// their own budget (each one's CPU is what it protects).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace crashreporter {

class SignInBudget {
public:
    static constexpr int defaultAllowed = 60;
    static constexpr std::chrono::milliseconds defaultWindow{60'000};

    explicit SignInBudget(int allowed = defaultAllowed, std::chrono::milliseconds window = defaultWindow);

    // Whole seconds (at least 1) until a sign-in may be tried, at `now`; 0 when it may be now.
    std::int64_t retryAfterSeconds(std::chrono::steady_clock::time_point now);
    void countFailure(std::chrono::steady_clock::time_point now);

private:
    int allowed_;
    std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::deque<std::chrono::steady_clock::time_point> failures_; // the newest `allowed_`, oldest first
};

} // namespace crashreporter
