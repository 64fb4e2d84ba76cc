"""A tool that cannot start says so and fails: a missing or damaged entry, a
failed extraction, an impossible length. Nothing is loaded from a folder
whose extraction failed, and nothing is left behind."""
import os
import subprocess
import zlib

import pytest

from build_paths import PYTHON
from pack_helpers import (BUILD_DIR, KIND_ARCHIVE, KIND_BINARY, KIND_CHECK_VALUES, KIND_MODULE, KIND_SCRIPT, binary, clean_env, in_mount_namespace, pack,
                          read_only_mount, read_package, run, script)

LIBRARY = b"libpython3.11.so.1.0"
MISMATCH = b"Damaged entry %s: its content does not match its check value\n"


def patch(exe, position, data):
    """Overwrite bytes of the executable at `position`."""
    with open(exe, "r+b") as f:
        f.seek(position)
        f.write(data)


def record_named(exe, name):
    package = read_package(exe)
    return package, next(r for r in package.records if r.name == name)


def test_package_without_a_script_says_so(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [binary("data.bin", b"x")])
    result = run(exe)
    assert (result.status, result.out, result.err) == (255, b"", b"The package holds no script to run\n")
    assert os.listdir(bin_dir) == ["prog"]


@pytest.mark.parametrize("where", ["start", "middle", "end"])
def test_a_damaged_interpreter_library_is_named_and_never_loaded(launcher_build, bin_dir, where):
    exe = pack(bin_dir / "prog", [script("main", "print('ran')")])
    package, library = record_named(exe, LIBRARY)
    offset = {"start": 0, "middle": library.stored_length // 2, "end": library.stored_length - 1}[where]
    position = package.start + library.data_offset + offset
    original = exe.read_bytes()[position:position + 64]
    patch(exe, position, bytes(b ^ 0xFF for b in original))
    result = run(exe)
    assert (result.status, result.out, result.err) == (255, b"", MISMATCH % LIBRARY)
    assert os.listdir(bin_dir) == ["prog"]


def test_a_damaged_deflated_entry_is_caught_by_zlib(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [binary("data.bin", bytes(range(256)) * 64), script("main", "print('ran')")])
    package, entry = record_named(exe, b"data.bin")
    position = package.start + entry.data_offset + entry.stored_length // 2
    patch(exe, position, bytes(b ^ 0x55 for b in exe.read_bytes()[position:position + 8]))
    result = run(exe)
    assert result.status == 255 and result.out == b""
    assert result.err.startswith(b"Error -3 from inflate: ") and result.err.endswith(b"Error decompressing data.bin\n")
    assert os.listdir(bin_dir) == ["prog"]


def test_a_changed_check_value_is_a_mismatch(launcher_build, bin_dir):
    # A deflated entry whose zlib stream is sound, checked against the
    # package's own value of it.
    exe = pack(bin_dir / "prog", [binary("data.bin", b"payload"), script("main", "print('ran')")])
    package, checks = record_named(exe, b"crc32")
    index = [r.name for r in package.records].index(b"data.bin")
    patch(exe, package.start + checks.data_offset + 4 * index, (zlib.crc32(b"payloaD")).to_bytes(4, "little"))
    result = run(exe)
    assert (result.status, result.out, result.err) == (255, b"", MISMATCH % b"data.bin")


@pytest.mark.parametrize("length_change, message", [
    (-4, b"The package's check values do not match its table\n"),
    (None, b"The package carries no check values\n"),
])
def test_check_values_that_do_not_fit_the_table_stop_the_run(launcher_build, bin_dir, length_change, message):
    exe = pack(bin_dir / "prog", [script("main", "print('ran')")])
    package, checks = record_named(exe, b"crc32")
    record = package.start + package.toc_offset + checks.offset
    if length_change is None:
        patch(exe, record + 17, b"?")  # another kind: no check values at all
    else:
        patch(exe, record + 8, (checks.stored_length + length_change).to_bytes(4, "little"))
    result = run(exe)
    assert (result.status, result.out, result.err) == (255, b"", message)
    assert os.listdir(bin_dir) == ["prog"]


# Runs the executable and prints its status and the peak memory of the run.
PEAK_MEMORY = r"""
import resource, subprocess, sys
done = subprocess.run([sys.argv[1]], capture_output=True)
print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.stdout.flush()
sys.stdout.buffer.write(done.stdout + b"--\n" + done.stderr)
"""


@pytest.mark.parametrize("field, message", [
    (12, b"Damaged entry data.bin: %d bytes cannot inflate to 2147483647\nError decompressing data.bin\n"),
    (8, b"Cannot read data.bin from the package\n"),
])
def test_an_absurd_length_is_refused_before_memory_is_taken(launcher_build, bin_dir, field, message):
    exe = pack(bin_dir / "prog", [binary("data.bin", b"small" * 100), script("main", "print('ran')")])
    package, entry = record_named(exe, b"data.bin")
    patch(exe, package.start + package.toc_offset + entry.offset + field, (2**31 - 1).to_bytes(4, "little"))
    completed = subprocess.run([PYTHON, "-c", PEAK_MEMORY, exe], capture_output=True, env=clean_env(), check=True)
    head, out = completed.stdout.split(b"\n", 1)
    status, peak_kib = map(int, head.split())
    assert (status, out) == (255, b"--\n" + message.replace(b"%d", str(entry.stored_length).encode()))
    assert peak_kib < 64 * 1024  # nowhere near the 2 GiB claimed
    assert os.listdir(bin_dir) == ["prog"]


@pytest.mark.parametrize("tmp_full", [False, True], ids=["tmp-has-room", "tmp-full-too"])
def test_a_full_temporary_directory_gives_way_to_the_next_place(launcher_build, bin_dir, tmp_full):
    # Inside the namespace the temporary directory (/mnt) is a small memory
    # file system that the interpreter library does not fit; /tmp, a fresh
    # one, has room or is as full.
    exe = pack(bin_dir / "prog", [script("main", "import sys; print('ran in', sys.path[0])")])
    # The executable is reached through /srv: its own folder is under /tmp.
    mounts = ["mount --bind %s /srv" % bin_dir, "mount -t tmpfs -o size=2m none /mnt",
              "mount -t tmpfs -o size=%s none /tmp" % ("2m" if tmp_full else "64m")]
    result = run("sh", "-c", '"$0"; echo "status $?"; ls -A /mnt /tmp', "/srv/prog",
                 env=clean_env(TMPDIR="/mnt", XDG_RUNTIME_DIR="/mnt"), prefix=in_mount_namespace(*mounts))
    lines = result.out.decode().splitlines()
    if tmp_full:
        # Said once, for the last place tried; both are left empty.
        assert result.err == b"Cannot write libpython3.11.so.1.0: No space left on device\n"
        assert lines == ["status 255", "/mnt:", "", "/tmp:"]
    else:
        assert result.err == b""
        assert lines[0].startswith("ran in /tmp/.vesk-")
        assert lines[1:] == ["status 0", "/mnt:", "", "/tmp:"]


def test_the_finished_tool_carries_check_values_for_every_entry(launcher_build):
    exe = BUILD_DIR / "vesk"
    data = exe.read_bytes()
    package = read_package(exe)
    *entries, checks = package.records
    assert {KIND_BINARY, KIND_MODULE, KIND_ARCHIVE, KIND_SCRIPT} <= {r.kind for r in entries}
    assert (checks.kind, checks.name, checks.stored_length) == (KIND_CHECK_VALUES, b"crc32", 4 * len(entries))
    values = data[package.start + checks.data_offset:][:checks.stored_length]
    for index, record in enumerate(entries):
        stored = data[package.start + record.data_offset:][:record.stored_length]
        content = zlib.decompress(stored) if record.flag == 1 else stored
        assert values[4 * index:4 * index + 4] == zlib.crc32(content).to_bytes(4, "little"), record.name


# One entry of each kind the finished tool carries, with no zlib stream of
# its own that would catch the damage first.
@pytest.mark.parametrize("name", [b"encodings.zip", b"vesk_crc.cpython-311-x86_64-linux-gnu.so", b"imputil",
                                  b"archive_rt", b"vesk.pyz", b"vesk"])
def test_one_flipped_bit_in_any_entry_of_the_finished_tool_is_named(launcher_build, bin_dir, temp_dir, name):
    exe = bin_dir / "vesk"
    exe.write_bytes((BUILD_DIR / "vesk").read_bytes())
    os.chmod(exe, 0o755)
    package, entry = record_named(exe, name)
    position = package.start + entry.data_offset + entry.stored_length // 2
    patch(exe, position, bytes([exe.read_bytes()[position] ^ 0x04]))
    result = run(exe, "-h", env=clean_env(TMPDIR=temp_dir))
    assert (result.status, result.out, result.err) == (255, b"", MISMATCH % name)
    assert os.listdir(bin_dir) == ["vesk"]
    assert os.listdir(temp_dir) == []
