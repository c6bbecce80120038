#include "receiver/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "receiver/http/chunked_body.h"
#include "receiver/http/client_address.h"
#include "text/ascii_case.h"

namespace crashreporter {
namespace {

using Clock = std::chrono::steady_clock;

// One read per wake-up of this size, into the event thread's own buffer: a
// body arrives in a few reads, and a connection holds no buffer of its own.
constexpr std::size_t readBytes = 128 * 1024;
// Connections taken per wake-up of the listening socket, so one thread does not take them all.
constexpr int acceptsPerWake = 16;
// Lingering close, as nginx does it: what a refused request still sends is
// read away for at most this long in all, and with at most drainPause between
// two reads, so that the client reads the answer instead of a reset. A body
// that declared its length is read away whole (up to Limits::drainDeclaredBody):
// a client that sends its whole body before reading (as urllib and WinHTTP do)
// would be reset under its answer by any cap below its body. Floods of unknown
// length keep the small cap, Limits::drainOnRefusal.
constexpr auto drainTime = std::chrono::seconds(30);
constexpr auto drainPause = std::chrono::seconds(5);
// Slots kept, when the connections near their limit, for addresses that hold
// fewer than fewConnections: an address holding many (an attack, idle or slow)
// cannot take the last ones from everyone else.
constexpr std::size_t reservedShare = 8; // one slot in 8
constexpr std::size_t fewConnections = 4;
// What a connection refused for the limits above is told: 503 with
// Retry-After (RFC 9110 15.6.4, 10.2.3), in the receiver's JSON answer form.
constexpr std::string_view connectionRefusalBody = "{\"status\":\"error\",\"reason\":\"too many connections, try later\"}";
constexpr std::string_view retryAfterSeconds = "10";

const char* statusText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
    }
}

std::string peerText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return normalisedAddress(text).value_or(text);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The status line and header fields of an answer. Every answer says
// "nosniff", so that no browser reads an answer as another type than it says.
std::string answerHead(int status, const HttpHeaders& headers, std::uint64_t contentLength) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    bool saysNoSniff = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        saysNoSniff = saysNoSniff || equalsIgnoringAsciiCase(name, "X-Content-Type-Options");
    }
    if (!saysNoSniff) out += "X-Content-Type-Options: nosniff\r\n";
    out += "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
    return out;
}

// Tells a connection refused at accept why, and closes it. What it already
// sent is read away first (without waiting), so that the close does not reset
// the answer under it.
void refuseConnection(int socket) {
    static const std::string refusal =
        answerHead(503,
                   {{"Retry-After", std::string(retryAfterSeconds)}, {"Content-Type", "application/json"},
                    {"Cache-Control", "no-store"}},
                   connectionRefusalBody.size()) +
        std::string(connectionRefusalBody);
    (void)::send(socket, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_WR);
    char discard[4096];
    for (int reads = 0; reads < 16 && ::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0; ++reads) {
    }
    ::close(socket);
}

} // namespace

std::string connectionAddressKey(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        return "4" + std::string(reinterpret_cast<const char*>(&v4), 4);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        const char* bytes = reinterpret_cast<const char*>(&v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return "4" + std::string(bytes + 12, 4);
        return "6" + std::string(bytes, 8);
    }
    return {};
}

std::string connectionAddressKey(const std::string& address) {
    sockaddr_storage parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in&>(parsed).sin_addr) == 1)
        parsed.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6&>(parsed).sin6_addr) == 1)
        parsed.ss_family = AF_INET6;
    else
        return {};
    return connectionAddressKey(parsed);
}

struct HttpConnection {
    enum class Phase { Head, Body, Waiting, Writing, Draining };
    enum class Framing { None, Length, Chunked };

    HttpServer::EventLoop* loop = nullptr;
    int socket = -1;
    Phase phase = Phase::Head;
    std::uint32_t events = 0; // what epoll watches for it; 0 when not registered
    Clock::time_point lastProgress = Clock::now();
    std::string headSoFar;
    std::size_t headLines = 0; // line ends in headSoFar
    HttpExchange exchange;

    Framing framing = Framing::None;
    std::uint64_t bodyLeft = 0;
    std::optional<ChunkedBodyDecoder> chunked;
    bool bodyComplete = false;

    // The answer, composed by whichever thread gives it. `claimed` makes the
    // first answer the only one; the loop takes it up once it is composed: at
    // once when it was given on the loop's own thread (`readyOnLoop`), through
    // the loop's mailbox when it came from another.
    std::atomic<bool> claimed{false};
    bool readyOnLoop = false;
    int answeredStatus = 0;
    std::string output;
    std::size_t outputSent = 0;
    FileDescriptor file;
    std::uint64_t fileSize = 0;
    std::uint64_t fileSent = 0;
    std::uint64_t drained = 0;
    std::uint64_t drainCap = 0;
    Clock::time_point drainUntil;
    std::string addressKey; // what the per-address limit counts it under
};

struct HttpServer::EventLoop {
    HttpServer* server = nullptr;
    int epoll = -1;
    int wake = -1; // eventfd: answers from other threads, and stopping
    std::thread thread;
    std::unordered_set<HttpConnection*> connections;
    std::mutex mailboxMutex;
    std::vector<HttpConnection*> mailbox;
    bool stopping = false; // under mailboxMutex
    std::unique_ptr<char[]> buffer{new char[readBytes]};

    ~EventLoop() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }
};

namespace {
thread_local HttpServer::EventLoop* currentLoop = nullptr;
} // namespace

void HttpExchange::answer(int status, HttpHeaders headers, std::string body) {
    HttpConnection& connection = *connection_;
    if (connection.claimed.exchange(true)) return;
    connection.answeredStatus = status;
    std::string& out = connection.output;
    out = answerHead(status, headers, body.size());
    if (head_.method != "HEAD") out += body;
    connection.loop->server->post(&connection);
}

void HttpExchange::answerFile(int status, HttpHeaders headers, FileDescriptor file, std::uint64_t size) {
    HttpConnection& connection = *connection_;
    if (connection.claimed.exchange(true)) return;
    connection.answeredStatus = status;
    connection.output = answerHead(status, headers, size);
    if (head_.method != "HEAD") {
        connection.file = std::move(file);
        connection.fileSize = size;
    }
    connection.loop->server->post(&connection);
}

void HttpExchange::drop() {
    HttpConnection& connection = *connection_;
    if (connection.claimed.exchange(true)) return;
    connection.loop->server->post(&connection);
}

HttpServer::HttpServer(Limits limits, HttpHandler& handler, ConnectionWatch& watch)
    : limits_(limits), handler_(handler), watch_(watch) {}

HttpServer::~HttpServer() {
    stop();
    // Connections still waiting for their answers when the threads stopped: by
    // now nothing can answer them.
    for (auto& loop : loops_) {
        for (HttpConnection* connection : loop->connections) {
            watch_.closed(connection->exchange.watched_);
            ::close(connection->socket);
            forgetConnection(connection->addressKey);
            delete connection;
        }
    }
    loops_.clear();
    if (listenSocket_ >= 0) ::close(listenSocket_);
}

// Past the address's own limit, or past the total, a connection is refused.
// Near the total, the last slots are only for addresses that hold few.
bool HttpServer::admitConnection(const std::string& address) {
    std::lock_guard lock(admissionMutex_);
    const std::size_t open = openConnections_.load();
    const std::size_t reserved = limits_.maxConnections / reservedShare;
    auto found = connectionsByAddress_.find(address);
    const std::size_t held = found == connectionsByAddress_.end() ? 0 : found->second;
    const bool unlimited = std::find(limits_.addressesWithoutLimit.begin(), limits_.addressesWithoutLimit.end(),
                                     address) != limits_.addressesWithoutLimit.end();
    if (open >= limits_.maxConnections ||
        (!unlimited && (held >= limits_.maxConnectionsPerAddress ||
                        (open >= limits_.maxConnections - reserved && held >= fewConnections))))
        return false;
    if (found == connectionsByAddress_.end()) connectionsByAddress_.emplace(address, 1);
    else ++found->second;
    ++openConnections_;
    return true;
}

void HttpServer::forgetConnection(const std::string& address) {
    std::lock_guard lock(admissionMutex_);
    auto found = connectionsByAddress_.find(address);
    if (found != connectionsByAddress_.end() && --found->second == 0) connectionsByAddress_.erase(found);
    --openConnections_;
}

// An answer given on the connection's own event thread is taken up when the
// handler returns; from elsewhere it goes through the loop's mailbox (only
// once its body has ended: the loop leaves such a connection alone until then).
void HttpServer::post(HttpConnection* connection) {
    EventLoop& loop = *connection->loop;
    if (currentLoop == &loop) {
        connection->readyOnLoop = true;
        return;
    }
    {
        std::lock_guard lock(loop.mailboxMutex);
        if (loop.stopping) return;
        loop.mailbox.push_back(connection);
    }
    std::uint64_t one = 1;
    (void)!::write(loop.wake, &one, sizeof one);
}

bool HttpServer::start(int listenSocket, unsigned threads) {
    listenSocket_ = listenSocket;
    int flags = ::fcntl(listenSocket_, F_GETFL);
    ::fcntl(listenSocket_, F_SETFL, flags | O_NONBLOCK);
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<EventLoop>();
        loop->server = this;
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (loop->epoll < 0 || loop->wake < 0) return false;
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.ptr = &loop->wake;
        // Each thread waits on the listening socket; EPOLLEXCLUSIVE wakes one of them per connection.
        epoll_event listenEvent{};
        listenEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
        listenEvent.data.ptr = &listenSocket_;
        if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &wakeEvent) != 0 ||
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, listenSocket_, &listenEvent) != 0)
            return false;
        loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) loop->thread = std::thread([this, raw = loop.get()] { serve(*raw); });
    return true;
}

// The socket itself is closed only once the threads are gone: one of them may
// be taking a connection from it right now.
void HttpServer::stopAccepting() {
    if (listenSocket_ < 0) return;
    for (auto& loop : loops_) ::epoll_ctl(loop->epoll, EPOLL_CTL_DEL, listenSocket_, nullptr);
    // Connections still in the accept queue are refused rather than left waiting.
    ::shutdown(listenSocket_, SHUT_RD);
}

void HttpServer::stop() {
    for (auto& loop : loops_) {
        {
            std::lock_guard lock(loop->mailboxMutex);
            loop->stopping = true;
        }
        std::uint64_t one = 1;
        (void)!::write(loop->wake, &one, sizeof one);
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

// One event thread's work on its connections.
class HttpLoopWork {
public:
    HttpLoopWork(HttpServer::EventLoop& loop, const HttpServer::Limits& limits, HttpHandler& handler,
             ConnectionWatch& watch)
        : loop_(loop), limits_(limits), handler_(handler), watch_(watch) {}

    void setEvents(HttpConnection& connection, std::uint32_t events) {
        if (connection.events == events) return;
        epoll_event event{};
        event.events = events;
        event.data.ptr = &connection;
        if (events == 0) ::epoll_ctl(loop_.epoll, EPOLL_CTL_DEL, connection.socket, nullptr);
        else ::epoll_ctl(loop_.epoll, connection.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.socket, &event);
        connection.events = events;
    }

    void accept(int listenSocket) {
        for (int taken = 0; taken < acceptsPerWake; ++taken) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int socket = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&address), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0) return;
            std::string addressKey = connectionAddressKey(address);
            if (!loop_.server->admitConnection(addressKey)) {
                refuseConnection(socket);
                continue;
            }
            int on = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto* connection = new HttpConnection;
            connection->loop = &loop_;
            connection->socket = socket;
            connection->addressKey = std::move(addressKey);
            connection->exchange.connection_ = connection;
            connection->exchange.peer_ = peerText(address);
            connection->exchange.watched_ = watch_.opened(socket, connection->exchange.peer_);
            loop_.connections.insert(connection);
            setEvents(*connection, EPOLLIN | EPOLLRDHUP);
        }
    }

    void close(HttpConnection* connection) {
        handler_.exchangeClosed(connection->exchange, connection->answeredStatus);
        connection->exchange.state.reset();
        // Out of the watch first, so its sweeper never shuts a descriptor that was reused.
        watch_.closed(connection->exchange.watched_);
        ::close(connection->socket);
        loop_.connections.erase(connection);
        loop_.server->forgetConnection(connection->addressKey);
        delete connection;
    }

    // After each handler call: an answer given means the request is over.
    bool answeredNow(HttpConnection& connection) {
        if (!connection.readyOnLoop) return false;
        startWriting(connection);
        return true;
    }

    void startWriting(HttpConnection& connection) {
        if (connection.phase == HttpConnection::Phase::Writing || connection.phase == HttpConnection::Phase::Draining)
            return;
        connection.phase = HttpConnection::Phase::Writing;
        connection.lastProgress = Clock::now();
        write(connection);
    }

    void write(HttpConnection& connection) {
        while (connection.outputSent < connection.output.size()) {
            ssize_t sent = ::send(connection.socket, connection.output.data() + connection.outputSent,
                                  connection.output.size() - connection.outputSent, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return setEvents(connection, EPOLLOUT);
                if (errno == EINTR) continue;
                return close(&connection);
            }
            connection.outputSent += static_cast<std::size_t>(sent);
            connection.lastProgress = Clock::now();
        }
        while (connection.file.isOpen() && connection.fileSent < connection.fileSize) {
            off_t offset = static_cast<off_t>(connection.fileSent);
            ssize_t sent = ::sendfile(connection.socket, connection.file.get(), &offset,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(connection.fileSize - connection.fileSent,
                                                                                       1 << 30)));
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return setEvents(connection, EPOLLOUT);
                if (errno == EINTR) continue;
                return close(&connection);
            }
            if (sent == 0) return close(&connection); // the file shrank under us
            connection.fileSent += static_cast<std::uint64_t>(sent);
            connection.lastProgress = Clock::now();
        }
        connection.output.clear();
        connection.output.shrink_to_fit();
        connection.file = FileDescriptor();
        if (connection.bodyComplete) return close(&connection);
        ::shutdown(connection.socket, SHUT_WR);
        // What the client still sends of a refused request is read away for a
        // while, so that closing with unread bytes does not reset the answer.
        connection.phase = HttpConnection::Phase::Draining;
        const bool declared = connection.framing == HttpConnection::Framing::Length &&
                              connection.bodyLeft <= limits_.drainDeclaredBody;
        connection.drainCap = declared ? connection.bodyLeft : limits_.drainOnRefusal;
        connection.lastProgress = Clock::now();
        connection.drainUntil = connection.lastProgress + drainTime;
        setEvents(connection, EPOLLIN | EPOLLRDHUP);
    }

    void drain(HttpConnection& connection) {
        ssize_t got = ::recv(connection.socket, loop_.buffer.get(), readBytes, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) return close(&connection);
        connection.lastProgress = Clock::now();
        connection.drained += static_cast<std::uint64_t>(got);
        if (connection.drained >= connection.drainCap) close(&connection);
    }

    void refuse(HttpConnection& connection, int status, const std::string& reason) {
        handler_.refusedByLayer(connection.exchange, status, reason);
        if (!connection.claimed.load()) connection.exchange.answer(status, {}, reason);
        startWriting(connection);
    }

    void read(HttpConnection& connection) {
        ssize_t got = ::recv(connection.socket, loop_.buffer.get(), readBytes, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return close(&connection);
        }
        if (got == 0) return close(&connection); // gone before its request was complete
        connection.lastProgress = Clock::now();
        std::string_view piece(loop_.buffer.get(), static_cast<std::size_t>(got));
        if (connection.phase == HttpConnection::Phase::Head) return readHead(connection, piece);
        readBody(connection, piece);
    }

    void readHead(HttpConnection& connection, std::string_view piece) {
        const std::size_t before = connection.headSoFar.size();
        if (before == 0) {
            // Empty lines before the request line are ignored (RFC 9112 2.2); dropped here, they cost nothing.
            std::size_t start = piece.find_first_not_of("\r\n");
            if (start == std::string_view::npos) return;
            piece.remove_prefix(start);
        }
        // The usual head arrives in one read and is parsed where it lies.
        std::string_view bytes = piece;
        if (before > 0) {
            connection.headSoFar.append(piece);
            bytes = connection.headSoFar;
        }
        // Parsed only when it may have ended or broken a cap, never on every
        // byte of a head sent a byte at a time: only the new bytes are looked
        // at, for the empty line that ends the head and for line ends to
        // count, and never past the longest head allowed (the body follows).
        const std::string_view window = bytes.substr(0, limits_.maxHeadBytes + 3);
        bool mayBeWhole = false;
        for (std::size_t at = before; at < window.size() && !mayBeWhole; ++at) {
            const void* found = std::memchr(window.data() + at, '\n', window.size() - at);
            if (!found) break;
            at = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
            ++connection.headLines;
            // The head ends at an empty line: LF LF, or LF CR LF (the LF before may be an older byte).
            std::string_view after = window.substr(at + 1);
            mayBeWhole = (!after.empty() && after[0] == '\n') || after.substr(0, 2) == "\r\n";
        }
        if (!mayBeWhole && before > 0 && before < window.size()) {
            // An empty line whose first LF came in an earlier piece.
            std::string_view last = window.substr(before >= 2 ? before - 2 : 0, 5);
            mayBeWhole = last.find("\n\n") != std::string_view::npos || last.find("\n\r\n") != std::string_view::npos;
        }
        bool pastACap = bytes.size() > limits_.maxHeadBytes || connection.headLines > limits_.maxHeaderLines + 1;
        HeadParse parsed;
        if (mayBeWhole || pastACap) parsed = parseRequestHead(bytes, limits_.maxHeadBytes, limits_.maxHeaderLines);
        switch (parsed.status) {
        case HeadParseStatus::Incomplete:
            if (before == 0) connection.headSoFar.assign(piece);
            return;
        case HeadParseStatus::TooManyLines:
            return refuse(connection, 431, "more than " + std::to_string(limits_.maxHeaderLines) + " header lines");
        case HeadParseStatus::TooLarge:
            return refuse(connection, 431, "request head larger than " + std::to_string(limits_.maxHeadBytes) + " bytes");
        case HeadParseStatus::Malformed:
            return refuse(connection, 400, "malformed request head: " + parsed.reason);
        case HeadParseStatus::Complete:
            break;
        }
        connection.exchange.head_ = std::move(parsed.head);
        std::string rest(bytes.substr(parsed.headBytes));
        std::string().swap(connection.headSoFar);
        watch_.headComplete(connection.exchange.watched_);
        connection.phase = HttpConnection::Phase::Body;
        // RFC 9112 3.2: an HTTP/1.1 request without a Host header, or any
        // request with more than one, is answered 400.
        if (std::size_t hosts = connection.exchange.head_.headerCount("Host");
            hosts > 1 || (hosts == 0 && connection.exchange.head_.minorVersion >= 1))
            return refuse(connection, 400, hosts > 1 ? "more than one Host header" : "no Host header");
        if (!frame(connection)) return;
        handler_.headArrived(connection.exchange);
        if (answeredNow(connection)) return;
        if (connection.framing == HttpConnection::Framing::None) return endBody(connection);
        const RequestHead& head = connection.exchange.head_;
        auto expect = head.header("Expect");
        if (expect && equalsIgnoringAsciiCase(trimmed(*expect), "100-continue") && head.minorVersion >= 1 && rest.empty()) {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(connection.socket, goOn.data(), goOn.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (!rest.empty()) readBody(connection, rest);
    }

    // How the body is framed (RFC 9112 6.3); false when the layer has answered.
    bool frame(HttpConnection& connection) {
        const RequestHead& head = connection.exchange.head_;
        auto transferEncoding = head.header("Transfer-Encoding");
        auto contentLength = head.header("Content-Length");
        if (transferEncoding) {
            // Both framings at once is left to the handler, which refuses it with its reason.
            if (contentLength) return true;
            std::string_view codings = trimmed(*transferEncoding);
            std::size_t comma = codings.rfind(',');
            std::string_view last = trimmed(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
            if (!equalsIgnoringAsciiCase(last, "chunked") || head.headerCount("Transfer-Encoding") > 1 ||
                comma != std::string_view::npos) {
                refuse(connection, 501, "unsupported Transfer-Encoding");
                return false;
            }
            connection.framing = HttpConnection::Framing::Chunked;
            connection.chunked.emplace();
            return true;
        }
        if (contentLength) {
            std::string_view digits = trimmed(*contentLength);
            bool valid = !digits.empty() && digits.size() <= 19 && head.headerCount("Content-Length") == 1 &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos;
            if (!valid) {
                refuse(connection, 400, "malformed Content-Length");
                return false;
            }
            connection.bodyLeft = std::stoull(std::string(digits));
            connection.framing = connection.bodyLeft > 0 ? HttpConnection::Framing::Length : HttpConnection::Framing::None;
        }
        return true;
    }

    void readBody(HttpConnection& connection, std::string_view piece) {
        if (connection.phase != HttpConnection::Phase::Body) return;
        if (connection.framing == HttpConnection::Framing::Length) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(connection.bodyLeft, piece.size()));
            connection.bodyLeft -= take;
            handler_.bodyArrived(connection.exchange, piece.substr(0, take), take);
            if (answeredNow(connection)) return;
            if (connection.bodyLeft == 0) endBody(connection);
            return;
        }
        if (connection.framing != HttpConnection::Framing::Chunked) return;
        ChunkedBodyDecoder& decoder = *connection.chunked;
        std::uint64_t framingBefore = decoder.framingBytes();
        std::size_t consumed = 0;
        bool answered = false;
        ChunkedBodyDecoder::State state = decoder.feed(
            piece,
            [&](std::string_view bytes) {
                if (answered) return;
                handler_.bodyArrived(connection.exchange, bytes, bytes.size());
                answered = connection.readyOnLoop;
            },
            consumed);
        if (answeredNow(connection)) return;
        if (std::uint64_t framing = decoder.framingBytes() - framingBefore; framing > 0) {
            handler_.bodyArrived(connection.exchange, {}, framing);
            if (answeredNow(connection)) return;
        }
        if (state == ChunkedBodyDecoder::State::Malformed) return refuse(connection, 400, "malformed chunked body");
        if (state == ChunkedBodyDecoder::State::Ended) endBody(connection);
    }

    void endBody(HttpConnection& connection) {
        connection.bodyComplete = true;
        connection.phase = HttpConnection::Phase::Waiting;
        // Off the loop while the answer is made: nothing more is read, and a
        // client that hangs up meanwhile does not wake the loop over and over.
        setEvents(connection, 0);
        // The whole request is in: the time until the answer is the server's, never held against the client.
        (void)watch_.answering(connection.exchange.watched_);
        handler_.bodyEnded(connection.exchange);
        answeredNow(connection);
    }

    void event(HttpConnection& connection, std::uint32_t events) {
        switch (connection.phase) {
        case HttpConnection::Phase::Head:
        case HttpConnection::Phase::Body:
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read(connection);
            return;
        case HttpConnection::Phase::Writing:
            if (events & (EPOLLHUP | EPOLLERR)) return close(&connection);
            return write(connection);
        case HttpConnection::Phase::Draining:
            return drain(connection);
        case HttpConnection::Phase::Waiting:
            return;
        }
    }

    void takeMail() {
        std::uint64_t count = 0;
        (void)!::read(loop_.wake, &count, sizeof count);
        std::vector<HttpConnection*> mail;
        {
            std::lock_guard lock(loop_.mailboxMutex);
            mail.swap(loop_.mailbox);
        }
        for (HttpConnection* connection : mail)
            if (loop_.connections.contains(connection)) startWriting(*connection);
    }

    // Idle connections and drains past their time.
    void sweep() {
        auto now = Clock::now();
        auto idle = std::chrono::seconds(limits_.idleTimeoutSeconds);
        std::vector<HttpConnection*> expired;
        for (HttpConnection* connection : loop_.connections) {
            if (connection->phase == HttpConnection::Phase::Waiting) continue;
            if (connection->phase == HttpConnection::Phase::Draining
                    ? now > connection->drainUntil || now - connection->lastProgress > drainPause
                    : now - connection->lastProgress > idle)
                expired.push_back(connection);
        }
        for (HttpConnection* connection : expired) close(connection);
    }

    // Stopping: every connection but those waiting for an answer, which
    // another thread may still give; the server's destructor closes those.
    void closeAll() {
        std::vector<HttpConnection*> all(loop_.connections.begin(), loop_.connections.end());
        for (HttpConnection* connection : all)
            if (connection->phase != HttpConnection::Phase::Waiting) close(connection);
    }

private:
    HttpServer::EventLoop& loop_;
    const HttpServer::Limits& limits_;
    HttpHandler& handler_;
    ConnectionWatch& watch_;
};

void HttpServer::serve(EventLoop& loop) {
    currentLoop = &loop;
    HttpLoopWork work(loop, limits_, handler_, watch_);
    constexpr int maxEvents = 64;
    epoll_event events[maxEvents];
    auto lastSweep = Clock::now();
    while (true) {
        int count = ::epoll_wait(loop.epoll, events, maxEvents, 1000);
        for (int i = 0; i < count; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &loop.wake) {
                {
                    std::lock_guard lock(loop.mailboxMutex);
                    if (loop.stopping) {
                        work.closeAll();
                        return;
                    }
                }
                work.takeMail();
            } else if (tag == &listenSocket_) {
                work.accept(listenSocket_);
            } else {
                auto* connection = static_cast<HttpConnection*>(tag);
                // Closed earlier in this batch: its events were for a descriptor that is gone.
                if (!loop.connections.contains(connection)) continue;
                work.event(*connection, events[i].events);
            }
        }
        auto now = Clock::now();
        if (now - lastSweep >= std::chrono::seconds(1)) {
            work.sweep();
            lastSweep = now;
        }
    }
}

} // namespace crashreporter
