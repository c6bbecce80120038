"""Hostile and unlucky conditions, end to end, with the real program: where the
single-instance lock lives when the session has no runtime folder, and dumps
whose last-write times lie far in the future. Both are POSIX behaviour, so the
Windows program skips them."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROGRAM = harness.current_program()
NATIVE = PROGRAM.name == "native"
LOCK_NAME = f"com.vostel.crashreporter.singleinstance-{os.getuid()}.lock" if NATIVE else None


def run_without_runtime_folder():
    """One run of the program with XDG_RUNTIME_DIR unset; its exit status and standard error."""
    env = PROGRAM.environment()
    env.pop("XDG_RUNTIME_DIR", None)
    with tempfile.TemporaryFile() as err:
        completed = subprocess.run(PROGRAM.command(PROGRAM.executable, []), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err, timeout=120, check=False)
        err.seek(0)
        return completed.returncode, err.read()


@unittest.skipUnless(NATIVE, "the lock file is the POSIX form of the single-instance guard")
class LockWithoutRuntimeFolder(unittest.TestCase):
    def setUp(self):
        self.box = PROGRAM.new_sandbox()

    def run_once(self):
        returncode, stderr = run_without_runtime_folder()
        self.assertEqual(returncode, 0, stderr)
        return stderr

    def test_the_lock_lives_beside_the_ledger_in_folders_only_the_user_may_enter(self):
        self.run_once()
        self.assertEqual(self.box.read_ledger(), b"[]")
        self.assertTrue((self.box.maker_folder / LOCK_NAME).is_file())
        # The program made the maker's folders for the lock, before the ledger's save.
        for folder in (self.box.maker_folder, self.box.maker_folder.parent):
            self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700, folder)
        # Nothing in a temporary or runtime folder that others could reach.
        for other in (self.box.temp, self.box.temp.parent / "run"):
            self.assertEqual(list(other.iterdir()), [], other)

    def test_a_held_lock_beside_the_ledger_keeps_a_second_instance_out(self):
        import fcntl
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.app", server.url())
            dump = self.box.add_dump(0, "a.dmp")
            with open(self.box.maker_folder / LOCK_NAME, "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                self.assertEqual(self.run_once(), b"")
                self.assertEqual(server.requests, [])
                self.assertIsNone(self.box.read_ledger())
            stderr = self.run_once()
        self.assertEqual(stderr.decode().splitlines(), ["Uploading crash log: " + str(dump)])
        self.assertEqual(len(server.requests), 1)

    def test_a_lock_in_a_folder_others_may_write_into_is_not_obeyed(self):
        # Whoever can write there could hold the lock for ever: the pass goes on unguarded.
        import fcntl
        self.box.maker_folder.mkdir(parents=True)
        self.box.maker_folder.chmod(0o777)
        with open(self.box.maker_folder / LOCK_NAME, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.run_once()
        self.assertEqual(self.box.read_ledger(), b"[]")


@unittest.skipUnless(NATIVE and os.path.isdir("/dev/shm"), "tmpfs holds any 64-bit second count")
class FarFutureTimes(unittest.TestCase):
    def setUp(self):
        self.box = PROGRAM.new_sandbox()
        # The sandbox's own file system may cap times (ext4 at the year 2446): the
        # crash-dump folder is a link to a folder on tmpfs.
        self.far = tempfile.mkdtemp(prefix="crashreporter-e2e-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.far, True)
        folder = self.box.crash_dump_folders[0]
        folder.parent.mkdir(parents=True)
        folder.symlink_to(self.far, target_is_directory=True)

    def test_far_future_times_give_exact_or_saturated_keys_and_the_pass_ends_well(self):
        times = {"far.dmp": (10**12, "1011644473600000"), "edge.dmp": (2**63 - 1, str(2**63 - 1))}
        dumps = {}
        for name, (seconds, _) in times.items():
            dumps[name] = self.box.add_dump(0, name)
            os.utime(dumps[name], (seconds, seconds))
            if os.stat(dumps[name]).st_mtime_ns // 10**9 != seconds:
                self.skipTest("this tmpfs does not hold the time " + str(seconds))
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.app", server.url())
            result = harness.run_program(PROGRAM)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(result.lines), sorted("Uploading crash log: " + str(d) for d in dumps.values()))
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(sorted(json.loads(self.box.read_ledger())),
                         sorted(f"com.x.app|0.0.0|{name}|{key}" for name, (_, key) in times.items()))


if __name__ == "__main__":
    unittest.main()
