/*
 * Runs HttpServer on real loopback sockets and checks what clients get back. RunningServer listens
 * on a port the kernel picks and serves it with EchoHandler. That handler folds each body into a
 * length and checksum as it arrives and answers from a thread of its own once the body ends; it
 * refuses at the head for "/refuse" or mid-body past a set size. The client helpers write the
 * whole request and read until the server closes. The cases cover concurrent clients, refusals and
 * framing errors, 100-continue, heads split anywhere, connection limits overall, per address and
 * for exempt addresses, address keys, the Host rule, the nosniff header, and bodies sent whole
 * before reading.
 */
#include "receiver/http/http_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace crashreporter {
namespace {

// Echoes each body's length and a checksum, answered from a thread of its own
// once the body is in, as the receiver's store threads do; a body past
// `refuseAbove` is refused as it arrives; a path of "/refuse" is refused at its head.
class EchoHandler : public HttpHandler {
public:
    // Per-exchange state set in headArrived and cast back in the later callbacks, which all rely
    // on it being a Body.
    struct Body : ExchangeState {
        std::uint64_t length = 0;
        std::uint64_t checksum = 0;
    };
    explicit EchoHandler(std::uint64_t refuseAbove) : refuseAbove_(refuseAbove) {
        // The answering thread holds the mutex only to pop the queue. It drops the lock while
        // answering, so bodyEnded can queue more exchanges meanwhile.
        answerer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (true) {
                wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                // The wait ends with an empty queue only when stopping, so exchanges already
                // queued are answered before the thread returns.
                if (waiting_.empty()) return;
                HttpExchange* exchange = waiting_.front();
                waiting_.pop_front();
                lock.unlock();
                auto& body = static_cast<Body&>(*exchange->state);
                // The answer is given from this thread, not from a server thread; the first test
                // checks that such answers still arrive whole.
                exchange->answer(200, {}, std::to_string(body.length) + " " + std::to_string(body.checksum));
                lock.lock();
            }
        });
    }
    // stopping_ is set under the mutex so the wait cannot miss it, and the join comes after the
    // notify.
    ~EchoHandler() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        answerer_.join();
    }
    void headArrived(HttpExchange& exchange) override {
        exchange.state = std::make_unique<Body>();
        // The state is made before any refusal, so later callbacks on a refused exchange still
        // find a Body.
        if (exchange.head().path == "/refuse") exchange.answer(413, {}, "refused at the head");
    }
    void bodyArrived(HttpExchange& exchange, std::string_view bytes, std::uint64_t) override {
        auto& body = static_cast<Body&>(*exchange.state);
        for (unsigned char c : bytes) body.checksum = body.checksum * 31 + c;
        body.length += bytes.size();
        // For example, with refuseAbove_ at 64 KiB, a 200 KiB body is refused by the piece that
        // brings the total past 65536.
        if (body.length > refuseAbove_) exchange.answer(413, {}, "refused in the body");
    }
    void bodyEnded(HttpExchange& exchange) override {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(&exchange);
        }
        wake_.notify_one();
    }
    // Refusals made by the server itself, such as bad framing, an unknown coding, a bad length or
    // an over-long head, are passed on with their status and reason. The refusal test matches
    // those reasons at the end of the answer.
    void refusedByLayer(HttpExchange& exchange, int status, const std::string& reason) override {
        exchange.answer(status, {}, reason);
    }
    void exchangeClosed(HttpExchange&, int) override {}

private:
    std::uint64_t refuseAbove_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<HttpExchange*> waiting_;
    bool stopping_ = false;
    std::thread answerer_;
};

struct RunningServer {
    // ~0ull means no body is ever refused. The watch gets a callback that does nothing.
    explicit RunningServer(std::uint64_t refuseAbove = ~0ull, HttpServer::Limits limits = {})
        : handler(refuseAbove), watch({}, [](const std::string&, const std::string&) {}),
          server(limits, handler, watch) {
        // sin_port is left zero so the kernel picks a free port, which getsockname then reads
        // back.
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 128), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        EXPECT_TRUE(server.start(listener, 2));
    }
    EchoHandler handler;
    ConnectionWatch watch;
    HttpServer server;
    int port = 0;
};

int connectTo(int port) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? socket : -1;
}

// Sends `request` whole (stopping quietly if the server closes), then reads the
// answer to its end. With `thenBody`, first reads what the server says to the
// head alone (`interim`), then sends the body.
std::string exchangeOnce(int port, const std::string& request, const std::string* thenBody = nullptr,
                         std::string* interim = nullptr) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    // With thenBody, only the head goes out first, and `interim` must be non-null. It is read up
    // to its blank line before the body is sent, and the loop below is skipped so the head is not
    // sent twice.
    if (thenBody) {
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[256];
        while (interim->find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            interim->append(buffer, static_cast<std::size_t>(got));
        }
        ::send(socket, thenBody->data(), thenBody->size(), MSG_NOSIGNAL);
    }
    // Stops at the first failed send: a server that has answered and closed must not fail the
    // exchange.
    for (std::size_t sent = 0; !thenBody && sent < request.size();) {
        ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection, so each server answer must end with a close.
    for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(socket);
    return answer;
}

// Splits the body into chunks of `piece` bytes, each with a ";x=y" extension, then ends with the
// last chunk and one trailer. For example, 10 bytes with piece 4 give chunks of 4, 4 and 2, and an
// empty body gives only "0\r\nTrailer: 1\r\n\r\n".
std::string chunked(const std::string& body, std::size_t piece) {
    std::string framed;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::size_t length = std::min(piece, body.size() - at);
        std::snprintf(size, sizeof size, "%zx;x=y\r\n", length);
        framed += size + body.substr(at, length) + "\r\n";
    }
    return framed + "0\r\nTrailer: 1\r\n\r\n";
}

// The same fold as EchoHandler::bodyArrived, checksum * 31 + byte, wrapping modulo 2^64, so
// expected and served answers can be compared as text.
std::string echoOf(const std::string& body) {
    std::uint64_t checksum = 0;
    for (unsigned char c : body) checksum = checksum * 31 + c;
    return std::to_string(body.size()) + " " + std::to_string(checksum);
}

// 8 threads each send 100 requests with up to 299999 random bytes; every third is chunked with
// pieces of 1 to 70000 bytes. Each thread seeds by its index, so runs repeat, and it writes only
// its own failure list.
TEST(HttpServer, AnswersGivenFromAnotherThreadReachEveryConnectionWhole) {
    RunningServer running;
    constexpr int clients = 8;
    constexpr int requestsEach = 100;
    std::vector<std::string> failures[clients];
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            std::mt19937 random(static_cast<unsigned>(client));
            for (int i = 0; i < requestsEach; ++i) {
                std::string body(random() % 300000, '\0');
                for (char& c : body) c = static_cast<char>(random());
                bool useChunks = i % 3 == 0;
                std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\n" +
                                      (useChunks ? std::string("Transfer-Encoding: chunked\r\n\r\n") + chunked(body, 1 + random() % 70000)
                                                 : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                std::string answer = exchangeOnce(running.port, request);
                std::string expected = echoOf(body);
                // A pass needs a 200 status line, the echo as the last bytes, and a Content-Length
                // equal to the echo's length.
                if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || answer.size() < expected.size() ||
                    answer.compare(answer.size() - expected.size(), expected.size(), expected) != 0 ||
                    answer.find("Content-Length: " + std::to_string(expected.size()) + "\r\n") == std::string::npos)
                    failures[client].push_back(answer.substr(0, 200));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
}

TEST(HttpServer, RefusalsBeforeAndDuringTheBodyReachTheClientAndTheRestIsNotAwaited) {
    // Bodies are 200 KiB against a 64 KiB refusal size, so the echo path is refused mid-body. The
    // client still writes everything, which the server must not wait for before answering.
    RunningServer running(64 * 1024);
    const std::string body(200 * 1024, 'x');
    struct Case {
        const char* label;
        std::string request;
        std::string answerStart;
        std::string answerEnd;
    } cases[] = {
        {"at the head", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n" + body, "HTTP/1.1 413 ",
         "refused at the head"},
        {"in a sized body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n" + body, "HTTP/1.1 413 ",
         "refused in the body"},
        {"in a chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 5000),
         "HTTP/1.1 413 ", "refused in the body"},
        {"bad chunk framing", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXX", "HTTP/1.1 400 ",
         "malformed chunked body"},
        {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 ",
         "unsupported Transfer-Encoding"},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n", "HTTP/1.1 400 ", "malformed Content-Length"},
        {"a head with no end", "GET /" + std::string(40000, 'a'), "HTTP/1.1 431 ", "request head larger than 32768 bytes"},
    };
    // Each answer must begin with the expected status line and end with the reason the refusal
    // gave, which is its body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string answer = exchangeOnce(running.port, c.request);
        EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(answer.size() >= c.answerEnd.size() &&
                    answer.compare(answer.size() - c.answerEnd.size(), c.answerEnd.size(), c.answerEnd) == 0)
            << answer.substr(0, 300);
    }
}

// A body that is wanted gets exactly the interim 100 Continue line before it is sent. "/refuse"
// sends the head alone and gets 413 with no 100 first.
TEST(HttpServer, AskingFirstGetsContinueOnlyWhenTheBodyIsWanted) {
    RunningServer running;
    const std::string body = "abc";
    std::string interim;
    std::string wanted = exchangeOnce(running.port, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
                                      &body, &interim);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(wanted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wanted;
    std::string refused =
        exchangeOnce(running.port, "POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
    std::string head = exchangeOnce(running.port, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // A HEAD answer ends at the blank line after its headers, with no body bytes after it.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "a HEAD answer has no body";
}

TEST(HttpServer, AHeadSplitAnywhereIsReadAsAWholeOne) {
    RunningServer running;
    // A request led by a blank line is still served. Every split point from 1 to size - 1 is
    // tried, inside that CRLF, the head and the body.
    const std::string request = "\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    const std::string expected = echoOf("hello");
    for (std::size_t split = 1; split < request.size(); ++split) {
        SCOPED_TRACE(split);
        int socket = connectTo(running.port);
        ASSERT_GE(socket, 0);
        timeval patience{5, 0}; // a head not seen as whole would wait for ever
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::send(socket, request.data(), split, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // most often read apart
        ::send(socket, request.data() + split, request.size() - split, MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
        ::close(socket);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        // std::min guards an answer shorter than the echo, such as an empty one.
        EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), expected.size())), expected);
    }
}

// Reads until the server closes, or for at most five seconds.
std::string readToEnd(int socket) {
    timeval patience{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    return answer;
}

// A connection to the server from `source` (any 127.x.y.z is this machine).
int connectFrom(int port, const char* source) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(socket);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// One request from `source`, its answer read to the end.
std::string exchangeFrom(int port, const char* source, const std::string& request) {
    int socket = connectFrom(port, source);
    if (socket < 0) return "connect failed";
    ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = readToEnd(socket);
    ::close(socket);
    return answer;
}

// connect returns before the server has counted the connection, so this polls up to 500 times
// every 10 ms, 5 seconds in all, before checking the count.
void waitForOpenCount(RunningServer& running, std::size_t count) {
    for (int wait = 0; wait < 500 && running.watch.openCount() < count; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.watch.openCount(), count);
}

// With room for 2, a third connection gets 503 with Retry-After: 10. Its Content-Length must equal
// the bytes after the blank line: the answer size minus the blank line's position minus 4.
TEST(HttpServer, ConnectionsPastTheLimitAreAnswered503AndTheirPlacesComeBack) {
    HttpServer::Limits limits;
    limits.maxConnections = 2;
    RunningServer running(~0ull, limits);
    int first = connectTo(running.port), second = connectTo(running.port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    waitForOpenCount(running, 2);
    std::string refused = exchangeOnce(running.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 10\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\nContent-Length: " + std::to_string(refused.size() - refused.find("\r\n\r\n") - 4) + "\r\n"),
              std::string::npos) << refused;
    ::close(first);
    std::string answer;
    // The freed place comes back only once the server has seen the close, so this retries up to 50
    // times, 20 ms apart.
    for (int attempt = 0; attempt < 50 && answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = exchangeOnce(running.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    ::close(second);
}

TEST(HttpServer, OneAddressCannotHoldEveryConnection) {
    struct Case {
        const char* label;
        std::size_t maxConnections;
        std::size_t perAddress;
        std::size_t heldByOne; // what 127.0.0.1 gets before it is refused
    } cases[] = {
        // Its own limit, far below the total.
        {"per address", 64, 5, 5},
        // No own limit to speak of: the total's last eighth stays for addresses holding few.
        {"reserve", 64, 1000, 56},
    };
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpServer::Limits limits;
        limits.maxConnections = c.maxConnections;
        limits.maxConnectionsPerAddress = c.perAddress;
        RunningServer running(~0ull, limits);
        std::vector<int> held;
        for (std::size_t i = 0; i < c.heldByOne; ++i) {
            held.push_back(connectFrom(running.port, "127.0.0.1"));
            ASSERT_GE(held.back(), 0);
        }
        waitForOpenCount(running, c.heldByOne);
        std::string refused = exchangeFrom(running.port, "127.0.0.1", request);
        EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
        EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
        // Another address is still served, several times over, and keeps its own slots.
        for (int i = 0; i < 3; ++i) {
            std::string answer = exchangeFrom(running.port, "127.0.0.2", request);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        }
        for (int socket : held) ::close(socket);
    }
}

TEST(HttpServer, ATrustedProxyIsHeldToTheTotalOnly) {
    HttpServer::Limits limits;
    limits.maxConnections = 64;
    limits.maxConnectionsPerAddress = 5;
    limits.addressesWithoutLimit = {connectionAddressKey(std::string("127.0.0.1"))};
    RunningServer running(~0ull, limits);
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(connectFrom(running.port, "127.0.0.1"));
        ASSERT_GE(held.back(), 0);
    }
    waitForOpenCount(running, 60);
    std::string answer = exchangeFrom(running.port, "127.0.0.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    for (int socket : held) ::close(socket);
}

// IPv6 addresses share a key by their first 64 bits, an IPv4-mapped IPv6 address keys as its IPv4
// form, and text that is no address yields an empty key.
TEST(HttpServer, AddressesAreCountedByIPv4AddressOrIPv6Slash64) {
    auto key = [](const char* text) { return connectionAddressKey(std::string(text)); };
    EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:ffff:1:2:3"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_EQ(key("::ffff:192.0.2.7"), key("192.0.2.7"));
    EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
    EXPECT_EQ(key("not an address"), "");
}

// HTTP/1.1 needs exactly one Host header, and names match case-insensitively. So "hOST" passes,
// while "Host" and "host" together are refused even under HTTP/1.0.
TEST(HttpServer, Http11WithoutOneHostHeaderIsRefused) {
    RunningServer running;
    struct Case {
        const char* request;
        const char* answerStart;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 "},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "}, // HTTP/1.0 has no Host requirement
        {"GET / HTTP/1.1\r\nhOST: a\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string answer = exchangeOnce(running.port, c.request);
        EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer;
    }
}

// With a refusal size of 16, the four requests give a 200, a head refusal, a mid-body refusal of
// 20 bytes, and a refusal for the missing Host. Each head must carry the header once: the cut
// keeps the last header's CRLF, and the second search starts after the first match.
TEST(HttpServer, EveryAnswerSaysNoSniffOnce) {
    RunningServer running(16);
    for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789",
                                "GET / HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        std::string answer = exchangeOnce(running.port, request);
        std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        std::size_t first = head.find("\r\nX-Content-Type-Options: nosniff\r\n");
        EXPECT_NE(first, std::string::npos) << head;
        EXPECT_EQ(head.find("X-Content-Type-Options", first + 3), std::string::npos) << head;
    }
}

// A client that sends its whole body before it reads (as many HTTP libraries
// do) gets the refusal, not a reset: what it sends after the answer is read
// away, bounded in time only, however far past the refused size the body goes.
TEST(HttpServer, ARefusedBodySentWholeBeforeReadingStillGetsItsAnswer) {
    // A 24 MiB body, far past the 64 KiB refusal size, is written whole before any read. Both the
    // head refusal of "/refuse" and the mid-body refusal of "/echo" must keep reading until every
    // byte is sent, then deliver the 413.
    RunningServer running(64 * 1024);
    const std::string body(24 * 1024 * 1024, 'x');
    for (const char* path : {"/refuse", "/echo"}) {
        SCOPED_TRACE(path);
        int socket = connectTo(running.port);
        ASSERT_GE(socket, 0);
        std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < request.size()) {
            ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        EXPECT_EQ(sent, request.size()) << "the server stopped reading";
        std::string answer = readToEnd(socket);
        ::close(socket);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    }
}

} // namespace
} // namespace crashreporter
