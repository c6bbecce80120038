// Any bytes as a PDB: opening ends with a PDB or an error text, reading the
// identity likewise, and asking for addresses of an opened one answers. LLVM's
// reader is not built with coverage here (Debian's libLLVM), so the fuzzer
// mutates real PDB seeds mostly blind; ASan still sees crashes and reads outside.
//
// Not in scripts/fuzz.sh: LLVM 14's reader has crashes of its own on crafted
// PDBs that no check before it can rule out (for one, an inline site whose
// inlinee index lies past the IPI stream's records), so every run would fail.
// The defence is the processor's child process under limits; the crashes the
// checks in pdb_symbols.cpp do rule out have regression files in
// tests/testdata/pdb. By hand, seeded with the test plug-in's PDBs:
//   receiver/tests/crash_plugin/build_crashes.sh /tmp/plugin --binaries-only
//   mkdir -p /tmp/pdb-seeds && for v in 1.0 1.2; do cp /tmp/plugin/$v/crash_plugin.pdb /tmp/pdb-seeds/$v.pdb; done
//   build/fuzz/bin/pdb_fuzzer -max_len=200000 -max_total_time=60 /tmp/pdb-seeds
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "receiver/processing/pdb_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::as_bytes(std::span(data, size));
    (void)crashreporter::readPdbIdentity(bytes);
    auto opened = crashreporter::PdbSymbols::fromBytes(bytes);
    if (!opened.symbols) return 0;
    // A few addresses: the start of code, a spread across the first pages, and
    // one the input chooses (its last four bytes).
    std::uint32_t chosen = 0;
    if (size >= 4) std::memcpy(&chosen, data + size - 4, 4);
    for (std::uint32_t rva : {0x1000u, 0x1100u, 0x1453u, 0x2000u, 0x3000u, chosen}) (void)opened.symbols->symbolize(rva);
    return 0;
}
