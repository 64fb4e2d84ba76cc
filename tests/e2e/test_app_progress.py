"""The progress line: on standard error when that is a terminal (a
pseudo-terminal here), or as --progress and --no-progress say; never in a run
that prints nothing, never in a list, the log or standard output. When it is
not shown it costs nothing per file: strace counts the same system calls as
with --no-progress."""
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from app_helpers import LIST, make_tree, run_vesk, syscalls_of_main_thread, tool_environment, vesk_command
from pack_helpers import HANG_GUARD_SECONDS

FILES = {"f%03d" % n: bytes([n % 256]) * (n * 37) for n in range(120)}
PROGRESS = re.compile(rb"\r\d+ files, \d+(\.\d)? (bytes|KiB|MiB|GiB)(, \d+(\.\d)? (bytes|KiB|MiB|GiB)/s)?\x1b\[K")


def run_with_stderr(cwd, stderr_terminal, *args):
    """(status, standard output, standard error) of a run whose standard
    error is a pseudo-terminal or a pipe; standard output is a pipe."""
    if not stderr_terminal:
        result = run_vesk(cwd, *args)
        return result.status, result.out, result.err
    master, slave = os.openpty()
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(vesk_command() + list(args), cwd=cwd, env=tool_environment(),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
        os.close(slave)
        received = b""
        while True:
            ready, _, _ = select.select([master], [], [], HANG_GUARD_SECONDS)
            assert ready, "the run did not end"
            try:
                data = os.read(master, 65536)
            except OSError:     # EIO: the run closed its end
                data = b""
            if not data:
                break
            received += data
        os.close(master)
        status = process.wait(timeout=HANG_GUARD_SECONDS)
        out.seek(0)
        return status, out.read(), received


# (standard error a terminal, options, progress shown).
CASES = [
    pytest.param(True, (), True, id="terminal"),
    pytest.param(True, ("--no-progress",), False, id="terminal-no-progress"),
    pytest.param(True, ("--status",), False, id="terminal-status"),
    pytest.param(True, ("--status", "--progress"), True, id="terminal-status-progress"),
    pytest.param(True, ("--quiet",), True, id="terminal-quiet"),
    pytest.param(False, (), False, id="pipe"),
    pytest.param(False, ("--progress",), True, id="pipe-progress"),
    pytest.param(False, ("--progress", "--no-progress"), False, id="pipe-last-one-counts"),
]


def prepared(root, work):
    make_tree(root, FILES)
    if work != "-c":
        assert run_vesk(root, "-c", "-1").status == 0
        (root / "f100").write_bytes(b"changed")        # a problem for the log
        (root / "new").write_bytes(b"new")              # a file the list does not name


# Times and the seconds a run took: all that may differ between two runs.
TIMES = re.compile(rb"\d+\.\d\d seconds|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d( \(\w+\))?")


@pytest.mark.parametrize("work", ["-c", "-t"], ids=["create", "verify"])
@pytest.mark.parametrize("terminal, options, shown", CASES)
def test_progress_line(tmp_path, terminal, options, shown, work):
    runs = {}
    for name, progress in (("plain", ("--no-progress",)), ("tested", ())):
        root = tmp_path / name
        prepared(root, work)
        log = str(tmp_path / (name + ".log"))
        if progress:
            runs[name] = run_vesk(root, work, "-l", log, *options, *progress)
        else:
            runs[name] = run_with_stderr(root, terminal, work, "-l", log, *options)
    plain, (status, out, err) = runs["plain"], runs["tested"]
    assert status == plain.status
    # Standard output is what it is without progress.
    assert TIMES.sub(b"", out).replace(os.fsencode(tmp_path / "tested"), b"{root}") == \
        TIMES.sub(b"", plain.out).replace(os.fsencode(tmp_path / "plain"), b"{root}")
    if shown:
        # Each drawing replaces the one before on its line, and the line is
        # taken away at the end.
        assert err.startswith(b"\r") and err.endswith(b"\r\x1b[K"), err
        drawings = PROGRESS.findall(err)
        assert drawings and PROGRESS.sub(b"", err).replace(b"\r\x1b[K", b"") == b"", err
        done = [int(number) for number in re.findall(rb"\r(\d+) files", err)]
        assert done == sorted(done) and 1 <= done[-1] <= len(FILES) + 1, done
    else:
        assert err == b""
    # Nothing of it in the list or the log.
    for path in (tmp_path / "tested" / LIST, tmp_path / "tested.log"):
        if path.exists():
            assert b"\x1b" not in path.read_bytes() and b"\r\r" not in path.read_bytes()


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("work", [("-c", "-1"), ("-t",)], ids=["create", "verify"])
def test_no_system_call_per_file_without_a_terminal(tree, work):
    many = {"f%04d" % n: b"x" * n for n in range(600)}
    make_tree(tree, many)
    assert run_vesk(tree, "-c", "-1").status == 0     # each run then finds the same
    without = syscalls_of_main_thread(tree, *work, "--no-progress")
    default = syscalls_of_main_thread(tree, *work)
    forced = syscalls_of_main_thread(tree, *work, "--progress")
    # Standard error is a file: the default asks once whether it is a
    # terminal, and that is all; the forced line writes to it. A call per
    # file would differ by hundreds; the launcher's start differs by a few
    # calls when other runs of the same tool start at the same moment (where
    # it extracts to is then contended), so a handful is not counted.
    difference = sum(((default - without) + (without - default)).values())
    assert difference <= len(many) // 20, (default - without, without - default)
    assert forced["write"] > default["write"]


# A drawing that names the large file being read and its share done.
SHARE_DRAWING = re.compile(rb"\r\d+ files, \d+(\.\d)? (bytes|KiB|MiB|GiB)(, \d+(\.\d)? (bytes|KiB|MiB|GiB|TiB)/s)?"
                           rb", big (\d+)%\x1b\[K")


@pytest.mark.parametrize("others", [0, 3], ids=["read-at-its-turn", "read-ahead-among-others"])
def test_a_large_file_shows_its_share_done(tmp_path, others):
    root = tmp_path / "tree"
    make_tree(root, {"small%d" % n: b"s" * (n + 1) for n in range(others)})
    with open(root / "big", "wb") as f:
        f.truncate(64 << 30)    # holes: read fast, and still far too long to wait for
    master, slave = os.openpty()
    process = subprocess.Popen(vesk_command() + ["-c", "-1"], cwd=root, env=tool_environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    received = b""
    try:
        # Until the share has moved on from 0%, then the run is stopped.
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while not any(int(match[-1]) > 0 for match in SHARE_DRAWING.findall(received)):
            assert time.monotonic() < deadline and process.poll() is None, received
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                received += os.read(master, 65536)
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=HANG_GUARD_SECONDS)
        while select.select([master], [], [], 0.1)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:     # EIO: the run closed its end
                break
            if not data:
                break
            received += data
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    assert status == -signal.SIGTERM
    shares = [int(match[-1]) for match in SHARE_DRAWING.findall(received)]
    assert shares == sorted(shares) and shares[-1] < 100, shares
    assert b"ABORT: Terminated" in received
