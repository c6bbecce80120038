"""One pass of the real native program over synthetic crash folders, timed side
by side with reading the same dumps once (cat to /dev/null), with its peak memory.

Each scenario is one crash-dump folder of N dumps of one size, every dump holding
300 modules and a crashing thread whose stack (near the end of the file) points
into the modules of 10 registered plug-ins. Every match is already in the ledger,
so the pass only discovers and inspects: no upload. Dumps are sparse files, so the
big ones take no disk space; reading them still costs their full size.

Usage: python3 bench/discovery_bench.py [--quick] [--build DIR]
The build folder defaults to build/bench, or CRASHREPORTER_BENCH_BUILD.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from synthetic_dump import write_minidump  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
PROGRAM = REPO / "build" / "bench" / "bin" / "crashreporter"  # --build chooses another
MODULES = 300
PLUGINS = 10
MiB = 1024 * 1024


def plugin_index(plugin):
    return 29 + plugin * 30  # spread through the list, so the name search goes deep


def build_dump(path, size):
    """Header, directory, 300 module records with names, system info, exception,
    one thread; its 64 KiB stack sits at the end of the file."""
    stack_size = 64 * 1024
    texts = []
    for i in range(MODULES):
        plugin = [p for p in range(PLUGINS) if plugin_index(p) == i]
        texts.append(f"C:\\Program Files\\Common Files\\VST3\\BenchPlugin{plugin[0]:02d}.vst3" if plugin
                     else f"C:\\Windows\\System32\\module{i:03d}.dll")
    # Late in the stack, so the scan goes deep.
    write_minidump(path, size, texts, stack_size, [plugin_index(p) for p in range(PLUGINS)], spacing=7)


def upload_key(plugin, path):
    ticks = os.stat(path).st_mtime_ns // 100 + 116444736000000000
    return f"com.bench.Plugin{plugin:02d}|1.2.3|{path.name}|{ticks // 10000}"


def run_pass(root):
    env = dict(os.environ, HOME=str(root / "home"), XDG_CONFIG_HOME=str(root / "appdata"),
               XDG_CONFIG_DIRS=str(root / "programdata"), TMPDIR=str(root / "tmp"),
               XDG_RUNTIME_DIR=str(root / "run"))
    # GNU time reports the program's own peak; a fork from Python would count Python's pages too.
    with tempfile.NamedTemporaryFile() as peak_file:
        start = time.perf_counter()
        completed = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file.name, str(PROGRAM)], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   check=False)
        elapsed = time.perf_counter() - start
        peak_kib = int(Path(peak_file.name).read_text().split()[-1])
    if completed.returncode != 0 or completed.stderr:
        sys.exit(f"the pass failed or uploaded: {completed.stderr!r}")
    return elapsed, peak_kib / 1024


def read_all(folder):
    start = time.perf_counter()
    subprocess.run(f"cat '{folder}'/*.dmp > /dev/null", shell=True, check=True)
    return time.perf_counter() - start


def scenario(count, size):
    root = Path(tempfile.mkdtemp(prefix="crashreporter-bench-"))
    try:
        for sub in ("home", "appdata", "programdata", "tmp", "run"):
            (root / sub).mkdir()
        folder = root / "home" / "AppData" / "Local" / "CrashDumps"
        folder.mkdir(parents=True)
        dumps = []
        for n in range(count):
            dumps.append(folder / f"Host.exe.{n}.dmp")
            build_dump(dumps[-1], size)
        plugins = root / "appdata" / "Vostel Software" / "Crash Reporter" / "Plugins"
        plugins.mkdir(parents=True)
        for p in range(PLUGINS):
            (plugins / f"p{p}.json").write_text(json.dumps({
                "name": f"BenchPlugin{p:02d}", "pluginID": f"com.bench.Plugin{p:02d}",
                "crashUrl": "http://127.0.0.1:9/never", "apiKey": "k"}))
        keys = [upload_key(p, d) for p in range(PLUGINS) for d in dumps]
        (plugins.parent / "uploaded.json").write_text(json.dumps(keys, separators=(",", ":")))
        read_all(folder)  # warm the cache for both sides alike
        passes = [run_pass(root) for _ in range(5)]
        reads = [read_all(folder) for _ in range(3)]
        pass_time = min(p[0] for p in passes)
        peak = max(p[1] for p in passes)
        read_time = min(reads)
        return pass_time, read_time, peak
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller scenarios, for a smoke run")
    parser.add_argument("--build", default=os.environ.get("CRASHREPORTER_BENCH_BUILD"),
                        help="the build folder whose bin/crashreporter runs (default build/bench)")
    options = parser.parse_args()
    global PROGRAM
    if options.build:
        PROGRAM = Path(options.build) / "bin" / "crashreporter"
    if not PROGRAM.exists():
        sys.exit("build first: cmake --preset bench && cmake --build build/bench")
    scenarios = [(10, 1 * MiB), (10, 64 * MiB)] if options.quick else \
        [(50, 1 * MiB), (50, 64 * MiB), (10, 1024 * MiB)]
    print(f"{'dumps':>6} {'size':>8} {'pass s':>8} {'read s':>8} {'pass/read':>10} {'peak MiB':>9}")
    for count, size in scenarios:
        pass_time, read_time, peak = scenario(count, size)
        print(f"{count:>6} {size // MiB:>6}Mi {pass_time:>8.3f} {read_time:>8.3f} {pass_time / read_time:>9.1%}"
              f" {peak:>9.1f}")


if __name__ == "__main__":
    main()
