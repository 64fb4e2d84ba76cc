"""Extraction of binary entries: where they go, what they hold, and that
nothing stays behind."""
import ast
import os
import subprocess

import pytest

from pack_helpers import (HANG_GUARD_SECONDS, as_nobody, binary, clean_env, in_mount_namespace, pack,
                          read_only_mount, read_package, run, script)

# Reports where the interpreter found its extraction directory and what the
# named files there hold.
# (Only built-in and frozen modules are there to import.)
REPORT_FILES = r"""
import os, sys
directory = sys.path[0]
print(repr({
    "directory": directory,
    "mode": os.stat(directory).st_mode & 0o7777,
    "files": {name: open(os.path.join(directory, name), "rb").read().hex() for name in sys.argv[1:]},
}))
"""

ENTRIES = {
    "stored.bin": (bytes(range(256)) * 3, "0"),
    "flag-two.bin": (b"stored with flag 2", "2"),
    "deflated.bin": (b"compressible " * 500, "zlib"),
    "empty.bin": (b"", "0"),
    "sub/dir/nested.bin": (b"nested", "zlib"),
}


def pack_report(path):
    """An executable of the entries above and the report script."""
    entries = [binary(name, data, method) for name, (data, method) in ENTRIES.items()]
    return pack(path, entries + [script("report", REPORT_FILES)])


def report(result):
    assert (result.status, result.err) == (0, b""), result
    return ast.literal_eval(result.out.decode())


def test_extracted_files_hold_the_entries_bytes_and_are_removed(launcher_build, bin_dir, temp_dir):
    exe = pack_report(bin_dir / "prog")
    seen = report(run(exe, *ENTRIES, env=clean_env(TMPDIR=temp_dir)))
    assert {name: bytes.fromhex(h) for name, h in seen["files"].items()} == \
        {name: data for name, (data, _) in ENTRIES.items()}
    # A fresh private directory in the temporary directory, never beside
    # the executable.
    directory = seen["directory"]
    assert os.path.dirname(directory) == str(temp_dir)
    assert os.path.basename(directory).startswith(".vesk-")
    assert seen["mode"] == 0o700
    assert os.listdir(bin_dir) == ["prog"]
    assert os.listdir(temp_dir) == []


def test_read_only_directory_sends_extraction_to_the_temporary_directory(launcher_build, bin_dir, temp_dir):
    exe = pack_report(bin_dir / "prog")
    result = run(exe, "stored.bin", env=clean_env(TMPDIR=temp_dir), prefix=in_mount_namespace(*read_only_mount(bin_dir)))
    seen = report(result)
    assert os.path.dirname(seen["directory"]) == str(temp_dir)
    assert bytes.fromhex(seen["files"]["stored.bin"]) == ENTRIES["stored.bin"][0]
    assert os.listdir(temp_dir) == []
    assert os.listdir(bin_dir) == ["prog"]


def test_executable_the_user_cannot_write_extracts_to_the_temporary_directory(launcher_build, shared_dir):
    exe_dir = os.path.join(shared_dir, "bin")
    user_tmp = os.path.join(shared_dir, "tmp")
    os.mkdir(exe_dir)
    os.mkdir(user_tmp)
    # The directory is open to everyone; only the executable is not theirs to
    # write. The temporary directory is shared the safe way, sticky.
    os.chmod(exe_dir, 0o777)
    os.chmod(user_tmp, 0o1777)
    exe = pack_report(os.path.join(exe_dir, "prog"))
    os.chmod(exe, 0o555)
    seen = report(run(exe, "deflated.bin", env=clean_env(TMPDIR=user_tmp), prefix=as_nobody()))
    assert os.path.dirname(seen["directory"]) == user_tmp
    assert bytes.fromhex(seen["files"]["deflated.bin"]) == ENTRIES["deflated.bin"][0]
    assert os.listdir(user_tmp) == []
    assert os.listdir(exe_dir) == ["prog"]


# Waits until all runs have arrived, so that the runs really overlap.
BARRIER = r"""
import os, sys, time
barrier, me, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
open(os.path.join(barrier, me), "w").close()
deadline = time.monotonic() + 60
while len(os.listdir(barrier)) < count and time.monotonic() < deadline:
    time.sleep(0.01)
print(me, len(os.listdir(barrier)), sys.path[0])
"""


def test_eight_runs_at_once_all_succeed_and_leave_nothing(launcher_build, bin_dir, tmp_path):
    exe = pack(bin_dir / "prog", [binary("data.bin", b"x" * 10000), script("barrier", BARRIER)])
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    runs = [subprocess.Popen([exe, barrier, str(i), "8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=clean_env()) for i in range(8)]
    outputs = [r.communicate(timeout=HANG_GUARD_SECONDS) + (r.returncode,) for r in runs]
    directories = set()
    for i, (out, err, status) in enumerate(outputs):
        assert (status, err) == (0, b"")
        me, arrived, directory = out.decode().split()
        assert (me, arrived) == (str(i), "8")
        directories.add(directory)
    assert len(directories) == 8
    assert os.listdir(bin_dir) == ["prog"]


def test_private_directory_that_cannot_be_made_is_reported(launcher_build, bin_dir, temp_dir):
    pack(bin_dir / "prog", [binary("a", b"1")], interpreter=False)
    # Inside the namespace the executable is reached through a read-only
    # mount, TMPDIR does not exist there, and /tmp is read-only as well.
    commands = read_only_mount("/mnt")[1:] + ("mount -t tmpfs -o ro none /tmp",)
    commands = ("mount --bind %s /mnt" % bin_dir,) + commands
    result = run("/mnt/prog", env=clean_env(TMPDIR=temp_dir), prefix=in_mount_namespace(*commands))
    assert (result.status, result.out) == (255, b"")
    assert result.err == b"Cannot create extraction folder in /tmp/: Read-only file system\n"
    assert os.listdir(bin_dir) == ["prog"]


@pytest.mark.parametrize("compress", [False, True], ids=["stored", "deflated"])
def test_interpreter_library_runs_stored_or_deflated(launcher_build, bin_dir, compress):
    exe = pack(bin_dir / "prog", [script("main", "import sys; print(sys.version_info[:2])")],
               compress_interpreter=compress)
    flags = {record.name: record.flag for record in read_package(exe).records}
    assert flags[b"libpython3.11.so.1.0"] == (1 if compress else 0)
    result = run(exe)
    assert (result.status, result.out, result.err) == (0, b"(3, 11)\n", b"")
    assert os.listdir(bin_dir) == ["prog"]
