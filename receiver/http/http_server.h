// The receiver's HTTP/1.1 layer: a few epoll event threads serve every
// connection, one request per connection ("Connection: close"). Reads go into
// one buffer per event thread, so an idle or half-sent connection costs its
// descriptor and the head read so far, never a thread or a body buffer; a
// body is handed to the handler piece by piece as it arrives.
//
// The layer frames requests (the head, then a body by Content-Length or
// chunked coding) and writes answers; what a request means is the handler's.
// An answer may come from any thread, at any point: before the body (a
// refusal, with no "100 Continue"), in the middle of it (the rest is read
// away, up to a bound, so that closing does not reset the answer), or after it
// (the connection waits, off the event loop, until then). After an early
// answer the connection lingers, reading away what the client still sends
// (bounded in time, and in bytes as Limits says), so that the client reads the answer.
//
// Connections are limited in total and per address (Limits); one past a limit
// is answered 503 with Retry-After and closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "platform/durable_file.h"
#include "receiver/http/connection_watch.h"
#include "receiver/http/request_head.h"

namespace crashreporter {

class HttpServer;
struct HttpConnection;
class HttpLoopWork;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The handler's own state for one request.
struct ExchangeState {
    virtual ~ExchangeState() = default;
};

// One request and its answer.
class HttpExchange {
public:
    const RequestHead& head() const { return head_; }
    // The peer's address as text (IPv4 dotted, IPv6 without brackets).
    const std::string& peer() const { return peer_; }
    WatchedConnection* watched() const { return watched_; }

    // Answers once; later calls are ignored. Any thread. "Content-Length" and
    // "Connection: close" are added; a HEAD request gets the head alone.
    void answer(int status, HttpHeaders headers, std::string body);
    // Answers with a file's bytes, sent from the file (sendfile), never held whole.
    void answerFile(int status, HttpHeaders headers, FileDescriptor file, std::uint64_t size);
    // Ends the exchange with no answer (one was already written on the socket by someone else).
    void drop();

    std::unique_ptr<ExchangeState> state;

private:
    friend class HttpServer;
    friend struct HttpConnection;
    friend class HttpLoopWork;
    HttpConnection* connection_ = nullptr;
    RequestHead head_;
    std::string peer_;
    WatchedConnection* watched_ = nullptr;
};

// What the receiver does with requests. Called on the event thread that owns
// the connection, one call at a time per connection.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // The head is in. Answer now, or leave it unanswered to take the body.
    virtual void headArrived(HttpExchange& exchange) = 0;
    // A piece of the body, decoded from its framing. `framedBytes` is what the
    // piece took on the wire, so that a cap counts every byte however it is sent.
    virtual void bodyArrived(HttpExchange& exchange, std::string_view bytes, std::uint64_t framedBytes) = 0;
    // The whole body is in (at once for a request without one). Answer now or later.
    virtual void bodyEnded(HttpExchange& exchange) = 0;
    // A request the layer refuses itself (a malformed or oversized head, bad
    // framing). The handler composes the answer; `exchange.head()` may be empty.
    virtual void refusedByLayer(HttpExchange& exchange, int status, const std::string& reason) = 0;
    // The connection is gone, answered or not; the exchange is destroyed after this.
    // `answered` is the status sent (0 for none).
    virtual void exchangeClosed(HttpExchange& exchange, int answered) = 0;
};

// The part of a peer's address that the per-address limit counts by: the
// IPv4 address (also when written as an IPv4-mapped IPv6 one), or an IPv6
// address's /64 prefix, where one site or even one host holds many addresses.
// Raw bytes with a family tag; empty for other families.
std::string connectionAddressKey(const sockaddr_storage& address);
// The same for an address as text (IPv4 or IPv6); empty when it is not one.
std::string connectionAddressKey(const std::string& address);

class HttpServer {
public:
    struct Limits {
        std::size_t maxHeadBytes = 32 * 1024;
        std::size_t maxHeaderLines = 100;
        std::size_t maxConnections = 4096;
        // Open connections from one address (IPv4) or one /64 (IPv6): one
        // machine, or one network behind IPv6, cannot take every slot.
        std::size_t maxConnectionsPerAddress = 64;
        // Addresses (connectionAddressKey) that no per-address rule applies to:
        // a reverse proxy in front carries everyone's connections.
        std::vector<std::string> addressesWithoutLimit;
        // A connection making no progress at all is closed after this long, except
        // while its answer is being made.
        unsigned idleTimeoutSeconds = 30;
        // Lingering close (a client that sends its whole body before reading
        // then gets the answer, not a reset): a refused body whose
        // Content-Length says what is left, up to drainDeclaredBody, is read
        // away whole; one of unknown length (chunked), one declared larger, or
        // what follows a refused head, up to drainOnRefusal.
        std::uint64_t drainDeclaredBody = std::uint64_t{1} << 30;
        std::size_t drainOnRefusal = 256 * 1024;
    };
    HttpServer(Limits limits, HttpHandler& handler, ConnectionWatch& watch);
    ~HttpServer();

    // Serves connections from `listenSocket` on `threads` event threads; the server owns the socket.
    bool start(int listenSocket, unsigned threads);
    // Takes no new connections; those open go on.
    void stopAccepting();
    // Closes every connection and joins the threads.
    void stop();

    struct EventLoop; // one event thread's

private:
    friend class HttpExchange;
    friend struct HttpConnection;
    friend class HttpLoopWork;
    void serve(EventLoop& loop);
    void post(HttpConnection* connection);

    Limits limits_;
    HttpHandler& handler_;
    ConnectionWatch& watch_;
    int listenSocket_ = -1;
    // Whether a connection from `address` (see connectionAddressKey) may be
    // taken; counts it when it is. `forgetConnection` undoes it when it closes.
    bool admitConnection(const std::string& address);
    void forgetConnection(const std::string& address);

    std::atomic<std::size_t> openConnections_{0};
    std::mutex admissionMutex_;
    std::unordered_map<std::string, std::size_t> connectionsByAddress_; // under admissionMutex_
    std::vector<std::unique_ptr<EventLoop>> loops_;
};

} // namespace crashreporter
