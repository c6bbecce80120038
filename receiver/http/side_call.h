#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace crashreporter {

// One call at a time on a thread of its own, so that its caller does other
// work while it runs: start(), then result() (as often as wanted) until the
// next start(). Without a thread to spare, start() makes the call itself.
class SideCall {
public:
    explicit SideCall(std::function<bool()> call);
    ~SideCall();
    SideCall(const SideCall&) = delete;
    SideCall& operator=(const SideCall&) = delete;

    void start();
    bool result();

private:
    void serve();

    std::function<bool()> call_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false, done_ = false, closing_ = false, result_ = false;
    std::thread thread_;
};

} // namespace crashreporter
