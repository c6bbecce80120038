// The ingest bench's floor: a bare HTTP server for the bench's uploads, whose
// own layer costs what nginx's does (epoll, 128 KiB reads, one file write per
// read), so that what is left of the gap to nginx is what storing costs.
//
//   ingest_floor_server PORT discard FOLDER   hash each body and write it to a
//       file in FOLDER, deleted at the answer (what nginx does, plus SHA-256)
//   ingest_floor_server PORT durable STORAGE  the same, then the receiver's own
//       durable half: the file's fsync and its link under dumps/, then one
//       fsync of dumps/ beside the real SQLite index's group commit, and only
//       then the answer
//
// It reads no form and checks no ZIP: the body's bytes stand for the dump.
// Only a POST with Content-Length is taken; anything else closes the
// connection. For the bench alone, on loopback.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/http/side_call.h"
#include "receiver/index/sqlite_crash_index.h"

namespace {

using crashreporter::SqliteCrashIndex;
using crashreporter::StoredCrash;

constexpr std::size_t readBytes = 128 * 1024; // nginx's client_body_buffer_size in the bench
constexpr std::size_t maxHeadBytes = 64 * 1024;
constexpr int eventThreads = 2;
constexpr int storeThreads = 8; // as the receiver

struct Upload {
    int socket = -1;
    std::string head;
    bool inBody = false;
    long long bodyLeft = 0;
    int file = -1;
    std::string path;
    EVP_MD_CTX* sha256 = nullptr;
    std::string hexDigest;
    bool fileDurable = false;

    ~Upload() {
        if (sha256) EVP_MD_CTX_free(sha256);
        if (file >= 0) ::close(file);
        if (socket >= 0) ::close(socket);
    }
};

struct Settings {
    bool durable = false;
    std::string bodiesFolder; // the bodies while they arrive
    std::string dumpsFolder;  // durable: their final names
};
Settings settings;
std::atomic<unsigned long> serial{0};

void answer(std::unique_ptr<Upload> upload, bool stored) {
    static const char success[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
        "{\"status\":\"success\"}";
    static const char failure[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A few dozen bytes into an empty socket buffer: one send takes them.
    if (stored)
        ::send(upload->socket, success, sizeof success - 1, MSG_NOSIGNAL);
    else
        ::send(upload->socket, failure, sizeof failure - 1, MSG_NOSIGNAL);
}

// Durable: store threads, then the committer, as the receiver hands them on.
std::mutex queueMutex;
std::condition_variable storeWake, commitWake;
std::deque<std::unique_ptr<Upload>> toStore;
std::vector<std::unique_ptr<Upload>> toCommit;
std::unique_ptr<SqliteCrashIndex> crashIndex;

void storeLoop() {
    std::unique_lock lock(queueMutex);
    while (true) {
        storeWake.wait(lock, [] { return !toStore.empty(); });
        std::unique_ptr<Upload> upload = std::move(toStore.front());
        toStore.pop_front();
        lock.unlock();
        const std::string target = settings.dumpsFolder + "/" + upload->hexDigest + ".dmp";
        upload->fileDurable = ::fsync(upload->file) == 0 &&
                              (::link(upload->path.c_str(), target.c_str()) == 0 || errno == EEXIST);
        ::unlink(upload->path.c_str());
        lock.lock();
        toCommit.push_back(std::move(upload));
        commitWake.notify_one();
    }
}

bool syncFolder(const std::string& folder) {
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = descriptor >= 0 && ::fsync(descriptor) == 0;
    if (descriptor >= 0) ::close(descriptor);
    return synced;
}

void commitLoop() {
    // The folder's fsync on a thread of its own, beside the rows being written.
    crashreporter::SideCall folderSync([] { return syncFolder(settings.dumpsFolder); });
    std::unique_lock lock(queueMutex);
    while (true) {
        commitWake.wait(lock, [] { return !toCommit.empty(); });
        std::vector<std::unique_ptr<Upload>> batch;
        batch.swap(toCommit);
        lock.unlock();
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        std::vector<StoredCrash> rows;
        bool filesDurable = true;
        for (const auto& upload : batch) {
            filesDurable = filesDurable && upload->fileDurable;
            StoredCrash row;
            row.sha256 = upload->hexDigest;
            row.product = "bench";
            row.platform = "windows";
            row.version = "1.0";
            row.osVersion = "10.0.19045";
            row.dumpName = "Host.exe.dmp";
            row.hasException = true;
            row.exceptionCode = 0xC0000005;
            row.exceptionAddress = 0x180001234;
            row.moduleName = "Plugin.dll";
            row.moduleVersion = "1.0.0.0";
            row.signature = "Plugin.dll+0x1234";
            row.firstReceivedMs = row.lastReceivedMs = now;
            row.arrivals = 1;
            rows.push_back(std::move(row));
        }
        folderSync.start();
        bool stored = filesDurable && static_cast<bool>(crashIndex->recordArrivals(rows, [&] {
                          return folderSync.result();
                      }));
        folderSync.result();
        for (auto& upload : batch) answer(std::move(upload), stored);
        lock.lock();
    }
}

void bodyReceived(std::unique_ptr<Upload> upload) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(upload->sha256, digest, &digestLength);
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digestLength; ++i) {
        upload->hexDigest += hex[digest[i] >> 4];
        upload->hexDigest += hex[digest[i] & 15];
    }
    if (!settings.durable) {
        ::unlink(upload->path.c_str());
        return answer(std::move(upload), true);
    }
    // As the receiver does: the disk starts on the file while it waits for a store thread.
    ::sync_file_range(upload->file, 0, 0, SYNC_FILE_RANGE_WRITE);
    {
        std::lock_guard lock(queueMutex);
        toStore.push_back(std::move(upload));
    }
    storeWake.notify_one();
}

bool takeBody(Upload& upload, const char* bytes, std::size_t size) {
    if (static_cast<long long>(size) > upload.bodyLeft) return false;
    EVP_DigestUpdate(upload.sha256, bytes, size);
    upload.bodyLeft -= static_cast<long long>(size);
    return ::write(upload.file, bytes, size) == static_cast<ssize_t>(size);
}

// The head: a POST with a Content-Length, then the body's first bytes.
bool takeHead(Upload& upload) {
    const std::size_t end = upload.head.find("\r\n\r\n");
    if (end == std::string::npos) return upload.head.size() <= maxHeadBytes;
    const char* length = ::strcasestr(upload.head.c_str(), "\r\ncontent-length:");
    if (upload.head.compare(0, 5, "POST ") != 0 || !length) return false;
    upload.bodyLeft = std::atoll(length + std::strlen("\r\ncontent-length:"));
    upload.path = settings.bodiesFolder + "/body-" + std::to_string(serial++);
    upload.file = ::open(upload.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    upload.sha256 = EVP_MD_CTX_new();
    if (upload.bodyLeft <= 0 || upload.file < 0 || !upload.sha256 ||
        !EVP_DigestInit_ex(upload.sha256, EVP_sha256(), nullptr))
        return false;
    upload.inBody = true;
    const std::size_t bodyStart = end + 4;
    return takeBody(upload, upload.head.data() + bodyStart, upload.head.size() - bodyStart);
}

void serve(int listener) {
    int events = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.ptr = nullptr;
    ::epoll_ctl(events, EPOLL_CTL_ADD, listener, &listening);
    std::vector<char> buffer(readBytes);
    epoll_event ready[64];
    while (true) {
        int count = ::epoll_wait(events, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            if (!ready[i].data.ptr) {
                int accepted;
                while ((accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    auto* upload = new Upload;
                    upload->socket = accepted;
                    epoll_event readable{};
                    readable.events = EPOLLIN | EPOLLET;
                    readable.data.ptr = upload;
                    ::epoll_ctl(events, EPOLL_CTL_ADD, accepted, &readable);
                }
                continue;
            }
            std::unique_ptr<Upload> upload(static_cast<Upload*>(ready[i].data.ptr));
            bool open = true, complete = false;
            while (open && !complete) {
                ssize_t received = ::recv(upload->socket, buffer.data(), buffer.size(), 0);
                if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (received <= 0) {
                    open = false;
                } else if (!upload->inBody) {
                    upload->head.append(buffer.data(), static_cast<std::size_t>(received));
                    open = takeHead(*upload);
                } else {
                    open = takeBody(*upload, buffer.data(), static_cast<std::size_t>(received));
                }
                complete = open && upload->inBody && upload->bodyLeft == 0;
            }
            if (!open) {
                ::epoll_ctl(events, EPOLL_CTL_DEL, upload->socket, nullptr);
                if (!upload->path.empty()) ::unlink(upload->path.c_str());
                continue; // closed with the upload
            }
            if (complete) {
                ::epoll_ctl(events, EPOLL_CTL_DEL, upload->socket, nullptr);
                bodyReceived(std::move(upload));
                continue;
            }
            upload.release(); // still owned by its epoll entry
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20); // as the receiver: no trim and fault-in churn per upload
    if (argc != 4 || (std::strcmp(argv[2], "discard") != 0 && std::strcmp(argv[2], "durable") != 0)) {
        std::fprintf(stderr, "usage: ingest_floor_server PORT discard FOLDER | PORT durable STORAGE\n");
        return 2;
    }
    settings.durable = std::strcmp(argv[2], "durable") == 0;
    settings.bodiesFolder = argv[3];
    if (settings.durable) {
        const std::string storage = argv[3];
        settings.bodiesFolder = storage + "/tmp";
        settings.dumpsFolder = storage + "/dumps";
        ::mkdir(settings.bodiesFolder.c_str(), 0700);
        ::mkdir(settings.dumpsFolder.c_str(), 0700);
        std::string error;
        crashIndex = SqliteCrashIndex::open(storage + "/index.sqlite3", error);
        if (!crashIndex) {
            std::fprintf(stderr, "ingest_floor_server: %s\n", error.c_str());
            return 1;
        }
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0) {
        std::perror("ingest_floor_server");
        return 1;
    }
    std::vector<std::thread> threads;
    if (settings.durable) {
        for (int i = 0; i < storeThreads; ++i) threads.emplace_back(storeLoop);
        threads.emplace_back(commitLoop);
    }
    for (int i = 0; i < eventThreads; ++i) threads.emplace_back(serve, listener);
    for (auto& thread : threads) thread.join();
}
