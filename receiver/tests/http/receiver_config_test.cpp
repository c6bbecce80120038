/*
 * Checks parseReceiverConfig, which turns JSON text and a base directory into a ConfigResult
 * holding either a filled config or one error message. Each test starts from the smallest accepted
 * object (storage, one product with its key, and pageToken), adds the setting under test, and
 * compares the exact error text, where empty means accepted. The tests pin every default, the
 * allowed ranges, the URL checks, the trimming of trailing slashes, the shapes of lists, and
 * mistakes that must be reported rather than corrected.
 */
#include "receiver/http/receiver_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

// Sixteen characters, the shortest pageToken accepted; a later case reuses the same text as
// symbolsToken to show the two must differ.
constexpr const char* tokenText = "\"pageToken\":\"0123456789abcdef\"";

TEST(ReceiverConfig, DefaultsFillWhatTheFileLeavesOut) {
    std::string text = std::string("{\"storage\":\"data\",\"products\":{\"Reverb\":\"k1\"},") + tokenText + "}";
    // The relative storage "data" is resolved against the base directory given here, giving
    // /srv/receiver/data.
    ConfigResult result = parseReceiverConfig(text, "/srv/receiver");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.host, "127.0.0.1");
    EXPECT_EQ(result.config.port, 8480);
    EXPECT_EQ(result.config.path, "/api/crash");
    EXPECT_EQ(result.config.storage, std::filesystem::path("/srv/receiver/data"));
    EXPECT_EQ(result.config.products.at("Reverb"), "k1");
    // 256 << 20 is 268435456 bytes, that is 256 MiB; the defaults below are 4 GiB, 1 GiB and 2
    // GiB.
    EXPECT_EQ(result.config.maxUploadBytes, 256ull << 20);
    EXPECT_EQ(result.config.database, ""); // the SQLite index in storage
    EXPECT_EQ(result.config.maxDumpBytes, 4ull << 30);
    EXPECT_EQ(result.config.storeLimits.maxExpansionRatio, 100u);
    EXPECT_EQ(result.config.storeLimits.minFreeDiskBytes, 1ull << 30);
    EXPECT_EQ(result.config.symbolsToken, "");
    EXPECT_EQ(result.config.maxSymbolBytes, 2ull << 30);
    EXPECT_EQ(result.config.processors, 1u);
    EXPECT_EQ(result.config.signatureFrames, 1u);
    EXPECT_EQ(result.config.maxDumpAgeDays, 0u); // kept whatever their age
    // Zero appears only as the default, because a written maxStoredBytes must be at least 1024,
    // just as a written maxDumpAgeDays must be at least 1.
    EXPECT_EQ(result.config.maxStoredBytes, 0u);
    EXPECT_EQ(result.config.webhookUrl, "");
    EXPECT_EQ(result.config.publicUrl, "");
    EXPECT_EQ(result.config.maxConnections, 4096u);
    EXPECT_EQ(result.config.maxConnectionsPerAddress, 64u);
}

TEST(ReceiverConfig, GroupRetentionAndNoticeSettings) {
    struct Case {
        std::string setting;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"\"signatureFrames\":3", ""},
        {"\"signatureFrames\":0", "\"signatureFrames\" must be a whole number from 1 to 10"},
        {"\"signatureFrames\":11", "\"signatureFrames\" must be a whole number from 1 to 10"},
        {"\"maxDumpAgeDays\":90", ""},
        {"\"maxDumpAgeDays\":0", "\"maxDumpAgeDays\" must be a whole number from 1 to 100000"},
        {"\"maxDumpAgeDays\":1.5", "\"maxDumpAgeDays\" must be a whole number from 1 to 100000"},
        {"\"maxStoredBytes\":1073741824", ""},
        {"\"maxStoredBytes\":100", "\"maxStoredBytes\" must be a whole number of at least 1024"},
        {"\"webhookUrl\":\"https://hooks.example.com/crashes?channel=7\"", ""},
        {"\"webhookUrl\":\"http://127.0.0.1:9000/\"", ""},
        {"\"webhookUrl\":\"ftp://example.com/\"", "\"webhookUrl\" must be an http:// or https:// URL"},
        {"\"webhookUrl\":\"https:///path\"", "\"webhookUrl\" must be an http:// or https:// URL"},
        {"\"webhookUrl\":\"https://a.example.com/x y\"", "\"webhookUrl\" must be an http:// or https:// URL"},
        {"\"webhookUrl\":\"https://a.example.com/\\r\\nX: 1\"", "\"webhookUrl\" must be an http:// or https:// URL"},
        {"\"webhookSecret\":\"0123456789abcdef\"", ""},
        {"\"webhookSecret\":\"0123456789abcde\"", "\"webhookSecret\" must be a text of at least 16 characters"},
        {"\"webhookSecret\":12345678901234567890", "\"webhookSecret\" must be a text of at least 16 characters"},
        {"\"publicUrl\":\"https://crashes.example.com/\"", ""},
        {"\"publicUrl\":\"crashes.example.com\"", "\"publicUrl\" must be an http:// or https:// URL"},
    };
    for (const Case& test : cases) {
        // The setting goes between products and pageToken, so each case is one object with all
        // required fields.
        std::string text = "{\"storage\":\"d\",\"products\":{\"R\":\"k\"}," + test.setting + "," + tokenText + "}";
        EXPECT_EQ(parseReceiverConfig(text, "/etc").error, test.error) << test.setting;
    }
    // Every accepted value from above combined in one object, with publicUrl given with two
    // trailing slashes.
    std::string text = std::string("{\"storage\":\"d\",\"products\":{\"R\":\"k\"},\"signatureFrames\":3,") +
                       "\"maxDumpAgeDays\":90,\"maxStoredBytes\":1073741824,\"webhookUrl\":\"http://127.0.0.1:9/h\"," +
                       "\"publicUrl\":\"https://crashes.example.com//\"," + tokenText + "}";
    ConfigResult result = parseReceiverConfig(text, "/etc");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.signatureFrames, 3u);
    EXPECT_EQ(result.config.maxDumpAgeDays, 90u);
    EXPECT_EQ(result.config.maxStoredBytes, 1073741824u);
    EXPECT_EQ(result.config.webhookUrl, "http://127.0.0.1:9/h");
    EXPECT_EQ(result.config.publicUrl, "https://crashes.example.com"); // links append "/group/<id>"
}

TEST(ReceiverConfig, SymbolServerSettings) {
    struct Case {
        std::string setting;
        std::string error; // empty: accepted
    };
    // One message covers every wrong shape: not a list, too many entries, or a bad URL.
    const std::string listError = "\"symbolServers\" must be a list of at most 16 http:// or https:// URLs";
    const std::vector<Case> cases = {
        {"\"symbolServers\":[\"https://msdl.microsoft.com/download/symbols\",\"http://127.0.0.1:9/s/\"]", ""},
        {"\"symbolServers\":[]", ""},
        {"\"symbolServers\":\"https://msdl.microsoft.com/download/symbols\"", listError},
        {"\"symbolServers\":[\"ftp://example.com/symbols\"]", listError},
        {"\"symbolServers\":[\"https://a.example.com/\\r\\nX: 1\"]", listError},
        {"\"symbolServerMissHours\":0", ""},
        {"\"symbolServerMissHours\":8761", "\"symbolServerMissHours\" must be a whole number from 0 to 8760"},
        {"\"symbolServerTimeoutSeconds\":0", "\"symbolServerTimeoutSeconds\" must be a whole number from 1 to 3600"},
    };
    for (const Case& test : cases) {
        std::string text = "{\"storage\":\"d\",\"products\":{\"R\":\"k\"}," + test.setting + "," + tokenText + "}";
        EXPECT_EQ(parseReceiverConfig(text, "/etc").error, test.error) << test.setting;
    }
    std::string seventeen = "[";
    // Seventeen entries, one over the cap of 16; the comma goes before every entry but the first.
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"http://a.example.com\"";
    std::string text = "{\"storage\":\"d\",\"products\":{\"R\":\"k\"},\"symbolServers\":" + seventeen + "]," + tokenText + "}";
    EXPECT_EQ(parseReceiverConfig(text, "/etc").error, listError);

    // The trailing slashes of a symbol server URL are trimmed as well, so s// is stored as s.
    text = std::string("{\"storage\":\"d\",\"products\":{\"R\":\"k\"},\"symbolServers\":[\"http://127.0.0.1:9/s//\"],") +
           tokenText + "}";
    ConfigResult result = parseReceiverConfig(text, "/etc");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.symbolServers, std::vector<std::string>{"http://127.0.0.1:9/s"});
    // Defaults when only symbolServers is given: 24 miss hours and a 60-second timeout.
    EXPECT_EQ(result.config.symbolServerMissHours, 24u);
    EXPECT_EQ(result.config.symbolServerTimeoutSeconds, 60u);
}

TEST(ReceiverConfig, SourceLinkRulesAreWebLinksInTheirOrder) {
    struct Case {
        std::string setting;
        std::string error; // empty: accepted
    };
    const std::string listError = "\"sourceLinks\" must be a list of at most 64 {\"prefix\", \"url\"}";
    const std::vector<Case> cases = {
        {R"("sourceLinks":[])", ""},
        {R"("sourceLinks":[{"prefix":"C:\\src","url":"HTTPS://git.example/r/{version}/{path}#L{line}"}])", ""},
        {R"("sourceLinks":{"prefix":"C:\\src","url":"https://git.example/{path}"})", listError},
        {R"("sourceLinks":[{"prefix":"C:\\src"}])", listError},
        {R"("sourceLinks":[{"prefix":"C:\\src","url":"https://git.example/{path}","line":1}])", listError},
        {R"("sourceLinks":[{"prefix":"","url":"https://git.example/{path}"}])",
         "\"sourceLinks\" entry 1: the prefix must not be empty"},
        {R"("sourceLinks":[{"prefix":"/a","url":"https://a.example/{path}"},{"prefix":"C:","url":"javascript:alert(1)//{path}"}])",
         "\"sourceLinks\" entry 2: the url must be an http:// or https:// link"},
        {R"("sourceLinks":[{"prefix":"C:","url":"file:///src/{path}"}])",
         "\"sourceLinks\" entry 1: the url must be an http:// or https:// link"},
        {R"("sourceLinks":[{"prefix":"C:","url":"https://a.example/\"><b>{path}"}])",
         "\"sourceLinks\" entry 1: the url must be an http:// or https:// link"},
    };
    for (const Case& test : cases) {
        std::string text = "{\"storage\":\"d\",\"products\":{\"R\":\"k\"}," + test.setting + "," + tokenText + "}";
        EXPECT_EQ(parseReceiverConfig(text, "/etc").error, test.error) << test.setting;
    }
    // D:\b comes before C:/a, so the checks below show the list keeps the file's order rather than
    // sorting it.
    std::string text = std::string("{\"storage\":\"d\",\"products\":{\"R\":\"k\"},") +
                       R"("sourceLinks":[{"prefix":"D:\\b","url":"https://b.example/{path}"},{"prefix":"C:/a","url":"http://a.example/{path}"}],)" +
                       tokenText + "}";
    ConfigResult result = parseReceiverConfig(text, "/etc");
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.config.sourceLinks.size(), 2u);
    EXPECT_EQ(result.config.sourceLinks[0].prefix, "D:\\b");
    EXPECT_EQ(result.config.sourceLinks[1].url, "http://a.example/{path}");
}

TEST(ReceiverConfig, EverySettingIsRead) {
    // A bracketed IPv6 listen address gives its host without brackets. A processors value of 0 and
    // a minFreeDiskBytes value of 0 are both within range.
    std::string text = std::string("{\"listen\":\"[::1]:9000\",\"path\":\"/upload/v1\",\"storage\":\"/var/crashes\",") +
                       "\"products\":{\"Reverb\":\"k1\",\"Delay\":\"k2\"},\"maxUploadBytes\":1048576," +
                       "\"maxDumpBytes\":2097152,\"maxExpansionRatio\":250,\"minFreeDiskBytes\":0," +
                       "\"symbolsToken\":\"symbols-token-0123\",\"maxSymbolBytes\":4096,\"processors\":0," +
                       "\"database\":\"postgresql://crashes@db.example.com/crashes\",\"maxConnections\":400," +
                       "\"maxConnectionsPerAddress\":8," + tokenText + "}";
    ConfigResult result = parseReceiverConfig(text, "/etc");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.host, "::1");
    EXPECT_EQ(result.config.port, 9000);
    EXPECT_EQ(result.config.path, "/upload/v1");
    EXPECT_EQ(result.config.storage, std::filesystem::path("/var/crashes"));
    EXPECT_EQ(result.config.products.size(), 2u);
    EXPECT_EQ(result.config.maxUploadBytes, 1048576u);
    EXPECT_EQ(result.config.maxDumpBytes, 2097152u);
    EXPECT_EQ(result.config.database, "postgresql://crashes@db.example.com/crashes");
    EXPECT_EQ(result.config.storeLimits.maxExpansionRatio, 250u);
    EXPECT_EQ(result.config.storeLimits.minFreeDiskBytes, 0u);
    EXPECT_EQ(result.config.symbolsToken, "symbols-token-0123");
    EXPECT_EQ(result.config.maxSymbolBytes, 4096u);
    EXPECT_EQ(result.config.processors, 0u);
    EXPECT_EQ(result.config.maxConnections, 400u);
    EXPECT_EQ(result.config.maxConnectionsPerAddress, 8u);
}

TEST(ReceiverConfig, StoreLimitsMustBeWholeNumbersInRange) {
    // A quoted number, a fraction, zero and a negative value are each refused, each with the
    // message naming its setting.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"maxExpansionRatio\":0", "\"maxExpansionRatio\" must be a whole number of at least 1"},
        {"\"maxExpansionRatio\":2.5", "\"maxExpansionRatio\" must be a whole number of at least 1"},
        {"\"maxExpansionRatio\":\"100\"", "\"maxExpansionRatio\" must be a whole number of at least 1"},
        {"\"minFreeDiskBytes\":-1", "\"minFreeDiskBytes\" must be a whole number of at least 0"},
    };
    for (const auto& [setting, reason] : cases) {
        std::string text = "{\"storage\":\"d\",\"products\":{\"R\":\"k\"}," + setting + "," + tokenText + "}";
        EXPECT_EQ(parseReceiverConfig(text, "/etc").error, reason) << setting;
    }
}

TEST(ReceiverConfig, MistakesAreReportedNotGuessed) {
    const std::string base = "\"storage\":\"d\",\"products\":{\"R\":\"k\"}";
    // Checks run in a fixed order: storage and products present but no pageToken reports the token
    // first. 1.5e3 is accepted because it is the whole number 1500, while 10.5 is not. A listen
    // value needs host:port and a port below 65536. The path must not cover the pages, even deep
    // under them as in /group/7/fixed. port is not a setting of its own, since listen carries it.
    // A database given as a bare file name is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "the configuration is not a JSON object"},
        {"{" + base + "}", "\"pageToken\" is required"},
        {"{" + base + ",\"pageToken\":\"short\"}", "\"pageToken\" must be a text of at least 16 characters"},
        {"{\"products\":{\"R\":\"k\"}," + std::string(tokenText) + "}", "\"storage\" is required"},
        {"{\"storage\":\"d\",\"products\":{}," + std::string(tokenText) + "}", "\"products\" must name at least one product"},
        {"{\"storage\":\"d\",\"products\":{\"R\":\"\"}," + std::string(tokenText) + "}", "every product needs a non-empty API key"},
        {"{" + base + ",\"listen\":\"8480\"," + tokenText + "}", "\"listen\" must be \"host:port\""},
        {"{" + base + ",\"listen\":\"h:99999\"," + tokenText + "}", "\"listen\" has no valid port"},
        {"{" + base + ",\"maxUploadBytes\":1.5e3," + tokenText + "}", ""},
        {"{" + base + ",\"maxUploadBytes\":10.5," + tokenText + "}", "\"maxUploadBytes\" must be a whole number of at least 1024"},
        {"{" + base + ",\"maxUploadBytes\":\"1\"," + tokenText + "}", "\"maxUploadBytes\" must be a whole number of at least 1024"},
        {"{" + base + ",\"path\":\"/\"," + tokenText + "}", "\"path\" must not take the place of the pages (/, /crash/..., /group/..., /symbols/..., /api/crash/..., /api/groups...)"},
        {"{" + base + ",\"path\":\"/group/7/fixed\"," + tokenText + "}", "\"path\" must not take the place of the pages (/, /crash/..., /group/..., /symbols/..., /api/crash/..., /api/groups...)"},
        {"{" + base + ",\"path\":\"/api/groups\"," + tokenText + "}", "\"path\" must not take the place of the pages (/, /crash/..., /group/..., /symbols/..., /api/crash/..., /api/groups...)"},
        {"{" + base + ",\"path\":\"/symbols\"," + tokenText + "}",
         "\"path\" must not take the place of the pages (/, /crash/..., /group/..., /symbols/..., /api/crash/..., /api/groups...)"},
        {"{" + base + ",\"symbolsToken\":\"short\"," + tokenText + "}",
         "\"symbolsToken\" must be a text of at least 16 characters"},
        {"{" + base + ",\"symbolsToken\":\"0123456789abcdef\"," + tokenText + "}",
         "\"symbolsToken\" must differ from \"pageToken\""},
        {"{" + base + ",\"processors\":65," + tokenText + "}", "\"processors\" must be a whole number from 0 to 64"},
        {"{" + base + ",\"maxConnectionsPerAddress\":1000," + tokenText + "}", ""},
        {"{" + base + ",\"maxConnectionsPerAddress\":0," + tokenText + "}",
         "\"maxConnectionsPerAddress\" must be a whole number from 1 to 1000000"},
        {"{" + base + ",\"maxConnectionsPerAddress\":2.5," + tokenText + "}",
         "\"maxConnectionsPerAddress\" must be a whole number from 1 to 1000000"},
        {"{" + base + ",\"path\":\"api\"," + tokenText + "}", "\"path\" must be a plain absolute path such as /api/crash"},
        {"{" + base + ",\"port\":80," + tokenText + "}", "unknown setting \"port\""},
        {"{" + base + ",\"database\":\"index.sqlite3\"," + tokenText + "}",
         "\"database\" must be a PostgreSQL URI starting with postgresql:// or postgres://"},
    };
    // The text is printed on mismatch, so a failing case can be told apart from the others.
    for (const auto& [text, error] : cases) EXPECT_EQ(parseReceiverConfig(text, "/etc").error, error) << text;
}

} // namespace
} // namespace crashreporter
