"""The upload of big dumps, measured side by side in one run; not a test.

1. A 1 GiB dump of random bytes uploaded by the native program to a loopback
   receiver that streams to disk: the program's peak memory, and its wall time
   against `curl -F` of a ready ZIP of the same dump to the same receiver
   (medians of three alternating rounds).
2. A 5 GiB sparse dump (ZIP64) by the native program: peak memory, time, and the
   received ZIP read back by Python's zipfile with its CRC checked.
3. A 4.5 GiB sparse dump by the Windows program under Wine: time and memory.
4. Deflate: request body bytes over dump bytes for the real test dumps, stored
   and deflated, and the time a 256 MiB dump made of them costs in each mode.
5. CRC-32: the program's folded CRC against a table-driven slicing-by-8 CRC
   and zlib's crc32.

Usage: python3 bench/upload_bench.py [--native PROGRAM] [--windows EXE] [--quick]
       [--baseline PROGRAM] [--rounds N] [--only-first]
(--quick: 256 MiB, 4.1 GiB and no Wine run; --baseline: another build timed in
section 1's rounds beside the program; --only-first: section 1 alone).
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30


def timed(command, env=None):
    """(wall seconds, peak resident KiB) of one command, by GNU time."""
    with tempfile.NamedTemporaryFile() as report:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command], env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        return elapsed, int(Path(report.name).read_text().split()[-1])


class Sandbox:
    """A native or Wine sandbox with one registration per (id, options) and the given dumps."""

    def __init__(self, program, work):
        self.program = program
        self.work = work
        self.box = program.new_sandbox()

    def register(self, plugin_id, url, name="test_app", **members):
        text = {"name": name, "pluginID": plugin_id, "crashUrl": url, "apiKey": "k", **members}
        self.box.register(plugin_id + ".json", None, None, None, text=json.dumps(text))

    def dump_folder(self):
        folder = self.box.crash_dump_folders[0]
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def run(self):
        env = self.program.environment()
        return timed(self.program.command(self.program.executable, []), env=env)


def random_dump(path, size):
    with open(path, "wb") as out:
        out.write((harness.MINIDUMPS / "minidump2.dmp").read_bytes())
        left = size - out.tell()
        while left:
            piece = os.urandom(min(left, 16 * MiB))
            out.write(piece)
            left -= len(piece)
    return path


def warm(path):
    with open(path, "rb") as source:
        while source.read(16 * MiB):
            pass


def received_zip_check(request, work):
    """(entry size, CRC good) of the request's ZIP, read in pieces by zipfile."""
    zip_path = request.copy_file_part(work / "received.zip")
    os.unlink(request.body_path)
    try:
        with zipfile.ZipFile(zip_path) as archive:
            (info,) = archive.infolist()
            with archive.open(info) as entry:
                while entry.read(16 * MiB):
                    pass  # zipfile raises BadZipFile at the end on a wrong CRC
        return info.file_size, True
    except zipfile.BadZipFile:
        return None, False
    finally:
        os.unlink(zip_path)


def random_upload(program, size, work, rounds=3, baseline=None):
    """The program against curl sending a ready ZIP of the same dump (made
    beforehand with `zip -0`, not timed), in alternating rounds; medians. A
    `baseline` program (another build, e.g. an older commit's) runs in the same
    rounds on the same dump."""
    print(f"== 1. {size // MiB} MiB random dump, native, to a loopback receiver streaming to disk")
    sandbox = Sandbox(program, work)
    baseline_times = []
    dump = random_dump(sandbox.dump_folder() / "Random.exe.1.dmp", size)
    zip_path = work / "Random.exe.1.zip"
    zip_time, zip_peak = timed(["zip", "-0", "-j", "-q", str(zip_path), str(dump)])
    ours_times, curl_times, peaks = [], [], []
    with harness.StreamingReceiver(work) as server:
        sandbox.register("com.bench.Random", server.url())
        for _ in range(rounds):
            if sandbox.box.ledger.exists():
                sandbox.box.ledger.unlink()  # sent again each round
            if baseline:
                warm(dump)
                executable, sandbox.program.executable = sandbox.program.executable, baseline
                baseline_times.append(sandbox.run()[0])
                sandbox.program.executable = executable
                assert server.requests[-1].body_complete
                os.unlink(server.requests[-1].body_path)
                sandbox.box.ledger.unlink()
            warm(dump)
            ours, peak = sandbox.run()
            ours_times.append(ours)
            peaks.append(peak)
            ours_body = server.requests[-1].body_length
            assert server.requests[-1].body_complete
            os.unlink(server.requests[-1].body_path)
            warm(zip_path)
            curl_time, curl_peak = timed(["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-F",
                                          f"files=@{zip_path};type=application/zip", server.url()],
                                         env=dict(os.environ, no_proxy="127.0.0.1"))
            curl_times.append(curl_time)
            os.unlink(server.requests[-1].body_path)
    os.unlink(zip_path)
    os.unlink(dump)
    ours, curl = sorted(ours_times)[rounds // 2], sorted(curl_times)[rounds // 2]
    print(f"   program: {ours:.2f} s (rounds {', '.join(f'{t:.2f}' for t in ours_times)}), "
          f"peak {max(peaks) / 1024:.1f} MiB, body {ours_body} bytes")
    print(f"   curl -F of a ready ZIP: {curl:.2f} s (rounds {', '.join(f'{t:.2f}' for t in curl_times)}); "
          f"making that ZIP with zip -0 took {zip_time:.2f} s more")
    if baseline:
        base = sorted(baseline_times)[rounds // 2]
        print(f"   baseline {baseline}: {base:.2f} s (rounds {', '.join(f'{t:.2f}' for t in baseline_times)}); "
              f"ratio baseline / curl: {base / curl:.2f}")
    print(f"   ratio program / curl: {ours / curl:.2f} (goal <= 1.30); "
          f"program / (zip + curl): {ours / (zip_time + curl):.2f}; peak goal <= 16 MiB")
    return ours / curl, max(peaks)


def sparse_upload(program, size, work, label):
    print(f"== {label}: {size / GiB:.1f} GiB sparse dump ({program.name}), ZIP64")
    sandbox = Sandbox(program, work)
    harness.sparse_minidump(sandbox.dump_folder() / "Big.exe.1.dmp", size)
    with harness.StreamingReceiver(work) as server:
        sandbox.register("com.bench.Big", server.url())
        wall, peak = sandbox.run()
        request = server.requests[-1]
        entry_size, crc_good = received_zip_check(request, work)
    os.unlink(sandbox.dump_folder() / "Big.exe.1.dmp")
    print(f"   program: {wall:.1f} s, peak {peak / 1024:.1f} MiB; zipfile: entry {entry_size} bytes, "
          f"CRC {'good' if crc_good else 'BAD'}")
    return wall, peak, crc_good


def deflate_table(program, work):
    print("== 4. Deflate: request body bytes / dump bytes on the real test dumps")
    sandbox = Sandbox(program, work)
    folder = sandbox.dump_folder()
    dumps = sorted(p for p in harness.MINIDUMPS.glob("*.dmp"))
    for dump in dumps:
        shutil.copy(dump, folder / dump.name)
    with harness.StreamingReceiver(work) as server:
        # An empty name takes every dump's first module: every readable dump is sent.
        sandbox.register("com.bench.stored", server.url("/stored"), name="")
        sandbox.register("com.bench.deflate", server.url("/deflate"), name="", compression="deflate")
        sandbox.run()
        sizes = {}
        for request in server.requests:
            with open(request.body_path, "rb") as body:
                head = body.read(4096)
            name = head.split(b'filename="', 1)[1].split(b'"', 1)[0].decode()
            sizes[(request.path.strip("/"), name)] = request.body_length
    print(f"   {'dump':<46} {'bytes':>8} {'stored':>7} {'deflate':>8}")
    total = {"dump": 0, "stored": 0, "deflate": 0}
    for dump in dumps:
        zip_name = dump.stem + ".zip"
        if ("stored", zip_name) not in sizes:
            continue
        size = dump.stat().st_size
        stored, deflated = sizes[("stored", zip_name)], sizes[("deflate", zip_name)]
        total["dump"] += size
        total["stored"] += stored
        total["deflate"] += deflated
        print(f"   {dump.name:<46} {size:>8} {stored / size:>7.3f} {deflated / size:>8.3f}")
    print(f"   {'all':<46} {total['dump']:>8} {total['stored'] / total['dump']:>7.3f} "
          f"{total['deflate'] / total['dump']:>8.3f}")

    # The time: one dump of 256 MiB made of the real dumps end to end, in each mode.
    sandbox = Sandbox(program, work)
    big = sandbox.dump_folder() / "Mixed.exe.1.dmp"
    blob = (harness.MINIDUMPS / "minidump2.dmp").read_bytes() + b"".join(d.read_bytes() for d in dumps)
    with open(big, "wb") as out:
        while out.tell() < 256 * MiB:
            out.write(blob)
    warm(big)
    times = {}
    with harness.StreamingReceiver(work) as server:
        for mode in ("stored", "deflate"):
            sandbox.box.ledger.unlink(missing_ok=True)
            for path in sandbox.box.plugin_folder().glob("*.json"):
                path.unlink()
            members = {"compression": "deflate"} if mode == "deflate" else {}
            sandbox.register("com.bench." + mode, server.url("/" + mode), **members)
            times[mode] = sandbox.run()[0]
            request = server.requests[-1]
            times[mode + "-bytes"] = request.body_length
            os.unlink(request.body_path)
    print(f"   256 MiB of them: stored {times['stored']:.2f} s ({times['stored-bytes'] / MiB:.0f} MiB sent), "
          f"deflate {times['deflate']:.2f} s ({times['deflate-bytes'] / MiB:.0f} MiB sent): "
          f"{times['deflate'] / times['stored']:.1f}x the time on loopback")


CRC_SOURCE = r"""
#include "upload/zip_archive.h"
#include <zlib.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
static std::array<std::array<uint32_t, 256>, 8> table;
static uint32_t slicing8(uint32_t crc, const unsigned char* p, size_t n) {
    crc = ~crc;
    while (n >= 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        a ^= crc;
        crc = table[7][a & 0xFF] ^ table[6][(a >> 8) & 0xFF] ^ table[5][(a >> 16) & 0xFF] ^ table[4][a >> 24] ^
              table[3][b & 0xFF] ^ table[2][(b >> 8) & 0xFF] ^ table[1][(b >> 16) & 0xFF] ^ table[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ table[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}
int main() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int s = 0; s < 8; s++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        table[0][i] = v;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF];
    const size_t size = size_t{256} << 20, piece = size_t{1} << 20;
    std::vector<unsigned char> data(size);
    uint32_t x = 1;
    for (auto& c : data) c = (unsigned char)((x = x * 1103515245 + 12345) >> 16);
    auto run = [&](const char* name, auto crc) {
        double best = 1e9;
        uint32_t result = 0;
        for (int round = 0; round < 3; ++round) {
            auto start = std::chrono::steady_clock::now();
            result = 0;
            for (size_t at = 0; at < size; at += piece) result = crc(result, data.data() + at, piece);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("   %-14s %6.0f MB/s (crc %08x)\n", name, size / best / 1e6, result);
    };
    run("slicing-by-8", slicing8);
    run("zlib crc32", [](uint32_t c, const unsigned char* p, size_t n) { return (uint32_t)crc32(c, p, (uInt)n); });
    run("the program's", [](uint32_t c, const unsigned char* p, size_t n) {
        return crashreporter::crc32Update(c, std::as_bytes(std::span(p, n)));
    });
}
"""


def crc_comparison(work):
    print("== 5. CRC-32 over 256 MiB in 1 MiB pieces (best of 3)")
    source = work / "crc.cpp"
    source.write_text(CRC_SOURCE)
    binary = work / "crc"
    # The program's own CRC (folded with carry-less multiplies) beside two table-driven ones.
    built = subprocess.run(["c++", "-O2", "-std=c++20", f"-I{REPO}", str(source), str(REPO / "upload" / "zip_archive.cpp"),
                            "-lz", "-o", str(binary)], check=False)
    if built.returncode == 0:
        subprocess.run([str(binary)], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", default=str(REPO / "build" / "bench" / "bin" / "crashreporter"))
    parser.add_argument("--windows", default=str(REPO / "build" / "windows" / "bin" / "CrashReporter.exe"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--baseline", help="another build of the native program, timed beside it in section 1")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only-first", action="store_true", help="section 1 alone")
    options, _ = parser.parse_known_args()  # run.sh passes the same options to every bench
    work = Path(tempfile.mkdtemp(prefix="crashreporter-upload-bench-"))
    try:
        native = harness.NativeProgram(Path(options.native).parents[1])
        native.executable = Path(options.native)
        random_upload(native, 256 * MiB if options.quick else GiB, work, options.rounds,
                      Path(options.baseline) if options.baseline else None)
        if options.only_first:
            return
        sparse_upload(native, int(4.1 * GiB) if options.quick else 5 * GiB, work, "2")
        if not options.quick and Path(options.windows).exists():
            wine = harness.WineProgram(Path(options.windows).parents[1])
            wine.executable = Path(options.windows)
            sparse_upload(wine, int(4.5 * GiB), work, "3")
        else:
            print("== 3. skipped (no Windows build, or --quick)")
        deflate_table(native, work)
        crc_comparison(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
