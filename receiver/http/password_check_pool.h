// Password checks (Argon2id: about 0.16 s of CPU and 64 MiB each) run on a
// few threads of their own, never on the HTTP event threads, where one check
// would hold up every connection of that thread. Past a short queue a check
// is refused at once: the caller answers 503 with Retry-After, and the
// memory the checks take stays bounded (threads × 64 MiB). The threads run
// at a lower priority than the rest of the receiver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace crashreporter {

class PasswordCheckPool {
public:
    static constexpr unsigned defaultThreads = 2;
    static constexpr std::size_t defaultMaxWaiting = 8;
    static constexpr int checkNiceness = 10;

    PasswordCheckPool(unsigned threads = defaultThreads, std::size_t maxWaiting = defaultMaxWaiting);
    // Runs the checks still waiting, then joins the threads.
    ~PasswordCheckPool();

    // Queues `check` to run on one of the pool's threads; false, and nothing
    // queued, when `maxWaiting` checks wait already. A check `first` (a
    // browser the user signed in from before) goes ahead of the others and
    // has `maxWaiting` more places of its own, so a flood that fills the
    // queue does not keep the team out.
    bool submit(std::function<void()> check, bool first = false);
    // True when a check submitted now (not `first`) would be refused: a
    // sign-in is then answered 503 before anything else is asked of the index.
    bool full();

private:
    void serve();

    std::size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    std::size_t firstWaiting_ = 0; // the `first` checks at the front of waiting_
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace crashreporter
