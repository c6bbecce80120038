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
//   "pageToken"       the secret that, sent as "Authorization: Bearer", opens the
//                     pages, the API and the symbol store's downloads to scripts
//                     (a viewer's rights; people sign in as users instead)
//   "symbolsToken"    the secret for uploading symbol files (PUT /symbols/...),
//                     at least 16 characters and not the page token; without it
//                     symbol uploads are refused
//   "maxSymbolBytes"  largest symbol file (binary or PDB), default 2 GiB
//   "processors"      processing runners inside the receiver, default 1; 0 when
//                     crashreporter-processor --config runs them as a service
//   "database"        optional PostgreSQL URI (postgresql://...) for an index
//                     shared by several receivers; absent: SQLite in "storage"
//   "trustedProxies"  addresses (IPv4/IPv6 text) of reverse proxies whose
//                     "X-Forwarded-For" names the client in the log; default none
// Limits against slow and flooding clients (the receiver may be exposed by
// mistake; a front proxy is the first line, these are the second):
//   "headDeadlineSeconds"    the whole request head must arrive within this
//                            time of connecting, default 10: a real client
//                            sends its head (< 1 KiB) in one packet
//   "minBodyBytesPerSecond"  from headDeadlineSeconds after the head on, the body
//                            must average at least
//                            this rate, default 1024: a 2G mobile uplink does
//                            ~ 5 KiB/s, a one-byte-every-10-s client 0.1 B/s
//   "maxHeadBytes"           the request head's size cap, default 32768 (what
//                            nginx's default header buffers hold); answered 431
//   "maxHeaderLines"         header lines per request, default 100 (Apache's
//                            LimitRequestFields); the uploader sends 6
//   "maxConnections"         open connections at once, default 4096; each costs
//                            a descriptor and a pool of maxHeadBytes, no thread.
//                            Past it a connection is answered 503; the last
//                            eighth is kept for addresses holding fewer than 4
//   "maxConnectionsPerAddress"  open connections from one IPv4 address or one
//                            IPv6 /64, default 64; past it, 503
// Crash groups, retention and notices:
//   "signatureFrames"  frames joined into a processed crash's signature,
//                      default 1, from 1 to 10 (crash_signature.h)
//   "maxDumpAgeDays"   optional: dump files first received longer ago are
//                      removed by the sweep (their rows stay, marked purged)
//   "maxStoredBytes"   optional: the dump files' total; the sweep removes the
//                      oldest beyond it, and an upload that finds the store
//                      still full is answered 507
//   "webhookUrl"       optional http:// or https:// URL that gets a JSON POST
//                      when a crash group is created or regresses
//   "publicUrl"        the address makers open the pages at (the group link in
//                      a notice), default "http://" + listen
// Symbol servers (symbol_fetcher.h):
//   "symbolServers"    optional list of http:// or https:// base URLs, asked
//                      in order for Windows' and the runtimes' files the store lacks
//   "symbolServerMissHours"       a file no server has is not asked for again
//                                 for this long, default 24
//   "symbolServerTimeoutSeconds"  each request's whole time, default 60
//   "webhookSecret"    optional, at least 16 characters: each notice carries
//                      X-CrashReporter-Signature: sha256=<HMAC-SHA256 of the body>
// Pages:
//   "sourceLinks"      optional list of at most 64 {"prefix", "url"}: a frame's
//                      file under a prefix links to the url, an http:// or
//                      https:// template with {path}, {line} and {version}
//                      (source_links.h); the first prefix that matches wins
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/http/upload_form.h"
#include "receiver/processing/source_links.h"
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
    std::string symbolsToken;
    std::uint64_t maxSymbolBytes = 2ull << 30;
    std::uint64_t processors = 1;
    std::vector<std::string> trustedProxies; // normalised address texts
    std::uint64_t headDeadlineSeconds = 10;
    std::uint64_t minBodyBytesPerSecond = 1024;
    std::uint64_t maxHeadBytes = 32 * 1024;
    std::uint64_t maxHeaderLines = 100;
    std::uint64_t maxConnections = 4096;
    std::uint64_t maxConnectionsPerAddress = 64;
    std::string database; // empty: the SQLite index in storage
    std::uint64_t signatureFrames = 1;
    std::uint64_t maxDumpAgeDays = 0; // 0: dumps are kept whatever their age
    std::uint64_t maxStoredBytes = 0; // 0: no cap on the dump files' total
    std::string webhookUrl; // empty: no notices
    std::string publicUrl;  // empty: derived from the bound address
    std::vector<std::string> symbolServers; // without a trailing '/'; empty: none asked
    std::uint64_t symbolServerMissHours = 24;
    std::uint64_t symbolServerTimeoutSeconds = 60;
    std::string webhookSecret; // empty: notices are not signed
    std::vector<SourceLinkRule> sourceLinks; // in the order given
};

// The shortest webhookSecret accepted.
inline constexpr std::size_t minWebhookSecretBytes = 16;

struct ConfigResult {
    ReceiverConfig config;
    std::string error; // empty on success
};

// Parses the file's text; `configFolder` anchors a relative storage path.
ConfigResult parseReceiverConfig(std::string_view text, const std::filesystem::path& configFolder);

} // namespace crashreporter
