"""A sign-in flood against the receiver, side by side with no load; not a test.

Twenty clients post wrong passwords for ever new names, each try from a new
loopback address (127.x.y.z), for 15 s. Meanwhile one client uploads distinct
200 KiB dumps and one opens the inbox page (Bearer page token), one at a time
each, as they do for the same time with no flood. The figures: upload and page
p50 with and without the flood and their ratios (the aim: within 3x), the
healthy requests' statuses (none may be 408 or 503), and the flood's statuses
(its tries are refused 429 once the receiver-wide budget of failed sign-ins is
spent, and 503 when the password checks' queue is full).

Then, on a freshly started receiver, the first sign-in for an unknown name
against the median of the next ones: the stand-in hash that unknown names are
checked against is made at start, so the first costs no more than the rest.

Usage: python3 bench/sign_in_flood_bench.py [--receiver PATH] [--seconds S] [--clients N]
"""

import argparse
import collections
import itertools
import os
import statistics
import sys
import threading
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))


def healthy_load(receiver, seconds, dump):
    """Uploads and page loads for `seconds`, one at a time each: their times (s) and statuses."""
    import receiver_harness as rh
    times = {"upload": [], "page": []}
    statuses = {"upload": collections.Counter(), "page": collections.Counter()}
    serial = itertools.count()
    serial_lock = threading.Lock()
    end = time.monotonic() + seconds

    def uploads():
        while time.monotonic() < end:
            with serial_lock:
                number = next(serial)
            body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1.dmp", dump + number.to_bytes(8, "little")
                                                               + bytes(200 * 1024 - len(dump)))]))
            started = time.monotonic()
            try:
                status = receiver.upload(body, content_type, timeout=60)[0]
            except OSError as error:
                status = type(error).__name__
            times["upload"].append(time.monotonic() - started)
            statuses["upload"][status] += 1

    def pages():
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                status = receiver.request("GET", "/", headers=rh.BEARER, timeout=60)[0]
            except OSError as error:
                status = type(error).__name__
            times["page"].append(time.monotonic() - started)
            statuses["page"][status] += 1

    threads = [threading.Thread(target=uploads), threading.Thread(target=pages)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return times, statuses


def flood(receiver, clients, form, stop_at):
    """Wrong passwords for new names from new loopback addresses until `stop_at`; the statuses."""
    statuses = collections.Counter()
    counter = itertools.count(1)
    lock = threading.Lock()

    def client():
        while time.monotonic() < stop_at:
            with lock:
                n = next(counter)
            # A new loopback address for each try (never 127.0.0.1, the healthy clients').
            source = f"127.{1 + (n >> 16) % 254}.{(n >> 8) & 255}.{n & 255 or 1}"
            body = urllib.parse.urlencode({**form, "user": f"flood{n}", "password": "not the password"}).encode()
            try:
                status = receiver.request("POST", "/sign-in", body,
                                          {"Content-Type": "application/x-www-form-urlencoded",
                                           "Origin": f"http://127.0.0.1:{receiver.port}"},
                                          timeout=60, source=source)[0]
            except OSError as error:
                status = type(error).__name__
            with lock:
                statuses[status] += 1

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    return threads, statuses


def p50(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--clients", type=int, default=20)
    args = parser.parse_args()
    if args.receiver:
        os.environ["CRASHREPORTER_RECEIVER"] = str(Path(args.receiver).resolve())
    import receiver_harness as rh
    dump = rh.dump_bytes("windows.dmp")

    with rh.Receiver(max_upload=1024 * 1024, extra={"processors": 0}) as receiver:
        quiet_times, quiet_statuses = healthy_load(receiver, args.seconds, dump)
        form = receiver.sign_in_form()
        stop_at = time.monotonic() + args.seconds
        threads, flood_statuses = flood(receiver, args.clients, form, stop_at)
        time.sleep(0.5)  # the flood under way first
        loud_times, loud_statuses = healthy_load(receiver, max(1.0, stop_at - time.monotonic()), dump)
        for thread in threads:
            thread.join()

    print(f"{'':8} {'no load p50':>12} {'flood p50':>12} {'ratio':>7}   statuses under the flood")
    worst = 0.0
    for kind in ("upload", "page"):
        quiet, loud = p50(quiet_times[kind]), p50(loud_times[kind])
        worst = max(worst, loud / quiet)
        print(f"{kind:8} {quiet * 1000:10.1f} ms {loud * 1000:10.1f} ms {loud / quiet:6.2f}x   "
              f"{dict(loud_statuses[kind])} (no load: {dict(quiet_statuses[kind])})")
    healthy_refused = sum(count for kind in loud_statuses for status, count in loud_statuses[kind].items()
                          if status in (408, 503) or not isinstance(status, int))
    print(f"flood: {args.clients} clients, {sum(flood_statuses.values())} tries: {dict(flood_statuses)}")
    print(f"healthy requests answered 408/503 or cut off under the flood: {healthy_refused}; "
          f"worst p50 ratio {worst:.2f}x (aim: at most 3x, none refused)")

    # The first unknown name against the next ones, on a fresh receiver.
    with rh.Receiver(extra={"processors": 0}) as receiver:
        form = receiver.sign_in_form()
        times = []
        for n in range(6):
            started = time.monotonic()
            status = receiver.sign_in(f"unknown{n}", "not the password", form=form)[0]
            times.append(time.monotonic() - started)
            assert status == 403, status
    print(f"unknown names: first sign-in {times[0] * 1000:.0f} ms, median of the next five "
          f"{statistics.median(times[1:]) * 1000:.0f} ms ({times[0] / statistics.median(times[1:]):.2f}x)")


if __name__ == "__main__":
    main()
