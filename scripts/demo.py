"""The main job, shown: one registration, one real minidump, a loopback
receiving server that checks the API key and keeps what it receives, and two runs
of the real program: the first uploads, the second sends nothing."""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

API_KEY = "demo-key-7f3a"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", action="store_true", help="run the .exe under Wine")
    options = parser.parse_args()
    os.environ["CRASHREPORTER_PROGRAM"] = "windows" if options.windows else "native"
    program = harness.current_program()
    box = program.new_sandbox()

    def receive(request):
        if request.header("X-API-Key") != API_KEY:
            return 401, b'{"status":"error","message":"unknown API key"}'
        return 200, b'{"status":"success"}'

    with harness.ReceivingServer(receive) as server:
        box.register("TestApp.json", "test_app", "com.example.TestApp", server.url("/crashes"), api_key=API_KEY)
        dump = box.add_dump(0, "Host.exe.4711.dmp", source="minidump2.dmp")
        registration = box.plugin_folder() / "TestApp.json"
        print(f"Program:      {program.executable}")
        print(f"Registration: {registration}\n              {registration.read_text()}")
        print(f"Crash dump:   {dump} ({dump.stat().st_size} bytes, a real dump from a public project)")
        print(f"Server:       {server.url('/crashes')} (checks the API key, answers {{\"status\":\"success\"}})\n")

        for run in (1, 2):
            before = len(server.requests)
            result = harness.run_program(program)
            print(f"--- run {run}: exit status {result.returncode}, standard error:")
            for line in result.lines or ["(nothing)"]:
                print("    " + line)
            for request in server.requests[before:]:
                print(f"    server received: {request.request_line}")
                print(f"      X-API-Key: {request.header('X-API-Key')}  User-Agent: {request.header('User-Agent')}")
                for name, filename, content_type, data in request.form():
                    if filename:
                        entries = ", ".join(f"{n} ({len(d)} bytes)" for n, d in harness.zip_entries(data))
                        print(f"      {name}: file {filename} ({content_type}), ZIP entry {entries}")
                    else:
                        print(f"      {name}: {data.decode()}")
            if len(server.requests) == before:
                print("    server received nothing: the dump is in the ledger already")
            print(f"    ledger {box.ledger.name}: {box.read_ledger().decode()}")
            leftovers = list(box.temp.glob('*.zip'))
            print(f"    temporary ZIPs left: {len(leftovers)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
