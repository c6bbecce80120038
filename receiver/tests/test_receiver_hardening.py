"""The receiver against hostile and damaged input: module-record bombs (peak
memory read from /proc, page size), decompression bounds and a full disk, a
damaged index at start and under the pages, --reindex, and dumps stored
without their row. Independent judges: sqlite3, hashlib, /proc/<pid>/status."""

import os
import re
import sqlite3
import struct
import subprocess
import time
import unittest
import zlib

from receiver_harness import (BEARER, PAGE_TOKEN, RECEIVER, Receiver, dump_bytes, form_body, minidump_with_module, sha256,
                              zip_archive)

MIB = 1024 * 1024


def module_record_bomb(records, name="a.dll"):
    """A minidump whose `records` module records all point at one short name,
    written in pieces; the exception address lies in the last record's image.
    Returns (pieces, exception address)."""
    name_bytes = name.encode("utf-16-le")
    header_size, directory_size = 32, 2 * 12
    exception_rva = header_size + directory_size
    name_rva = exception_rva + 168
    module_list_rva = name_rva + 4 + len(name_bytes) + 2
    base = 0x20000000
    address = base + (records - 1) * 0x1000 + 0x10
    header = struct.pack("<IIIIIIQ", 0x504D444D, 0xA793, 2, header_size, 0, 0, 0)
    directory = struct.pack("<III", 6, 168, exception_rva) + struct.pack("<III", 4, 4 + 108 * records,
                                                                           module_list_rva)
    exception = struct.pack("<II", 1, 0) + struct.pack("<IIQQ", 0xC0000005, 0, 0, address)
    exception += b"\0" * (168 - len(exception))
    head = header + directory + exception + struct.pack("<I", len(name_bytes)) + name_bytes + b"\0\0"
    head += struct.pack("<I", records)

    def pieces():
        yield head
        batch = 65536
        for start in range(0, records, batch):
            chunk = bytearray()
            for i in range(start, min(records, start + batch)):
                chunk += struct.pack("<QIIII", base + i * 0x1000, 0x1000, 0, 0, name_rva) + bytes(84)
            yield bytes(chunk)
    return pieces, address


def zip_of_pieces(entry_name, pieces):
    """A deflated one-entry ZIP made from the pieces without holding the entry whole."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    crc, size, payload = 0, 0, []
    digest = __import__("hashlib").sha256()
    for piece in pieces():
        crc = zlib.crc32(piece, crc)
        size += len(piece)
        digest.update(piece)
        payload.append(compressor.compress(piece))
    payload.append(compressor.flush())
    data = b"".join(payload)
    name = entry_name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(data), size, len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(data), size, len(name),
                          0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(data), 0)
    return local + data + central + end, size, digest.hexdigest()


def peak_memory(pid):
    """VmHWM: the most resident memory the process has held since it started."""
    with open(f"/proc/{pid}/status") as file:
        status = file.read()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) * 1024


class ModuleRecordBomb(unittest.TestCase):
    """One upload costs at most 64 MiB, one page at most 2 MB, whatever the dump holds."""

    def test_a_million_and_three_million_records_cost_little_memory_and_a_bounded_page(self):
        for records in (1_000_000, 3_000_000):
            with self.subTest(records=records):
                pieces, address = module_record_bomb(records)
                archive, dump_size, digest = zip_of_pieces("Host.exe.1.dmp", pieces)
                # Records at distinct bases deflate about 51 : 1, inside the default expansion bound, so
                # the module walk itself is what is measured (identical records would be refused by it).
                with Receiver(max_upload=64 * MIB) as receiver:
                    # The cost is counted from the idle receiver's own peak, which under
                    # the sanitizers already holds their shadow memory and quarantine.
                    idle_peak = peak_memory(receiver.process.pid)
                    body, content_type = form_body(archive)
                    status, answer = receiver.upload(body, content_type)
                    self.assertEqual((status, answer), (200, {"status": "success"}))
                    upload_peak = peak_memory(receiver.process.pid)
                    row = receiver.rows()[digest]
                    self.assertEqual((row["module_name"], row["exception_address"], row["dump_size"]),
                                     ("a.dll", address, dump_size))
                    status, headers, page = receiver.request("GET", f"/crash/{digest}", headers=BEARER)
                    self.assertEqual(status, 200)
                    page_peak = peak_memory(receiver.process.pid)
                    text = page.decode()
                    shown = text.count("<td><span class=\"mono\">0x")
                    self.assertEqual(shown, 10_000)
                    self.assertIn(f"{records - shown} of the dump's {records} module records are not shown.", text)
                    print(f"\n{records} records: upload {len(archive)} bytes, dump {dump_size} bytes, "
                          f"peak RSS idle {idle_peak / MIB:.1f} MiB, after upload {upload_peak / MIB:.1f} MiB, "
                          f"after page {page_peak / MIB:.1f} MiB, page {len(page)} bytes")
                    self.assertLessEqual(upload_peak - idle_peak, 64 * MIB)
                    self.assertLessEqual(page_peak - idle_peak, 64 * MIB)
                    self.assertLessEqual(len(page), 2_000_000)


class DecompressionAndDisk(unittest.TestCase):
    def test_bombs_and_a_full_disk_are_refused_and_leave_nothing(self):
        zeros = zip_archive([("Host.exe.1.dmp", b"\0" * (16 * MIB))], zipfile_deflated())
        good = zip_archive([("Host.exe.2.dmp", dump_bytes("windows.dmp"))], zipfile_deflated())
        cases = [
            # (config, archive, status, reason)
            ({}, zeros, 400, "the entry expands more than 100 times its compressed size, more than any dump"),
            ({"maxExpansionRatio": 1100, "maxDumpBytes": 8 * MIB}, zeros, 400,
             "the dump is larger than this server accepts"),
            ({"minFreeDiskBytes": 2 ** 52}, good, 507, "the server's disk is too full to store uploads"),
            ({"minFreeDiskBytes": 0}, good, 200, None),
            ({}, good, 200, None),
        ]
        for config, archive, status, reason in cases:
            with self.subTest(config=config, status=status), Receiver(max_upload=32 * MIB, extra=config) as receiver:
                body, content_type = form_body(archive)
                got_status, answer = receiver.upload(body, content_type)
                self.assertEqual(got_status, status, answer)
                if reason:
                    self.assertEqual(answer, {"status": "error", "reason": reason})
                    self.assertEqual((receiver.stored(), receiver.rows(), receiver.leftovers()), ({}, {}, []))
                else:
                    self.assertEqual(list(receiver.stored()), [sha256(dump_bytes("windows.dmp")) + ".dmp"])


def zipfile_deflated():
    import zipfile
    return zipfile.ZIP_DEFLATED


def upload_dump(test, receiver, dump, version="1.4.2", times=1):
    body, content_type = form_body(zip_archive([("Host.exe.7.dmp", dump)]),
                                   fields=[("product", "Reverb"), ("platform", "win"), ("version", version),
                                           ("osVersion", "Windows 10.0.19045")])
    for _ in range(times):
        test.assertEqual(receiver.upload(body, content_type), (200, {"status": "success"}))


def run_reindex(receiver):
    return subprocess.run([RECEIVER, "--config", str(receiver.config_path), "--reindex"], capture_output=True,
                          text=True, timeout=120)


class DamagedIndex(unittest.TestCase):
    def test_a_damaged_index_stops_the_start_and_reindex_rebuilds_it_from_the_dumps(self):
        dumps = [minidump_with_module(f"C:\\Plugins\\Plugin{i}.vst3") for i in range(40)]
        with Receiver() as receiver:
            for dump in dumps:
                upload_dump(self, receiver, dump)
            self.assertEqual(receiver.stop(), 0)
            index = receiver.storage / "index.sqlite3"
            with open(index, "r+b") as file:
                file.seek(4096)
                file.write(os.urandom(8192))  # 8 KiB inside the database, past its header page
            ended = subprocess.run([RECEIVER, "--config", str(receiver.config_path)], capture_output=True,
                                   text=True, timeout=60)
            self.assertNotEqual(ended.returncode, 0)
            self.assertIn("is damaged", ended.stderr)
            self.assertIn("--reindex", ended.stderr)

            rebuilt = run_reindex(receiver)
            self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
            self.assertIn("reindexed 40 stored dumps", rebuilt.stderr)
            self.assertTrue((receiver.storage / "index.sqlite3.before-reindex").exists())
            self.assertEqual(receiver.integrity(), "ok")
            rows = receiver.rows()
            self.assertEqual(set(rows), {sha256(dump) for dump in dumps})
            for i, dump in enumerate(dumps):
                row = rows[sha256(dump)]
                self.assertEqual(row["module_name"], f"Plugin{i}.vst3")
                self.assertGreaterEqual(row["arrivals"], 1)
            receiver.start()
            status, _, page = receiver.request("GET", f"/", headers=BEARER)
            self.assertEqual(status, 200)
            self.assertIn(b"Plugin39.vst3", page)

    def test_reindex_keeps_what_the_old_index_says_and_takes_the_rest_from_the_dumps(self):
        kept, orphan, gone = (minidump_with_module(f"C:\\P\\{name}.dll") for name in ("Kept", "Orphan", "Gone"))
        with Receiver() as receiver:
            upload_dump(self, receiver, kept, version="2.0.1", times=3)
            upload_dump(self, receiver, gone)
            self.assertEqual(receiver.stop(), 0)
            before = receiver.rows()[sha256(kept)]
            (receiver.storage / "dumps" / f"{sha256(gone)}.dmp").unlink()
            orphan_file = receiver.storage / "dumps" / f"{sha256(orphan)}.dmp"
            orphan_file.write_bytes(orphan)
            os.utime(orphan_file, (1_600_000_000.25, 1_600_000_000.25))
            rebuilt = run_reindex(receiver)
            self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
            self.assertIn("reindexed 2 stored dumps (1 with their upload details from the old index); "
                          "1 old rows had no stored dump", rebuilt.stderr)
            rows = receiver.rows()
            self.assertEqual(set(rows), {sha256(kept), sha256(orphan)})
            # What was received is kept; processing starts again on the rebuilt index.
            received = lambda row: {k: v for k, v in row.items()
                                    if not k.startswith("processing_") and k not in ("processed", "filed_module")}
            self.assertEqual(received(rows[sha256(kept)]), received(before))
            self.assertEqual(rows[sha256(kept)]["processing_state"], "pending")
            adopted = rows[sha256(orphan)]
            self.assertEqual((adopted["arrivals"], adopted["first_received_ms"], adopted["last_received_ms"]),
                             (1, 1_600_000_000_250, 1_600_000_000_250))
            self.assertEqual((adopted["module_name"], adopted["product"], adopted["dump_size"]),
                             ("Orphan.dll", "", len(orphan)))

    def test_a_query_that_fails_answers_500_with_its_reason_in_the_log_never_an_empty_inbox(self):
        dump = minidump_with_module("C:\\P\\Reverb.vst3")
        with Receiver() as receiver:
            upload_dump(self, receiver, dump)
            pages = ["/", f"/crash/{sha256(dump)}", f"/crash/{sha256(dump)}/dump"]
            with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
                db.execute("ALTER TABLE crashes RENAME TO crashes_gone")
            for path in pages:
                status, _, page = receiver.request("GET", f"{path}", headers=BEARER)
                self.assertEqual(status, 500, path)
                self.assertNotIn(b"No crashes received yet", page)
            receiver.wait_for_log("inbox query failed: no such table: crashes",
                                  "crash query failed: no such table: crashes")
            with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
                db.execute("ALTER TABLE crashes_gone RENAME TO crashes")
            for path in pages:
                self.assertEqual(receiver.request("GET", f"{path}", headers=BEARER)[0], 200, path)


class OrphanDumps(unittest.TestCase):
    def test_stored_dumps_without_a_row_get_one_arrival_at_their_files_time_at_start(self):
        with Receiver() as receiver:
            upload_dump(self, receiver, dump_bytes("windows.dmp"), times=2)
            self.assertEqual(receiver.stop(), 0)
            orphans = {sha256(d): d for d in (dump_bytes("minidump2.dmp"), minidump_with_module("C:\\P\\Lost.dll"))}
            for number, (digest, dump) in enumerate(orphans.items()):
                path = receiver.storage / "dumps" / f"{digest}.dmp"
                path.write_bytes(dump)
                os.utime(path, (1_700_000_000 + number, 1_700_000_000 + number))
            (receiver.storage / "dumps" / "notes.txt").write_text("not a dump")
            # Just written, as another receiver on a shared folder stores an upload
            # whose row is yet to come: left alone, then counted by that upload.
            recent = minidump_with_module("C:\\P\\Recent.dll")
            (receiver.storage / "dumps" / f"{sha256(recent)}.dmp").write_bytes(recent)
            receiver.start()
            self.assertIn("2 stored dumps without a row were given one", receiver.log())
            self.assertIn("1 stored dumps without a row are younger than a minute", receiver.log())
            self.assertNotIn(sha256(recent), receiver.rows())
            upload_dump(self, receiver, recent, version="3.0")
            self.assertEqual({k: receiver.rows()[sha256(recent)][k] for k in ("arrivals", "product", "version")},
                             {"arrivals": 1, "product": "Reverb", "version": "3.0"})
            rows = receiver.rows()
            self.assertEqual(rows[sha256(dump_bytes("windows.dmp"))]["arrivals"], 2)
            for number, digest in enumerate(orphans):
                row = rows[digest]
                self.assertEqual((row["arrivals"], row["first_received_ms"], row["last_received_ms"],
                                  row["dump_size"]),
                                 (1, (1_700_000_000 + number) * 1000, (1_700_000_000 + number) * 1000,
                                  len(orphans[digest])))
            self.assertEqual(rows[sha256(minidump_with_module("C:\\P\\Lost.dll"))]["module_name"], "Lost.dll")
            # The adopted crash is counted on, like any other, when its upload comes again.
            upload_dump(self, receiver, minidump_with_module("C:\\P\\Lost.dll"))
            self.assertEqual(receiver.rows()[sha256(minidump_with_module("C:\\P\\Lost.dll"))]["arrivals"], 2)
            self.assertEqual(receiver.stop(), 0)
            receiver.start()
            self.assertIn("0 stored dumps without a row were given one", receiver.log())


if __name__ == "__main__":
    unittest.main()
