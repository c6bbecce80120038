"""How the no-op pass of the real native program scales: with registrations,
with dumps, and with very many registrations. A no-op pass finds every match
already in the ledger, so it only lists, inspects, builds keys and looks them up.

Every figure is a ratio of medians measured side by side in one run: the
scenarios being compared are run in turn, round after round, and each run's CPU
time (user + system, of the program alone) is taken, so a busy neighbour on a
shared machine slows both sides alike. Wall-clock medians are shown beside them.

  (a) 50 dumps, 10 registrations vs 1 registration: each dump is read once per
      pass, so ten registrations must cost little more than one (≤ 1.3×).
  (b) the cost per dump at 20,000 dumps vs 2,000 (10 registrations, so 200,000
      keys in the ledger at the top): the pass is linear (≤ 1.5×). The cost per
      dump is the pass less the same pass over no dumps, divided by the dumps.
  (c) 10,000 registrations over 10 dumps: the time, and the cost per
      registration against 1,000 registrations (linear: near 1×).

Usage: python3 bench/pass_bench.py [--build DIR] [--rounds N] [--quick]
The build folder defaults to build/bench (its bin/crashreporter), or
CRASHREPORTER_BENCH_BUILD.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from synthetic_dump import write_minidump  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
MODULES = 40          # per dump; the registrations' modules are spread among them
STACK_BYTES = 2048    # the excepting thread's saved stack, at the end of the file
DUMP_BYTES = 16384    # sparse: the middle is a hole


def plugin_name(index):
    return f"BenchPlugin{index:05d}"


def build_dump(path, plugin_modules):
    """A minidump with MODULES modules: host modules, and at the slots of
    `plugin_modules` (slot -> plug-in index) the plug-ins' modules, all on the stack."""
    texts = [f"C:\\Program Files\\Common Files\\VST3\\{plugin_name(plugin_modules[i])}.vst3" if i in plugin_modules
             else f"C:\\Windows\\System32\\module{i:03d}.dll" for i in range(MODULES)]
    write_minidump(path, DUMP_BYTES, texts, STACK_BYTES, sorted(plugin_modules))


def upload_key(plugin, path):
    ticks = os.stat(path).st_mtime_ns // 100 + 116444736000000000
    return f"com.bench.{plugin_name(plugin)}|1.2.3|{path.name}|{ticks // 10000}"


class Scenario:
    """A sandbox of folders: `dumps` dumps and `registrations` registrations, every
    match already in the ledger. The first ten registrations have modules in every
    dump; the others match none (their names are still searched for in every dump)."""

    def __init__(self, parent, label, dumps, registrations):
        self.label = label
        self.root = Path(tempfile.mkdtemp(prefix="crashreporter-pass-bench-", dir=parent))
        for sub in ("home", "appdata", "programdata", "tmp", "run"):
            (self.root / sub).mkdir()
        folder = self.root / "home" / "AppData" / "Local" / "CrashDumps"
        folder.mkdir(parents=True)
        matching = min(registrations, 10)
        slots = {4 * n + 3: n for n in range(matching)}
        paths = []
        first = folder / "Host.exe.0.dmp"
        if dumps:
            build_dump(first, slots)
            template = first.read_bytes()
        for n in range(dumps):
            paths.append(folder / f"Host.exe.{n}.dmp")
            if n:
                paths[-1].write_bytes(template)
        plugins = self.root / "appdata" / "Vostel Software" / "Crash Reporter" / "Plugins"
        plugins.mkdir(parents=True)
        for p in range(registrations):
            (plugins / f"p{p}.json").write_text(json.dumps({
                "name": plugin_name(p), "pluginID": f"com.bench.{plugin_name(p)}",
                "crashUrl": "http://127.0.0.1:9/never", "apiKey": "k"}))
        keys = [upload_key(p, d) for p in range(matching) for d in paths]
        (plugins.parent / "uploaded.json").write_text(json.dumps(keys, separators=(",", ":")))
        self.cpu = []
        self.wall = []

    def environment(self):
        return dict(os.environ, HOME=str(self.root / "home"), XDG_CONFIG_HOME=str(self.root / "appdata"),
                    XDG_CONFIG_DIRS=str(self.root / "programdata"), TMPDIR=str(self.root / "tmp"),
                    XDG_RUNTIME_DIR=str(self.root / "run"))

    def run(self, command, env=None):
        """One pass; its CPU seconds (user + system of the program and its children) and wall seconds."""
        with tempfile.TemporaryFile() as err:
            start = time.perf_counter()
            process = subprocess.Popen(command, env=env or self.environment(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - start
            process.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            stderr = err.read()
        if process.returncode != 0 or stderr:
            sys.exit(f"{self.label}: the pass failed or uploaded: {stderr[-500:]!r}")
        self.cpu.append(usage.ru_utime + usage.ru_stime)
        self.wall.append(wall)

    def cpu_median(self):
        return statistics.median(self.cpu)

    def wall_median(self):
        return statistics.median(self.wall)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def interleaved(scenarios, command, rounds):
    for scenario in scenarios:  # one warm-up each: page cache, first-run effects
        scenario.run(command)
        scenario.cpu.clear()
        scenario.wall.clear()
    for _ in range(rounds):
        for scenario in scenarios:
            scenario.run(command)


def show(scenario):
    print(f"  {scenario.label:<34} cpu {scenario.cpu_median() * 1000:9.1f} ms   wall {scenario.wall_median() * 1000:9.1f} ms"
          f"   ({len(scenario.cpu)} runs)")


def verdict(ratio, limit):
    return "holds" if ratio <= limit else "DOES NOT HOLD"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("CRASHREPORTER_BENCH_BUILD", str(REPO / "build" / "bench")))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="a tenth of the dumps and registrations in (b), (c)")
    parser.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the sandboxes go (default: tmpfs, so the disk does not enter the figures)")
    options = parser.parse_args()
    program = Path(options.build) / "bin" / "crashreporter"
    if not program.exists():
        sys.exit(f"build first: {program} is missing (cmake --preset bench && cmake --build build/bench)")
    command = [str(program)]
    scale = 10 if options.quick else 1
    made = []

    def scenario(label, dumps, registrations):
        made.append(Scenario(options.scratch, label, dumps, registrations))
        return made[-1]

    try:
        print("(a) registrations: 50 dumps, no-op pass")
        ten, one = scenario("10 registrations", 50, 10), scenario("1 registration", 50, 1)
        interleaved([ten, one], command, options.rounds)
        show(ten)
        show(one)
        ratio = ten.cpu_median() / one.cpu_median()
        print(f"  ratio 10 / 1: {ratio:.2f}x cpu, {ten.wall_median() / one.wall_median():.2f}x wall"
              f"  (limit 1.3x: {verdict(ratio, 1.3)})")
        for s in (ten, one):
            s.remove()

        small, large = 2000 // scale, 20000 // scale
        print(f"\n(b) dumps: {small} vs {large} dumps, 10 registrations, no-op pass")
        none, few, many = (scenario("no dumps", 0, 10), scenario(f"{small} dumps", small, 10),
                           scenario(f"{large} dumps", large, 10))
        interleaved([none, few, many], command, max(3, options.rounds // 2))
        for s in (none, few, many):
            show(s)
        per_few = (few.cpu_median() - none.cpu_median()) / small
        per_many = (many.cpu_median() - none.cpu_median()) / large
        ratio = per_many / per_few
        print(f"  cpu per dump: {per_few * 1e6:.1f} us at {small}, {per_many * 1e6:.1f} us at {large};"
              f" ratio {ratio:.2f}x (limit 1.5x: {verdict(ratio, 1.5)})")
        wall_ratio = ((many.wall_median() - none.wall_median()) / large) / ((few.wall_median() - none.wall_median()) / small)
        print(f"  wall per dump ratio {wall_ratio:.2f}x; without subtracting start-up, cpu ratio"
              f" {(many.cpu_median() / large) / (few.cpu_median() / small):.2f}x")
        for s in (none, few, many):
            s.remove()

        lots, some = 10000 // scale, 1000 // scale
        print(f"\n(c) registrations: {lots} vs {some} registrations over 10 dumps, no-op pass")
        empty, fewer, more = (scenario("no registrations", 10, 0), scenario(f"{some} registrations", 10, some),
                              scenario(f"{lots} registrations", 10, lots))
        interleaved([empty, fewer, more], command, max(3, options.rounds // 2))
        for s in (empty, fewer, more):
            show(s)
        per_some = (fewer.cpu_median() - empty.cpu_median()) / some
        per_lots = (more.cpu_median() - empty.cpu_median()) / lots
        print(f"  cpu per registration: {per_some * 1e6:.1f} us at {some}, {per_lots * 1e6:.1f} us at {lots};"
              f" ratio {per_lots / per_some:.2f}x")
    finally:
        for s in made:
            s.remove()


if __name__ == "__main__":
    main()
