// Refused-upload counts, the retention sweep and the webhook's notices, each
// against a real SQLite index in a scratch folder; the webhook against a
// loopback HTTP listener of this test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/json_parser.h"
#include "receiver/index/index_repair.h"
#include "receiver/queue/refusal_tally.h"
#include "receiver/queue/retention_sweep.h"
#include "receiver/queue/store_upkeep.h"
#include "receiver/queue/webhook_sender.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

constexpr std::int64_t dayMs = 24LL * 3600 * 1000;
// 2026-12-13 12:00:00 UTC
constexpr std::int64_t noonMs = 1797163200000LL;

std::unique_ptr<CrashIndex> openIndex(const std::filesystem::path& folder, bool events = false) {
    std::string error;
    IndexLocation location;
    location.sqliteFile = folder / "index.sqlite3";
    location.queueGroupEvents = events;
    auto index = openCrashIndex(location, error);
    EXPECT_TRUE(index) << error;
    return index;
}

StoredCrash crashFor(int number, std::int64_t receivedMs, std::uint64_t size, const std::string& signature = "a.dll+0x10") {
    StoredCrash crash;
    crash.sha256 = std::string(62, '0') + (number < 10 ? "0" : "") + std::to_string(number);
    crash.product = "Reverb";
    crash.platform = "win";
    crash.version = "1.0";
    crash.osVersion = "Windows 10.0.19045";
    crash.dumpName = "Host.exe.1.dmp";
    crash.dumpSize = size;
    crash.firstReceivedMs = crash.lastReceivedMs = receivedMs;
    crash.arrivals = 1;
    crash.signature = signature;
    return crash;
}

// ---- Refused uploads ----

TEST(RefusalTally, DaysAndProductsAreCutAsTheIndexKeepsThem) {
    EXPECT_EQ(utcDay(noonMs), "2026-12-13");
    EXPECT_EQ(utcDay(noonMs + 12 * 3600 * 1000 - 1), "2026-12-13");
    EXPECT_EQ(utcDay(noonMs + 12 * 3600 * 1000), "2026-12-14");
    EXPECT_EQ(utcDay(0), "1970-01-01");
    const std::string sixtyThree(63, 'a');
    const struct {
        std::string sent;
        std::string counted;
    } cases[] = {
        {"", ""},
        {"Reverb", "Reverb"},
        {std::string(64, 'p'), std::string(64, 'p')},
        {std::string(65, 'p'), std::string(64, 'p')},
        {sixtyThree + "\xC3\xA9" "tail", sixtyThree},          // "é" would be split: cut before it
        {std::string(62, 'a') + "\xC3\xA9" "tail", std::string(62, 'a') + "\xC3\xA9"},
        {std::string(62, 'a') + "\xE2\x82\xAC", std::string(62, 'a')}, // a 3-byte "€" across 64
    };
    for (const auto& test : cases) EXPECT_EQ(refusalProduct(test.sent), test.counted) << test.sent;
}

TEST(RefusalTally, UnknownProductsBeyondTheDaysCapAreCountedAsOther) {
    RefusalTally tally({"Reverb"});
    for (std::size_t i = 0; i < maxOtherProductsPerDay + 5; ++i)
        tally.add("junk-" + std::to_string(i), refusal::unknownProduct, noonMs);
    tally.add("Reverb", refusal::wrongKey, noonMs); // configured: always by name
    tally.add("Reverb", refusal::wrongKey, noonMs);
    tally.add("junk-0", refusal::unknownProduct, noonMs); // already named today
    tally.add("", refusal::badForm, noonMs);
    auto counts = tally.take();
    EXPECT_TRUE(tally.take().empty());
    std::map<std::pair<std::string, std::string>, std::int64_t> seen;
    for (const RefusalCount& count : counts) {
        EXPECT_EQ(count.day, "2026-12-13");
        seen[{count.product, count.reason}] += count.count;
    }
    EXPECT_EQ(seen.size(), maxOtherProductsPerDay + 3); // the named, "(other)", Reverb, ""
    EXPECT_EQ((seen[{"(other)", "unknown product"}]), 5);
    EXPECT_EQ((seen[{"junk-0", "unknown product"}]), 2);
    EXPECT_EQ((seen[{"Reverb", "wrong key"}]), 2);
    EXPECT_EQ((seen[{"", "bad form"}]), 1);
    // The next day names new products again.
    tally.add("junk-new", refusal::unknownProduct, noonMs + dayMs);
    auto nextDay = tally.take();
    ASSERT_EQ(nextDay.size(), 1u);
    EXPECT_EQ(nextDay[0].product, "junk-new");
    EXPECT_EQ(nextDay[0].day, "2026-12-14");
}

TEST(RefusalTally, FlushesSumInTheIndex) {
    auto folder = testing::scratchFolder("refusal_tally");
    auto index = openIndex(folder);
    ASSERT_TRUE(index);
    RefusalTally tally({"Reverb"});
    tally.add("Reverb", refusal::wrongKey, noonMs);
    tally.add("Reverb", refusal::wrongKey, noonMs);
    tally.add("Reverb", refusal::tooLarge, noonMs - dayMs);
    ASSERT_TRUE(tally.flushTo(*index));
    tally.add("Reverb", refusal::wrongKey, noonMs);
    ASSERT_TRUE(tally.flushTo(*index));
    ASSERT_TRUE(tally.flushTo(*index)); // nothing to write
    auto stored = index->refusalsSince("2026-12-01");
    ASSERT_TRUE(stored) << stored.error;
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].day, "2026-12-13"); // newest day first
    EXPECT_EQ((*stored)[0].reason, "wrong key");
    EXPECT_EQ((*stored)[0].count, 3);
    EXPECT_EQ((*stored)[1].reason, "too large");
    EXPECT_EQ((*stored)[1].count, 1);
}

// ---- Retention ----

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testing::scratchFolder("retention_sweep");
        index_ = openIndex(folder_);
        ASSERT_TRUE(index_);
        settings_.dumpsFolder = folder_ / "dumps";
        std::filesystem::create_directories(settings_.dumpsFolder);
    }

    // A stored crash of `size` bytes received `ageDays` before noon; processed unless `pending`.
    std::string store(int number, double ageDays, std::uint64_t size, bool pending = false) {
        StoredCrash crash = crashFor(number, noonMs - static_cast<std::int64_t>(ageDays * dayMs), size);
        testing::writeFile(settings_.dumpsFolder / (crash.sha256 + ".dmp"), std::string(size, 'd'));
        EXPECT_TRUE(index_->recordArrival(crash));
        if (!pending) {
            auto job = index_->claimProcessingJob(noonMs, 60'000, 3);
            EXPECT_TRUE(job && job->sha256 == crash.sha256);
            EXPECT_TRUE(index_->finishProcessingJob(crash.sha256, "{}", {}));
        }
        return crash.sha256;
    }

    bool fileKept(const std::string& sha256) const {
        return std::filesystem::exists(settings_.dumpsFolder / (sha256 + ".dmp"));
    }
    bool purged(const std::string& sha256) const {
        auto found = index_->find(sha256);
        EXPECT_TRUE(found && *found);
        return found && *found && (*found)->purged;
    }

    std::filesystem::path folder_;
    std::unique_ptr<CrashIndex> index_;
    RetentionSettings settings_;
};

TEST_F(RetentionTest, DumpsPastTheAgeGoAndTheirRowsStay) {
    std::string old1 = store(1, 40, 1000);
    std::string old2 = store(2, 31, 1000);
    std::string young = store(3, 29, 1000);
    std::string oldPending = store(4, 50, 1000, true);
    settings_.maxDumpAgeMs = 30 * dayMs;
    SweepResult result = sweepStoredDumps(*index_, settings_, noonMs);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.purged, 2);
    EXPECT_EQ(result.freedBytes, 2000);
    EXPECT_EQ(result.storedBytes, 2000);
    for (const auto& sha256 : {old1, old2}) {
        EXPECT_FALSE(fileKept(sha256));
        EXPECT_TRUE(purged(sha256));
    }
    // Younger, or still waiting for its job: kept.
    for (const auto& sha256 : {young, oldPending}) {
        EXPECT_TRUE(fileKept(sha256));
        EXPECT_FALSE(purged(sha256));
    }
    // A second sweep finds nothing more.
    EXPECT_EQ(sweepStoredDumps(*index_, settings_, noonMs).purged, 0);
}

TEST_F(RetentionTest, OldestGoFirstUntilTheStoreFitsAndAGoneFileIsNoError) {
    std::string a = store(1, 5, 1000);
    std::string b = store(2, 4, 1000);
    std::string c = store(3, 3, 1000);
    std::string d = store(4, 2, 1000);
    std::filesystem::remove(settings_.dumpsFolder / (a + ".dmp")); // a stop between the file and the mark
    settings_.maxStoredBytes = 2500;
    SweepResult result = sweepStoredDumps(*index_, settings_, noonMs);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.purged, 2);
    EXPECT_EQ(result.storedBytes, 2000);
    EXPECT_TRUE(purged(a) && purged(b));
    EXPECT_FALSE(fileKept(b));
    EXPECT_TRUE(fileKept(c) && fileKept(d));
    // Room for an upload of 1000 more: the next oldest goes.
    result = sweepStoredDumps(*index_, settings_, noonMs, 1000);
    EXPECT_EQ(result.purged, 1);
    EXPECT_TRUE(purged(c));
    EXPECT_EQ(index_->storedDumpBytes().value.value_or(-1), 1000);
}

TEST_F(RetentionTest, AStoreFullOfWaitingDumpsRefusesRoom) {
    store(1, 3, 1000, true);
    store(2, 2, 1000, true);
    settings_.maxStoredBytes = 2500;
    RefusalTally refusals;
    UpkeepSettings upkeepSettings;
    upkeepSettings.retention = settings_;
    std::vector<std::string> logged;
    StoreUpkeep upkeep(*index_, refusals, upkeepSettings, [&](const std::string& line) { logged.push_back(line); });
    EXPECT_TRUE(upkeep.sweepNow().ok());
    EXPECT_EQ(upkeep.storedBytes(), 2000);
    std::thread serving([&] { upkeep.serve(); });
    // 3000 would not fit, and the sweep it asks for can remove nothing: both wait for processing.
    EXPECT_FALSE(upkeep.reserve(1000));
    EXPECT_TRUE(upkeep.reserve(500)); // fits: 2500
    EXPECT_EQ(upkeep.storedBytes(), 2500);
    EXPECT_FALSE(upkeep.reserve(1000)); // answered at once: the last sweep could not make that much room
    upkeep.stop();
    serving.join();
}

// ---- Dumps without a row ----

// Sets a file's last write to `unixMs`.
void setWrittenAt(const std::filesystem::path& file, std::int64_t unixMs) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = unixMs / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (unixMs % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::int64_t unixNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Dumps without a row, too young at start, as a receiver starting on a folder
// where uploads were just stored: the upkeep adopts each once it is a minute
// old, unless its upload gave it its row meanwhile or it went away.
TEST_F(RetentionTest, DumpsTooYoungAtStartAreAdoptedByTheUpkeepOnceAMinuteOld) {
    const std::int64_t start = unixNowMs();
    const struct {
        std::string name;
        std::int64_t writtenMs;
    } dumps[] = {
        {"almost", start - orphanMinimumAgeMs + 500}, // a minute old half a second after start
        {"rowed", start - orphanMinimumAgeMs + 500},  // its upload gives it its row first
        {"gone", start - orphanMinimumAgeMs + 500},   // removed before it is old enough
        {"ahead", start + 3'600'000},                 // written an hour from now: not old enough in this test
    };
    std::map<std::string, std::string> sha256Of;
    for (std::size_t i = 0; i < std::size(dumps); ++i) {
        std::string sha256 = crashFor(static_cast<int>(i + 1), start, 100).sha256;
        sha256Of[dumps[i].name] = sha256;
        std::filesystem::path file = settings_.dumpsFolder / (sha256 + ".dmp");
        testing::writeFile(file, std::string(100, 'd'));
        setWrittenAt(file, dumps[i].writtenMs);
    }
    std::string error;
    auto adoption = adoptOrphanDumps(*index_, settings_.dumpsFolder, start - orphanMinimumAgeMs, error);
    ASSERT_TRUE(adoption) << error;
    EXPECT_EQ(adoption->adopted, 0u);
    EXPECT_EQ(adoption->tooRecent, 4u);

    RefusalTally refusals;
    UpkeepSettings upkeepSettings;
    upkeepSettings.retention = settings_;
    std::mutex loggedMutex;
    std::vector<std::string> logged;
    StoreUpkeep upkeep(*index_, refusals, upkeepSettings, [&](const std::string& line) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(line);
    });
    upkeep.adoptWhenOld(std::move(adoption->waiting));
    StoredCrash uploaded = crashFor(2, start, 100);
    ASSERT_TRUE(index_->recordArrival(uploaded));
    std::filesystem::remove(settings_.dumpsFolder / (sha256Of["gone"] + ".dmp"));
    std::thread serving([&] { upkeep.serve(); });

    auto row = [&](const std::string& name) {
        auto found = index_->find(sha256Of[name]);
        EXPECT_TRUE(found) << found.error;
        return found ? *found : std::nullopt;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!row("almost") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    upkeep.stop();
    serving.join();

    auto adopted = row("almost");
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->arrivals, 1);
    EXPECT_EQ(adopted->firstReceivedMs, dumps[0].writtenMs);
    EXPECT_EQ(adopted->product, "");
    auto rowed = row("rowed");
    ASSERT_TRUE(rowed);
    EXPECT_EQ(rowed->product, "Reverb"); // as its upload gave it
    EXPECT_EQ(rowed->arrivals, 1);
    EXPECT_FALSE(row("gone"));
    EXPECT_FALSE(row("ahead"));
    std::lock_guard lock(loggedMutex);
    EXPECT_EQ(logged, std::vector<std::string>{"1 stored dumps without a row were given one, now that they are a "
                                               "minute old\n"});
}

// ---- Webhook ----

// One HTTP exchange at a time on loopback: records each request's body and
// answers with the next status.
class LoopbackListener {
public:
    explicit LoopbackListener(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_, 8);
        // A test that ends early must not leave accept() waiting for ever.
        timeval wait{30, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() {
        thread_.join();
        ::close(socket_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    std::vector<std::string> bodies;
    std::vector<std::string> heads;

private:
    void serve() {
        for (int status : statuses_) {
            int connection = ::accept(socket_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            std::size_t headEnd = std::string::npos;
            std::size_t wanted = 0;
            while (true) {
                ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
                if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    auto at = request.find("Content-Length: ");
                    wanted = at < headEnd ? std::stoul(request.substr(at + 16)) : 0;
                }
                if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted) break;
            }
            heads.push_back(request.substr(0, headEnd));
            bodies.push_back(headEnd == std::string::npos ? "" : request.substr(headEnd + 4));
            std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    std::vector<int> statuses_;
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(Webhook, TheNoticeNamesTheGroupWithoutTheToken) {
    GroupEvent event;
    event.groupId = 12;
    event.kind = "regressed";
    event.product = "Reverb \"Pro\"";
    event.signature = "crash_plugin.dll!crash_plugin::mixVoices";
    event.version = "1.2.0.0";
    bool ok = false;
    GroupEventDetails details;
    details.firstVersion = "1.0.0.0";
    details.fixedIn = "1.1";
    details.reason = "0xC0000005 EXCEPTION_ACCESS_VIOLATION";
    JsonValue json = parseJson(groupEventJson(event, details, "https://crashes.example.com"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(json.get("product").asString(), "Reverb \"Pro\"");
    EXPECT_EQ(json.get("signature").asString(), "crash_plugin.dll!crash_plugin::mixVoices");
    EXPECT_EQ(json.get("kind").asString(), "regressed");
    EXPECT_EQ(json.get("version").asString(), "1.2.0.0");
    EXPECT_EQ(json.get("firstVersion").asString(), "1.0.0.0");
    EXPECT_EQ(json.get("link").asString(), "https://crashes.example.com/group/12");
    EXPECT_EQ(json.get("reason").asString(), "0xC0000005 EXCEPTION_ACCESS_VIOLATION");
    // Two lines a chat tool shows as they are: what happened, then why and where.
    EXPECT_EQ(json.get("text").asString(),
              "Reverb \"Pro\": crash regressed in 1.2.0.0 (fixed in 1.1): crash_plugin.dll!crash_plugin::mixVoices\n"
              "0xC0000005 EXCEPTION_ACCESS_VIOLATION - https://crashes.example.com/group/12");
    event.kind = "new";
    event.signature = "f<int>&g";
    EXPECT_EQ(groupEventText(event, {}, "https://x/group/12"),
              "Reverb \"Pro\": new crash in 1.2.0.0: f&lt;int&gt;&amp;g\nhttps://x/group/12");
    EXPECT_EQ(webhookRetryDelayMs(1), 10'000);
    EXPECT_EQ(webhookRetryDelayMs(2), 60'000);
}

TEST(Webhook, ANewGroupIsPostedOnceAndAFailedTryWaitsForItsRetry) {
    auto folder = testing::scratchFolder("webhook_sender");
    auto index = openIndex(folder, true);
    ASSERT_TRUE(index);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    for (int number : {1, 2}) {
        // Named signatures: a group named by an offset would wait for its symbols.
        StoredCrash crash = crashFor(number, now, 100, "crash_plugin.dll!step" + std::to_string(number));
        ASSERT_TRUE(index->recordArrival(crash));
        auto job = index->claimProcessingJob(now, 60'000, 3);
        ASSERT_TRUE(job);
        ASSERT_TRUE(index->finishProcessingJob(job->sha256, "{}", {}));
    }
    LoopbackListener listener({200, 500});
    WebhookSettings settings;
    settings.url = listener.url();
    settings.publicUrl = "https://crashes.example.com";
    std::vector<std::string> logged;
    WebhookSender sender(*index, settings, [&](const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(sender.sendOne(), WebhookOutcome::Sent);
    EXPECT_EQ(sender.sendOne(), WebhookOutcome::Failed);
    // One sent, one due again in 10 s: nothing now.
    EXPECT_EQ(sender.sendOne(), WebhookOutcome::NoEvent);
    ASSERT_EQ(listener.bodies.size(), 2u);
    bool ok = false;
    JsonValue first = parseJson(listener.bodies[0], &ok);
    ASSERT_TRUE(ok) << listener.bodies[0];
    EXPECT_EQ(first.get("kind").asString(), "new");
    EXPECT_EQ(first.get("product").asString(), "Reverb");
    EXPECT_EQ(first.get("signature").asString(), "crash_plugin.dll!step1");
    EXPECT_EQ(first.get("version").asString(), "1.0");
    EXPECT_EQ(first.get("link").asString().rfind("https://crashes.example.com/group/", 0), 0u);
    EXPECT_NE(listener.heads[0].find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(listener.heads[0].rfind("POST /hook HTTP/1.1", 0), 0u);
}

} // namespace
} // namespace crashreporter
