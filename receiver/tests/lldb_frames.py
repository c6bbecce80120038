"""LLDB as an independent judge of a dump's crashing stack.

lldb_frames(dump, folders) returns the crashing thread's frames as LLDB sees
them: [{"module", "offset", "address", "function", "line"}], function and line
from the modules' PDBs where the folders hold them (None otherwise).

How (LLDB 14 from Debian, which runs no Python of its own here):
  1. lldb --batch -o 'settings set target.exec-search-paths <folders>'
              -o 'target create --core <dump>' -o 'image list' -o 'bt'
     LLDB loads the binaries it finds in the folders and unwinds with their
     unwind data; the PDBs are not given to it here, because LLDB 14 crashes in
     'bt' when a frame lies in code a PDB records as inlined (S_INLINESITE).
  2. For each module with a PDB beside its binary: one
       lldb --batch <binary> -o 'target symbols add <pdb>' -o 'image lookup -a <address>' ...
     with file addresses (the binary's ImageBase + offset); callers are looked up
     at the return address minus one, the call itself. When LLDB crashes on an
     address, each address is asked alone, and the one it crashes on stays
     without a function.

Run as a program: python3 lldb_frames.py <dump> <folder>... prints JSON."""

import json
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

LLDB = shutil.which("lldb") or "lldb"
IMAGE_LINE = re.compile(r"^\[\s*\d+\]\s+(?:\S+\s+)?0x([0-9a-fA-F]+)\s+(.+?)\s*$")
FRAME_LINE = re.compile(r"frame #(\d+): 0x([0-9a-fA-F]+)")
SUMMARY_LINE = re.compile(r"Summary: [^`]*`(.+?)(?: \+ \d+)?(?: at (.+):(\d+)(?::\d+)?)?\s*$")
ADDRESS_LINE = re.compile(r"Address: [^\[]*\[0x([0-9a-fA-F]+)\]")


def run_lldb(arguments, timeout=120):
    result = subprocess.run([LLDB, "--batch", *arguments], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    text = result.stdout.decode("utf-8", "replace")
    crashed = result.returncode < 0 or "PLEASE submit a bug report" in text
    return text, crashed


def windows_file_name(path):
    return re.split(r"[\\/]", path)[-1]


def image_base(binary):
    data = binary.read_bytes()[:4096]
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    if magic == 0x20B:  # PE32+
        return struct.unpack_from("<Q", data, pe + 24 + 24)[0]
    return struct.unpack_from("<I", data, pe + 24 + 28)[0]


def find_file(folders, name):
    for folder in folders:
        for path in sorted(Path(folder).rglob("*")):
            if path.name.lower() == name.lower() and path.is_file():
                return path
    return None


def stack_without_symbols(dump, folders):
    commands = ["settings set target.exec-search-paths " + " ".join(str(Path(f).resolve()) for f in folders),
                f"target create --core {Path(dump).resolve()}", "image list", "bt"]
    arguments = []
    for command in commands:
        arguments += ["-o", command]
    text, crashed = run_lldb(arguments)
    if crashed:
        raise RuntimeError("lldb crashed reading the dump:\n" + text[-2000:])
    modules = []  # (base, path as LLDB names it)
    frames = []
    section = None
    for line in text.splitlines():
        if line.startswith("(lldb) "):
            section = line[7:].strip()
            continue
        if section == "image list":
            match = IMAGE_LINE.match(line.strip())
            if match:
                modules.append((int(match.group(1), 16), match.group(2)))
        elif section == "bt":
            match = FRAME_LINE.search(line)
            if match:
                frames.append(int(match.group(2), 16))
    return modules, frames


def lookups(binary, pdb, file_addresses):
    """{file address: (function, line)} from LLDB with the PDB, crash by crash."""
    def ask(addresses):
        arguments = [str(binary), "-o", f"target symbols add {pdb}"]
        for address in addresses:
            arguments += ["-o", f"image lookup -a 0x{address:x}"]
        return run_lldb(arguments)

    def parse(text):
        answers = {}
        current = None
        for line in text.splitlines():
            match = ADDRESS_LINE.search(line)
            if match:
                current = int(match.group(1), 16)
            match = SUMMARY_LINE.search(line)
            if match and current is not None:
                answers[current] = (match.group(1).strip(), int(match.group(3)) if match.group(3) else None)
        return answers

    text, crashed = ask(file_addresses)
    if not crashed:
        return parse(text)
    answers = {}
    for address in file_addresses:
        text, crashed = ask([address])
        if not crashed:
            answers.update(parse(text))
    return answers


def lldb_frames(dump, folders):
    modules, addresses = stack_without_symbols(dump, folders)
    frames = []
    for index, address in enumerate(addresses):
        frame = {"address": address, "module": None, "offset": None, "function": None, "line": None}
        holder = None
        for base, path in modules:
            if base <= address and (holder is None or base > holder[0]):
                holder = (base, path)
        if holder:
            frame["module"] = windows_file_name(holder[1])
            frame["offset"] = address - holder[0]
            frame["_path"] = holder[1]
        # Callers are asked about the call instruction, not the one after it.
        frame["_lookup"] = address if index == 0 else address - 1
        frames.append(frame)

    by_module = {}
    for frame in frames:
        if frame["module"]:
            by_module.setdefault(frame["module"], []).append(frame)
    for module, module_frames in by_module.items():
        binary = Path(module_frames[0]["_path"])
        if not binary.is_file():
            binary = find_file(folders, module)
        pdb = binary and find_file([binary.parent, *folders], Path(module).stem + ".pdb")
        if not binary or not pdb:
            continue
        base = image_base(binary)
        module_base = module_frames[0]["address"] - module_frames[0]["offset"]
        wanted = sorted({base + f["_lookup"] - module_base for f in module_frames})
        answers = lookups(binary, pdb, wanted)
        for frame in module_frames:
            answer = answers.get(base + frame["_lookup"] - module_base)
            if answer:
                frame["function"], frame["line"] = answer
    for frame in frames:
        frame.pop("_path", None)
        frame.pop("_lookup", None)
    return frames


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: lldb_frames.py <dump> <folder with binaries and PDBs>...")
    print(json.dumps(lldb_frames(sys.argv[1], sys.argv[2:]), indent=1))
