// The receiving server: takes crash uploads at the configured path, stores each
// distinct dump once under storage/dumps/<sha256>.dmp with its row in the index,
// and serves the pages to signed-in users (and to scripts with the page token).
//
// The HTTP layer (http_server.h) serves connections on a few epoll threads, so
// an idle or slow connection costs a descriptor and its head, not a thread. The
// upload's ZIP entry is unpacked and hashed while the body streams in; the
// dump's file is made durable by a pool of store threads, and a committer
// makes the folder and the index durable for every upload that is ready at
// once (group commit) before any of them hears success.
#pragma once

#include <memory>
#include <string>

#include "receiver/http/receiver_config.h"

namespace crashreporter {

class CrashReceiver {
public:
    // Makes the storage folders, clears temporary files an earlier run left
    // behind and opens the index. Nothing and a reason on failure.
    static std::unique_ptr<CrashReceiver> create(const ReceiverConfig& config, std::string& error);
    ~CrashReceiver();

    // Binds the listening socket; the port actually bound (for a configured 0), or -1.
    int bind();
    // Serves until stop() is called from another thread; false when serving failed.
    // Uploads already being stored are finished and answered before it returns.
    bool run();
    void stop();

    struct Impl;

private:
    explicit CrashReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace crashreporter
