// Parses and writes ledger-shaped documents (arrays of upload keys) with our JSON
// code and with RapidJSON in the same run, and reports MB/s and the ratio.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json_parser.h"

namespace {

// Builds a JSON array of quoted keys, each four '|'-separated fields; a comma goes before every
// key but the first, so keys = 2 gives "[\"…\",\"…\"]". The first field cycles through 10 values
// and the second through 100, while the third and fourth differ for every key.
std::string ledgerDocument(int keys) {
    std::string text = "[";
    for (int i = 0; i < keys; ++i) {
        if (i) text += ',';
        text += "\"com.vostel.plugin" + std::to_string(i % 10) + "|1.4." + std::to_string(i % 100) +
                "|Host.exe." + std::to_string(4000 + i) + ".dmp|" + std::to_string(13348540800000LL + i * 997LL) +
                "\"";
    }
    return text + "]";
}

// Best of several rounds, each running `work` long enough to be timed well.
template <typename Work>
double bestSecondsPerCall(Work work) {
    // Starts far above any real time, so the first round's figure always replaces it.
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        int calls = 0;
        auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The loop runs `work` at least once and repeats until 0.2 s have passed, so 70 calls in
        // 0.21 s give 3 ms per call.
        do {
            work();
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.2);
        // Keeping the fastest of the 5 rounds drops rounds slowed by other load.
        best = std::min(best, elapsed / calls);
    }
    return best;
}

// A write to a volatile object cannot be removed, so each timed call must really produce its
// result.
volatile std::size_t sink;

} // namespace

int main() {
    std::printf("%-8s %-6s %12s %12s %8s\n", "keys", "task", "ours MB/s", "rapidjson", "ratio");
    for (int keys : {10000, 100000}) {
        std::string text = ledgerDocument(keys);
        // Counted in units of 10^6 bytes, so megabytes divided by seconds per call is the MB/s
        // printed.
        double megabytes = static_cast<double>(text.size()) / 1e6;

        double oursParse = bestSecondsPerCall([&] { sink = crashreporter::parseJson(text).asArray().size(); });
        double theirsParse = bestSecondsPerCall([&] {
            rapidjson::Document document;
            document.Parse(text.data(), text.size());
            sink = document.Size();
        });

        // Both documents are parsed once here, outside the timing, so the write rounds measure
        // serialization alone.
        crashreporter::JsonValue ours = crashreporter::parseJson(text);
        rapidjson::Document theirs;
        theirs.Parse(text.data(), text.size());
        double oursWrite = bestSecondsPerCall([&] {
            std::string out;
            ours.dump(out);
            sink = out.size();
        });
        double theirsWrite = bestSecondsPerCall([&] {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            theirs.Accept(writer);
            sink = buffer.GetSize();
        });
        // ratio: our time over RapidJSON's time; below 1 means we are faster.
        std::printf("%-8d %-6s %12.1f %12.1f %8.2f\n", keys, "parse", megabytes / oursParse,
                    megabytes / theirsParse, oursParse / theirsParse);
        std::printf("%-8d %-6s %12.1f %12.1f %8.2f\n", keys, "write", megabytes / oursWrite,
                    megabytes / theirsWrite, oursWrite / theirsWrite);
    }
    return 0;
}
