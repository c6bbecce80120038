"""The whole system, shown: a plug-in's registration, a real minidump, the real
receiving server, the check tool, and two runs of the real program. The first
run uploads, the second sends nothing; then the run report and the crash inbox.
Then a real crash of the test plug-in (built with clang, crashed under Wine)
inside the C runtime's memcpy: its symbols go up with crashreporter-symbols,
the program sends the dump, the receiver fetches Wine's system DLLs from a
symbol server on loopback, and its API says the crash in words and gives the
crashing thread's frames (a system frame named from its export table, the
plug-in's with functions and lines) and the other threads.
Last, the capture library: a host that writes no dump loads a plug-in that
compiles the library in; the plug-in crashes, its library writes the dump where
the program looks and starts the program (the .exe, under Wine), which sends it;
the receiver names the plug-in's function and line.

Usage: python3 scripts/demo.py [--windows] [--serve]
  --windows  the .exe and the check tool under Wine (the receiver stays native)
  --serve    keep the receiver running afterwards, so the inbox can be opened in a browser
"""

import argparse
import hashlib
import functools
import html.parser
import http.server
import json
import os
import re
import subprocess
import sys
import shutil
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

PRODUCT = "TestApp"
API_KEY = "demo-key-7f3a"
PAGE_TOKEN = "demo-page-token-0123456789"
SYMBOLS_TOKEN = "demo-symbols-token-0123456789"
# Wine's own system DLLs: real PE files, the ones the test crashes load.
WINE_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
SYSTEM_DLLS = ("msvcrt.dll", "ntdll.dll", "kernel32.dll", "kernelbase.dll")


class InboxText(html.parser.HTMLParser):
    """The inbox page as lines of text: headings, and table rows with cells joined
    by " | "; a line break inside a cell (a version above its date) is a space."""

    def __init__(self):
        super().__init__()
        self.lines, self.cells, self.text, self.inside = [], [], "", None

    def handle_starttag(self, tag, attrs):
        if tag in ("h1", "h2", "h3", "td", "th"):
            self.inside, self.text = tag, ""
        elif tag == "br" and self.inside:
            self.text += " "

    def handle_endtag(self, tag):
        if tag in ("h1", "h2", "h3"):
            self.lines.append(("  " if tag == "h3" else "") + self.text.strip())
        elif tag in ("td", "th"):
            self.cells.append(" ".join(self.text.split()))
        elif tag == "tr":
            self.lines.append("  " + " | ".join(self.cells))
            self.cells = []
        if tag == self.inside:
            self.inside = None

    def handle_data(self, data):
        if self.inside:
            self.text += data


def read_with_token(url):
    """A page or an API answer, read as a script does: the page token in a Bearer header."""
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + PAGE_TOKEN})
    return urllib.request.urlopen(request, timeout=10).read()


def start_symbol_server(folder, processor):
    """A symbol server on loopback, in the layout Microsoft's has
    (<name>/<identifier>/<name>), holding Wine's system DLLs; each identifier is
    read by the processor program as an upload's is. Its URL, or None."""
    root = folder / "symbol-server"
    for name in SYSTEM_DLLS:
        source = WINE_DLLS / name
        if not source.is_file():
            continue
        identified = subprocess.run([str(processor), "--identify", str(source)], capture_output=True, text=True,
                                    timeout=60)
        identifier = identified.stdout.strip()
        if identified.returncode != 0 or not identifier:
            continue
        (root / name / identifier).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, root / name / identifier / name)
    if not root.is_dir():
        return None

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def start_receiver(folder, receiver, symbol_server):
    config = folder / "receiver.json"
    settings = {"listen": "127.0.0.1:0", "path": "/api/crash", "storage": "storage",
                "products": {PRODUCT: API_KEY}, "maxUploadBytes": 64 * 1024 * 1024,
                "pageToken": PAGE_TOKEN, "symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0}
    if symbol_server:
        settings["symbolServers"] = [symbol_server]
    config.write_text(json.dumps(settings, indent=2))
    log = open(folder / "receiver.log", "wb")
    process = subprocess.Popen([str(receiver), "--config", str(config)], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log)
    for _ in range(200):
        found = re.search(rb"listening on (http://\S+)", (folder / "receiver.log").read_bytes())
        if found:
            return process, found.group(1).decode()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit("the receiver did not start:\n" + (folder / "receiver.log").read_text())


def receiver_log_lines(folder, skip):
    lines = (folder / "receiver.log").read_text(errors="replace").splitlines()
    return lines[skip:]


def run_check(program, check_tool):
    with tempfile.TemporaryFile() as out:
        subprocess.run(program.command(check_tool, []), env=program.environment(), stdin=subprocess.DEVNULL,
                       stdout=out, stderr=subprocess.STDOUT, timeout=120, check=False)
        out.seek(0)
        return out.read().decode("utf-8", "replace")


def show_plugin_crash(box, program, base_url, storage):
    plugin = Path(os.environ.get("CRASH_PLUGIN_DIR", ""))
    dump_file = plugin / "dumps" / "memcpy-1.0.dmp"
    if not dump_file.is_file():
        print("\n(no test plug-in crash was built: scripts/demo.sh builds one)")
        return
    print("\n--- a real crash of the test plug-in (clang and lld for mingw, crashed under Wine) in memcpy:")
    symbols_tool = Path(os.environ["CRASHREPORTER_BUILD_NATIVE"]) / "bin" / "crashreporter-symbols"
    print(f"    $ crashreporter-symbols --url {base_url} --token ... {plugin / '1.0'}")
    uploaded = subprocess.run([str(symbols_tool), "--url", base_url, "--token", SYMBOLS_TOKEN, str(plugin / "1.0")],
                              capture_output=True, text=True, timeout=120)
    print("\n".join("    " + line for line in uploaded.stdout.splitlines()))
    box.register("CrashPlugin.json", "crash_plugin", "com.example." + PRODUCT, base_url + "/api/crash",
                 api_key=API_KEY)
    data = dump_file.read_bytes()
    box.add_dump(0, "crash_host.exe.77.dmp", source=data)
    result = harness.run_program(program)
    print(f"    the program ran: exit status {result.returncode}; " + "; ".join(result.lines))
    digest = hashlib.sha256(data).hexdigest()
    api_url = f"{base_url}/api/crash/{digest}"
    # Processed once at once, and again when the system DLLs arrive from the symbol server.
    deadline = time.monotonic() + 60
    while True:
        answer = json.loads(read_with_token(api_url))
        named = any(frame.get("functionFrom") == "exports" for frame in answer.get("frames", []))
        if (answer["state"] not in ("pending", "running") and not answer.get("fetchingSymbols") and named) or \
                time.monotonic() > deadline:
            break
        time.sleep(0.2)
    fetched = sorted(p.parent.parent.name for p in (Path(storage) / "symbols").glob("*/*/*")
                     if p.parent.parent.name.lower() in SYSTEM_DLLS)
    print(f"    fetched from the symbol server and kept in the store: {', '.join(fetched) or 'nothing'}")
    print(f"--- GET /api/crash/{digest[:12]}...: {answer['state']}, "
          f"{answer['exception']['name']} at {answer['exception']['address']}")
    print(f"    {answer['exception'].get('description', '')}")
    print("    the crashing thread:")
    for number, frame in enumerate(answer["frames"][:8]):
        source = f"{Path(frame['file'].replace(chr(92), '/')).name}:{frame['line']}" if frame["file"] else ""
        function = frame["function"] or "?"
        if frame.get("functionFrom") == "exports":
            function += f"+{frame.get('functionOffset', '0x0')} [export]"
        print(f"    #{number} {frame['module']}+{frame['moduleOffset']:<8} {function:<28} "
              f"{source:<20} ({frame['trust']})")
        for call in frame["inlined"]:
            print(f"         inlined: {call['function']} at {Path(call['file'].replace(chr(92), '/')).name}:{call['line']}")
    others = [thread for thread in answer.get("threads", []) if not thread["crashed"]]
    print(f"    {len(others)} other thread(s), folded on the crash page:")
    for thread in others[:8]:
        print(f"      thread {thread['id']} {thread.get('name', '')} ({len(thread['frames'])} frames)")
    print(f"The crash page: {base_url}/crash/{digest}")


def show_capture(program, base_url):
    capture = Path(os.environ.get("CAPTURE_DIR", ""))
    uploader = Path(os.environ.get("CAPTURE_UPLOADER", ""))
    if not (capture / "capture_host.exe").is_file() or not uploader.is_file():
        print("\n(no capture library demo: scripts/demo.sh builds one; a reused build needs build/windows and build/capture)")
        return
    print("\n--- the capture library: a host that writes no dump, a plug-in that compiles the library in")
    symbols_tool = Path(os.environ["CRASHREPORTER_BUILD_NATIVE"]) / "bin" / "crashreporter-symbols"
    subprocess.run([str(symbols_tool), "--url", base_url, "--token", SYMBOLS_TOKEN, str(capture)],
                   capture_output=True, text=True, timeout=120, check=False)
    print("    the plug-in's DLL and PDB went up with crashreporter-symbols")
    # The .exe runs under Wine with the host: one prefix, one user profile, one CrashDumps folder.
    wine = program if isinstance(program, harness.WineProgram) else harness.WineProgram(uploader.parent.parent)
    box = wine.new_sandbox()
    box.register("CapturePlugin.json", "capture_plugin_a", "com.example." + PRODUCT, base_url + "/api/crash",
                 api_key=API_KEY)
    windows = wine.tool_path
    steps = ["load", "a", windows(capture / "capture_plugin_a.dll"), "start", "a", "-", windows(uploader), "0",
             "run", "a", "1"]
    print("    $ capture_host.exe " + " ".join(steps))
    env = wine.environment()
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winedbg.exe=d"
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(wine.command(capture / "capture_host.exe", steps), env=env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT, timeout=300, check=False).returncode
        out.seek(0)
        print("\n".join("    " + line for line in out.read().decode("utf-8", "replace").splitlines()
                        if not line.startswith("wine:")))
    print(f"    the host ended (exit status {code}): nothing handled the crash, and the host writes no dump")
    dumps = sorted(box.crash_dump_folders[0].glob("*.dmp"))
    print(f"    the library wrote: {', '.join(str(dump) for dump in dumps) or 'nothing'}")
    if not dumps:
        return
    digest = hashlib.sha256(dumps[0].read_bytes()).hexdigest()
    api_url = f"{base_url}/api/crash/{digest}"
    deadline = time.monotonic() + 180
    answer = None
    while time.monotonic() < deadline:
        try:
            answer = json.loads(read_with_token(api_url))
            if answer["state"] not in ("pending", "running"):
                break
        except Exception:  # not arrived yet: the uploader the library started is still on its way
            pass
        time.sleep(0.5)
    if not answer:
        print("    the program the library started sent nothing within 3 minutes")
        return
    print(f"--- GET /api/crash/{digest[:12]}... (sent by the program the library started): {answer['state']}")
    captured = answer.get("capturedBy") or {}
    print(f"    captured by the plug-in: {captured.get('library')} {captured.get('version')} "
          f"in {captured.get('module')}")
    print(f"    {answer['exception'].get('description', '')}")
    for number, frame in enumerate(answer["frames"][:4]):
        source = f"{Path(frame['file'].replace(chr(92), '/')).name}:{frame['line']}" if frame["file"] else ""
        print(f"    #{number} {frame['module']}+{frame['moduleOffset']:<8} {frame['function'] or '?':<32} {source}")
    print(f"The crash page: {base_url}/crash/{digest}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", action="store_true", help="run the .exe under Wine")
    parser.add_argument("--serve", action="store_true", help="keep the receiver running at the end")
    options = parser.parse_args()
    os.environ["CRASHREPORTER_PROGRAM"] = "windows" if options.windows else "native"
    program = harness.current_program()
    check_tool = program.executable.parent / ("CrashReporterCheck.exe" if options.windows else "crashreporter-check")
    receiver = Path(os.environ.get("CRASHREPORTER_RECEIVER", program.executable.parent / "crashreporter-receiver"))
    box = program.new_sandbox()
    folder = Path(tempfile.mkdtemp(prefix="crashreporter-demo-"))
    symbol_server = start_symbol_server(folder, receiver.parent / "crashreporter-processor")
    server, upload_url = start_receiver(folder, receiver, symbol_server)
    base_url = upload_url.rsplit("/api/crash", 1)[0]
    try:
        # The plug-in is node.dll of an Electron crash: a module the host loaded, not
        # the host's own executable, as a maker's registration names it.
        box.register("TestApp.json", "node.dll", "com.example." + PRODUCT, upload_url, api_key=API_KEY)
        dump = box.add_dump(0, "electron.exe.4711.dmp", source="windows.dmp")
        registration = box.plugin_folder() / "TestApp.json"
        print(f"Program:      {program.executable}")
        print(f"Registration: {registration}\n              {registration.read_text()}")
        print(f"Crash dump:   {dump} ({dump.stat().st_size} bytes, a real dump from a public project)")
        print(f"Receiver:     {receiver} at {upload_url}, storing into {folder / 'storage'}\n")

        print("--- the check tool before the first run (read-only):")
        print("\n".join("    " + line for line in run_check(program, check_tool).splitlines()))

        seen = 0
        for run in (1, 2):
            result = harness.run_program(program)
            print(f"\n--- run {run}: exit status {result.returncode}, standard error:")
            for line in result.lines or ["(nothing)"]:
                print("    " + line)
            time.sleep(0.2)
            lines = receiver_log_lines(folder, seen)
            seen += len(lines)
            print("    receiver log:" if lines else "    receiver: nothing arrived (the dump is in the ledger)")
            for line in lines:
                print("      " + line)
            print(f"    ledger {box.ledger.name}: {box.read_ledger().decode()}")
            report = json.loads((box.maker_folder / "last-run.json").read_bytes())
            if run == 1:
                first_report = report
            for group in report["dumpVerdicts"]:
                for verdict in group["verdicts"]:
                    print(f"    report: {verdict['pluginID']} / {Path(group['dump'].replace(chr(92), '/')).name}: "
                          f"{verdict['reason']}")
            for upload in report["uploads"]:
                print(f"    report: upload {upload['outcome']} (HTTP {upload.get('httpStatus', '-')}), "
                      f"{upload['bytesSent']} bytes in {upload['seconds']} s")
        print(f"\n--- the run report of run 1 ({box.maker_folder / 'last-run.json'}), pretty-printed:")
        print("\n".join("    " + line for line in json.dumps(first_report, indent=2, sort_keys=True).splitlines()))

        stored = sorted((folder / "storage" / "dumps").glob("*.dmp"))
        same = bool(stored) and stored[0].read_bytes() == dump.read_bytes()
        print(f"\n--- the receiver stored {len(stored)} dump(s): "
              f"{stored[0].name if stored else '-'} ({'identical to the original' if same else 'DIFFERENT'})")
        inbox_url = f"{base_url}/"
        page = read_with_token(inbox_url).decode("utf-8")
        text = InboxText()
        text.feed(page)
        print("--- the crash inbox, as text:")
        print("\n".join("    " + line for line in text.lines if line.strip()))
        show_plugin_crash(box, program, base_url, folder / "storage")
        show_capture(program, base_url)
        print(f"\nThe inbox in a browser: {inbox_url} (sign in; add yourself first with:")
        print(f"    $ {receiver} --config {folder / 'receiver.json'} --add-user me --role admin")
        print("  and type a password of 12 characters or more; scripts send the page token as")
        print('  "Authorization: Bearer <pageToken>" instead)')
        if options.serve:
            print("The receiver keeps running; Ctrl-C stops it.")
            try:
                server.wait()
            except KeyboardInterrupt:
                pass
        else:
            print("(run scripts/demo.sh --serve to keep it open)")
    finally:
        server.terminate()
        server.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
