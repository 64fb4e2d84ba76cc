"""Shared helpers of the application's end-to-end tests.

The tests run the finished executable, VESK_BUILD_DIR/vesk. While the launcher
is being built, VESK_COMMAND may name another command line to run instead
(for example "/usr/bin/python3.11 -E -s -S app/vesk.py").
"""
import atexit
import collections
import os
import re
import select
import shlex
import shutil
import subprocess
import tempfile
import time
import tty
import zlib

import pytest

import pack_helpers
# A run that does not end by HANG_GUARD_SECONDS is a hang (a FIFO opened, a
# link loop followed): the test fails instead of waiting forever.
from pack_helpers import BUILD_DIR, HANG_GUARD_SECONDS

# The list's name when the command line names none.
LIST = "vsk-crc.txt"
# An earlier list, as a new creation may replace it: only a file that reads
# as a list (or an empty one) is ever replaced.
OLD_LIST = (b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)\r\n\r\n"
            b"00000000  2000-01-05 09:07:03          0  old-entry\r\n")


def vesk_command():
    override = os.environ.get("VESK_COMMAND")
    if override:
        return shlex.split(override)
    executable = BUILD_DIR / "vesk"
    if not executable.exists():
        pytest.fail("%s is not built" % executable)
    return [str(executable)]


def runs_real_executable():
    return not os.environ.get("VESK_COMMAND")


def tool_environment(extra=None):
    env = dict(os.environ)
    # Local time is UTC, so that listed times are known in advance.
    env["TZ"] = "UTC"
    env.pop("VESK_COMMAND", None)
    if extra:
        env.update(extra)
    return env


class Result(pack_helpers.Result):
    @property
    def lines(self):
        if not self.out:
            return []   # a run that printed nothing (a quiet one with nothing wrong)
        return self.out.split(b"\n")[:-1] if self.out.endswith(b"\n") else self.out.split(b"\n")


_reachable_copies = {}


def reachable_command(command):
    """The command with the real executable copied, once per session, into a
    directory every user can enter: the build may lie below one that only its
    owner can (a clone in a private temporary directory), and an unprivileged
    run must still find the tool."""
    if not runs_real_executable():
        return command
    executable = command[0]
    if executable not in _reachable_copies:
        directory = tempfile.mkdtemp(prefix="vesk-app-e2e-bin-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        copy = os.path.join(directory, "vesk")
        shutil.copy2(executable, copy)
        _reachable_copies[executable] = copy
    return [_reachable_copies[executable]] + command[1:]


def run_vesk(cwd, *args, env=None, prefix=()):
    """Run the tool in cwd with the given words (str or bytes); with a prefix
    that changes the user, through a copy that user can reach."""
    tool = reachable_command(vesk_command()) if prefix else vesk_command()
    command = list(prefix) + tool + [os.fsencode(a) if isinstance(a, str) else a for a in args]
    completed = subprocess.run(command, cwd=cwd, env=tool_environment(env), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=HANG_GUARD_SECONDS)
    return Result(completed)


def make_tree(root, tree):
    """Create files (bytes content) and directories (dicts) below root."""
    root = os.fsencode(root)
    os.makedirs(root, exist_ok=True)
    for name, content in tree.items():
        path = os.path.join(root, os.fsencode(name))
        if isinstance(content, dict):
            make_tree(path, content)
        else:
            with open(path, "wb") as f:
                f.write(content)


def crc(data):
    return b"%08X" % zlib.crc32(data)


HEADER = re.compile(rb"# vesk CRC data - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                    rb"\((Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)\)")
# A list's last line: where to get the tool, when the build names a place,
# or the version that wrote it.
FOOTER = re.compile(rb"[#;] (Get vesk from \S+|Made by vesk \S+)")
TOTALS = re.compile(rb"# (\d+) files \((\d+) bytes\) processed in \d+\.\d\d seconds\.")


def list_lines(path):
    """The lines of a list file, checking that every one ends with CR LF."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\r\n") or data == b""
    lines = data.split(b"\r\n")[:-1]
    assert all(b"\n" not in line and b"\r" not in line for line in lines)
    return lines


def data_lines(path):
    return [line for line in list_lines(path) if line and not line.startswith(b"#")]


DATA_LINE = re.compile(rb"([0-9A-F]{8})  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)( *\d+)  (.*)\Z", re.DOTALL)


def parse_data_line(line):
    """(crc digits, time, size, name) of a data line the tool wrote."""
    match = DATA_LINE.match(line)
    assert match, line
    digits, stamp, size, name = match.groups()
    assert len(size) >= 11
    return digits, stamp, int(size), name


def listed_names(path):
    return [parse_data_line(line)[3] for line in data_lines(path)]


def listed_crcs(path):
    """name -> CRC digits of a list file's data lines."""
    return {parse_data_line(line)[3]: parse_data_line(line)[0] for line in data_lines(path)}


# The line that follows a bad CRC and tells what the list's size and time
# say about it.
CAUSE = re.compile(rb"\* (truncated: \d+ bytes, \d+ when listed|grown: \d+ bytes, \d+ when listed"
                   rb"|changed after the list was made: modified [-0-9: ]{19}, [-0-9: ]{19} when listed"
                   rb"|same size and time, different content)")


def size_cause(size, listed_size):
    """The cause line of a file whose size changed."""
    return b"* %s: %d bytes, %d when listed" % (b"truncated" if size < listed_size else b"grown", size, listed_size)


# The line a run writes into a log before its first line there: its start
# and the folders it works in.
RUN_HEADER = re.compile(rb"# Run of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} in [^\n]+")


def log_without_headers(path):
    """What the runs wrote into the log at path, without the header line
    each run writes before its first line there (checked to be there)."""
    content = path.read_bytes()
    assert RUN_HEADER.match(content) or not content, content
    return b"\n".join(line for line in content.split(b"\n") if not RUN_HEADER.fullmatch(line))


def causes_taken_out(lines):
    """The lines without the cause that follows each bad CRC, after checking
    that one does: for the tests whose subject is not the cause (a time
    changed or not within the same second)."""
    kept = []
    for number, line in enumerate(lines):
        if line.startswith(b"! Bad CRC: "):
            assert number + 1 < len(lines) and CAUSE.fullmatch(lines[number + 1]), lines
        elif number and lines[number - 1].startswith(b"! Bad CRC: "):
            continue
        kept.append(line)
    return kept


def write_list(path, entries, line_end=b"\r\n"):
    """A list file written by hand: (crc digits, size, name) per line."""
    lines = [b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)", b""]
    for digits, size, name in entries:
        lines.append(b"%s  2000-01-05 09:07:03%11d  %s" % (digits, size, name))
    lines += [b"", b"# %d files (0 bytes) processed in 0.00 seconds." % len(entries)]
    with open(path, "wb") as f:
        f.write(line_end.join(lines) + line_end)


class TerminalRun:
    """The tool started with a terminal as its standard output, so that it
    writes each line the moment it is made: a test can act at a known point
    of the run (send a signal, stop it, change the tree)."""

    def __init__(self, cwd, *args, command=None):
        master, slave = os.openpty()
        tty.setraw(slave)       # lines come as written, without CR added
        words = [os.fsencode(a) if isinstance(a, str) else a for a in args]
        self.process = subprocess.Popen((command or vesk_command()) + words, cwd=cwd, env=tool_environment(),
                                        stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        self.terminal = master
        self.received = b""

    def _read(self, timeout):
        """Add what the terminal holds within timeout seconds; False at its end."""
        ready, _, _ = select.select([self.terminal], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.terminal, 65536)
        except OSError:     # EIO: every writer has closed it, the run is over
            data = b""
        self.received += data
        return bool(data)

    def wait_for_line(self, wanted):
        """Read until a whole line for which wanted(line) holds; the line."""
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while time.monotonic() < deadline:
            for line in self.received.split(b"\n")[:-1]:
                if wanted(line):
                    return line
            if not self._read(0.05):
                break
        pytest.fail("no such line came: %r" % self.received[-2000:])

    def finish(self):
        """Read to the end; (status, lines on the terminal, standard error)."""
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while self._read(0.05):
            assert time.monotonic() < deadline, "the run did not end"
        err = self.process.stderr.read()
        self.process.wait(timeout=HANG_GUARD_SECONDS)
        os.close(self.terminal)
        return self.process.returncode, self.received.split(b"\n")[:-1], err


def leftovers(root):
    """Temporary list files anywhere below root."""
    return sorted(os.path.join(top, name) for top, _dirs, files in os.walk(root)
                  for name in files if name.endswith(".tmp"))


def syscalls_of_main_thread(tree, *args):
    """The system calls the run's main thread makes, by name, as strace sees
    them (waits on the reading threads, futex calls, left out: their number
    is the threads' timing)."""
    with tempfile.NamedTemporaryFile("r", suffix=".trace") as log, tempfile.TemporaryFile() as err:
        done = subprocess.run(["strace", "-f", "-qq", "-s", "0", "-e", "signal=none", "-o", log.name]
                              + vesk_command() + list(args), cwd=tree, env=tool_environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                              timeout=HANG_GUARD_SECONDS)
        assert done.returncode == 0
        lines = log.read().splitlines()
    main = lines[0].split()[0]
    calls = collections.Counter()
    for line in lines:
        pid, _, call = line.partition(" ")
        name = call.strip().split("(")[0]
        if pid == main and name and not name.startswith(("<...", "futex", "+++", "---")):
            calls[name] += 1
    return calls
