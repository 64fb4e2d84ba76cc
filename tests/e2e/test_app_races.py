"""A file replaced between being read ahead and its turn: what was read
ahead is never applied to whatever holds the name later. The replacement
is driven by inotify (inotifywait): the moment the reader threads have read
the file, it is swapped, while the run is still busy with a file before it
(a link to a large file, read at its own turn)."""
import os
import select
import shutil
import subprocess
import time
import zlib

import pytest

from app_helpers import vesk_command, tool_environment
from pack_helpers import HANG_GUARD_SECONDS

BIG = 384 << 20     # long enough to read that the swap comes first
STAMP = b"2000-01-05 09:07:03"


def line(crc, size, name):
    return b"%08X  %s %10d  %s\r\n" % (crc, STAMP, size, name)


def big_file(path):
    block = bytes(range(256)) * 4096
    crc = 0
    with open(path, "wb") as f:
        for _ in range(BIG // len(block)):
            f.write(block)
            crc = zlib.crc32(block, crc)
    return crc


def names_in_order(tree):
    """A link and a file whose names the directory lists in that order (the
    order of a verification's pass)."""
    for attempt in range(200):
        link, victim = "link%d" % attempt, "victim%d" % attempt
        (tree / link).touch()
        (tree / victim).touch()
        order = [name for name in os.listdir(tree) if name in (link, victim)]
        os.remove(tree / link)
        os.remove(tree / victim)
        if order == [link, victim]:
            return link, victim
    pytest.skip("no pair of names listed in the order needed")


def swapped_in_fifo(path):
    os.mkfifo(str(path) + ".new")
    os.replace(str(path) + ".new", path)


def swapped_in_good_file(path):
    with open(str(path) + ".new", "wb") as f:
        f.write(b"good")
    os.replace(str(path) + ".new", path)


def watch_in_place(watch, probe):
    """Wait until inotifywait watches: it says nothing when its watch is in
    place, so a file is read until the watch reports it."""
    probe.write_bytes(b"probe")
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while time.monotonic() < deadline:
        with open(probe, "rb") as f:
            f.read()
        ready, _, _ = select.select([watch.stdout.fileno()], [], [], 0.1)
        if ready and b"probe" in os.read(watch.stdout.fileno(), 4096):
            os.remove(probe)
            return
    pytest.fail("inotifywait did not start watching")


def wait_and_swap(watch, run, victim, swap):
    """Swap the file the moment inotify reports it read; False
    when the run ends (or the guard's time passes) before that."""
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    fd = watch.stdout.fileno()
    seen = b""
    while run.poll() is None and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            seen += os.read(fd, 4096)
            if victim.encode() in seen.split(b"\n"):
                swap()
                return True
    return False


# What takes the file's place, and what the run must say of the name then.
SWAPS = [
    pytest.param(swapped_in_fifo, b"! Can't read {path}: not a regular file", id="fifo"),
    pytest.param(swapped_in_good_file, None, id="good-file"),
]


@pytest.mark.parametrize("swap, said", SWAPS)
def test_a_file_swapped_after_it_was_read_ahead_is_judged_as_it_is_then(tmp_path, swap, said):
    if shutil.which("inotifywait") is None:
        pytest.skip("inotifywait (inotify-tools) is needed")
    tree = tmp_path / "tree"
    tree.mkdir()
    link, victim = names_in_order(tree)
    big_crc = big_file(tmp_path / "big")
    os.symlink(tmp_path / "big", tree / link)
    (tree / victim).write_bytes(b"damaged")
    # A second file, so that the files are read ahead (a lone one is read at
    # its turn).
    (tree / "other").write_bytes(b"other")
    (tree / "vsk-crc.txt").write_bytes(line(big_crc, BIG, link.encode())
                                       + line(zlib.crc32(b"good"), 4, victim.encode())
                                       + line(zlib.crc32(b"other"), 5, b"other"))
    watch = subprocess.Popen(["inotifywait", "-m", "-q", "-e", "access", "--format", "%f", str(tree)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        watch_in_place(watch, tree / "probe")
        run = subprocess.Popen(vesk_command() + ["-t", "-d"], cwd=tree, env=tool_environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        swapped = wait_and_swap(watch, run, victim, lambda: swap(tree / victim))
        out, err = run.communicate(timeout=HANG_GUARD_SECONDS)
        assert swapped, "the run ended before it read %s ahead: %r" % (victim, out)
    finally:
        watch.kill()
        watch.wait()
    path = os.path.join(os.fsencode(tree), victim.encode())
    lines = out.splitlines()
    assert not [text for text in lines if text.startswith(b"# Deleted")], out
    assert os.path.lexists(tree / victim)
    assert not [text for text in lines if text.startswith(b"! Bad CRC") and text.endswith(victim.encode())], out
    if said is None:
        assert run.returncode == 0, (out, err)
        assert b"Out of 3 files all appear correct." in lines
    else:
        assert run.returncode == 1, (out, err)
        assert said.replace(b"{path}", path) in lines, out
