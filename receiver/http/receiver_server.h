// The receiving server: takes crash uploads at the configured path, stores each
// distinct dump once under storage/dumps/<sha256>.dmp with its row in the index,
// and serves the token-guarded pages. cpp-httplib does the HTTP; the checks and
// the formats live in the pure parts this file wires together.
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
    bool run();
    void stop();

private:
    struct Impl;
    explicit CrashReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace crashreporter
