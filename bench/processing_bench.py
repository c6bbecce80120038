"""Processing one dump (crashreporter-processor --dump D --symbols S, one job as
the queue runs it) against LLDB loading the same dump and printing the
backtrace. The comparison is fair: LLDB gets the same files the processor's
store holds (the binaries, as exec-search-paths, and the PDBs, by `target
symbols add`; Wine's system DLLs on the stack for both), and walks as many
frames as the processor did (`thread backtrace -c N`, N from the processor's
own report of that dump: its frames plus those it walked but left out; with
every thread, then `thread backtrace all -c M`, M the most frames of the
processor's other threads). Where LLDB 14 crashes with a PDB (on code the PDB
records as inlined), that case's LLDB runs without the PDBs and the row says
so. Both run side by side in one loop, N times each;
the table gives the median wall times, their ratio, and each side's peak
resident memory (ru_maxrss of the child, as GNU time reports it). Target: at most 0.15x LLDB's time and
64 MiB per job.

Cases:
  - the public x86-64 dumps of the test data, without symbols;
  - with --crashes FOLDER (the output of receiver/tests/crash_plugin/build_crashes.sh):
    the test plug-in's real crashes with its binary and PDB in the store, and a
    synthetic dump of 100 modules, 20 of them copies of the plug-in at
    different bases (written by write_hundred_module_dump below).

Usage: processing_bench.py [--runs N] [--processor PATH] [--crashes FOLDER]"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MINIDUMPS = REPO / "tests" / "testdata" / "minidumps"
PUBLIC_X64_DUMPS = ["windows.dmp", "write_av_non_canonical.dmp", "sentry-desktop-crash-reporter_minidump.dmp",
                    "tiny-exe-fastfail.dmp", "invalid-parameter.dmp", "linux-mini.dmp"]
TIME_TARGET = 0.15
MEMORY_TARGET_KIB = 64 * 1024
TIME = "/usr/bin/time"  # GNU time (Debian package "time")


# Wine's own DLLs: the system binaries on the test plug-in's stacks.
WINE_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")


class Case:
    def __init__(self, name, dump, symbols, binaries=None, all_threads=False, pdbs=()):
        self.name = name
        self.all_threads = all_threads  # LLDB prints every thread's backtrace ("bt all"), as we walk them
        self.dump = Path(dump)
        self.symbols = Path(symbols)  # the symbol store's folder for our processor
        self.binaries = binaries      # a folder of binaries for LLDB (exec-search-paths), or None
        self.pdbs = list(pdbs)        # the PDBs of the store, for LLDB
        self.frames = None            # frames the processor walked: LLDB's `thread backtrace -c`
        self.other_frames = None      # the deepest of the other threads, with all_threads
        self.note = ""


def run_measured(arguments):
    """Runs a program to its end with its output dropped; wall seconds and peak
    KiB. GNU time starts it: a child forked from this Python process would count
    Python's own pages in its ru_maxrss. Both sides pay the same small start."""
    with tempfile.NamedTemporaryFile("r") as report:
        started = time.perf_counter()
        subprocess.run([TIME, "-f", "%M", "-o", report.name, *arguments], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - started
        return elapsed, int(report.read().split()[-1])


def our_command(processor, case):
    return [processor, "--dump", str(case.dump), "--symbols", str(case.symbols)]


def lldb_command(case):
    commands = []
    if case.binaries:
        commands += ["-o", "settings set target.exec-search-paths %s" % case.binaries]
    commands += ["-o", "target create --core %s" % case.dump]
    for pdb in case.pdbs:
        commands += ["-o", "target symbols add %s" % pdb]
    # The crashing (selected) thread to the processor's depth; with every
    # thread, the others to the deepest of the processor's other threads.
    commands += ["-o", "thread backtrace -c %d" % case.frames if case.frames else "bt"]
    if case.all_threads:
        commands += ["-o", "thread backtrace all -c %d" % case.other_frames if case.other_frames else "bt all"]
    return ["lldb", "--batch", "--no-lldbinit", *commands]


def frames_walked(processor, case):
    """The frames the processor walks on the crashing thread, counting those a deep
    stack leaves out between top and bottom, and the most on any other thread."""
    done = subprocess.run(our_command(processor, case), stdin=subprocess.DEVNULL, capture_output=True, check=True)
    report = json.loads(done.stdout)
    crashing = len(report["frames"]) + report.get("framesLeftOut", 0)
    others = [len(thread["frames"]) for thread in report.get("threads", []) if not thread.get("crashed")]
    return crashing, max(others, default=0)


def settle(processor, case):
    """Sets the case's frame counts, and drops the PDBs from LLDB's side where they crash it."""
    crashing, others = frames_walked(processor, case)
    case.frames = max(1, crashing)
    case.other_frames = max(1, others)
    if case.pdbs:
        crashed = subprocess.run(lldb_command(case), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0
        if crashed:
            case.pdbs = []
            case.note = "LLDB without PDBs (crashes with them)"


def measure(processor, case, runs):
    settle(processor, case)
    ours, theirs = [], []
    for _ in range(runs):  # alternated, so that both see the same machine
        ours.append(run_measured(our_command(processor, case)))
        theirs.append(run_measured(lldb_command(case)))
    return ({"time": statistics.median(t for t, _ in ours), "memory": max(m for _, m in ours)},
            {"time": statistics.median(t for t, _ in theirs), "memory": max(m for _, m in theirs)})


def public_cases(empty_store):
    return [Case(name, MINIDUMPS / name, empty_store) for name in PUBLIC_X64_DUMPS]


# --- The test plug-in's crashes, with its files in the store ------------------

def pe_identity(data):
    """(TimeDateStamp, SizeOfImage, CodeView RSDS record or None) of a PE32+ image."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    time_date_stamp = struct.unpack_from("<I", data, pe + 8)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = pe + 24
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
    debug_rva, debug_size = struct.unpack_from("<II", data, optional + 112 + 6 * 8)
    table = optional + optional_size
    section_list = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def file_offset(rva):
        for virtual_size, virtual_address, raw_size, raw_offset in section_list:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_offset + rva - virtual_address
        return None

    codeview = None
    start = file_offset(debug_rva) if debug_size else None
    for entry in range(debug_size // 28 if start is not None else 0):
        kind, size, _, pointer = struct.unpack_from("<IIII", data, start + 28 * entry + 12)
        if kind == 2 and data[pointer:pointer + 4] == b"RSDS":  # IMAGE_DEBUG_TYPE_CODEVIEW
            codeview = bytes(data[pointer:pointer + size])
    return time_date_stamp, size_of_image, codeview


def codeview_identifier(record):
    """GUID as 32 upper-case hex digits (as Windows prints it) and age in lower-case hex."""
    data1, data2, data3 = struct.unpack_from("<IHH", record, 4)
    guid = "%08X%04X%04X%s" % (data1, data2, data3, record[12:20].hex().upper())
    age = struct.unpack_from("<I", record, 20)[0]
    return guid + "%x" % age


def store_symbols(store, binary):
    """Places a binary, and the PDB beside it, in the store's layout."""
    data = binary.read_bytes()
    time_date_stamp, size_of_image, codeview = pe_identity(data)
    place = store / binary.name / ("%08X%x" % (time_date_stamp, size_of_image))
    place.mkdir(parents=True, exist_ok=True)
    shutil.copy(binary, place / binary.name)
    pdb = binary.with_suffix(".pdb")
    if codeview and pdb.exists():
        place = store / pdb.name / codeview_identifier(codeview)
        place.mkdir(parents=True, exist_ok=True)
        shutil.copy(pdb, place / pdb.name)
    return time_date_stamp, size_of_image, codeview


def dump_module_names(dump):
    """The file names of a minidump's modules (ModuleListStream, 4)."""
    data = Path(dump).read_bytes()
    count, directory = struct.unpack_from("<II", data, 8)
    names = []
    for i in range(count):
        kind, _, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind != 4:
            continue
        for m in range(struct.unpack_from("<I", data, rva)[0]):
            name_rva = struct.unpack_from("<I", data, rva + 4 + 108 * m + 20)[0]
            length = struct.unpack_from("<I", data, name_rva)[0]
            path = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le", "replace")
            names.append(path.replace("/", "\\").rsplit("\\", 1)[-1])
    return names


def plugin_crash_cases(crashes, work):
    """The real crashes of the test plug-in (build_crashes.sh's dumps/<kind>-<version>.dmp),
    each with its version's binary and PDB and the host's, and Wine's DLLs that the
    dump names, in the store and beside it for LLDB."""
    cases = []
    for dump in sorted((crashes / "dumps").glob("*.dmp")):
        version = dump.stem.rsplit("-", 1)[1]
        system = sorted({name.lower() for name in dump_module_names(dump)
                         if name.lower() not in ("crash_plugin.dll", "crash_host.exe")
                         and (WINE_DLLS / name.lower()).is_file()})
        files = [crashes / version / "crash_plugin.dll", crashes / "crash_host.exe"] + [WINE_DLLS / n for n in system]
        store = work / ("store-" + dump.stem)
        binaries = work / ("binaries-" + dump.stem)
        store.mkdir()
        binaries.mkdir()
        for binary in files:
            store_symbols(store, binary)
            shutil.copy(binary, binaries)
        pdbs = [path for path in (crashes / version / "crash_plugin.pdb", crashes / "crash_host.pdb") if path.exists()]
        cases.append(Case(dump.name, dump, store, binaries, pdbs=pdbs))
    return cases


# --- 256 threads -------------------------------------------------------------

def write_many_thread_dump(source, path, threads=256):
    """A copy of `source` whose thread list (stream 3) holds `threads` records, each
    a copy of the crashing thread's (same stack and context), with new ids; the
    exception record keeps pointing at the original id, which stays first."""
    data = bytearray(source.read_bytes())
    count, directory = struct.unpack_from("<II", data, 8)
    streams = {struct.unpack_from("<I", data, directory + 12 * i)[0]: i for i in range(count)}
    if 3 not in streams or 6 not in streams:
        return False
    entry = directory + 12 * streams[3]
    rva = struct.unpack_from("<I", data, entry + 8)[0]
    crashing_id = struct.unpack_from("<I", data, struct.unpack_from("<I", data, directory + 12 * streams[6] + 8)[0])[0]
    records = [bytes(data[rva + 4 + 48 * i:rva + 4 + 48 * (i + 1)]) for i in range(struct.unpack_from("<I", data, rva)[0])]
    crashing = next((record for record in records if struct.unpack_from("<I", record)[0] == crashing_id), None)
    if crashing is None:
        return False
    listing = struct.pack("<I", threads) + crashing
    for i in range(1, threads):
        listing += struct.pack("<I", 0x10000 + i) + crashing[4:]
    new_rva = len(data)
    data += listing
    struct.pack_into("<II", data, entry + 4, len(listing), new_rva)
    path.write_bytes(bytes(data))
    return True


def many_thread_case(cases, work):
    largest = max(cases, key=lambda case: case.dump.stat().st_size)
    dump = work / "256-threads.dmp"
    if not write_many_thread_dump(largest.dump, dump):
        return []
    return [Case("256 threads (%s)" % largest.dump.name, dump, largest.symbols, largest.binaries, all_threads=True,
                 pdbs=largest.pdbs)]


# --- 100 modules, 20 of them the plug-in -------------------------------------

def call_sites(data, limit):
    """Return addresses (RVAs right after a `call rel32`) in the plug-in's
    functions listed in its exception directory, one per function."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    pdata_rva, pdata_size = struct.unpack_from("<II", data, optional + 112 + 3 * 8)
    table = optional + optional_size
    section_list = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def file_offset(rva):
        for virtual_size, virtual_address, raw_size, raw_offset in section_list:
            if virtual_address <= rva < virtual_address + min(virtual_size, raw_size):
                return raw_offset + rva - virtual_address
        return None

    sites = []
    start = file_offset(pdata_rva)
    for entry in range(pdata_size // 12 if start is not None else 0):
        begin, end, _ = struct.unpack_from("<III", data, start + 12 * entry)
        code = file_offset(begin)
        if code is None:
            continue
        for at in range(code, code + end - begin - 5):
            if data[at] == 0xE8:
                sites.append(begin + at - code + 5)
                break
        if len(sites) == limit:
            break
    return sites


def write_hundred_module_dump(path, plugin, modules=100, copies=20):
    """A minidump of `modules` modules of which `copies` (every fifth) are the
    plug-in at different bases, with its identity and CodeView record. The
    crash is at a function's start in the first copy; the stack is in
    `copies` segments, each filled with a return address into one copy, so
    that whatever frame sizes the unwind data gives, every copy has a frame."""
    data = plugin.read_bytes()
    time_date_stamp, size_of_image, codeview = pe_identity(data)
    codeview = codeview or b""
    sites = call_sites(data, copies) or [0x1000]
    span = (size_of_image + 0xFFFF) & ~0xFFFF
    bases = [0x180000000 + i * span for i in range(modules)]
    plugin_slots = [i * (modules // copies) for i in range(copies)]
    names = [("C:\\Plugins\\%s" % plugin.name if i in plugin_slots else "C:\\Windows\\System32\\lib%03d.dll" % i)
             .encode("utf-16-le") for i in range(modules)]

    directory = 32
    module_list = directory + 4 * 12
    offset = module_list + 4 + 108 * modules
    name_rvas = []
    for name in names:
        name_rvas.append(offset)
        offset += 4 + len(name) + 2
    codeview_rva = offset
    system_info = codeview_rva + len(codeview)
    exception = system_info + 56
    thread_list = exception + 168
    context = thread_list + 4 + 48
    stack = context + 0x4D0
    segment_words = 64
    stack_size = 8 * segment_words * copies
    stack_start = 0x10000
    out = bytearray(stack + stack_size)
    struct.pack_into("<4sIII", out, 0, b"MDMP", 0xA793, 4, directory)
    for n, (kind, rva, length) in enumerate([(4, module_list, 4 + 108 * modules), (7, system_info, 56),
                                             (6, exception, 168), (3, thread_list, 52)]):
        struct.pack_into("<III", out, directory + 12 * n, kind, length, rva)
    struct.pack_into("<I", out, module_list, modules)
    for i in range(modules):
        record = module_list + 4 + 108 * i
        is_plugin = i in plugin_slots
        struct.pack_into("<QI", out, record, bases[i], size_of_image if is_plugin else 0x10000)
        struct.pack_into("<II", out, record + 12, 0, time_date_stamp if is_plugin else 0x5F000000 + i)
        struct.pack_into("<I", out, record + 20, name_rvas[i])
        struct.pack_into("<III", out, record + 24, 0xFEEF04BD, 0x10000, 0x00010000)
        if is_plugin and codeview:
            struct.pack_into("<II", out, record + 76, len(codeview), codeview_rva)
        struct.pack_into("<I", out, name_rvas[i], len(names[i]))
        out[name_rvas[i] + 4:name_rvas[i] + 4 + len(names[i])] = names[i]
    out[codeview_rva:codeview_rva + len(codeview)] = codeview
    struct.pack_into("<H", out, system_info, 9)  # AMD64
    rip = bases[plugin_slots[0]] + sites[0] - 5  # the call instruction itself: inside a function
    struct.pack_into("<II", out, exception, 1, 0)
    struct.pack_into("<IIQQ", out, exception + 8, 0xC0000005, 0, 0, rip)
    struct.pack_into("<II", out, exception + 160, 0x4D0, context)
    struct.pack_into("<II", out, thread_list, 1, 1)
    struct.pack_into("<QII", out, thread_list + 4 + 24, stack_start, stack_size, stack)
    struct.pack_into("<II", out, thread_list + 4 + 40, 0x4D0, context)
    struct.pack_into("<I", out, context + 0x30, 0x10000B)  # CONTEXT_AMD64 | CONTROL | INTEGER | FLOATING_POINT
    struct.pack_into("<Q", out, context + 0x78 + 8 * 4, stack_start)  # RSP
    struct.pack_into("<Q", out, context + 0xF8, rip)
    for copy in range(copies):
        return_address = bases[plugin_slots[copy]] + sites[copy % len(sites)]
        for word in range(segment_words):
            struct.pack_into("<Q", out, stack + 8 * (copy * segment_words + word), return_address)
    Path(path).write_bytes(out)


def hundred_module_case(crashes, work):
    plugin = crashes / "1.0" / "crash_plugin.dll"
    if not plugin.exists():
        return []
    store = work / "store-1.0"
    if not store.exists():
        store_symbols(store, plugin)
    binaries = work / "binaries-100"
    binaries.mkdir(exist_ok=True)
    shutil.copy(plugin, binaries)
    dump = work / "hundred-modules.dmp"
    write_hundred_module_dump(dump, plugin)
    pdb = crashes / "1.0" / "crash_plugin.pdb"
    return [Case("100 modules, 20 the plug-in", dump, store, binaries, pdbs=[pdb] if pdb.exists() else [])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--processor", default=os.environ.get("CRASHREPORTER_PROCESSOR")
                        or str(REPO / "build" / "native" / "bin" / "crashreporter-processor"))
    parser.add_argument("--crashes", type=Path, help="build_crashes.sh's output folder")
    args = parser.parse_args()
    if not shutil.which("lldb"):
        print("LLDB is not installed: nothing to compare against")
        return 0
    work = Path(tempfile.mkdtemp(prefix="crashreporter-processing-bench-"))
    try:
        empty_store = work / "empty-store"
        empty_store.mkdir()
        cases = public_cases(empty_store)
        if args.crashes:
            cases += plugin_crash_cases(args.crashes, work) + hundred_module_case(args.crashes, work)
        else:
            print("(no --crashes folder: the test plug-in's crashes and the 100-module dump are left out)")
        cases += many_thread_case(cases, work)
        print("== Processing one dump vs LLDB's backtrace: median wall time of %d runs, peak resident memory" % args.runs)
        header = "%-44s %6s %10s %10s %7s %10s %10s" % ("dump", "frames", "ours ms", "LLDB ms", "ratio", "ours MiB",
                                                      "LLDB MiB")
        print(header)
        print("-" * len(header))
        worst_ratio, worst_memory = 0.0, 0
        for case in cases:
            ours, theirs = measure(args.processor, case, args.runs)
            ratio = ours["time"] / theirs["time"]
            worst_ratio = max(worst_ratio, ratio)
            worst_memory = max(worst_memory, ours["memory"])
            print("%-44s %6d %10.1f %10.1f %6.3fx %10.1f %10.1f %s" % (
                case.name, case.frames, 1000 * ours["time"], 1000 * theirs["time"], ratio, ours["memory"] / 1024,
                theirs["memory"] / 1024, case.note))
        print("worst: %.3fx LLDB's time (target %.2fx), %.1f MiB (target %d MiB)"
              % (worst_ratio, TIME_TARGET, worst_memory / 1024, MEMORY_TARGET_KIB // 1024))
    finally:
        shutil.rmtree(work, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
