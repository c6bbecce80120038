"""The capture library's cost for the exceptions it does not take: a host (the
capture tests' capture_host.exe, under Wine) raises and catches 20,000 of its own
exceptions with the plug-in's library armed and without it, alternating in one
process, several rounds. Two kinds: C++ exceptions (the library looks at the code
only) and null reads in the host's code that the host recovers from (the library
finds whose code faulted). Ratio = median time armed / median time not armed;
the issue's bound is 1.05.

Usage: capture_bench.py [--capture FOLDER] [--rounds N] [--count N]
FOLDER: build_capture.sh's output (made when missing), default build/capture."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def wine_loader():
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capture", default=str(REPO / "build" / "capture"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    capture = Path(args.capture)
    subprocess.run([REPO / "capture" / "tests" / "build_capture.sh", capture], check=True, stdout=subprocess.DEVNULL)

    prefix = Path(tempfile.mkdtemp(prefix="crashreporter-capture-bench-"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    windows = lambda path: "Z:" + str(path).replace("/", "\\")  # noqa: E731
    steps = ["load", "a", windows(capture / "capture_plugin_a.dll")]
    for round_number in range(args.rounds):
        # Alternate which goes first, so that a drift in the machine's load falls on both.
        armed = ["start", "a", windows(prefix / "dumps"), "-", "0", "burst", args.count, "fault-burst", args.count,
                 "stop", "a"]
        bare = ["burst", args.count, "fault-burst", args.count]
        steps += armed + bare if round_number % 2 else bare + armed
    output_path = prefix / "bench.out"
    try:
        with open(output_path, "wb") as output:
            subprocess.run([wine_loader(), capture / "capture_host.exe", *map(str, steps)], env=env,
                           stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, timeout=1800, check=True)
        times = {("burst", True): [], ("burst", False): [], ("fault-burst", True): [], ("fault-burst", False): []}
        armed = False
        for line in output_path.read_text().splitlines():
            words = line.split()
            if words[:1] == ["start"]:
                armed = True
            elif words[:1] == ["stopped"]:
                armed = False
            elif words and words[0] in ("burst", "fault-burst"):
                assert int(words[1]) == args.count, line
                times[(words[0], armed)].append(float(words[2]))
        leftover = list((prefix / "dumps").glob("*.dmp")) if (prefix / "dumps").exists() else []
        print(f"{args.count} host exceptions a run, {args.rounds} rounds, medians (seconds); "
              f"dumps written: {len(leftover)}")
        for kind, label in (("burst", "C++ exceptions thrown and caught"),
                            ("fault-burst", "null reads in the host's code, recovered")):
            with_library = statistics.median(times[(kind, True)])
            without = statistics.median(times[(kind, False)])
            print(f"  {label:42s} without {without:.4f}  armed {with_library:.4f}  ratio {with_library / without:.3f}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
