#!/usr/bin/env python3
"""Searches mutations of the test plug-in's PDB for ones that break LLVM 14's
PDB reader while processing a real crash of the plug-in: one that makes the
processor loop, one that makes it die of a signal. Each mutation changes a few
bytes and keeps the PDB's identity, as a hostile upload would. The finds are
written as fixtures; only they are committed, not the search's other tries.

Usage: find_breaking_pdbs.py PROCESSOR PLUGIN_DIR OUT_DIR [--tries N] [--seed S]
                             [--kinds looping crashing] [--stream N | --module-streams]
  PROCESSOR   build/native/bin/crashreporter-processor
  PLUGIN_DIR  build/crash_plugin (its 1.0/crash_plugin.pdb and dumps/null-write-1.0.dmp)
  OUT_DIR     where looping.pdb and crashing.pdb are written"""

import argparse
import random
import struct
import shutil
import subprocess
import tempfile
from pathlib import Path


def stream_offsets(pdb, stream):
    """The file offsets of one MSF stream's bytes (MSF 7.0: the superblock, the
    block map, the stream directory)."""
    block_size, _, _, directory_bytes, _, block_map = struct.unpack_from("<6I", pdb, 32)
    directory_blocks = (directory_bytes + block_size - 1) // block_size
    blocks = struct.unpack_from(f"<{directory_blocks}I", pdb, block_map * block_size)
    directory = b"".join(pdb[b * block_size:(b + 1) * block_size] for b in blocks)
    count = struct.unpack_from("<I", directory)[0]
    sizes = [size if size != 0xFFFFFFFF else 0 for size in struct.unpack_from(f"<{count}I", directory, 4)]
    position = 4 + 4 * count
    for index, size in enumerate(sizes):
        used = (size + block_size - 1) // block_size
        stream_blocks = struct.unpack_from(f"<{used}I", directory, position)
        position += 4 * used
        if index == stream:
            return [b * block_size + i for b in stream_blocks for i in range(block_size)][:size]
    raise ValueError("no such stream")


def module_stream_fields(pdb):
    """The file offsets of each module's stream index (DBI stream, module info
    substream: ModInfo.ModuleSymStream, 34 bytes into each record)."""
    dbi = stream_offsets(pdb, 3)
    data = bytes(pdb[offset] for offset in dbi)
    module_info_size = struct.unpack_from("<i", data, 24)[0]
    fields, position = [], 64
    while position + 64 <= 64 + module_info_size:
        fields.append((dbi[position + 34], dbi[position + 35]))
        end = data.index(b"\0", position + 64)          # ModuleName
        end = data.index(b"\0", end + 1)                # ObjFileName
        position = (end + 1 + 3) // 4 * 4
    return fields


def mutations(original, args, rng):
    """Random bytes changed (1 to 4), in the whole file or one stream; or, with
    --module-streams, each module's stream index pointed past the streams."""
    if args.module_streams:
        for low, high in module_stream_fields(original):
            for value in (0x7FFF, 0xFFFE, 0x1000):
                data = bytearray(original)
                data[low], data[high] = value & 0xFF, value >> 8
                yield data
        return
    where = stream_offsets(original, args.stream) if args.stream is not None else range(len(original))
    for _ in range(args.tries):
        data = bytearray(original)
        for _ in range(rng.randint(1, 4)):
            data[rng.choice(where)] = rng.randrange(256)
        yield data


def identify(processor, path):
    result = subprocess.run([processor, "--identify", str(path)], capture_output=True, text=True, timeout=30)
    return result.stdout.strip() if result.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("processor")
    parser.add_argument("plugin_dir", type=Path)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--tries", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loop-seconds", type=float, default=3.0)
    parser.add_argument("--kinds", nargs="+", default=["looping", "crashing"])
    parser.add_argument("--module-streams", action="store_true")
    parser.add_argument("--stream", type=int, help="mutate only this stream's bytes (3: DBI)")
    args = parser.parse_args()

    original = (args.plugin_dir / "1.0" / "crash_plugin.pdb").read_bytes()
    dump = args.plugin_dir / "dumps" / "null-write-1.0.dmp"
    work = Path(tempfile.mkdtemp(prefix="pdb-search-"))
    try:
        probe = work / "probe.pdb"
        probe.write_bytes(original)
        identifier = identify(args.processor, probe)
        assert identifier, "the plug-in's own PDB is not accepted"
        symbols = work / "symbols"
        folder = symbols / "crash_plugin.pdb" / identifier
        folder.mkdir(parents=True)
        # The DLL too, so that its unwind data walks every plug-in frame to the PDB.
        dll = args.plugin_dir / "1.0" / "crash_plugin.dll"
        dll_folder = symbols / "crash_plugin.dll" / identify(args.processor, dll)
        dll_folder.mkdir(parents=True)
        shutil.copy(dll, dll_folder / "crash_plugin.dll")
        target = folder / "crash_plugin.pdb"
        rng = random.Random(args.seed)
        found = {}
        for attempt, data in enumerate(mutations(original, args, rng)):
            target.write_bytes(data)
            try:
                # A symbol-reading budget far past the search's own time limit: loops show as timeouts.
                result = subprocess.run([args.processor, "--dump", str(dump), "--symbols", str(symbols),
                                         "--symbol-cpu-ms", "600000"],
                                        capture_output=True, timeout=args.loop_seconds)
                kind = "crashing" if result.returncode < 0 else None
            except subprocess.TimeoutExpired:
                kind = "looping"
            if kind is None or kind in found or kind not in args.kinds:
                continue
            probe.write_bytes(data)
            if identify(args.processor, probe) not in (identifier, None):
                continue  # the identity changed: not what a hostile upload of this path can be
            found[kind] = bytes(data)
            args.out_dir.mkdir(parents=True, exist_ok=True)
            (args.out_dir / f"{kind}.pdb").write_bytes(data)
            print(f"try {attempt}: {kind}, accepted at upload: {identify(args.processor, probe) == identifier}")
            if len(found) == len(args.kinds):
                break
        missing = set(args.kinds) - set(found)
        if missing:
            print("not found:", ", ".join(sorted(missing)))
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
