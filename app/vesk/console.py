"""What the run says: its lines on standard output, the log, the progress line
on standard error, and the ABORT line of a run that ends early."""
import errno
import os
import sys
import time
from . import state, crc
from .state import EVERYTHING, NOTHING, PROBLEMS
from .text import errtext, shown
from .stops import hold_stops
from .files import link_refused
from .crc import native_crc

# Standard output as bytes; None when it was closed at start.
stdout = None
flush_every_line = False    # a terminal sees each line as it is made
progress = None             # the Progress line, when the run shows one

# Log files that could not be written: each is reported once.
failed_logs = set()
# (st_dev, st_ino) of the log files that carry this run's header line.
headed_logs = set()
# The header line of this run in a log, once the run's start is known.
log_header = b""
# Whether the run has shown a line of its problems level: a quiet run then
# ends with its totals, and one that found nothing wrong says nothing.
reported = False


class OutputLost(Exception):
    """Standard output cannot be written any more (closed, a reader that went
    away, a full disk): the run can no longer report, so it ends."""

    def __init__(self, err):
        Exception.__init__(self, err)
        self.err = err


def out(line):
    """A line of the run's account on standard output; none with --json,
    whose events stand there alone."""
    if not state.json_events:
        write_out(shown(line) + b"\n")


def write_out(data):
    if stdout is None:
        raise OutputLost(OSError(errno.EBADF, os.strerror(errno.EBADF)))
    if progress is not None:
        progress.clear()
    try:
        stdout.write(data)
        if flush_every_line:
            stdout.flush()
    except OSError as err:
        raise OutputLost(err) from None


# The kinds of event --json writes, and whether each tells of something
# wrong (those are written with --quiet too; the others only when the run
# prints everything). A new kind is one more line here.
EVENT_KINDS = {
    "folder": False,        # a folder entered: path
    "ok": False,            # a file verified correct: path, crc, size
    "recorded": False,      # a file written into a new list: path, crc, size
    "added": False,         # --update: a line added for a new file or folder: path
    "dropped": False,       # --update: the line of a file or folder gone: path
    "new": False,           # a file or folder the list does not name: path, list
    "renamed": False,       # a listed file found under a new name: path (old), to, list
    "moved": False,         # a listed file found new in another folder: path (old), to, the list of path
    "note": False,          # any other note ("* " line): text
    "bad_crc": True,        # path, crc (found), expected (listed), cause, detail
    "missing": True,        # a listed file or folder that is not there: path, list
    "unreadable": True,     # path, error
    "list_problem": True,   # a list that cannot be read or used, or a line of it: list, text
    "problem": True,        # any other problem ("! " line): text
    "deleted": True,        # -d removed a bad file: path
    "totals": True,         # the run's totals, at its end
}


def event(kind, **fields):
    """One event of --json: a JSON object on its own line of standard
    output, {"event": kind, field: value...}. Bytes (paths, texts) are read
    as UTF-8; a byte that is not part of valid UTF-8 becomes the code point
    U+DC00 plus that byte (as Python's "surrogateescape"), and everything
    beyond ASCII is written as a \\u escape, so a name's bytes can always be
    told back exactly."""
    global reported
    if not state.json_events or state.verbosity == NOTHING:
        return
    wrong = EVENT_KINDS[kind]
    if state.verbosity == PROBLEMS and not wrong:
        return
    if wrong:
        reported = True
    import json     # only a run with --json needs it
    record = {"event": kind}
    for name, value in fields.items():
        record[name] = value.decode("utf-8", "surrogateescape") if isinstance(value, bytes) else value
    write_out(json.dumps(record, ensure_ascii=True).encode("ascii") + b"\n")


def out_err(line):
    """A line on standard error; nothing when that cannot be written."""
    try:
        if stdout is not None:
            stdout.flush()
    except OSError:
        pass
    if sys.stderr is None:
        return
    if progress is not None:
        progress.clear()
    try:
        sys.stderr.buffer.write(shown(line) + b"\n")
        sys.stderr.flush()
    except OSError:
        pass


class Progress:
    """The one line on standard error that shows a long run at work: the
    files done, the bytes read (of the files being read too), the current
    speed and, while a large file is read, its share done, redrawn in place at most every PROGRESS_INTERVAL
    seconds. It is taken away before any other line is written, and at the
    end. Nothing of it reaches a list or the log; a run without it never
    gets here, so it costs that run nothing per file.

    The native module tells how far the reading of large files has come:
    tick() while the run waits for a CRC, the pool's in_flight() when a file
    is done."""

    def __init__(self):
        self.files = self.bytes = self.bytes_shown = 0
        self.drawn_at = self.bytes_drawn = None
        self.shown = False

    def add(self, size):
        """One more file done, of size bytes."""
        self.files += 1
        self.bytes += size
        now = time.monotonic()
        if self.drawn_at is None or now - self.drawn_at >= PROGRESS_INTERVAL:
            self.draw(now, crc.crc_pool.in_flight() if crc.crc_pool is not None else ())

    def tick(self, in_flight):
        """The run waits for a CRC: in_flight holds (name, bytes done, size)
        of each large file being read, oldest first."""
        now = time.monotonic()
        if self.drawn_at is None or now - self.drawn_at >= PROGRESS_INTERVAL:
            self.draw(now, in_flight)

    def draw(self, now, in_flight=()):
        # The bytes and the speed count what is read of the files in flight
        # too, or a large file would show none until it is done. A file
        # read whole ahead of its turn is in neither count for a moment:
        # the bytes shown never go back.
        reading = self.bytes + sum(done for _name, done, _size in in_flight)
        self.bytes_shown = max(self.bytes_shown, reading)
        if self.drawn_at is None:
            speed = b""
        else:
            speed = b", %s/s" % human_size(max(0, reading - self.bytes_drawn) / max(now - self.drawn_at, 1e-6))
        share = b""
        if in_flight:
            name, done, size = in_flight[0]
            share = b", %s %d%%" % (shown(short_name(name)), min(100, done * 100 // max(size, 1)))
        self.write(b"\r%d files, %s%s%s\x1b[K" % (self.files, human_size(self.bytes_shown), speed, share))
        self.drawn_at, self.bytes_drawn = now, reading
        self.shown = True

    def clear(self):
        if self.shown:
            self.shown = False
            self.write(b"\r\x1b[K")

    @staticmethod
    def write(data):
        try:
            os.write(2, data)
        except OSError:
            pass    # a progress line that cannot be shown is no loss


PROGRESS_INTERVAL = 0.2

# A longer name is shown by its end, which tells files apart best.
PROGRESS_NAME = 40
UTF8_CONTINUATION = bytes(range(0x80, 0xC0))


def short_name(name):
    if len(name) <= PROGRESS_NAME:
        return name
    return b"..." + name[3 - PROGRESS_NAME:].lstrip(UTF8_CONTINUATION)


SIZE_UNITS = (b"bytes", b"KiB", b"MiB", b"GiB", b"TiB", b"PiB")


def human_size(count):
    unit = 0
    while count >= 1024 and unit < len(SIZE_UNITS) - 1:
        count /= 1024
        unit += 1
    return b"%d %s" % (count, SIZE_UNITS[0]) if unit == 0 else b"%.1f %s" % (count, SIZE_UNITS[unit])


def start_progress():
    """Show a progress line when standard error is a terminal (not in a run
    that prints nothing), or as --progress and --no-progress say."""
    global progress
    wanted = state.progress_wanted
    if wanted is None:
        try:
            wanted = state.verbosity != NOTHING and os.isatty(2)
        except OSError:
            wanted = False
    if wanted:
        progress = Progress()
        native = native_crc()
        if native is not None:
            native.set_ticker(progress.tick)


def reserve_standard_streams():
    """Open /dev/null on a closed standard stream, so that no file this run
    opens can take its number (a list or log written to as if it were the
    screen)."""
    global stdout, flush_every_line
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    stdout = sys.stdout.buffer if sys.stdout is not None else None
    flush_every_line = stdout is not None and os.isatty(1)


def silence_stdout():
    """Point standard output at /dev/null: the interpreter's last flush of
    what could not be written then succeeds quietly."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


class RunEnded(BaseException):
    """The run cannot go on: the top level prints its ABORT line and ends
    with the error status. Never caught as an error: the steps it leaves
    only clean up on the way out (a temporary list is removed)."""

    def __init__(self, line, hint=None):
        BaseException.__init__(self, line)
        self.line = line
        self.hint = hint


# The line after the ABORT line of a command line that cannot be used.
HELP_HINT = b"vesk -h for help"


def abort(line, hint=None):
    """End the run early with an ABORT line (see say_abort) and, for a
    command line that cannot be used, a hint line on standard error after
    it; from here on the run ends by itself, and a stop signal no longer
    cuts it short (the process still ends by the signal)."""
    hold_stops()
    raise RunEnded(line, hint)


def say_abort(line):
    """Print the line that ends a run early: on standard error, where a
    tool's errors go (a script that reads the run's account from standard
    output gets the account alone, and the terminal still shows why), and
    in the log of -l. The run has left its directories by then: a relative
    log name is taken where it started. A log that cannot be written is no
    reason to say more."""
    out_err(line)
    if state.logfile:
        try:
            append_line(state.logfile, shown(line))
        except OSError:
            pass


def problem(line, logged=False, kind="problem", log=None, **fields):
    """An error at one file, list or directory: reported, counted, the run
    goes on. With --json it is the event kind with the fields given (none:
    the line as its text). log: the log of the directory it was found in,
    when the run has left that directory since (a relative log name is
    taken in each)."""
    state.Gproblems += 1
    if logged:
        errprint(state.logfile if log is None else log, line)
    else:
        report(line)
    if state.json_events:
        event(kind, **(fields or {"text": line}))


def list_problem(line, list_path, logged=True):
    """A list that cannot be read or used, or a line of it that cannot: a
    problem of that list."""
    problem(line, logged, "list_problem", list=list_path, text=line)


def unreadable(path, error, logged=True):
    """A file that cannot be read: a problem; error: why."""
    problem(b"! Can't read %s: %s" % (path, error), logged, "unreadable", path=path, error=error)


def report(line):
    """A line about a problem, or what was done about one: shown unless the
    run prints nothing."""
    global reported
    if state.verbosity != NOTHING:
        reported = True
        out(line)


def say(line):
    """A line of the run's ordinary account (notes, progress, summaries):
    shown only when the run prints everything."""
    if state.verbosity == EVERYTHING:
        out(line)


def warn(line, kind="note", **fields):
    """A note ("* " line) about a file or folder; with --json, the event
    kind with the fields given (none: the line as its text)."""
    say(line)
    if state.json_events:
        event(kind, **(fields or {"text": line}))


def errprint(logname, s):
    """A problem's line in the log, when there is one, and on the screen;
    both show it escaped."""
    if logname:
        try:
            append_line(logname, shown(s))
        except OSError as err:
            log_failed(logname, err)
    report(s)


def log_failed(logname, err):
    path = os.path.abspath(logname)
    if path not in failed_logs:
        failed_logs.add(path)
        problem(b"! Can't write to log %s: %s" % (path, errtext(err)))


def note_run_start(started, folders):
    """The header line of the run in a log: its start (local time with the
    zone) and the folders it works in, written before the first line the
    run logs to each log file, so that a log kept across runs tells them
    apart and a run that logs nothing leaves it as it was."""
    global log_header
    when = time.strftime("%Y-%m-%d %H:%M:%S %z", time.localtime(started)).encode("ascii")
    log_header = shown(b"# Run of %s in %s" % (when, b", ".join(folders)))


def append_line(path, s):
    # Non-blocking, so that a log file that is a FIFO without a reader fails
    # at once instead of hanging the run; never through a symbolic link, which
    # could make a run by another user append to any file.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o666)
    except OSError as err:
        raise link_refused(err, path) from None
    with open(fd, "ab") as log:
        st = os.fstat(fd)
        identity = st.st_dev, st.st_ino
        state.written_files.add(identity)
        if log_header and identity not in headed_logs:
            # One write with the line: a header never stands alone.
            s = log_header + b"\n" + s
        log.write(s + b"\n")
        headed_logs.add(identity)
