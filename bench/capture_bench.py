"""The capture library's cost for the exceptions it does not take: a host (the
capture tests' capture_host.exe, under Wine) raises and catches 20,000 of its own
exceptions with the plug-in's library armed and without it, side by side in one
process, several rounds that alternate which side goes first. Two kinds: C++
exceptions (the library looks at the code only) and null reads in the host's code
that the host recovers from (the library finds whose code faulted). Each round
gives a ratio, time armed / time not armed; the figure is their median, and the
bound is 1.05. The library's thread is started and left to settle before the
armed side's timing, as in a host where the plug-in was loaded long before.

Usage: capture_bench.py [--capture FOLDER] [--rounds N] [--count N]"""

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
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    capture = Path(args.capture)
    subprocess.run([REPO / "capture" / "tests" / "build_capture.sh", capture], check=True, stdout=subprocess.DEVNULL)

    prefix = Path(tempfile.mkdtemp(prefix="crashreporter-capture-bench-"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    windows = lambda path: "Z:" + str(path).replace("/", "\\")  # noqa: E731
    # dbghelp, which `start` loads, is loaded throughout: under Wine every module
    # loaded makes each unwind step's lookup longer, which is not the handler's cost.
    steps = ["load", "a", windows(capture / "capture_plugin_a.dll"), "preload", "C:\\windows\\system32\\dbghelp.dll"]
    for number in range(args.rounds):
        # The same pause before each side: a burst right after a pause runs at another speed.
        armed = ["start", "a", windows(prefix / "dumps"), "-", "0", "pause", 300, "burst", args.count,
                 "fault-burst", args.count, "stop", "a"]
        bare = ["pause", 300, "burst", args.count, "fault-burst", args.count]
        steps += (armed + bare if number % 2 else bare + armed) + ["done-round"]
    output_path = prefix / "bench.out"
    try:
        with open(output_path, "wb") as output:
            subprocess.run([wine_loader(), capture / "capture_host.exe", *map(str, steps)], env=env,
                           stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, timeout=1800, check=True)
        ratios = {"burst": [], "fault-burst": []}
        totals = {}
        armed = False
        for line in output_path.read_text().splitlines():
            words = line.split()
            if words[:1] == ["start"]:
                armed = True
            elif words[:1] == ["stopped"]:
                armed = False
            elif words[:1] == ["round"]:
                for kind in ratios:
                    ratios[kind].append(totals[(kind, True)] / totals[(kind, False)])
                totals = {}
            elif words and words[0] in ratios:
                assert int(words[1]) == args.count, line
                totals[(words[0], armed)] = totals.get((words[0], armed), 0.0) + float(words[2])
        leftover = list((prefix / "dumps").glob("*.dmp")) if (prefix / "dumps").exists() else []
        print(f"{args.count} host exceptions a side, {args.rounds} rounds; dumps written: {len(leftover)}")
        for kind, label in (("burst", "C++ exceptions thrown and caught"),
                            ("fault-burst", "null reads in the host's code, recovered")):
            shown = " ".join(f"{ratio:.3f}" for ratio in ratios[kind])
            print(f"  {label:42s} ratio {statistics.median(ratios[kind]):.3f}  (each round: {shown})")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
