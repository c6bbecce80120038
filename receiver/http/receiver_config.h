// The receiver's one configuration file, a JSON object:
//   "listen"          "host:port" to bind, default "127.0.0.1:8480"; port 0 takes
//                     any free port (the start-up line on standard error names it)
//   "path"            where uploads are posted, default "/api/crash"
//   "storage"         folder for dumps, the index and temporary files (made if
//                     missing); relative paths start at the config file's folder
//   "products"        object: product (as the uploader sends it) -> API key
//   "maxUploadBytes"  largest request body accepted, default 256 MiB
//   "maxDumpBytes"    largest dump after decompression, default 4 GiB
//   "maxExpansionRatio", "minFreeDiskBytes"  the store's limits (store_limits.h)
//   "pageToken"       the secret that opens the pages
//   "database"        optional PostgreSQL URI (postgresql://...) for an index
//                     shared by several receivers; absent: SQLite in "storage"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "receiver/http/upload_form.h"
#include "receiver/store/store_limits.h"

namespace crashreporter {

struct ReceiverConfig {
    std::string host = "127.0.0.1";
    int port = 8480;
    std::string path = "/api/crash";
    std::filesystem::path storage;
    ProductKeys products;
    std::uint64_t maxUploadBytes = 256ull << 20;
    // A full-memory dump of a 64-bit host with its plug-ins is typically 1 to 3 GiB.
    std::uint64_t maxDumpBytes = 4ull << 30;
    StoreLimits storeLimits;
    std::string pageToken;
    std::string database; // empty: the SQLite index in storage
};

struct ConfigResult {
    ReceiverConfig config;
    std::string error; // empty on success
};

// Parses the file's text; `configFolder` anchors a relative storage path.
ConfigResult parseReceiverConfig(std::string_view text, const std::filesystem::path& configFolder);

} // namespace crashreporter
