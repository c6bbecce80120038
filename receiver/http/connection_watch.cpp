/*
 * Runs a sweeper thread, started by the constructor, that wakes every 250 ms and calls sweep.
 * Under mutex_, sweep charges each Head or Body connection its client time; on a breach it sends a
 * 408, shuts the socket and marks the connection Closing. logClosed_ is called only after the lock
 * is released. The HTTP layer drives each record through opened, headComplete, answering and
 * closed; closed deletes the record, so its pointer is dead afterwards. The destructor joins the
 * sweeper before deleting whatever records remain.
 */
#include "receiver/http/connection_watch.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace crashreporter {
namespace {

void answerTimeoutAndShut(int socket, const std::string& reason) {
    // Content-Length is taken from this body's size, so it matches whatever reason is given.
    std::string body = "{\"status\":\"error\",\"reason\":\"" + reason + "\"}";
    std::string answer = "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    // Best effort and never blocking: a client that does not read loses the answer, not our time.
    (void)::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // shutdown() rather than close(): the descriptor stays the HTTP layer's,
    // which sees the end of the stream and closes it in its own thread.
    ::shutdown(socket, SHUT_RDWR);
}

// Bytes the client has sent that the server has not read yet.
bool unreadBytesWaiting(int socket) {
    int waiting = 0;
    // If the ioctl fails, it counts as nothing waiting, so the time is charged to the client.
    return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

} // namespace

ConnectionWatch::ConnectionWatch(Limits limits, std::function<void(const std::string&, const std::string&)> logClosed)
    : limits_(limits), logClosed_(std::move(logClosed)) {
    sweeper_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The wait can also end early through notify_all from the destructor.
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            // Rechecked after the wait, so stopping ends the thread without one more sweep.
            if (stopping_) break;
            // Released around sweep, which takes the same std::mutex itself.
            lock.unlock();
            sweep(std::chrono::steady_clock::now());
            lock.lock();
        }
    });
}

ConnectionWatch::~ConnectionWatch() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the sweeper cannot miss it between its check and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
    // Deleted only after the join, so the sweeper no longer reads them.
    for (WatchedConnection* connection : connections_) delete connection;
}

WatchedConnection* ConnectionWatch::opened(int socket, std::string peer) {
    auto connection = new WatchedConnection;
    connection->socket = socket;
    connection->peer = std::move(peer);
    connection->connected = std::chrono::steady_clock::now();
    // The first sweep charges from the moment of connecting.
    connection->lastChecked = connection->connected;
    std::lock_guard lock(mutex_);
    connections_.insert(connection);
    return connection;
}

void ConnectionWatch::closed(WatchedConnection* connection) {
    if (!connection) return;
    {
        // Under the lock, so the sweeper never shuts a descriptor the layer
        // has closed (and the system may have handed to another connection).
        std::lock_guard lock(mutex_);
        connections_.erase(connection);
    }
    delete connection;
}

void ConnectionWatch::headComplete(WatchedConnection* connection) {
    if (!connection) return;
    std::lock_guard lock(mutex_);
    // Only a Head connection changes; a repeated call, or one after Answering or Closing, leaves
    // it as it is.
    if (connection->phase != WatchedConnection::Phase::Head) return;
    connection->phase = WatchedConnection::Phase::Body;
    connection->clientTime = {};
    connection->lastChecked = std::chrono::steady_clock::now();
}

bool ConnectionWatch::answering(WatchedConnection* connection) {
    if (!connection) return true;
    std::lock_guard lock(mutex_);
    // Closing is final: a connection the sweeper has shut is not revived.
    if (connection->phase == WatchedConnection::Phase::Closing) return false;
    connection->phase = WatchedConnection::Phase::Answering;
    return true;
}

std::size_t ConnectionWatch::openCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t ConnectionWatch::sweep(std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<std::string, std::string>> closedNow;
    {
        std::lock_guard lock(mutex_);
        for (WatchedConnection* connection : connections_) {
            const bool head = connection->phase == WatchedConnection::Phase::Head;
            if (!head && connection->phase != WatchedConnection::Phase::Body) continue;
            // Time is charged only when the socket is empty. Sweeps at 0 ms and 250 ms with
            // nothing unread add 250 ms.
            if (now > connection->lastChecked && !unreadBytesWaiting(connection->socket))
                connection->clientTime += now - connection->lastChecked;
            // max keeps lastChecked from moving back when a caller passes an earlier `now`.
            connection->lastChecked = std::max(now, connection->lastChecked);
            std::string reason;
            if (head && connection->clientTime > limits_.headDeadline) {
                reason = "request head not complete within " +
                         std::to_string(limits_.headDeadline.count() / 1000) + " s";
            } else if (!head && limits_.minBodyRate > 0 && connection->clientTime > limits_.bodyGrace) {
                double seconds = std::chrono::duration<double>(connection->clientTime).count();
                // With 1024 bytes per second and 12 s of client time, fewer than 12288 bytes
                // received closes it.
                if (static_cast<double>(connection->bodyBytes.load()) < seconds * static_cast<double>(limits_.minBodyRate))
                    reason = "request body slower than " + std::to_string(limits_.minBodyRate) + " bytes per second";
            }
            if (reason.empty()) continue;
            // Marked before the shutdown, so answering() returns false and later sweeps skip it.
            connection->phase = WatchedConnection::Phase::Closing;
            answerTimeoutAndShut(connection->socket, reason);
            closedNow.emplace_back(connection->peer, reason);
        }
    }
    // Outside the lock, so the logger can take its time or call back into the watch without
    // deadlock.
    for (const auto& [peer, reason] : closedNow) logClosed_(peer, reason);
    return closedNow.size();
}

} // namespace crashreporter
