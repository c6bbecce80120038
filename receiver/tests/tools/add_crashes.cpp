// Fills an index through its own interface, for the page tests and the page
// benchmark: one crash per line of standard input, a JSON object with the
// StoredCrash fields ("sha256", "product", "platform", "version", "osVersion",
// "dumpName", "dumpSize", "moduleName", "signature", "firstReceivedMs",
// "lastReceivedMs", "arrivals"), added with CrashIndex::addCrashes in
// transactions of up to 10,000 crashes. With --fixed ID VERSION it marks a
// group fixed instead (markGroupFixed); with --refusal it adds a day's count of
// refused uploads (addRefusals); with --purged it marks a crash's dump purged
// (markPurged), as the retention sweep does; with --processed it ends a
// crash's processing with the processor's report read from standard input
// (finishProcessingJob with the report's frame names), as the queue does.
//
//   receiver_add_crashes <storage folder | postgresql://...>  < crashes.jsonl
//   receiver_add_crashes <storage folder | postgresql://...> --fixed 12 1.1
//   receiver_add_crashes <storage folder | postgresql://...> --refusal 2026-12-13 Reverb "wrong key" 3
//   receiver_add_crashes <storage folder | postgresql://...> --purged <sha256>
//   receiver_add_crashes <storage folder | postgresql://...> --processed <sha256> < report.json
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "json/json_parser.h"
#include "receiver/index/crash_index.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/search_terms.h"

using namespace crashreporter;

namespace {

constexpr std::size_t batchSize = 10'000;

StoredCrash crashFrom(const JsonValue& line) {
    StoredCrash crash;
    crash.sha256 = line.get("sha256").asString();
    crash.product = line.get("product").asString();
    crash.platform = line.get("platform").asString();
    crash.version = line.get("version").asString();
    crash.osVersion = line.get("osVersion").asString();
    crash.dumpName = line.get("dumpName").asString();
    crash.dumpSize = static_cast<std::uint64_t>(line.get("dumpSize").numberValue());
    crash.moduleName = line.get("moduleName").asString();
    crash.signature = line.get("signature").asString();
    if (line.get("exceptionCode").kind() == JsonKind::Number) {
        crash.hasException = true;
        crash.exceptionCode = static_cast<std::uint32_t>(line.get("exceptionCode").numberValue());
    }
    crash.firstReceivedMs = static_cast<std::int64_t>(line.get("firstReceivedMs").numberValue());
    crash.lastReceivedMs = static_cast<std::int64_t>(line.get("lastReceivedMs").numberValue());
    crash.arrivals = static_cast<std::int64_t>(line.get("arrivals").numberValue());
    if (crash.arrivals < 1) crash.arrivals = 1;
    if (crash.lastReceivedMs < crash.firstReceivedMs) crash.lastReceivedMs = crash.firstReceivedMs;
    return crash;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (!(argc == 2 || (argc == 3 && mode == "--with-events") || (argc == 5 && mode == "--fixed") ||
          (argc == 7 && mode == "--refusal") || (argc == 4 && (mode == "--purged" || mode == "--processed")))) {
        std::fprintf(stderr, "usage: receiver_add_crashes <storage folder | postgresql://...> [--with-events | "
                             "--fixed ID VERSION | --refusal DAY PRODUCT REASON COUNT | --purged SHA256 | "
                             "--processed SHA256] < crashes.jsonl\n");
        return 2;
    }
    IndexLocation location;
    std::string where = argv[1];
    if (isPostgresUri(where)) location.databaseUri = where;
    else location.sqliteFile = std::filesystem::path(where) / "index.sqlite3";
    // New groups and regressions queue their notices, as a receiver with a webhook does.
    location.queueGroupEvents = mode == "--with-events";
    std::string error;
    auto index = openCrashIndex(location, error);
    if (!index) {
        std::fprintf(stderr, "receiver_add_crashes: %s\n", error.c_str());
        return 1;
    }
    if (mode == "--purged") {
        if (!index->markPurged(argv[3])) {
            std::fprintf(stderr, "receiver_add_crashes: cannot mark %s purged\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (mode == "--processed") {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto report = parseCrashReportJson(text);
        if (!report || !index->finishProcessingJob(argv[3], text, {}, "", "", frameSearchTerms(report->frames))) {
            std::fprintf(stderr, "receiver_add_crashes: cannot end the processing of %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (mode == "--refusal") {
        RefusalCount count{argv[3], argv[4], argv[5], std::stoll(argv[6])};
        if (!index->addRefusals(std::span<const RefusalCount>(&count, 1))) {
            std::fprintf(stderr, "receiver_add_crashes: cannot add the refusals\n");
            return 1;
        }
        return 0;
    }
    if (mode == "--fixed") {
        auto marked = index->markGroupFixed(std::stoll(argv[3]), argv[4]);
        if (!marked || !*marked) {
            std::fprintf(stderr, "receiver_add_crashes: cannot mark group %s fixed: %s\n", argv[3], marked.error.c_str());
            return 1;
        }
        return 0;
    }
    std::vector<StoredCrash> batch;
    std::size_t added = 0, number = 0;
    auto flush = [&] {
        if (batch.empty()) return true;
        if (!index->addCrashes(batch, error)) {
            std::fprintf(stderr, "receiver_add_crashes: %s\n", error.c_str());
            return false;
        }
        added += batch.size();
        batch.clear();
        return true;
    };
    std::string text;
    while (std::getline(std::cin, text)) {
        ++number;
        if (text.empty()) continue;
        bool ok = false;
        JsonValue line = parseJson(text, &ok);
        if (!ok || !line.isObject()) {
            std::fprintf(stderr, "receiver_add_crashes: line %zu is not a JSON object\n", number);
            return 1;
        }
        batch.push_back(crashFrom(line));
        if (batch.size() == batchSize && !flush()) return 1;
    }
    if (!flush()) return 1;
    if (location.queueGroupEvents) {
        // Processed (with no frames, so their groups stay), so that their notices are due at once.
        while (auto job = index->claimProcessingJob(INT64_MAX / 2, 60'000, 3)) {
            if (!index->finishProcessingJob(job->sha256, "{}", {})) {
                std::fprintf(stderr, "receiver_add_crashes: cannot finish %s\n", job->sha256.c_str());
                return 1;
            }
        }
    }
    std::printf("added %zu crashes\n", added);
    return 0;
}
