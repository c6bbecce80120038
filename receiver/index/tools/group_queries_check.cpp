// A look at how the group queries scale: fills a new index with crashes
// through addCrashes (100,000 in 50,000 groups by default, one of them with
// 5,000 crashes) and prints each query's median time over a few runs. For a
// developer's machine, not a test: the page benchmark (bench/) measures the
// pages themselves.
//   crashreporter-group-queries-check SQLITE_FILE|POSTGRESQL_URI [CRASHES [again]]
// "again" measures an index this filled before, without filling it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"

using namespace crashreporter;

namespace {

constexpr std::int64_t dayMs = 24LL * 3600 * 1000;
// A fixed clock rather than the real one, so that an index filled in an earlier run and measured
// with "again" is queried against the same 60-day window its crashes were placed in.
constexpr std::int64_t nowMs = 1'800'000'000'000LL;

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Median of five runs, and the first run alone (a cold cache shows there).
void measure(const char* what, const std::function<bool()>& query) {
    // A failed run prints FAILED and returns at once, so no timing line is printed for that query.
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        if (!query()) {
            std::printf("%-44s FAILED\n", what);
            return;
        }
        runs.push_back(milliseconds(std::chrono::steady_clock::now() - start));
    }
    // The first run is saved before sorting, which reorders the runs; with five runs the median is
    // runs[2], the third fastest.
    double first = runs.front();
    std::sort(runs.begin(), runs.end());
    std::printf("%-44s median %8.2f ms   first %8.2f ms\n", what, runs[runs.size() / 2], first);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SQLITE_FILE|POSTGRESQL_URI [CRASHES [again]]\n", argv[0]);
        return 2;
    }
    // With the default 100,000 crashes this gives 50,000 groups and a big group of 5,000 crashes;
    // atoi turns text that is not a number into 0.
    const int crashCount = argc > 2 ? std::atoi(argv[2]) : 100'000;
    const int groupCount = crashCount / 2;
    const int bigGroupCrashes = crashCount / 20;
    // Fill is off only when the third argument is exactly "again"; every write below is guarded by
    // it, so an "again" run only reads and times.
    const bool fill = !(argc > 3 && std::string(argv[3]) == "again");
    IndexLocation location;
    std::string target = argv[1];
    if (isPostgresUri(target)) location.databaseUri = target;
    else location.sqliteFile = target;
    std::string error;
    auto index = openCrashIndex(location, error);
    if (!index) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Crash i: group 0 for the first bigGroupCrashes, else spread over the rest;
    // 20 versions, 5 OS versions, two products, 60 days.
    auto start = std::chrono::steady_clock::now();
    std::vector<StoredCrash> chunk;
    for (int i = 0; fill && i < crashCount; ++i) {
        // Trace for 100,000: i below 5,000 goes to group 0; i = 5,000 gives group 1, i = 54,998
        // gives group 49,999, and i = 54,999 wraps back to group 1, so groups 1 to 49,999 plus
        // group 0 make the 50,000.
        int group = i < bigGroupCrashes ? 0 : 1 + (i - bigGroupCrashes) % (groupCount - 1);
        StoredCrash crash;
        char sha256[65];
        // The key is i as 64 zero-padded hex digits, so every crash gets a distinct SHA-256-shaped
        // key: i = 255 gives 62 zeros followed by "ff".
        std::snprintf(sha256, sizeof sha256, "%064x", i);
        crash.sha256 = sha256;
        // One group in five, those whose number ends in 4 or 9, belongs to the second product.
        crash.product = group % 5 == 4 ? "Delay" : "Reverb";
        crash.platform = "Windows";
        // Since 7 and 20 share no factor, consecutive crashes cycle through all 20 versions 1.0 to
        // 1.19, so "1.5" occurs in every block of 20.
        crash.version = "1." + std::to_string((i * 7) % 20);
        crash.osVersion = "10.0." + std::to_string(19041 + i % 5);
        crash.dumpName = crash.sha256 + ".dmp";
        crash.dumpSize = 40'000;
        crash.moduleName = "reverb.dll";
        crash.signature = "reverb.dll!Function" + std::to_string(group);
        // Spreads the crashes evenly over the 60 days before nowMs, multiplying before dividing: i
        // = 0 lands 60 days back and i = crashCount/2 lands 30 days back. The largest product,
        // about 5.2e14 for 100,000 crashes, fits in 64 bits.
        crash.firstReceivedMs = nowMs - 60 * dayMs + static_cast<std::int64_t>(i) * 60 * dayMs / crashCount;
        crash.lastReceivedMs = crash.firstReceivedMs;
        crash.arrivals = 1 + i % 3;
        chunk.push_back(std::move(crash));
        // Crashes are written 10,000 per addCrashes call, and the final call takes whatever
        // partial chunk is left.
        if (chunk.size() == 10'000 || i + 1 == crashCount) {
            if (!index->addCrashes(chunk, error)) {
                std::fprintf(stderr, "addCrashes: %s\n", error.c_str());
                return 1;
            }
            chunk.clear();
        }
    }
    std::printf("filled %d crashes in %d groups: %.1f s\n", crashCount, groupCount,
                milliseconds(std::chrono::steady_clock::now() - start) / 1000);

    GroupQuery all;
    all.nowMs = nowMs;
    // The unfiltered first page supplies the ids, products and signatures used below; the code
    // then reads its first 50 groups, so that page must hold at least 50.
    auto first = index->groups(all);
    if (!first || first->groups.empty()) {
        std::fprintf(stderr, "no groups: %s\n", first.error.c_str());
        return 1;
    }
    std::printf("groups listed: %lld\n", static_cast<long long>(first->total));
    // A few groups fixed, some of them regressed after.
    for (int i = 0; fill && i < 50; ++i) index->markGroupFixed(first->groups[i].id, i % 2 ? "1.0" : "9.0");
    std::vector<StoredCrash> later;
    // The 25 crashes at version 1.5 go to groups 1, 3, … 49, the ones fixed in 1.0, so their new
    // crash comes after their fix; the groups fixed in 9.0 get none.
    for (int i = 0; i < 50; i += 2) {
        StoredCrash crash;
        char sha256[65];
        // The leading "f" keeps these keys apart from the filled ones, which begin with "0" for
        // any realistic count.
        std::snprintf(sha256, sizeof sha256, "f%063x", i);
        crash.sha256 = sha256;
        crash.product = first->groups[static_cast<std::size_t>(i) + 1].product;
        crash.version = "1.5";
        crash.signature = first->groups[static_cast<std::size_t>(i) + 1].signature;
        crash.lastReceivedMs = nowMs;
        later.push_back(crash);
    }
    // Only a filling run records these, so an "again" run measures the state left by the fill.
    if (fill) index->recordArrivals(later);

    auto groupsWhere = [&](const char* product, const char* version, const char* state, std::int64_t page) {
        return [=, &index] {
            GroupQuery query;
            query.product = product;
            query.version = version;
            query.state = state;
            query.page = page;
            query.nowMs = nowMs;
            auto result = index->groups(query);
            // A query counts as failed only when it errors, or when page 1 of a non-empty result
            // comes back empty; later pages may be empty, for example page 250 of a small index.
            return result && (result->total == 0 || !result->groups.empty() || page > 1);
        };
    };
    measure("groups: all, page 1", groupsWhere("", "", "", 1));
    measure("groups: all, page 250 (the middle)", groupsWhere("", "", "", 250));
    // With pages of 100 groups this is the last page: 50,000 groups gives page 500.
    measure("groups: all, last page", groupsWhere("", "", "", (groupCount + 99) / 100));
    measure("groups: product Reverb, page 1", groupsWhere("Reverb", "", "", 1));
    measure("groups: version 1.5, page 1", groupsWhere("", "1.5", "", 1));
    measure("groups: product Delay, version 1.5, page 3", groupsWhere("Delay", "1.5", "", 3));
    measure("groups: state new, page 1", groupsWhere("", "", "new", 1));
    measure("groups: state new, product Reverb, page 1", groupsWhere("Reverb", "", "new", 1));
    measure("groups: state regressed", groupsWhere("", "", "regressed", 1));
    measure("groups: state fixed", groupsWhere("", "", "fixed", 1));

    // The big group: the oldest in the list's last page.
    GroupQuery last = all;
    last.page = 1'000'000;
    std::int64_t big = 0;
    // Walks the unfiltered list page by page until a group has exactly bigGroupCrashes crashes,
    // stopping at that page; if none matches, big stays 0 and the loop ends at the first empty
    // page.
    for (std::int64_t page = 1;; ++page) {
        all.page = page;
        auto listed = index->groups(all);
        if (!listed || listed->groups.empty()) break;
        for (const CrashGroup& group : listed->groups)
            if (group.crashes == bigGroupCrashes) big = group.id;
        if (big) break;
    }
    std::printf("big group: %lld\n", static_cast<long long>(big));
    measure("group: the big one", [&] { return index->group(big, nowMs) && true; });
    measure("groupCrashes: big, page 1", [&] {
        auto page = index->groupCrashes(big, {});
        // The first page succeeds only if the total matches the filled size, which also checks
        // that the right group was found.
        return page && page->total == bigGroupCrashes;
    });
    measure("groupCrashes: big, page 40", [&] {
        GroupCrashQuery query;
        query.page = 40;
        return static_cast<bool>(index->groupCrashes(big, query));
    });
    measure("groupCrashes: big, version 1.5, OS 10.0.19043", [&] {
        GroupCrashQuery query;
        query.version = "1.5";
        query.osVersion = "10.0.19043";
        return static_cast<bool>(index->groupCrashes(big, query));
    });
    measure("groupOsVersions: big", [&] { return static_cast<bool>(index->groupOsVersions(big, 20)); });

    // The arrival path on the full index: a new crash of a known group, a
    // repeat, and a batch of 10 (the group commit).
    int serial = 0;
    auto arrival = [&](const std::string& signature) {
        StoredCrash crash;
        char sha256[65];
        // Serial is shared and grows with every call, and the "e" prefix sets these apart from the
        // keys above, so each call yields a crash not seen before.
        std::snprintf(sha256, sizeof sha256, "e%063x", serial++);
        crash.sha256 = sha256;
        crash.product = "Reverb";
        crash.version = "1.3";
        crash.signature = signature;
        crash.lastReceivedMs = nowMs;
        return crash;
    };
    measure("recordArrival: new crash, known group", [&] {
        return static_cast<bool>(index->recordArrival(arrival("reverb.dll!Function1")));
    });
    // Built once, so the first of the five runs records a new crash and the other four repeat it;
    // the "first" column shows the new one.
    StoredCrash repeat = arrival("reverb.dll!Function2");
    measure("recordArrival: a repeat upload", [&] { return static_cast<bool>(index->recordArrival(repeat)); });
    measure("recordArrivals: 10 new crashes, new groups", [&] {
        std::vector<StoredCrash> batch;
        // Each signature takes the serial before arrival increments it, so every crash in every
        // batch starts a group of its own.
        for (int i = 0; i < 10; ++i) batch.push_back(arrival("new!Group" + std::to_string(serial)));
        return static_cast<bool>(index->recordArrivals(batch));
    });
    return 0;
}
