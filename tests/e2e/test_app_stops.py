"""Ending a run early: signals at several moments, a reader that closes the
pipe, closed standard streams. Nothing is left behind, an old list stays
whole, and the end is one clear line or silence, never a traceback. A run
stopped by a signal ends by that signal, so that a script around it stops
too."""
import fcntl
import os
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

from app_helpers import (HANG_GUARD_SECONDS, LIST, OLD_LIST, TerminalRun, leftovers, listed_names, make_tree,
                         run_vesk, tool_environment, vesk_command)
from pack_helpers import PRIVATE_DIR_PREFIX
from test_app_native_crc import reading_far_into, sparse_file

MIB = 1 << 20
FILES_PER_DIRECTORY = 300
FOOTER = re.compile(rb"# (Get vesk from|Made by vesk) ")


@pytest.fixture(autouse=True)
def no_core_files():
    """A run ended by SIGQUIT dumps no core into the tree (the limit is
    inherited by every run started here)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
    yield
    resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))


@pytest.fixture
def tool(tmp_path):
    """A copy of the tool in a directory of its own: what its launcher
    unpacks beside it must be gone after every end."""
    command = vesk_command()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if len(command) == 1:
        command = [str(shutil.copy2(command[0], bin_dir / "vesk"))]
    return bin_dir, command


SMALLEST_PIPE = 4096


def build_tree(root):
    """Three directories of small files, the middle one with a large sparse
    file that takes a while to read; each with a list from before."""
    names = ["sub1", "sub2", "sub3"]
    make_tree(root, {name: {"f%03d" % i: b"%s %d" % (name.encode(), i) for i in range(FILES_PER_DIRECTORY)}
                     for name in names})
    with open(root / "sub2" / "large", "wb") as f:
        f.truncate(512 * MIB)
    for path in [root] + [root / name for name in names]:
        (path / LIST).write_bytes(OLD_LIST)
    return [root] + [root / name for name in names]


def entering(name):
    return lambda line: line.startswith(b"# Entering ") and line.endswith(b"/" + name + b"...")


# Moments at which the run is asked to stop: (words, the line to wait for
# before the signal, or None to send it at once).
MOMENTS = {
    "at-start": (["-r", "-c"], None),
    "after-the-header": (["-r", "-c"], lambda line: line.startswith(b"# vesk CRC data - ")),
    "in-the-middle-of-a-list": (["-r", "-c"], lambda line: line.endswith(b"  f150")),
    "reading-a-large-file": (["-r", "-c"], entering(b"sub2")),
    "while-verifying": (["-r", "-t"], entering(b"sub2")),
}
STOPS = {signal.SIGTERM: b"ABORT: Terminated", signal.SIGHUP: b"ABORT: Hangup", signal.SIGINT: b"ABORT: Interrupted",
         signal.SIGQUIT: b"ABORT: Quit"}


def lists_whole(directories, before, created):
    """Each list is the one from before or, in a creation, a complete new one."""
    for directory in directories:
        content = (directory / LIST).read_bytes()
        if content != before[directory]:
            assert created and FOOTER.match(content.split(b"\r\n")[-2]), directory
    return True


@pytest.mark.parametrize("signum", list(STOPS), ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("moment", list(MOMENTS))
def test_a_signal_leaves_no_temporary_file_and_every_list_whole(tmp_path, tool, moment, signum):
    bin_dir, command = tool
    root = tmp_path / "tree"
    directories = build_tree(root)
    words, wanted = MOMENTS[moment]
    if "-t" in words:       # lists that name the large file, which is then read
        assert run_vesk(root, "-r", "-c", "-1").status == 0
    before = {directory: (directory / LIST).read_bytes() for directory in directories}
    run = TerminalRun(root, *words, command=command)
    if wanted is not None:
        run.wait_for_line(wanted)
    run.process.send_signal(signum)
    status, _lines, err = run.finish()

    # Ended by the signal itself, once the clean-up is done.
    assert status == -signum, (status, err)
    if err == b"":
        # Only before the application runs: the launcher's own handler ends it.
        assert moment == "at-start", (status, err)
    else:
        assert err.endswith(STOPS[signum] + b"\n"), err
        assert b"Traceback" not in err
    assert leftovers(root) == []
    assert lists_whole(directories, before, "-c" in words)
    assert os.listdir(bin_dir) == ["vesk"]


# The renames that put new lists in the old ones' places, in which a stop
# signal is sent (strace delivers it as the call begins): the first, one in
# the middle and the last of a run over seven directories.
RENAMES_STOPPED = (1, 4, 7)


@pytest.mark.parametrize("when", RENAMES_STOPPED)
def test_a_signal_during_the_renames_leaves_each_list_old_or_new_and_whole(tmp_path, tool, when):
    # Each old list is held open across the rename that replaces it and let
    # go later: a stop in the middle of the replacements still leaves every
    # list whole, the old one or the new one, and no temporary file.
    bin_dir, command = tool
    root = tmp_path / "tree"
    make_tree(root, {"d%d" % n: {"f": b"%d" % n} for n in range(6)})
    directories = [root] + [root / ("d%d" % n) for n in range(6)]
    for directory in directories:
        (directory / LIST).write_bytes(OLD_LIST)
    before = {directory: OLD_LIST for directory in directories}
    inject = "inject=rename,renameat,renameat2:signal=SIGTERM:when=%d" % when
    done = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename,renameat,renameat2",
                           "-e", inject] + command + ["-r", "-c", "-1"], cwd=root, env=tool_environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD_SECONDS)
    assert done.returncode == -signal.SIGTERM, done
    assert done.stderr.endswith(b"ABORT: Terminated\n") and b"Traceback" not in done.stderr, done.stderr
    assert leftovers(root) == []
    assert lists_whole(directories, before, True)
    # The renames begun before the stop took effect, and their lists are new.
    replaced = [directory for directory in directories if (directory / LIST).read_bytes() != OLD_LIST]
    assert len(replaced) >= when, replaced
    assert os.listdir(bin_dir) == ["vesk"]


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def test_ctrl_c_stops_the_script_around_the_run(tmp_path, tool):
    # `for ...; do vesk ...; done` in a shell: Ctrl-C reaches the shell and
    # the run alike, and the shell waits for the run; it goes on with the
    # loop when the run seems to have ended by itself, and stops only when
    # the run ended by the signal too.
    bin_dir, command = tool
    root = tmp_path / "tree"
    make_tree(root, {"a": b"1"})
    (root / LIST).write_bytes(OLD_LIST)
    endless = sparse_file(root / "endless")
    # A run after the first finds no endless file, and ends at once.
    loop = 'for run in 1 2 3; do "$@"; echo "after run $run"; rm -f endless; done'
    shell = subprocess.Popen(["bash", "-c", loop, "bash"] + command + ["-c", "-1"], cwd=root,
                             env=tool_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while not any(reading_far_into(run, endless) for run in children(shell.pid)):
            assert shell.poll() is None and time.monotonic() < deadline, "the run never read the endless file"
            time.sleep(0.01)
        os.killpg(shell.pid, signal.SIGINT)     # what the terminal does at Ctrl-C
        out, err = shell.communicate(timeout=HANG_GUARD_SECONDS)
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
    assert (shell.returncode, out, err) == (-signal.SIGINT, b"", b"ABORT: Interrupted\n")
    assert (root / LIST).read_bytes() == OLD_LIST
    assert leftovers(root) == []
    assert os.listdir(bin_dir) == ["vesk"]


def test_a_second_signal_does_not_cut_the_clean_up(tmp_path, tool):
    bin_dir, command = tool
    root = tmp_path / "tree"
    build_tree(root)
    run = TerminalRun(root, "-r", "-c", command=command)
    run.wait_for_line(entering(b"sub2"))
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        run.process.send_signal(signum)
    status, _lines, err = run.finish()
    # Signals that wait together are taken lowest number first: any of them
    # may be the one that stops the run, and any that came by its end the
    # one that ends the process; the others change nothing.
    assert -status in STOPS and err.count(b"ABORT: ") == 1, (status, err)
    assert any(err.endswith(line + b"\n") for line in STOPS.values()), err
    assert leftovers(root) == []
    assert os.listdir(bin_dir) == ["vesk"]


STORM_RUNS = 150


def test_stops_that_keep_coming_never_cut_the_clean_up(tmp_path, tool):
    # A stop signal sent again and again from some moment of the run on:
    # whichever moment it first lands in (the launcher's start, the run, the
    # interpreter's end, the launcher's clean-up), the private folder goes,
    # and a run that said it stopped ends with the stop's status. Runs of a
    # second each would take too long: the moments are many short runs'.
    bin_dir, command = tool
    root = tmp_path / "tree"
    make_tree(root, {"f%02d" % i: b"%d" % i for i in range(40)})
    # The storm's first moments spread over a whole run as long as one takes
    # now: on a busy machine the start alone can outlast a fixed spread, and
    # no storm would then reach the run itself.
    started = time.monotonic()
    subprocess.run(command + ["-c", "-1"], cwd=root, env=tool_environment(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=HANG_GUARD_SECONDS)
    spread = max(0.08, 1.2 * (time.monotonic() - started))
    ends = set()
    for run in range(STORM_RUNS):
        process = subprocess.Popen(command + ["-c", "-1"], cwd=root, env=tool_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(spread * (run % 40) / 40)     # the storm starts at another moment each run
        while process.poll() is None:
            process.send_signal(signal.SIGTERM)
            time.sleep(0.0002)
        err = process.stderr.read()
        process.wait(timeout=HANG_GUARD_SECONDS)
        process.stderr.close()
        assert os.listdir(bin_dir) == ["vesk"], (run, process.returncode, err)
        # Ended by the signal: before the run began or after it was done,
        # without a word, or by the run's stop; or done before the signal came.
        assert (process.returncode, err) in {(-signal.SIGTERM, b""), (-signal.SIGTERM, b"ABORT: Terminated\n"),
                                             (0, b"")}, (run, process.returncode, err)
        ends.add(err)
        assert leftovers(root) == []
    assert b"ABORT: Terminated\n" in ends, ends


def test_an_ignored_hangup_stays_ignored(tmp_path, tool):
    # nohup: a hang-up must not end the run, which then completes.
    _bin_dir, command = tool
    root = tmp_path / "tree"
    make_tree(root, {"a": b"1"})
    with open(root / "large", "wb") as f:
        f.truncate(512 * MIB)
    process = subprocess.Popen(command + ["-c", "-1"], cwd=root, env=tool_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    for _ in range(20):
        process.send_signal(signal.SIGHUP)
    out, err = process.communicate(timeout=HANG_GUARD_SECONDS)
    assert (process.returncode, out, err) == (0, b"", b"")
    assert listed_names(root / LIST) == [b"a", b"large"]


@pytest.mark.parametrize("words", [["-r", "-c"], ["-r", "-t"]], ids=["create", "verify"])
def test_a_reader_that_closes_the_pipe_ends_the_run_quietly(tmp_path, tool, words):
    bin_dir, command = tool
    root = tmp_path / "tree"
    # Old lists that name none of the files: each directory has lines enough
    # to fill the output pipe in either mode.
    directories = build_tree(root)
    before = {directory: (directory / LIST).read_bytes() for directory in directories}
    # The smallest pipe the kernel makes, so the run cannot write all its
    # lines into it and finish before the reader goes away.
    reading, writing = os.pipe()
    fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, SMALLEST_PIPE)
    with open(reading, "rb") as output:
        with open(writing, "wb") as tool_end:
            process = subprocess.Popen(command + words, cwd=root, env=tool_environment(), stdin=subprocess.DEVNULL,
                                       stdout=tool_end, stderr=subprocess.PIPE)
        first = output.readline()               # as `vesk ... | head -1` does
    err = process.stderr.read()
    status = process.wait(timeout=HANG_GUARD_SECONDS)
    assert first
    assert status in (2, -signal.SIGPIPE), (status, err)
    assert err == b""
    assert leftovers(root) == []
    assert lists_whole(directories, before, "-c" in words)
    # The run ended at once: the last directory was never reached.
    assert (directories[-1] / LIST).read_bytes() == before[directories[-1]]
    assert os.listdir(bin_dir) == ["vesk"]


def closing(*fds):
    return lambda: [os.close(fd) for fd in fds]


# (words, standard streams closed, status, standard error)
CLOSED_STREAMS = [
    (["-t"], (0, 1), 2, b"ABORT: Can't write to standard output: [Errno 9] Bad file descriptor\n"),
    (["-h"], (1,), 2, b"ABORT: Can't write to standard output: [Errno 9] Bad file descriptor\n"),
    (["-c", "-1"], (0, 1), 0, b""),      # nothing to show: the list is made
    (["-t"], (0, 1, 2), 2, b""),         # nowhere to say it: the status does
]


@pytest.mark.parametrize("words, closed, status, err", CLOSED_STREAMS)
def test_closed_standard_streams(tmp_path, tool, words, closed, status, err):
    _bin_dir, command = tool
    root = tmp_path / "tree"
    make_tree(root, {"a": b"1", "b": b"22"})
    assert run_vesk(root, "-c", "-1").status == 0
    list_before = (root / LIST).read_bytes()
    completed = subprocess.run(command + words, cwd=root, env=tool_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE if 2 not in closed else None,
                               preexec_fn=closing(*closed), timeout=HANG_GUARD_SECONDS)
    assert completed.returncode == status
    if 2 not in closed:
        assert completed.stderr == err
    # Nothing meant for the screen ended up in a file the run opened.
    assert listed_names(root / LIST) == [b"a", b"b"]
    if "-c" not in words:
        assert (root / LIST).read_bytes() == list_before
    assert not [name for name in os.listdir(root) if name.startswith(PRIVATE_DIR_PREFIX)]


def test_output_to_a_full_device_is_a_failure(tmp_path):
    # Every line is lost: the run cannot pass as a success.
    root = tmp_path / "tree"
    make_tree(root, {"a": b"1"})
    assert run_vesk(root, "-c", "-1").status == 0
    with open("/dev/full", "wb") as full:
        completed = subprocess.run(vesk_command() + ["-t"], cwd=root, env=tool_environment(), stdin=subprocess.DEVNULL,
                                   stdout=full, stderr=subprocess.PIPE, timeout=HANG_GUARD_SECONDS)
    assert (completed.returncode, completed.stderr) == (
        2, b"ABORT: Can't write to standard output: [Errno 28] No space left on device\n")
