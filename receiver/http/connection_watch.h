// Deadlines over a whole request head and body. The HTTP layer closes a
// connection that makes no progress at all; a client sending one header byte
// every few seconds, or one body byte every ten, would still hold its
// connection for ever. The watch knows every open connection (registered when
// the layer accepts it) and a sweeper thread closes, with shutdown() of its
// socket, each one that breaks a rule:
//   - its request head is not complete after `headDeadline` of the client's time;
//   - its body, after `bodyGrace` of the client's time, averages less than
//     `minBodyRate` over that time.
// The client's time is the time the server waited for it: each sweep adds the
// time since the last one only when the socket holds no unread bytes. While
// bytes wait there the server is behind (its event thread busy elsewhere), and
// the client is not blamed for that.
// A breach is answered 408 with a JSON reason before the socket is shut, which
// HTTP allows at any point. Connections whose answer is being made are exempt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace crashreporter {

struct WatchedConnection {
    enum class Phase { Head, Body, Answering, Closing };
    int socket = -1;
    std::string peer;
    std::chrono::steady_clock::time_point connected;
    // Guarded by the watch's lock: the client's time in this phase (head or
    // body), counted up to `lastChecked`.
    std::chrono::steady_clock::duration clientTime{};
    std::chrono::steady_clock::time_point lastChecked;
    Phase phase = Phase::Head;
    std::atomic<std::uint64_t> bodyBytes{0};
};

class ConnectionWatch {
public:
    struct Limits {
        std::chrono::milliseconds headDeadline{10000};
        std::chrono::milliseconds bodyGrace{10000};
        std::uint64_t minBodyRate = 1024; // bytes per second; 0 for none
    };
    // `logClosed(peer, reason)` is told of every connection the watch closes.
    ConnectionWatch(Limits limits, std::function<void(const std::string&, const std::string&)> logClosed);
    ~ConnectionWatch();

    WatchedConnection* opened(int socket, std::string peer);
    void closed(WatchedConnection* connection);
    // The head is complete: the body's clock starts from nothing.
    void headComplete(WatchedConnection* connection);
    // The answer is being made: no deadline applies any more. False when the
    // watch has already closed the connection.
    bool answering(WatchedConnection* connection);
    std::size_t openCount();

    // Checks every connection against `now` once; the sweeper calls it every
    // quarter second. Returns how many it closed.
    std::size_t sweep(std::chrono::steady_clock::time_point now);

private:
    Limits limits_;
    std::function<void(const std::string&, const std::string&)> logClosed_;
    std::mutex mutex_;
    std::unordered_set<WatchedConnection*> connections_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

} // namespace crashreporter
