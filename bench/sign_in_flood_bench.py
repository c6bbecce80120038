"""A sign-in flood against the receiver, side by side with no load; not a test.

Twenty clients post wrong passwords for ever new names, each try from a new
loopback address (127.x.y.z), for 15 s. Meanwhile one client uploads distinct
200 KiB dumps and one opens the inbox page (Bearer page token), one at a time
each, as they do for the same time with no flood. The figures: upload and page
p50 with and without the flood and their ratios (the aim: within 3x), the
healthy requests' statuses (none may be 408 or 503), and the flood's statuses
(its tries are refused 429 once the receiver-wide budget of failed sign-ins is
spent, and 503 when the password checks' queue is full).

A flood answered at once comes back at once: the same twenty clients sending
plain GET /sign-in as fast as they can give the floor, what any request flood
from this machine's own clients costs the healthy ones on the same cores.

Then, on a freshly started receiver, the first sign-in for an unknown name
against the median of the next ones: the stand-in hash that unknown names are
checked against is made at start, so the first costs no more than the rest.

Usage: python3 bench/sign_in_flood_bench.py [--receiver PATH] [--seconds S] [--clients N]
"""

import argparse
import collections
import itertools
import os
import socket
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
    padding = bytes(max(0, 200 * 1024 - len(dump) - 8))  # 200 KiB dumps
    serial_lock = threading.Lock()
    end = time.monotonic() + seconds

    def uploads():
        while time.monotonic() < end:
            with serial_lock:
                number = next(serial)
            body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1.dmp", dump + number.to_bytes(8, "little")
                                                               + padding)]))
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


def flood(receiver, clients, stop_at, sign_in_form=None):
    """Requests from `clients` threads, each from a new loopback address, until
    `stop_at`: wrong passwords for new names when `sign_in_form` is given, else
    plain GET /sign-in (what any request flood costs). Their statuses."""
    statuses = collections.Counter()
    counter = itertools.count(1)
    lock = threading.Lock()

    def request_bytes(n):
        if sign_in_form is None:
            return f"GET /sign-in HTTP/1.1\r\nHost: 127.0.0.1:{receiver.port}\r\n\r\n".encode()
        body = urllib.parse.urlencode({**sign_in_form, "user": f"flood{n}", "password": "not the password"}).encode()
        return (f"POST /sign-in HTTP/1.1\r\nHost: 127.0.0.1:{receiver.port}\r\n"
                f"Origin: http://127.0.0.1:{receiver.port}\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    def client():
        # Plain sockets, so that the clients spend as little of the machine's CPU as they can.
        while time.monotonic() < stop_at:
            with lock:
                n = next(counter)
            # Never 127.0.0.1, the healthy clients' address.
            source = f"127.{1 + (n >> 16) % 254}.{(n >> 8) & 255}.{n & 255 or 1}"
            try:
                with socket.create_connection(("127.0.0.1", receiver.port), timeout=60,
                                              source_address=(source, 0)) as connection:
                    connection.sendall(request_bytes(n))
                    answer = b""
                    while chunk := connection.recv(65536):
                        answer += chunk
                status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else "no answer"
            except OSError as error:
                status = type(error).__name__
            with lock:
                statuses[status] += 1

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    return threads, statuses


def under_flood(receiver, args, dump, sign_in_form):
    stop_at = time.monotonic() + args.seconds
    threads, flood_statuses = flood(receiver, args.clients, stop_at, sign_in_form)
    time.sleep(0.5)  # the flood under way first
    times, statuses = healthy_load(receiver, max(1.0, stop_at - time.monotonic()), dump)
    for thread in threads:
        thread.join()
    return times, statuses, flood_statuses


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
    dump = rh.dump_bytes("minidump2.dmp")

    with rh.Receiver(max_upload=1024 * 1024, extra={"processors": 0}) as receiver:
        quiet_times, quiet_statuses = healthy_load(receiver, args.seconds, dump)
        plain_times, plain_statuses, plain_flood = under_flood(receiver, args, dump, None)
        loud_times, loud_statuses, sign_in_flood = under_flood(receiver, args, dump, receiver.sign_in_form())

    print(f"{'':8} {'no load':>10} {'sign-in flood':>14} {'ratio':>6}   {'GET flood':>10} {'ratio':>6}   "
          "statuses under the sign-in flood")
    worst = 0.0
    for kind in ("upload", "page"):
        quiet, loud, plain = p50(quiet_times[kind]), p50(loud_times[kind]), p50(plain_times[kind])
        worst = max(worst, loud / quiet)
        print(f"{kind + ' p50':8} {quiet * 1000:7.1f} ms {loud * 1000:11.1f} ms {loud / quiet:5.2f}x   "
              f"{plain * 1000:7.1f} ms {plain / quiet:5.2f}x   {dict(loud_statuses[kind])}")
    refused = lambda statuses: sum(count for kind in statuses for status, count in statuses[kind].items()
                                   if status in (408, 503) or not isinstance(status, int))
    print(f"sign-in flood: {args.clients} clients, {sum(sign_in_flood.values())} tries: {dict(sign_in_flood)}")
    print(f"GET flood: {args.clients} clients, {sum(plain_flood.values())} requests: {dict(plain_flood)}")
    print(f"healthy requests answered 408/503 or cut off: {refused(loud_statuses)} under the sign-in flood, "
          f"{refused(plain_statuses)} under the GET flood, {refused(quiet_statuses)} with no load; "
          f"worst p50 ratio under the sign-in flood {worst:.2f}x (aim: at most 3x)")

    # The first unknown name against the next ones, on three freshly started receivers.
    ratios = []
    for _ in range(3):
        with rh.Receiver(extra={"processors": 0}) as receiver:
            form = receiver.sign_in_form()
            times = []
            for n in range(6):
                started = time.monotonic()
                status = receiver.sign_in(f"unknown{n}", "not the password", form=form)[0]
                times.append(time.monotonic() - started)
                assert status == 403, status
            ratios.append(times[0] / statistics.median(times[1:]))
    print("unknown names: the first sign-in after start against the median of the next five: "
          + ", ".join(f"{ratio:.2f}x" for ratio in ratios) + " (three starts)")


if __name__ == "__main__":
    main()
