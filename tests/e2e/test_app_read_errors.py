"""A read error is never a CRC. Files that fail to read past an offset, as a
disk with a bad sector does, are served by a real FUSE file system
(tests/fuse/failing_fs.cpp): the part read before the error never becomes a
line of a new list, a "correct", a bad CRC with a cause, or a deletion."""
import os
import shutil
import subprocess
import time
import zlib

import pytest

from app_helpers import run_vesk
from pack_helpers import BUILD_DIR

FAILING_FS = BUILD_DIR / "failing_fs"
JAN_1_2000 = 946684800      # the time of every file of the file system
UTC = {"TZ": "UTC"}


def pattern(size):
    """What failing_fs serves as a file's content (see pattern_byte)."""
    return bytes((i * 31 + i // 251) % 251 for i in range(size))


def list_line(name, size):
    return b"%08X  2000-01-01 00:00:00 %10d  %s\r\n" % (zlib.crc32(pattern(size)), size, name)


@pytest.fixture
def failing_disk(tmp_path):
    """Mount failing_fs with the files given as (name, size, fail_at); its
    path. Unmounted at the end of the test."""
    if not FAILING_FS.exists() or not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
        pytest.skip("no FUSE here: failing_fs, /dev/fuse and fusermount3 are needed")
    mounted = []

    def mount(*files):
        point = tmp_path / "disk"
        point.mkdir()
        words = ["%s:%d:%d" % (name.decode(), size, fail_at) for name, size, fail_at in files]
        process = subprocess.Popen([str(FAILING_FS), str(point)] + words, stderr=subprocess.PIPE)
        mounted.append((point, process))
        deadline = time.monotonic() + 30
        while not os.path.ismount(point):
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.skip("failing_fs could not mount: %s" % process.stderr.read().decode(errors="replace"))
            time.sleep(0.02)
        return point

    yield mount
    for point, process in mounted:
        subprocess.run(["fusermount3", "-u", str(point)], capture_output=True)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# (the failing file's size, where its reads fail): a bad sector after the
# first page, one in the middle of a large file (read by several threads),
# one at the start.
BAD_SECTORS = [
    pytest.param(100000, 4096, id="after-the-first-page"),
    pytest.param(12 << 20, (5 << 20) + 1000, id="inside-a-large-file"),
    pytest.param(50000, 0, id="at-the-start"),
]
EIO = b"[Errno 5] Input/output error: 'bad.bin'"


@pytest.mark.parametrize("size, fail_at", BAD_SECTORS)
def test_creation_lists_no_crc_of_a_file_that_cannot_be_read(failing_disk, tmp_path, size, fail_at):
    disk = failing_disk((b"bad.bin", size, fail_at), (b"good.bin", 5000, 1 << 40), (b"more.bin", 300, 1 << 40))
    made = tmp_path / "made.txt"
    result = run_vesk(disk, "-c", "-1", "-f", str(made), env=UTC)
    assert result.status == 1, result
    assert result.lines == [b"! Can't read %s/bad.bin: %s" % (os.fsencode(disk), EIO)], result
    listed = made.read_bytes()
    assert b"bad.bin" not in listed
    assert list_line(b"good.bin", 5000) in listed and list_line(b"more.bin", 300) in listed


@pytest.mark.parametrize("size, fail_at", BAD_SECTORS)
@pytest.mark.parametrize("options", [[], ["-d"]], ids=["t", "t-d"])
def test_verification_reports_the_read_error_and_deletes_nothing(failing_disk, tmp_path, size, fail_at, options):
    disk = failing_disk((b"bad.bin", size, fail_at), (b"good.bin", 5000, 1 << 40), (b"more.bin", 300, 1 << 40))
    # The list made while the disk was sound: same size and time.
    sound = tmp_path / "sound.txt"
    sound.write_bytes(list_line(b"bad.bin", size) + list_line(b"good.bin", 5000) + list_line(b"more.bin", 300))
    result = run_vesk(disk, "-t", "-f", str(sound), *options, env=UTC)
    assert result.status == 1, result
    assert b"! Can't read %s/bad.bin: %s" % (os.fsencode(disk), EIO) in result.lines, result
    assert not [line for line in result.lines
                if line.startswith((b"! Bad CRC", b"* same size", b"# Deleted", b"Out of 3 files all"))], result
    assert b"! Out of 3 files 1 could not be read." in result.lines
