/*
 * Turns the receiver's JSON configuration text into a ReceiverConfig, or into a ConfigResult
 * carrying one error message. parseReceiverConfig walks the root object's keys, sends each to a
 * check that matches its type and range, and fills the matching config field. It stops at the
 * first bad or unknown key. Number, URL and sourceLinks checks go through the helpers above it,
 * and keys it does not name itself go to readStoreLimitSetting. After the loop it checks the
 * settings that are required or that depend on each other.
 */
#include "receiver/http/receiver_config.h"

#include <cmath>
#include <limits>

#include "json/json_parser.h"
#include "receiver/http/client_address.h"
#include "receiver/index/crash_index.h"

namespace crashreporter {
namespace {

// The config is left default-constructed. Every caller returns this at once, so only the first
// problem found is reported.
ConfigResult failed(std::string reason) {
    ConfigResult result;
    result.error = std::move(reason);
    return result;
}

// A whole number in [minimum, maximum] from a JSON number, or false.
bool readCount(const JsonValue& value, double minimum, double maximum, std::uint64_t& output) {
    if (value.kind() != JsonKind::Number) return false;
    double number = value.numberValue();
    // Written as a negation so that NaN, for which every comparison is false, is refused too. The
    // floor test refuses fractions: 1.5 floors to 1, which differs from 1.5.
    if (!(number >= minimum && number <= maximum) || std::floor(number) != number) return false;
    // Every upper bound used below (at most 9.0e15) stays under 2^53, where doubles still hold
    // every whole number exactly, so the cast keeps the value.
    output = static_cast<std::uint64_t>(number);
    return true;
}

// An absolute http:// or https:// URL with a host and nothing that could split
// a request line or a header (RFC 3986 characters only).
bool isPlainHttpUrl(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return false;
    if (rest.empty() || rest.front() == '/' || rest.front() == ':' || url.size() > 2048) return false;
    // The whole URL is scanned, scheme included. Bytes of 0x80 and above are refused either way:
    // as a signed char they are negative and fail c <= 0x20, and as an unsigned char they fail c
    // >= 0x7F.
    for (char c : url) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return false;
    }
    return true;
}

bool readSourceLinks(const JsonValue& value, std::vector<SourceLinkRule>& rules, std::string& error) {
    // One message serves every shape error, so the list's size and each item's form are reported
    // alike.
    const std::string what = "\"sourceLinks\" must be a list of at most " + std::to_string(maxSourceLinkRules) +
                             " {\"prefix\", \"url\"}";
    if (!value.isArray() || value.asArray().size() > maxSourceLinkRules) {
        error = what;
        return false;
    }
    for (const JsonValue& item : value.asArray()) {
        // The size test of exactly 2 together with the two get checks refuses both extra members
        // and missing ones.
        if (!item.isObject() || !item.get("prefix").isString() || !item.get("url").isString() ||
            item.objectValue().size() != 2) {
            error = what;
            return false;
        }
        SourceLinkRule rule{item.get("prefix").stringValue(), item.get("url").stringValue()};
        if (std::string problem = sourceLinkRuleProblem(rule); !problem.empty()) {
            // The entry number counts from 1, and rules.size() is how many entries came before
            // this one.
            error = "\"sourceLinks\" entry " + std::to_string(rules.size() + 1) + ": " + problem;
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

} // namespace

ConfigResult parseReceiverConfig(std::string_view text, const std::filesystem::path& configFolder) {
    bool ok = false;
    // Anything that does not parse, or a root that is an array or a scalar, fails before any key
    // is looked at.
    JsonValue root = parseJson(text, &ok);
    if (!ok || !root.isObject()) return failed("the configuration is not a JSON object");
    ConfigResult result;
    ReceiverConfig& config = result.config;

    std::string limitError;
    for (const auto& [key, value] : root.objectValue()) {
        if (key == "listen") {
            if (!value.isString()) return failed("\"listen\" must be a text \"host:port\"");
            std::string listen = value.stringValue();
            // rfind splits at the last colon, so "[::1]:8080" gives host "[::1]", which the
            // brackets step turns into "::1", and port "8080". A colon at 0 means the host is
            // empty.
            auto colon = listen.rfind(':');
            if (colon == std::string::npos || colon == 0) return failed("\"listen\" must be \"host:port\"");
            std::string host = listen.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            std::string portText = listen.substr(colon + 1);
            // At most 5 digits keeps stoi within int. Values such as 99999 are then refused by the
            // check below. Port 0 passes.
            if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
                return failed("\"listen\" has no valid port");
            int port = std::stoi(portText);
            if (port > 65535) return failed("\"listen\" has no valid port");
            config.host = host;
            config.port = port;
        } else if (key == "path") {
            // The path must start with "/" and holds no query, fragment or whitespace, so it can
            // be compared with the request path as it stands.
            if (!value.isString() || value.stringValue().empty() || value.stringValue().front() != '/' ||
                value.stringValue().find_first_of("?# \t\r\n") != std::string::npos)
                return failed("\"path\" must be a plain absolute path such as /api/crash");
            config.path = value.stringValue();
        } else if (key == "storage") {
            if (!value.isString() || value.stringValue().empty()) return failed("\"storage\" must name a folder");
            // A relative storage folder is taken relative to the configuration's folder. An
            // absolute one replaces configFolder, as std::filesystem's operator/ does.
            config.storage = configFolder / std::filesystem::path(value.stringValue());
        } else if (key == "products") {
            if (!value.isObject()) return failed("\"products\" must be an object of product to API key");
            for (const auto& [product, apiKey] : value.objectValue()) {
                if (product.empty() || !apiKey.isString() || apiKey.stringValue().empty())
                    return failed("every product needs a non-empty API key");
                config.products.emplace(product, apiKey.stringValue());
            }
        } else if (key == "maxUploadBytes") {
            if (!readCount(value, 1024, 9.0e15, config.maxUploadBytes))
                return failed("\"maxUploadBytes\" must be a whole number of at least 1024");
        } else if (key == "maxDumpBytes") {
            if (!readCount(value, 1024, 9.0e15, config.maxDumpBytes))
                return failed("\"maxDumpBytes\" must be a whole number of at least 1024");
        } else if (key == "trustedProxies") {
            if (!value.isArray()) return failed("\"trustedProxies\" must be a list of IP addresses");
            for (const JsonValue& address : value.asArray()) {
                auto normal = address.isString() ? normalisedAddress(address.stringValue()) : std::nullopt;
                if (!normal) return failed("\"trustedProxies\" must be a list of IP addresses");
                config.trustedProxies.push_back(*normal);
            }
        } else if (key == "headDeadlineSeconds") {
            if (!readCount(value, 1, 3600, config.headDeadlineSeconds))
                return failed("\"headDeadlineSeconds\" must be a whole number from 1 to 3600");
        } else if (key == "minBodyBytesPerSecond") {
            if (!readCount(value, 0, 1.0e9, config.minBodyBytesPerSecond))
                return failed("\"minBodyBytesPerSecond\" must be a whole number, 0 for no minimum");
        } else if (key == "maxHeadBytes") {
            // 1 << 24 is 16777216, the upper bound the message names.
            if (!readCount(value, 4096, 1 << 24, config.maxHeadBytes))
                return failed("\"maxHeadBytes\" must be a whole number from 4096 to 16777216");
        } else if (key == "maxHeaderLines") {
            if (!readCount(value, 16, 100000, config.maxHeaderLines))
                return failed("\"maxHeaderLines\" must be a whole number from 16 to 100000");
        } else if (key == "maxConnections") {
            if (!readCount(value, 16, 1000000, config.maxConnections))
                return failed("\"maxConnections\" must be a whole number from 16 to 1000000");
        } else if (key == "maxConnectionsPerAddress") {
            if (!readCount(value, 1, 1000000, config.maxConnectionsPerAddress))
                return failed("\"maxConnectionsPerAddress\" must be a whole number from 1 to 1000000");
        } else if (key == "database") {
            if (!value.isString() || !isPostgresUri(value.stringValue()))
                return failed("\"database\" must be a PostgreSQL URI starting with postgresql:// or postgres://");
            config.database = value.stringValue();
        } else if (key == "pageToken") {
            if (!value.isString() || value.stringValue().size() < 16)
                return failed("\"pageToken\" must be a text of at least 16 characters");
            config.pageToken = value.stringValue();
        } else if (key == "symbolsToken") {
            if (!value.isString() || value.stringValue().size() < 16)
                return failed("\"symbolsToken\" must be a text of at least 16 characters");
            config.symbolsToken = value.stringValue();
        } else if (key == "maxSymbolBytes") {
            if (!readCount(value, 1024, 9.0e15, config.maxSymbolBytes))
                return failed("\"maxSymbolBytes\" must be a whole number of at least 1024");
        } else if (key == "processors") {
            if (!readCount(value, 0, 64, config.processors))
                return failed("\"processors\" must be a whole number from 0 to 64");
        } else if (key == "signatureFrames") {
            if (!readCount(value, 1, 10, config.signatureFrames))
                return failed("\"signatureFrames\" must be a whole number from 1 to 10");
        } else if (key == "maxDumpAgeDays") {
            if (!readCount(value, 1, 100000, config.maxDumpAgeDays))
                return failed("\"maxDumpAgeDays\" must be a whole number from 1 to 100000");
        } else if (key == "maxStoredBytes") {
            if (!readCount(value, 1024, 9.0e15, config.maxStoredBytes))
                return failed("\"maxStoredBytes\" must be a whole number of at least 1024");
        } else if (key == "webhookUrl") {
            if (!value.isString() || !isPlainHttpUrl(value.stringValue()))
                return failed("\"webhookUrl\" must be an http:// or https:// URL");
            config.webhookUrl = value.stringValue();
        } else if (key == "symbolServers") {
            if (!value.isArray() || value.asArray().size() > 16)
                return failed("\"symbolServers\" must be a list of at most 16 http:// or https:// URLs");
            for (const JsonValue& server : value.asArray()) {
                if (!server.isString() || !isPlainHttpUrl(server.stringValue()))
                    return failed("\"symbolServers\" must be a list of at most 16 http:// or https:// URLs");
                std::string url = server.stringValue();
                // Request paths are appended as "/<name>/<id>/<name>".
                while (!url.empty() && url.back() == '/') url.pop_back();
                config.symbolServers.push_back(url);
            }
        } else if (key == "symbolServerMissHours") {
            if (!readCount(value, 0, 8760, config.symbolServerMissHours))
                return failed("\"symbolServerMissHours\" must be a whole number from 0 to 8760");
        } else if (key == "symbolServerTimeoutSeconds") {
            if (!readCount(value, 1, 3600, config.symbolServerTimeoutSeconds))
                return failed("\"symbolServerTimeoutSeconds\" must be a whole number from 1 to 3600");
        } else if (key == "sourceLinks") {
            // limitError is shared with readStoreLimitSetting below. Each fills it only when it
            // fails, just before failed() returns it.
            if (!readSourceLinks(value, config.sourceLinks, limitError)) return failed(limitError);
        } else if (key == "webhookSecret") {
            if (!value.isString() || value.stringValue().size() < minWebhookSecretBytes ||
                value.stringValue().size() > 4096)
                return failed("\"webhookSecret\" must be a text of at least " + std::to_string(minWebhookSecretBytes) +
                              " characters");
            config.webhookSecret = value.stringValue();
        } else if (key == "publicUrl") {
            if (!value.isString() || !isPlainHttpUrl(value.stringValue()))
                return failed("\"publicUrl\" must be an http:// or https:// URL");
            config.publicUrl = value.stringValue();
            // Links are made by appending "/group/<id>".
            while (!config.publicUrl.empty() && config.publicUrl.back() == '/') config.publicUrl.pop_back();
        } else if (auto setting = readStoreLimitSetting(key, value, config.storeLimits, limitError);
                   setting != LimitSetting::NotALimit) {
            // Keys that readStoreLimitSetting does not know come back as NotALimit and fall
            // through to the unknown-setting branch. Valid ones it has already written into
            // config.storeLimits.
            if (setting == LimitSetting::Invalid) return failed(limitError);
        } else {
            // Refusing unknown keys means a misspelled setting stops the start instead of silently
            // keeping its default.
            return failed("unknown setting \"" + key + "\"");
        }
    }
    // These checks follow the loop because keys may come in any order, and an absent key never
    // enters the loop.
    if (config.storage.empty()) return failed("\"storage\" is required");
    if (config.products.empty()) return failed("\"products\" must name at least one product");
    if (config.pageToken.empty()) return failed("\"pageToken\" is required");
    // symbolsToken is optional, but when set it must differ, so that one token cannot serve both
    // kinds of access.
    if (!config.symbolsToken.empty() && config.symbolsToken == config.pageToken)
        return failed("\"symbolsToken\" must differ from \"pageToken\"");
    // rfind(prefix, 0) == 0 is a starts-with test. "/crash" also catches "/crashes". "/api/crash/"
    // keeps its slash, so "/api/crash" itself is allowed while anything under it is not.
    // "/api/groups" without a slash catches "/api/groupsx" as well.
    if (config.path == "/" || config.path.rfind("/crash", 0) == 0 || config.path.rfind("/symbols", 0) == 0 ||
        config.path.rfind("/group", 0) == 0 || config.path.rfind("/api/crash/", 0) == 0 ||
        config.path.rfind("/api/groups", 0) == 0)
        return failed("\"path\" must not take the place of the pages (/, /crash/..., /group/..., /symbols/..., "
                      "/api/crash/..., /api/groups...)");
    // Reaching here leaves result.error empty, which marks success.
    return result;
}

} // namespace crashreporter
