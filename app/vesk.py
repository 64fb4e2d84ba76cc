"""vesk: record the CRC-32 of every file of a directory tree in a text list,
and later verify the tree against it.

    vesk            verify against vsk-crc.txt when it exists, else create it
    vesk -c / -t    force creation / verification
    vesk -x         delete the list files
    vesk -r ...     do the same in every directory below, breadth first; in
                    automatic mode each directory decides for itself

Exit status: 0 when everything was created or verified as asked, 1 when a
problem was found at a file, a list or a directory (a bad CRC, a listed file
missing, a file that could not be read, a list line that cannot be read, an
ambiguous name), 2 when the run ended early on an error or a signal.

Names are handled as the bytes the file system gives, from the directory
listing through the list file to the screen, so that any name works; on the
screen and in the log, control bytes are shown escaped.
"""
import errno
import getopt
import os
import stat
import sys
import time
import zlib
# The built-in half of the collections module: collections itself pulls in
# much of what re does.
from _collections import deque
# The built-in half of the signal module: signal.py itself imports enum,
# which would cost every start a good part of its time.
import _signal

# Where users fetch the tool; the build may put its own address here.
DOWNLOAD_URL = "https://vesk.example.org/"
# The build's version; the build puts its own here.
VERSION = "unreleased"

DEFAULT_LIST_NAME = b"vsk-crc.txt"
DEFAULT_BUFFERSIZE = 131072
AUTOMATIC, CREATE, TEST, EXPUNGE = 0, 1, 2, 3      # the run's mode
UPDATE = 4                                          # --update
TO_FILE, TO_SCREEN = 1, 2                           # where creation lines go (bits)
EXIT_OK, EXIT_PROBLEMS, EXIT_ABORTED = 0, 1, 2
EVERYTHING, PROBLEMS, NOTHING = 0, 1, 2             # what a run prints
VESK_FORM, SFV_FORM = 0, 1                          # the forms of a list

# Reading more than this at once gains nothing, and a huge -b would otherwise
# allocate a huge block; the CRC does not depend on the block size.
LARGEST_BLOCK = 1 << 24

# ---------------------------------------------------------------------------
# All the state of a run, in one place.

# Settings, changed by the command line before the first directory.
crcfilename = DEFAULT_LIST_NAME
recurse = 0
mode = AUTOMATIC
printmode = TO_FILE | TO_SCREEN
caseSensitive = 0
deathmode = 0
buffersize = DEFAULT_BUFFERSIZE
logfile = None
# What a run says on standard output: everything, only its problems and the
# run's totals (--quiet), or nothing (--status: the exit status tells).
verbosity = EVERYTHING
show_all = False    # --all: names beginning with "." too
places = []         # the directories of --directory, as given
list_form = VESK_FORM   # --sfv: new lists in SFV form
portable = False    # --portable: notes on names that will not survive FAT, exFAT or Windows
# A progress line on standard error: when it is a terminal (None), or as
# --progress (True) and --no-progress (False) say.
progress_wanted = None

# The run's progress and totals.
dirs = deque([None])    # directories still to visit; None: the one the run starts in
Gerrors = 0         # CRC mismatches
Gbytes = 0
Gfiles = 0
Gunverified = 0     # listed files that were missing or could not be read
Gproblems = 0       # every "! " line: decides the status

# Standard output as bytes; None when it was closed at start.
stdout = None
flush_every_line = False    # a terminal sees each line as it is made
progress = None             # the Progress line, when the run shows one
# Log files that could not be written: each is reported once.
failed_logs = set()
# (st_dev, st_ino) of the files this run has appended to: a file read ahead
# of such a write must be read again.
written_files = set()

# Stopping: the signal that asked the run to stop, whether its exception was
# raised, and how many steps that must not be cut are under way.
stop_signal = None
stop_raised = False
stop_held = 0

# Imported or made when first needed, not at start: re (with the enum,
# functools and collections modules it pulls in) costs about as much as the
# whole rest of a start, and many runs (help, a create) never read a list or
# a -b number; the native CRC module is loaded at the first CRC.
vesk_crc = None
native_crc_tried = False
crc_pool = None         # the native module's threads, started for the first directory that needs them
reFv = None             # list line patterns, compiled when the first list is read
list_patterns_compiled = None
stamps = {}             # modification time -> its formatted text

HELP_TEXT = """
vesk - Quillor (1999-11-18)
------------------------------------------
 Most of the time you will need no command line arguments. By default
 if vsk-crc.txt exists in the current directory, files will be verified;
 if it doesn't exist, then a vsk-crc.txt file will be created.

 -t     - force TEST files in current directory against stored CRC values
 -c     - force CREATION (or re-creation) of CRC text file in current directory
 -s     - case SENSITIVITY in filenames, default is non-sensitive
 -r     - RECURSE through subdirectories (writes/reads file in each dir)
 -x     - EXPUNGE (delete) the vsk-crc.txt file from directory(s)
 -d     - DELETE any files with mismatched CRC values (use with care!)
 -1     - do not write CRC creation lines to screen (default: screen & file)
 -2     - do not write CRC creation lines to file (default: screen & file)
 -f filename    - alternate FILENAME to use other than vsk-crc.txt
 -l logfile     - LOG errors to this file (warning: no file sharing support)
 -b buffersize  - set the file BUFFER size in bytes (default: 131072)

CRC calculations here are ZIP/Zlib compatible (not SFV compatible).
"""

# The long options, added after the letters above; each may be shortened to
# any beginning that is its own.
LONG_HELP_TEXT = """Long options:
 --quiet            - print only problems and the final totals
 --status           - print nothing; the exit status tells the result
 --directory DIR    - work in DIR as if started there; may be repeated
 --all              - also list and verify names beginning with "."
 --sfv              - write new lists in SFV form; both forms are verified
 --update           - add lines for new files to each list, drop gone ones
 --progress         - show progress on standard error (default: on a terminal)
 --no-progress      - show no progress
 --portable         - note names that will not survive FAT, exFAT or Windows
 --codepage NAME    - code page of a list's names that are not UTF-8 (cp1252)
 --help             - print this help
 --version          - print the version

A bad CRC is followed by its cause, from the size and time in the list:
 truncated, grown, changed after the list was made, or same size and time,
 different content (damage nothing meant to make).
With -r, each list records its directory's subdirectories; -r -t reports
 one that is gone ("! Missing DIR/") and a new one, as it does for files.
A listed file missing while a new file has its CRC and size is reported as
 renamed ("* renamed: old -> new"), not as missing and new.
--update never reads a file its list already names (a verification checks
 it); a directory without a list gets one.
Lists from Windows and macOS are read as they are: UTF-8 or UTF-16 with a
 byte-order mark, any line ends; names match in either Unicode form and,
 without -s, in any letter case; VSK-CRC.TXT is the list vsk-crc.txt.
"""

# ---------------------------------------------------------------------------
# Output: every message is one line of bytes, so that a name which is not
# valid text is written as it is and can never make the output fail. Every
# line goes out through shown(): a name cannot drive the terminal.


class OutputLost(Exception):
    """Standard output cannot be written any more (closed, a reader that went
    away, a full disk): the run can no longer report, so it ends."""

    def __init__(self, err):
        Exception.__init__(self, err)
        self.err = err


# C0 control bytes and DEL; C1 controls are these two-byte sequences in UTF-8.
CONTROL_BYTES = bytes(range(32)) + b"\x7f"
C1_LEAD = 0xC2
NAMED_ESCAPES = {ord("\r"): b"\\r", ord("\n"): b"\\n", ord("\t"): b"\\t"}


def shown(line):
    """A line made safe for the screen and the log: control bytes (C0, DEL,
    C1 in UTF-8) become backslash escapes. The bytes are kept in the list."""
    if len(line.translate(None, CONTROL_BYTES)) == len(line) and C1_LEAD not in line:
        return line
    parts = []
    after_lead = False
    for byte in line:
        if byte < 32 or byte == 0x7F:
            parts.append(NAMED_ESCAPES.get(byte) or b"\\x%02x" % byte)
        elif after_lead and 0x80 <= byte <= 0x9F:
            parts[-1] = b"\\x%02x\\x%02x" % (C1_LEAD, byte)
        else:
            parts.append(bytes((byte,)))
        after_lead = byte == C1_LEAD
    return b"".join(parts)


def out(line):
    if stdout is None:
        raise OutputLost(OSError(errno.EBADF, os.strerror(errno.EBADF)))
    if progress is not None:
        progress.clear()
    try:
        stdout.write(shown(line) + b"\n")
        if flush_every_line:
            stdout.flush()
    except OSError as err:
        raise OutputLost(err) from None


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
    files and bytes done, the current speed and, while a large file is read,
    its share done, redrawn in place at most every PROGRESS_INTERVAL
    seconds. It is taken away before any other line is written, and at the
    end. Nothing of it reaches a list or the log; a run without it never
    gets here, so it costs that run nothing per file.

    The native module tells how far the reading of large files has come:
    tick() while the run waits for a CRC, the pool's in_flight() when a file
    is done."""

    def __init__(self):
        self.files = self.bytes = 0
        self.drawn_at = self.bytes_drawn = None
        self.shown = False

    def add(self, size):
        """One more file done, of size bytes."""
        self.files += 1
        self.bytes += size
        now = time.monotonic()
        if self.drawn_at is None or now - self.drawn_at >= PROGRESS_INTERVAL:
            self.draw(now, crc_pool.in_flight() if crc_pool is not None else ())

    def tick(self, in_flight):
        """The run waits for a CRC: in_flight holds (name, bytes done, size)
        of each large file being read, oldest first."""
        now = time.monotonic()
        if self.drawn_at is None or now - self.drawn_at >= PROGRESS_INTERVAL:
            self.draw(now, in_flight)

    def draw(self, now, in_flight=()):
        # The speed counts what is read of the files in flight too, or a
        # large file would show none until it is done.
        reading = self.bytes + sum(done for _name, done, _size in in_flight)
        if self.drawn_at is None:
            speed = b""
        else:
            speed = b", %s/s" % human_size(max(0, reading - self.bytes_drawn) / max(now - self.drawn_at, 1e-6))
        share = b""
        if in_flight:
            name, done, size = in_flight[0]
            share = b", %s %d%%" % (shown(short_name(name)), min(100, done * 100 // max(size, 1)))
        self.write(b"\r%d files, %s%s%s\x1b[K" % (self.files, human_size(self.bytes), speed, share))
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
    wanted = progress_wanted
    if wanted is None:
        try:
            wanted = verbosity != NOTHING and os.isatty(2)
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


def end_without_output(err):
    """The end of a run whose standard output went away. A reader that closed
    the pipe is the normal end of `vesk ... | head`: nothing more is said."""
    silence_stdout()
    if err.errno != errno.EPIPE:
        out_err(b"ABORT: Can't write to standard output: %s" % errtext(err))
    sys.exit(EXIT_ABORTED)


def finish(status):
    if stdout is not None:
        try:
            stdout.flush()
        except OSError as err:
            end_without_output(err)
    sys.exit(status)


def abort(line, to_stderr=False):
    """Print an ABORT line and end the run with the error status. A run that
    prints nothing still says why it could not do its work, on standard
    error."""
    hold_stops()
    if verbosity == NOTHING:
        to_stderr = True
    if not to_stderr:
        try:
            out(line)
        except OutputLost:
            silence_stdout()    # the screen itself may be what failed
            to_stderr = True
    if to_stderr:
        out_err(line)
    finish(EXIT_ABORTED)


def problem(line, logged=False):
    """An error at one file, list or directory: reported, counted, the run goes on."""
    global Gproblems
    Gproblems += 1
    if logged:
        errprint(logfile, line)
    else:
        report(line)


def report(line):
    """A line about a problem, or what was done about one: shown unless the
    run prints nothing."""
    if verbosity != NOTHING:
        out(line)


def say(line):
    """A line of the run's ordinary account (notes, progress, summaries):
    shown only when the run prints everything."""
    if verbosity == EVERYTHING:
        out(line)


def warn(line):
    say(line)


def errprint(logname, s):
    s = shown(s)
    if logname:
        try:
            append_line(logname, s)
        except OSError as err:
            log_failed(logname, err)
    report(s)


def log_failed(logname, err):
    path = os.path.abspath(logname)
    if path not in failed_logs:
        failed_logs.add(path)
        problem(b"! Can't write to log %s: %s" % (path, errtext(err)))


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
        written_files.add((st.st_dev, st.st_ino))
        log.write(s + b"\n")


def as_bytes(s):
    """The bytes of a text from the system (argument, message), as it came in."""
    return os.fsencode(s)


def quoted(name):
    """A file name written as a quoted literal, as error texts show it."""
    name = as_bytes(name)
    quote = b'"' if b"'" in name and b'"' not in name else b"'"
    parts = []
    for byte in name:
        char = bytes((byte,))
        if char == b"\\" or char == quote:
            parts.append(b"\\" + char)
        elif byte < 32 or byte >= 127:
            parts.append(b"\\%03o" % byte)
        else:
            parts.append(char)
    return quote + b"".join(parts) + quote


def errtext(err):
    """The text of an I/O error: "[Errno N] description: 'name'"."""
    if err.errno is None or err.strerror is None:
        return as_bytes(str(err))
    result = b"[Errno %d] %s" % (err.errno, as_bytes(err.strerror))
    if err.filename is not None:
        result += b": " + quoted(err.filename)
        if err.filename2 is not None:
            result += b" -> " + quoted(err.filename2)
    return result


# ---------------------------------------------------------------------------
# Stopping. SIGINT, SIGTERM, SIGHUP and SIGQUIT all end the run the same way:
# as an exception, so that every temporary list is removed on the way out
# and the old list stays whole. A step that creates or renames a list is
# never cut in two: a signal during it takes effect right after it.

STOP_SIGNALS = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP, _signal.SIGQUIT)


class Stopped(BaseException):
    """A signal asked the run to stop (never caught as an error)."""

    def __init__(self, signum):
        BaseException.__init__(self, signum)
        self.signum = signum


def raise_stop():
    global stop_raised
    stop_raised = True
    raise Stopped(stop_signal)


def on_stop_signal(signum, _frame):
    global stop_signal
    if stop_signal is not None:
        return      # already stopping: the clean-up must not be cut
    stop_signal = signum
    if not stop_held:
        raise_stop()


class Uninterrupted:
    """A step that a stop signal may not cut (with Uninterrupted(): ...)."""

    def __enter__(self):
        global stop_held
        stop_held += 1

    def __exit__(self, _exc_type, _exc, _tb):
        global stop_held
        stop_held -= 1
        # The stop takes the place of an error that ended the step too: the
        # run is ending either way, and the signal must not be lost.
        if not stop_held and stop_signal is not None and not stop_raised:
            raise_stop()


def hold_stops():
    """From here on the run ends by itself: a stop signal changes nothing."""
    global stop_held
    stop_held += 1


def catch_stop_signals():
    for signum in STOP_SIGNALS:
        # A signal the caller ignores (nohup, a background job) stays ignored.
        if _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, on_stop_signal)


def stopped_line(signum):
    if signum == _signal.SIGINT:
        return b"ABORT: Interrupted"
    return b"ABORT: " + as_bytes(_signal.strsignal(signum) or "signal %d" % signum)


# ---------------------------------------------------------------------------
# The CRC list file: the one definition of its format, for writer and reader.
#
# A list takes one of two forms: vesk's own lines, or SFV ("name CRC" lines,
# ";" comments), the form other checksum tools read and write. What a list
# is comes from its lines (list_line() tells them apart), never from its
# name; new lists are written in vesk's form unless --sfv asks for SFV.

COMMENT_MARKS = {VESK_FORM: b"#", SFV_FORM: b";"}

LINE_END = b"\r\n"      # on every platform, so a list is the same bytes anywhere
WEEKDAYS = (b"Monday", b"Tuesday", b"Wednesday", b"Thursday", b"Friday",
            b"Saturday", b"Sunday")
HEADER_TEXT = b" vesk CRC data - "
HEADER_START = b"#" + HEADER_TEXT
HEADER_STARTS = (HEADER_START, b";" + HEADER_TEXT)

# A line as vesk writes it: 8 hexadecimal digits, two blanks, the date and
# time (the shape of STAMP_SHAPE, digits where it has 0), blanks, the size
# in decimal digits, two blanks, the name. Older writers ran a size of 11
# digits or more into the time, so the blanks before the size may be none.
# Read by written_line_fields(), without a pattern: the lists vesk writes
# then never load the regular-expression machinery.
STAMP_SHAPE = b"0000-00-00 00:00:00"
DECIMAL_DIGITS = b"0123456789"
DIGITS_AS_ZERO = bytes.maketrans(DECIMAL_DIGITS, b"0" * len(DECIMAL_DIGITS))
# Any CRC line in the list's general form (lines written by hand or by other
# tools): CRC field (up to 8 digits: some writers drop leading zeros), date
# and time, size, and the name, with the blanks it begins or ends with. The
# name follows exactly two blanks, as vesk writes it, or a gap with a tab in
# it, all of which is the gap. Groups: CRC field, date and time, size, name.
LIST_LINE = rb"([^#\n]\S*)\s+(\S+\s+\S+)\s+(\d+)(?: *\t\s*|\s\s)(.*)"
# The time as vesk writes it, local: YYYY-MM-DD HH:MM:SS.
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
# The comment in which an SFV list gives a file's size and time, as the
# tools that write SFV put it: size, HH:MM.SS, YYYY-MM-DD, name. Groups:
# size, HH:MM, SS, date, name.
SFV_DETAILS = rb";\s*(\d+)\s+(\d\d:\d\d)\.(\d\d) (\d{4}-\d\d-\d\d) (.*)"

HEX_DIGITS = b"0123456789ABCDEFabcdef"
LONGEST_CRC = 8
# No list line comes near this (names have at most 255 bytes); a longer line
# is not read whole.
LONGEST_LIST_LINE = 1 << 16


def list_patterns():
    """(general line, stamp, SFV details): fullmatch functions."""
    global reFv, list_patterns_compiled
    if list_patterns_compiled is None:
        import re
        reFv = re.compile(LIST_LINE)
        list_patterns_compiled = (reFv.fullmatch, re.compile(STAMP).fullmatch, re.compile(SFV_DETAILS).fullmatch)
    return list_patterns_compiled


def format_time(seconds):
    """Local time as YYYY-MM-DD HH:MM:SS; the weekday is added by the header."""
    tm = time.localtime(seconds)
    return b"%04d-%02d-%02d %02d:%02d:%02d" % tuple(tm[:6]), tm.tm_wday


def header_text(seconds, form=VESK_FORM):
    stamp, weekday = format_time(seconds)
    # The weekday is always English: the list must not depend on the locale.
    return COMMENT_MARKS[form] + HEADER_TEXT + b"%s (%s)\n" % (stamp, WEEKDAYS[weekday])


STAMP_CACHE_SIZE = 1024


def file_stamp(mtime):
    # The files of a directory share few modification times: each is
    # converted and formatted once.
    stamp = stamps.get(mtime)
    if stamp is None:
        if len(stamps) >= STAMP_CACHE_SIZE:
            stamps.clear()
        stamp = stamps[mtime] = format_time(mtime)[0]
    return stamp


def data_line(crc, mtime, size, name):
    # The size is right-aligned in 11 characters, and always set apart from
    # the time by at least one blank, however many digits it has.
    return b"%08X  %s %10d  %s" % (crc & 0xFFFFFFFF, file_stamp(mtime), size, name)


def sfv_entry(crc, mtime, size, name):
    """A file's lines in an SFV list: the comment with its size and time,
    then "name CRC"; None when SFV cannot hold the name (one that would read
    as a comment, or whose end blanks the reader could not tell from the
    gap)."""
    line = b"%s %08X" % (name, crc & 0xFFFFFFFF)
    if list_line(line) != (SFV_CRC_LINE, (b"%08X" % (crc & 0xFFFFFFFF), name, None, None)):
        return None
    stamp = file_stamp(mtime)
    return b";%13d  %s.%s %s %s\n%s" % (size, stamp[11:16], stamp[17:19], stamp[:10], name, line)


def list_entry(crc, mtime, size, name, form):
    """A file's line (or lines) in a list of the given form; None when the
    form cannot hold the name."""
    if form == SFV_FORM:
        return sfv_entry(crc, mtime, size, name)
    return data_line(crc, mtime, size, name)


def totals_text(fcount, bcount, seconds, form=VESK_FORM):
    return b"\n%s %d files (%d bytes) processed in %.2f seconds." % (COMMENT_MARKS[form], fcount, bcount, seconds)


def footer_line(form=VESK_FORM):
    return COMMENT_MARKS[form] + b" Get vesk from " + as_bytes(DOWNLOAD_URL)


def can_be_listed(name):
    # A line break in a name would split its data line in two. (find, not
    # "in": "in" on bytes first tries its operand as a number, and makes and
    # drops an exception each time, for every name of a tree.)
    return name.find(b"\n") < 0 and name.find(b"\r") < 0


class CrcLine:
    """One CRC line of a list: its number in the file, the CRC as a number
    and as written, the name, and the size and time (YYYY-MM-DD HH:MM:SS)
    the list gives, or None. The first line that gives a name stands for the
    name: checkable turns false when the list is not clear about it (another
    line gives it another CRC, or several files match it)."""
    __slots__ = ("number", "crc", "digits", "name", "size", "stamp", "checkable")

    def __init__(self, number, digits, name, size=None, stamp=None, crc=None):
        self.number = number
        self.crc = int(digits, 16) if crc is None else crc
        self.digits = digits
        self.name = name
        self.size = size
        self.stamp = stamp
        self.checkable = True

    def written(self):
        """The CRC as the list writes it (digits None: as vesk writes it)."""
        return b"%08X" % self.crc if self.digits is None else self.digits


# Lists are read in pieces of this size, so that reading a large file that
# is not a list stops early and a huge list is never held twice.
LIST_PIECE = 1 << 20
# The first piece is smaller: most lists are a few hundred bytes, and a
# buffer of a whole LIST_PIECE for each would cost a directory of small
# files more than its parsing does.
FIRST_LIST_PIECE = 1 << 16

# Byte-order marks: UTF-8's is dropped where a line begins with it (some
# Windows editors put it in front of every file they save); a list that
# begins with UTF-16's is read as UTF-16, its names as the UTF-8 the file
# system here holds.
UTF8_BOM = b"\xef\xbb\xbf"
UTF16_BOMS = (b"\xff\xfe", b"\xfe\xff")
# Enough of a list's start to know its encoding, whatever the piece size.
ENCODING_MARK = 4
line_ends_pattern = None


def list_reads(f):
    """The bytes of an open list as it reads them: a first piece of at most
    FIRST_LIST_PIECE bytes (and at least ENCODING_MARK), then pieces of
    LIST_PIECE."""
    size = max(min(FIRST_LIST_PIECE, LIST_PIECE), ENCODING_MARK)
    while size:
        piece = f.read(size)
        if not piece:
            return
        yield piece
        # A buffered read comes back short only at the end of the file: no
        # further read is needed to find it.
        size = LIST_PIECE if len(piece) == size else 0


def list_pieces(f):
    """The content of an open list as UTF-8 bytes, in pieces."""
    reads = list_reads(f)
    first = next(reads, b"")
    if first.startswith(UTF16_BOMS):
        import codecs
        decoder = codecs.getincrementaldecoder("utf-16")("surrogatepass")
        piece = first
        while piece:
            yield decoder.decode(piece).encode("utf-8", "surrogatepass")
            piece = next(reads, b"")
        yield decoder.decode(b"", True).encode("utf-8", "surrogatepass")
        return
    if first.startswith(UTF8_BOM):
        first = first[len(UTF8_BOM):]
    piece = first
    while piece:
        yield piece
        piece = next(reads, b"")


def line_feeds(data):
    """data with every line end as one LF: CR LF (what vesk writes), LF,
    CR alone (old Macs) and CR CR LF (a CR LF list that went once more
    through a text-mode copy)."""
    global line_ends_pattern
    data = data.replace(b"\r\n", b"\n")
    if data.find(b"\r") < 0:     # see can_be_listed()
        return data
    if line_ends_pattern is None:
        import re
        line_ends_pattern = re.compile(rb"\r+\n|\r")
    return line_ends_pattern.sub(b"\n", data)


def list_lines(f):
    """(number, line) for each line of an open list, without its line end
    (see line_feeds); a list in UTF-16 comes as UTF-8, and the UTF-8
    byte-order mark it may begin with is dropped. A line too long to be a
    list line comes as None."""
    number = 0
    rest = b""
    overlong = False
    for piece in list_pieces(f):
        data = rest + piece
        # CRs at the end of a piece wait for what follows them: CR LF and
        # CR CR LF are single line ends.
        held = len(data) - len(data.rstrip(b"\r"))
        if held:
            data, held = data[:-held], data[-held:]
        else:
            held = b""
        lines = line_feeds(data).split(b"\n")
        rest = lines.pop() + held
        for line in lines:
            number += 1
            if overlong or len(line) > LONGEST_LIST_LINE:
                overlong = False
                line = None
            yield number, line
        if len(rest) > LONGEST_LIST_LINE:
            overlong = True     # what is left of the line cannot make it a list line
            rest = rest[-1:]
    if rest or overlong:
        lines = line_feeds(rest).split(b"\n")
        if len(lines) > 1 and not lines[-1]:
            lines.pop()     # the line end of the last line
        for line in lines:
            number += 1
            yield number, None if overlong else line
            overlong = False


# The kinds of list line. CRC lines come as (CRC digits, name, size or None,
# time or None); an SFV list's comment with a file's size and time as
# (name, size, time).
# A recursive creation also records the directory's subdirectories, in
# comment lines that readers before them pass over: their number (so that a
# list recording none is told from a list made without the records), then
# each name, as (number) and (name).
(BLANK, COMMENT, SFV_COMMENT, CRC_LINE, SFV_CRC_LINE, SFV_DETAILS_LINE, SUBDIRECTORIES_LINE, SUBDIRECTORY_LINE,
 NOT_A_LIST_LINE) = range(9)
CRC_LINES = (CRC_LINE, SFV_CRC_LINE)
SUBDIRECTORY_RECORDS = (SUBDIRECTORIES_LINE, SUBDIRECTORY_LINE)
SUBDIRECTORIES = b" Subdirectories: "
SUBDIRECTORY = b" Subdirectory: "


def list_line(line):
    """(kind, fields or None) of one line of a list, without its line end:
    the one place where the kinds of line are told apart, for both forms."""
    stripped = line.lstrip()
    if not stripped:
        return BLANK, None
    mark = stripped[:1]
    if mark == b"#" or mark == b";":
        record = subdirectory_record(line)
        if record is not None:
            return record
    if mark == b"#":
        return COMMENT, None
    if mark == b";":
        details = sfv_details(stripped)
        return (SFV_COMMENT, None) if details is None else (SFV_DETAILS_LINE, details)
    fields = vesk_line_fields(line)
    if fields is not None:
        return CRC_LINE, fields
    fields = sfv_line_fields(line)
    if fields is not None:
        return SFV_CRC_LINE, fields
    return NOT_A_LIST_LINE, None


def subdirectory_record(line):
    """(SUBDIRECTORIES_LINE, number) or (SUBDIRECTORY_LINE, name) of a
    comment line that records subdirectories; None for any other."""
    rest = line[1:]
    if rest.startswith(SUBDIRECTORY) and len(rest) > len(SUBDIRECTORY):
        return SUBDIRECTORY_LINE, rest[len(SUBDIRECTORY):]
    number = rest[len(SUBDIRECTORIES):]
    if rest.startswith(SUBDIRECTORIES) and number.isdigit():
        return SUBDIRECTORIES_LINE, int(number)
    return None


def subdirectory_records(names, form):
    """The lines that record a directory's subdirectories: their number,
    then each name, in the order given."""
    mark = COMMENT_MARKS[form]
    return [mark + SUBDIRECTORIES + b"%d" % len(names)] + [mark + SUBDIRECTORY + name for name in names]


def is_crc(digits):
    # A CRC is a number: up to 8 hexadecimal digits, of either case.
    return 0 < len(digits) <= LONGEST_CRC and not digits.translate(None, HEX_DIGITS)


def written_line_fields(line):
    """(CRC digits, name, size, time) of a line exactly as vesk writes it;
    None for any other line."""
    digits = line[:LONGEST_CRC]
    if len(digits) != LONGEST_CRC or digits.translate(None, HEX_DIGITS) or line[8:10] != b"  ":
        return None
    stamp = line[10:10 + STAMP_LENGTH]
    if stamp.translate(DIGITS_AS_ZERO) != STAMP_SHAPE:
        return None
    rest = line[10 + STAMP_LENGTH:].lstrip(b" ")
    name_at = len(rest) - len(rest.lstrip(DECIMAL_DIGITS))
    if not name_at or rest[name_at:name_at + 2] != b"  ":
        return None
    return digits, rest[name_at + 2:], int(rest[:name_at]), stamp


def vesk_line_fields(line):
    fields = written_line_fields(line)
    if fields is not None:
        return fields
    general, stamp_pattern, _details = list_patterns()
    match = general(line)
    if match is None:
        return None
    digits, stamp, size, name = match.groups()
    if not is_crc(digits):
        return None
    return digits, name, int(size), stamp if stamp_pattern(stamp) else None


def sfv_line_fields(line):
    # "name CRC": the CRC is the last word, after a blank or a tab.
    digits = line[-LONGEST_CRC:]
    name = line[:-LONGEST_CRC - 1].rstrip(b" \t")
    if line[-LONGEST_CRC - 1:-LONGEST_CRC] not in (b" ", b"\t") or not name or not is_crc(digits):
        return None
    return digits, name, None, None


def sfv_details(line):
    match = list_patterns()[2](line)
    if match is None:
        return None
    size, hours_minutes, seconds, date, name = match.groups()
    return name, int(size), b"%s %s:%s" % (date, hours_minutes, seconds)


class ListContent:
    """What a list holds: its CRC lines in file order, the numbers of the
    lines that are neither blank, nor a comment, nor a CRC line, its form
    (that of its first CRC line, or of its first comment), and the names of
    the subdirectories it records (None when it has no record of them)."""
    __slots__ = ("crc_lines", "bad", "form", "subdirs", "details")

    def __init__(self):
        self.crc_lines = []
        self.bad = []
        self.form = None
        self.subdirs = None
        self.details = None


def read_list(f, take=None):
    """The ListContent of an open list.

    take(number, digits, name, size, time): when given, called for each CRC
    line in file order instead of keeping the line in crc_lines (a list may
    have a million lines); the sizes and times an SFV list gives in its
    comments are then left in details (name -> (size, time)) for the taker.
    """
    content = ListContent()
    crc_lines, bad = content.crc_lines, content.bad
    details = {}
    first_comment = None
    for number, line in list_lines(f):
        if line is None:
            bad.append(number)
            continue
        if content.form is None and line.startswith(UTF8_BOM):
            line = line[len(UTF8_BOM):]     # the mark of a list whose header was put in front later
        kind, fields = list_line(line)
        if kind in CRC_LINES:
            if take is None:
                crc_lines.append(CrcLine(number, *fields))
            else:
                take(number, *fields)
            if content.form is None:
                content.form = SFV_FORM if kind == SFV_CRC_LINE else VESK_FORM
        elif kind == NOT_A_LIST_LINE:
            bad.append(number)
        elif kind == SFV_DETAILS_LINE:
            name, size, stamp = fields
            details[name] = (size, stamp)
        elif kind in SUBDIRECTORY_RECORDS:
            if content.subdirs is None:
                content.subdirs = []
            if kind == SUBDIRECTORY_LINE:
                content.subdirs.append(fields)
        if first_comment is None and kind not in CRC_LINES and kind not in (BLANK, NOT_A_LIST_LINE):
            first_comment = SFV_FORM if line.lstrip().startswith(b";") else VESK_FORM
    if content.form is None:
        content.form = first_comment if first_comment is not None else VESK_FORM
    if details and take is not None:
        content.details = details
    elif details:
        for entry in crc_lines:
            if entry.size is None and entry.name in details:
                entry.size, entry.stamp = details[entry.name]
    return content


def reads_as_list(f):
    """Whether an open file is empty or a CRC list: one that begins with the
    header vesk writes, or whose every line is blank, a comment or a CRC line
    with at least one CRC line among them (a text of comments alone is
    someone's notes). Reading stops at the first line that rules it out."""
    head = f.peek(len(UTF8_BOM) + len(HEADER_START))
    if head.startswith(UTF8_BOM):
        head = head[len(UTF8_BOM):]
    if not head or head.startswith(HEADER_STARTS):
        return True     # the common case: no line needs parsing
    crc_lines = 0
    for number, line in list_lines(f):
        if line is None:
            return False
        if number == 1 and line.startswith(HEADER_STARTS):
            return True     # a list in UTF-16
        if crc_lines == 0 and line.startswith(UTF8_BOM):
            line = line[len(UTF8_BOM):]
        kind = list_line(line)[0]
        if kind in CRC_LINES:
            crc_lines += 1
        elif kind == NOT_A_LIST_LINE:
            return False
    return crc_lines > 0


def whole_seconds(st):
    # Floor, so that times before 1970 with a fraction stay in their second.
    return st.st_mtime_ns // 1000000000


# ---------------------------------------------------------------------------
# Matching a listed name to a directory entry.

EXACT, FOLDED, AMBIGUOUS, NOT_FOUND = range(4)      # how a listed name matched


def name_key(name, fold_case=None):
    """What two names of one file share: the name in Unicode's composed
    form (macOS writes names decomposed, most other systems composed) and,
    without -s (or as fold_case says), fully case-folded (ÉTÉ.TXT is
    été.txt, as FAT, exFAT and Windows see it). An ASCII name only needs
    lower case, as most names already are: then the key is the name itself.
    A name that is not UTF-8 is taken as its bytes, ASCII letters folded."""
    if fold_case is None:
        fold_case = not caseSensitive
    if name.isascii():
        return name.lower() if fold_case else name
    try:
        text = name.decode("utf-8")
    except UnicodeDecodeError:
        return name.lower() if fold_case else name
    import unicodedata
    if fold_case:
        # Folded in the decomposed form, so that a mark that folds to
        # another stays with its letter.
        text = unicodedata.normalize("NFD", text).casefold()
    return unicodedata.normalize("NFC", text).encode("utf-8")


# How a listed name that matches no file was read to match one: its own
# bytes, without the blanks a writer put around it, without the trailing
# dots and blanks that FAT, exFAT and Windows drop, or (not UTF-8) in the
# code page of the system that wrote it.
AS_WRITTEN, UNPADDED, STRIPPED, CODEPAGE = range(4)
DEFAULT_CODEPAGE = "cp1252"     # that of most lists made on Windows
list_codepage = DEFAULT_CODEPAGE    # --codepage


# The bytes a name may begin or end with that a reading takes away.
PADDING = (b" ", b"\t")
TRAILERS = (b" ", b"\t", b".")


def name_readings(name):
    """(reading, how) of a listed name, other than the name itself, in the
    order they are tried when the name matches no file."""
    if name.isascii() and not name.endswith(TRAILERS) and not name.startswith(PADDING):
        return ()   # most names: one reading only, found at once (a list may name a million missing files)
    readings = []
    bases = [(name, AS_WRITTEN)]
    if not name.isascii():
        try:
            name.decode("utf-8")
        except UnicodeDecodeError:
            try:
                bases.append((name.decode(list_codepage).encode("utf-8"), CODEPAGE))
            except UnicodeDecodeError:
                pass
    for base, how in bases:
        for reading, stripped_how in ((base, how), (base.strip(b" \t"), UNPADDED), (base.rstrip(b" \t."), STRIPPED),
                                      (base.lstrip(b" \t").rstrip(b" \t."), STRIPPED)):
            if how == CODEPAGE:
                stripped_how = CODEPAGE
            if reading and reading != name and reading not in [known for known, _how in readings]:
                readings.append((reading, stripped_how))
    return readings


def match_a_reading(match, name, taken):
    """(how, found, how it was read) of the first other reading of a listed
    name (see name_readings) that match() finds, never an entry taken(found)
    by another line; (NOT_FOUND, None, None) when none does. A reading that
    matches exactly counts as FOLDED: the list did not give that name."""
    for reading, read_how in name_readings(name):
        how, found = match(reading)
        if how == AMBIGUOUS:
            return how, found, read_how
        if how != NOT_FOUND and not taken(found):
            return (FOLDED if how == EXACT else how), found, read_how
    return NOT_FOUND, None, None


class NameMatcher:
    """Finds the directory entry that a name of the list stands for.

    An exact match comes first. A name that no entry has exactly matches an
    entry with the same name_key() (another normalisation and, without -s,
    another letter case), but only an entry whose own name the list does
    not give: README.TXT and readme.txt side by side are each checked
    against their own line. When several entries match that way, the name
    is ambiguous and no guess is made.

    present: name -> position of each entry of the directory; listed_at(
    position): whether the list gives that entry's own name, asked only once
    the whole list is known.
    """

    def __init__(self, present, listed_at, case_sensitive):
        self.present = present
        self.listed_at = listed_at
        self.case_sensitive = case_sensitive
        self.folded = None      # folded name -> entry names, made at the first need

    def match(self, name):
        """(EXACT or FOLDED, entry name), (AMBIGUOUS, entry names) or
        (NOT_FOUND, None)."""
        if name in self.present:
            return EXACT, name
        if self.case_sensitive and name.isascii():
            return NOT_FOUND, None  # only one spelling of such a name
        if self.folded is None:
            self.folded = {}
            for entry_name, position in self.present.items():
                if not self.listed_at(position):
                    self.folded.setdefault(name_key(entry_name), []).append(entry_name)
        found = self.folded.get(name_key(name))
        if not found:
            return NOT_FOUND, None
        if len(found) == 1:
            return FOLDED, found[0]
        return AMBIGUOUS, sorted(found)


# ---------------------------------------------------------------------------
# Names before a trip (--portable): what a copy to FAT, exFAT or Windows
# would refuse, change or lose.

# The characters those systems refuse in a name, besides control characters.
REFUSED_CHARACTERS = b':?"*<>|\\'
# Device names, whatever extension follows them.
RESERVED_NAMES = frozenset([b"CON", b"PRN", b"AUX", b"NUL"] + [b"COM%d" % n for n in range(1, 10)]
                           + [b"LPT%d" % n for n in range(1, 10)])
# The largest file FAT32 holds.
FAT32_LARGEST = (4 << 30) - 1


def travel_troubles(name):
    """Why a name alone will not survive a copy to FAT, exFAT or Windows."""
    troubles = []
    refused = sorted({byte for byte in name if byte < 32 or byte in REFUSED_CHARACTERS})
    if refused:
        troubles.append(b"it holds " + b" ".join(shown(b"'%c'" % byte) for byte in refused))
    if name.endswith((b".", b" ")):
        troubles.append(b"it ends in a dot or blank, which are dropped")
    device = name.split(b".", 1)[0].rstrip(b" ").upper()
    if device in RESERVED_NAMES:
        troubles.append(b"%s is a device name there" % device)
    return troubles


def note_travel_troubles(names, cwd):
    """A "* " line for each name of a directory that will not survive a copy
    to FAT, exFAT or Windows: its own troubles, the names it cannot stand
    beside (those that differ only in letter case or normalisation) and,
    for a file, a size FAT32 cannot hold."""
    prefix = path_prefix(cwd)
    by_key = {}
    for name in names:
        by_key.setdefault(name_key(name, fold_case=True), []).append(name)
    for name in sorted(names):
        troubles = travel_troubles(name)
        others = [other for other in by_key[name_key(name, fold_case=True)] if other != name]
        if others:
            troubles.append(b"it differs from %s only in letter case or normalisation" % b" and ".join(sorted(others)))
        try:
            st = os.lstat(name)
        except OSError:
            st = None   # gone meanwhile: its name is all there is to judge
        if st is not None and stat.S_ISREG(st.st_mode) and st.st_size > FAT32_LARGEST:
            troubles.append(b"FAT32 holds no file of 4 GiB or more")
        if troubles:
            warn(b"* Not portable: %s: %s" % (prefix + name, b"; ".join(troubles)))


# ---------------------------------------------------------------------------
# Files and directories.

class LinkNotFollowed(OSError):
    """A list or log path that is a symbolic link: never written or read
    through, since the link could lead anywhere."""

    def __init__(self, path):
        OSError.__init__(self, "it is a symbolic link, not followed")
        self.path = path


def link_refused(err, path):
    """The error to report for an open with O_NOFOLLOW that failed."""
    if err.errno == errno.ELOOP and os.path.islink(path):
        return LinkNotFollowed(path)
    return err


# What an entry of the listing is.
DIRECTORY, DIRECTORY_LINK, REGULAR, OTHER, BROKEN_LINK = range(5)

# What the visit of a directory does with an entry that is a regular file.
READ = 0        # read its CRC: a line of a new list, or checked against its list line
PASS_OVER = 1   # the list file itself
LEAVE_OUT = 2   # creation: its name holds a line break, so it gets no line
UNLISTED = 3    # verification: the list does not name it
UNCHECKED = 4   # verification: the list is not clear about it (reported with the list)
LEFT_ALONE = 5  # a name beginning with "." that is not part of the run


class Entry:
    """One entry of the directory being visited, made once by the listing and
    used by everything that looks at the entry: the work ahead of the pass
    reads exactly the entries the pass is going to read, and the pass finds
    here what was decided and found for each.

    kind: REGULAR when the listing itself saw a regular file (not a link,
    which may lead to a FIFO or a device), else None until classify() tells.
    Entries are made a chunk at a time as the pass comes near them: a
    directory may hold hundreds of thousands.
    plan: what is done with it when it is a regular file (READ ...).
    line: verification: the CrcLine it is checked against or, for the list
    file, the line that names it.
    info: its status, or the OSError that examining it gave.
    """
    __slots__ = ("name", "kind", "plan", "line", "info")

    def __init__(self, name, kind):
        self.name = name
        self.kind = kind
        self.plan = READ
        self.line = None
        self.info = None


# Marks of an entry in a Listing.
LISTED_REGULAR = 1      # the listing itself saw a regular file
HIDDEN_PENDING = 2      # a name beginning with ".": part of the run only if the list names it


class Listing:
    """The entries of a directory, in the order of the file system: their
    names, and for each its marks (LISTED_REGULAR, HIDDEN_PENDING; 0: still
    to be examined). Two columns, not an object per entry: a directory may
    be huge."""
    __slots__ = ("names", "regular", "pending")

    def __init__(self, names, regular, pending):
        self.names = names
        self.regular = regular
        self.pending = pending      # how many are HIDDEN_PENDING

    def entry(self, position):
        marks = self.regular[position]
        entry = Entry(self.names[position], REGULAR if marks & LISTED_REGULAR else None)
        if marks & HIDDEN_PENDING:
            entry.plan = LEFT_ALONE
        return entry

    def left_alone(self, listed_hidden):
        """The positions of the hidden entries that are not part of the run,
        once the list has given the hidden names it names."""
        if not self.pending:
            return frozenset()
        wanted = hidden_names(listed_hidden)
        return {position for position, marks in enumerate(self.regular)
                if marks & HIDDEN_PENDING and not hidden_taken(self.names[position], wanted)}


def listing(directory=b".", hidden_pending=False):
    """The Listing of the current directory, or of one just opened as a
    descriptor (read from where it stands), in the order of the file system.
    Names beginning with "." are left out unless --all asks for them; with
    hidden_pending they are kept, marked, until the list has said which of
    them it names (hidden files a list names are checked without --all)."""
    by_descriptor = isinstance(directory, int)
    native = native_crc() if by_descriptor else None
    if native is not None:
        names, regular = native.list_directory(directory, rewind=False)
        return marked_listing(names, regular, hidden_pending)
    names = []
    regular = bytearray()
    pending_count = 0
    with os.scandir(directory) as entries:
        for entry in entries:
            # A listing by descriptor gives the names as text made from their bytes.
            name = os.fsencode(entry.name) if by_descriptor else entry.name
            pending = 0
            if name.startswith(b".") and not (show_all and not own_temporary(name)):
                if not hidden_pending:
                    continue
                pending = HIDDEN_PENDING
                pending_count += 1
            try:
                plain = entry.is_file(follow_symlinks=False)
            except OSError:
                plain = False   # a file system that does not tell: the status call decides
            names.append(name)
            regular.append(plain | pending)
    return Listing(names, regular, pending_count)


def marked_listing(names, regular, hidden_pending):
    """The Listing of a directory's names, in the order of the file system,
    and their marks (LISTED_REGULAR or 0), with the names beginning with "."
    left out or marked HIDDEN_PENDING as listing() does."""
    pending_count = 0
    left_out = set()
    for position in [position for position, name in enumerate(names) if name[:1] == b"."]:
        if show_all and not own_temporary(names[position]):
            continue
        if hidden_pending:
            regular[position] |= HIDDEN_PENDING
            pending_count += 1
        else:
            left_out.add(position)
    if left_out:
        kept = [position for position in range(len(names)) if position not in left_out]
        names = [names[position] for position in kept]
        regular = bytearray(regular[position] for position in kept)
    return Listing(names, regular, pending_count)


# The folder the tool unpacks itself into: this prefix and hexadecimal digits.
PRIVATE_FOLDER_PREFIX = b".vesk-"
HEX_LOWER = b"0123456789abcdef"


def hidden_names(names):
    """The names beginning with "." among names and their readings, as
    listing() looks them up: a list that names hidden files has them
    checked without --all."""
    wanted = set()
    for name in names:
        for reading in [name] + [reading for reading, _how in name_readings(name)]:
            if reading.startswith(b"."):
                wanted.update((reading, name_key(reading)))
    return wanted


def hidden_taken(name, wanted):
    """Whether a name beginning with "." is part of the run."""
    if name in wanted or (wanted and name_key(name) in wanted):
        return True
    return show_all and not own_temporary(name)


def own_temporary(name):
    """Whether a name is one this tool gives its temporary files: a list
    being written, under whatever list name (see ListWriter), or the folder
    it unpacks itself into."""
    if name.endswith(b".tmp"):
        pid, _, attempt = name[:-4].rpartition(b".")[2].partition(b"-")
        if pid.isdigit() and attempt.isdigit():
            return True
    digits = name[len(PRIVATE_FOLDER_PREFIX):]
    return name.startswith(PRIVATE_FOLDER_PREFIX) and digits != b"" and not digits.translate(None, HEX_LOWER)


def open_regular(path, flags=os.O_RDONLY, buffered=False):
    """Open a regular file for reading; anything else is refused unopened."""
    fd, _st = regular_descriptor(path, flags)
    # The file object owns the descriptor from here and closes it, also when
    # a stop signal ends the run the moment open() returns: a second close
    # here would fail (a stop reported as a bad descriptor) or close a file
    # that another thread has opened meanwhile.
    return open(fd, "rb") if buffered else open(fd, "rb", buffering=0)


def regular_descriptor(path, flags):
    """(descriptor, status) of a regular file opened for reading; anything
    else is refused unopened.

    O_NONBLOCK makes the open of a FIFO return at once instead of waiting for
    a writer, so that the check on the open descriptor can refuse it.
    """
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(st.st_mode):
            raise OSError("not a regular file")
    except BaseException:
        os.close(fd)
        raise
    return fd, st


class ListReader:
    """A list file open for reading, read straight from its descriptor. A
    file object of the io module would ask whether the file is a terminal
    and where it stands when made, and read once more after a short read to
    find the end: three system calls more than a list of a few hundred
    bytes needs, in every directory of a tree.

    read(size) gives size bytes, fewer only at the end of the file, as a
    buffered file does. A short read that reaches the size the file had when
    it was opened is its end, without a further read; a file that told no
    size, or is longer by now, is read until a read gives nothing.
    status: the os.stat_result of the open file.
    """
    __slots__ = ("fd", "status", "held", "offset", "ended")

    def __init__(self, fd, status):
        self.fd = fd
        self.status = status
        self.held = b""         # read ahead by peek(), given out first
        self.offset = 0         # where the descriptor stands
        self.ended = False

    def read(self, size):
        held = self.held
        if len(held) >= size:
            self.held = held[size:]
            return held[:size]
        self.held = b""
        pieces = [held]
        wanted = size - len(held)
        while wanted and not self.ended:
            piece = os.read(self.fd, wanted)
            if not piece:
                self.ended = True
                break
            pieces.append(piece)
            wanted -= len(piece)
            self.offset += len(piece)
            if wanted and self.offset >= self.status.st_size > 0:
                self.ended = True
        return b"".join(pieces)

    def peek(self, size):
        """At least size bytes from where reading stands (fewer at the end),
        without taking them."""
        if len(self.held) < size:
            self.held = self.read(size)
        return self.held

    def seek(self, offset):
        os.lseek(self.fd, offset, os.SEEK_SET)
        self.offset = offset
        self.held = b""
        self.ended = False

    def fileno(self):
        return self.fd

    def close(self):
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, _exc_type, _exc, _tb):
        self.close()


def open_list(path):
    """A list file opened for reading (a ListReader), never through a
    symbolic link."""
    try:
        fd, st = regular_descriptor(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError as err:
        raise link_refused(err, path) from None
    return ListReader(fd, st)


def block_size(bufsize):
    return max(1, min(bufsize, LARGEST_BLOCK))


def native_crc():
    """The native CRC module the package carries, or None in a plain
    interpreter, where zlib gives the same values, slower."""
    global vesk_crc, native_crc_tried
    if not native_crc_tried:
        native_crc_tried = True
        try:
            import vesk_crc
        except ImportError:
            vesk_crc = None
    return vesk_crc


def reader_pool():
    """The threads that read files ahead of the passes, one pool for the
    whole run; None without the native module."""
    global crc_pool
    if crc_pool is None:
        native = native_crc()
        if native is not None:
            crc_pool = native.Pool(block_size(buffersize))
    return crc_pool


def crcfile(fn, bufsize=DEFAULT_BUFFERSIZE):
    """CRC-32 of a file's content, read in blocks of bufsize bytes.

    Raises OSError when the file cannot be opened or read: a made-up CRC would
    be recorded or compared as if it were the file's.
    """
    native = native_crc()
    if native is not None:
        return native.crc_file(fn, block_size(bufsize))
    block = memoryview(bytearray(block_size(bufsize)))
    crc = 0
    with open_regular(fn) as f:
        while True:
            n = f.readinto(block)
            if not n:
                return crc
            crc = zlib.crc32(block[:n], crc)


def read_ahead(entry):
    """Whether an entry is read ahead of the pass: a file the listing saw as
    regular (a link may lead to a FIFO or a device, which is never opened)
    that the pass is going to read."""
    return entry.kind == REGULAR and entry.plan == READ


class CrcAhead:
    """The CRCs of the files that a pass over a directory is going to read,
    computed by the native module's threads ahead of the pass while this
    thread writes lines; take(entry) is asked in the order of `entries`.

    Each CRC comes with the status of the open file, taken before its
    content was read, so the pass needs no status call of its own for it.
    A value read ahead is used only when the pass would have read the same
    content at its turn: a failed read is repeated at the turn, and so is
    the read of a file this run has written meanwhile (the log file).
    """

    def __init__(self, entries, directory=None, device=None):
        self.batch = None
        self.results = iter(())
        wanted = [entry for entry in entries if read_ahead(entry)]
        # A single file gains nothing from being read ahead: it is read at
        # its turn, where a large one is still shared among the CPUs.
        pool = reader_pool() if len(wanted) > 1 else None
        if pool is None:
            return
        try:
            # Never through a link: an entry the listing saw as a file that
            # is a link by now is examined at its turn.
            self.batch = pool.crc_files([entry.name for entry in wanted], dir_fd=directory, follow_symlinks=False,
                                        status=True, device=device)
        except RuntimeError:
            return      # no threads to be had: every file is read at its turn
        self.results = zip(wanted, self.batch)

    def take(self, entry):
        """(crc, size, mtime in whole seconds) of the entry's file, read
        ahead; None when the pass must examine and read it at its turn."""
        if not read_ahead(entry):
            return None
        for ahead, result in self.results:
            if ahead is entry:
                if isinstance(result, OSError):
                    return None
                crc, size, mtime, dev, ino = result
                if written_files and (dev, ino) in written_files:
                    return None
                return crc, size, mtime
        return None

    def close(self):
        if self.batch is not None:
            self.batch.close()


def classify(name):
    """(kind, status or error) of a directory entry. A directory's status is
    that of the entry itself, never of what a link leads to.

    Raises OSError when the entry cannot be examined at all (it vanished).
    """
    st = os.lstat(name)
    if stat.S_ISLNK(st.st_mode):
        try:
            st = os.stat(name)
        except OSError as err:
            return BROKEN_LINK, err     # dangling, or a loop of links
        if stat.S_ISDIR(st.st_mode):
            # Following a link to a directory could run in a circle forever.
            return DIRECTORY_LINK, st
    if stat.S_ISREG(st.st_mode):
        return REGULAR, st
    if stat.S_ISDIR(st.st_mode):
        return DIRECTORY, st
    return OTHER, st            # FIFOs, sockets, devices: never opened


def why_skipped(kind, info):
    if kind == BROKEN_LINK:
        return b"link leads nowhere (%s)" % errtext(info)
    if kind == DIRECTORY_LINK:
        return b"link to a directory, not followed"
    return b"not a regular file"


def note_skipped(path, kind, info):
    warn(b"* Skipped %s: %s" % (path, why_skipped(kind, info)))


class QueuedDir:
    """A directory found during the run and visited later: its absolute path
    and its identity (device and inode), by which it is recognised when it is
    entered. exact: the path is the one the system gives for the directory
    once it is the current one (made of the names listed on the way from
    there), so that its visit need not ask."""
    __slots__ = ("path", "identity", "folder", "exact")

    def __init__(self, path, st, exact=True):
        self.path = path
        self.identity = (st.st_dev, st.st_ino)
        self.folder = None      # its Folder once made ready ahead; False when that failed
        self.exact = exact


def queue_dir(path, st):
    dirs.append(QueuedDir(path, st))


def getdirs():
    """The subdirectories, in the order of the listing."""
    prefix = path_prefix(os.getcwdb())
    found = []
    entries = listing()
    for name, plain in zip(entries.names, entries.regular):
        if plain:
            continue    # no status call for what cannot be a directory
        try:
            kind, info = classify(name)
        except OSError:
            continue
        if kind == DIRECTORY:
            found.append(QueuedDir(prefix + name, info))
    return found


def queue_subdirs():
    """Queue the subdirectories of a directory whose own work could not be
    done, so that a recursive run still covers the tree below it."""
    if recurse:
        try:
            dirs.extend(getdirs())
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (os.getcwdb(), errtext(err)))


def path_prefix(cwd):
    """What joins cwd and a name into the name's absolute path."""
    return cwd if cwd.endswith(b"/") else cwd + b"/"


class ListFile:
    """The list file as the visit of one directory sees it, for the writer,
    the reader and the listing alike.

    path: where it is read and written (the name as given, taken in the
    directory, or the name under which find() found it); absolute: its
    absolute path, for messages; name: the name under which it appears in
    the directory's own listing, so that it is never listed or checked as a
    file, or None when it lies elsewhere (compared as absolute paths, so
    that "-f ./vsk-crc.txt" still keeps the list out of itself); cwd: the
    directory; key: the name_key() of name, when another spelling of it can
    be the list (a FAT or exFAT disk, or a copy from Windows, shows
    vsk-crc.txt as VSK-CRC.TXT), else None.
    """
    __slots__ = ("path", "absolute", "name", "cwd", "key")

    def __init__(self, cwd):
        self.cwd = cwd
        self.path = crcfilename
        plain = crcfilename.find(b"/") < 0     # see can_be_listed()
        if plain and crcfilename not in (b".", b".."):
            # A plain name, in a directory whose path is absolute and
            # normal already (the system's, or made of names it listed):
            # no path arithmetic is needed.
            self.absolute = path_prefix(cwd) + crcfilename
            self.name = crcfilename
        else:
            self.absolute = os.path.normpath(os.path.join(cwd, crcfilename))
            tail = os.path.split(self.absolute)[1]
            self.name = tail if tail and os.path.join(cwd, tail) == self.absolute else None
        self.key = None
        if self.name is not None and plain and not (caseSensitive and self.name.isascii()):
            self.key = name_key(self.name)

    def is_a_list_name(self, name):
        """Whether an entry of the directory is the list, under its own name
        or another spelling of it: it is never listed, checked or deleted
        as a file."""
        if name == self.name:
            return True
        key = self.key
        if key is None or name.isascii() and len(name) != len(key):
            return False    # the common case, decided without a key
        return name_key(name) == key

    def find(self, names):
        """Take the list under another spelling of its name among the
        directory's names, when it has none by its own; whether one was
        found. Several spellings are ambiguous: none is taken."""
        if self.key is None:
            return False
        found = [name for name in names if self.is_a_list_name(name)]
        if len(found) != 1:
            return False
        self.path = self.name = found[0]
        self.absolute = path_prefix(self.cwd) + self.name
        return True


# Entries are made, and their files read ahead, this many at a time.
READ_AHEAD_CHUNK = 512
# Queued directories made ready before their turn: at most this many, with
# no more entries than this between them.
PREPARED_DIRS = 8
PREPARED_ENTRIES = 1024
# ... and no more files read ahead for them than this. The native pool holds
# at most 1024 outcomes ahead of their consumers, over all its lists, and
# starts the lists in the order they came: the directory being visited,
# whose lists come after those of the directories made ready, must always
# find room left, or its pass would wait for room that only the passes of
# later directories would free.
PREPARED_READS = 512


class Folder:
    """The visit of one directory: its list file and mode, its listing, the
    order of the pass over it (positions in the listing; None: the
    listing's own order), the plan that decides what the pass does with each
    entry, and the entries made so far with the CRCs of their files being
    read ahead, a chunk at a time.

    A queued directory is made ready before its turn when it can be
    (prepare()): it is listed, and its first files read, through a
    descriptor of the very directory that was found, while the directories
    before it are visited.
    """
    __slots__ = ("list_file", "mode", "listing", "order", "fd", "device", "plan", "made", "next_index", "written",
                 "subdirs", "list_exists")

    def __init__(self, list_file, current_mode, entries=None, fd=None, device=None):
        self.list_file = list_file
        self.mode = current_mode
        self.listing = entries
        self.fd = fd
        self.device = device    # st_dev of the directory open as fd
        self.order = None
        self.plan = None
        self.made = deque()     # (index of the first, entries, CrcAhead), oldest first
        self.next_index = 0     # in the pass's order: the next entry to make
        self.written = 0        # how many files the run had written to when it was listed
        self.subdirs = []       # the subdirectories the pass found, in its order
        self.list_exists = None     # made ready ahead: whether the list was there, under any spelling

    def note_subdirectory(self, name):
        # A name with a line break cannot be recorded and is left out.
        if can_be_listed(name):
            self.subdirs.append(name)

    def still_fits(self, list_file, current_mode):
        """Whether what was made ahead still holds when the directory is
        entered: the same mode and list name, and no file the run wrote
        since (a log) that its listing could have missed."""
        return (self.mode == current_mode and self.list_file.name == list_file.name
                and self.written == len(written_files))

    def start(self, plan, sort=False):
        """Begin the pass: its order (bytes sort by their unsigned values),
        its plan, and the first entries, whose files are read at once."""
        names = self.listing.names
        if sort:
            self.order = sorted(range(len(names)), key=names.__getitem__)
        self.plan = plan
        self.make_chunk()

    def replan(self, plan):
        """A plan that knows more (the list): for the entries made so far,
        whose reads, if any, were asked under the first plan, and for all
        that are made from now on."""
        self.plan = plan
        for first, entries, _ahead in self.made:
            for entry, position in zip(entries, self.positions(first, first + len(entries))):
                plan(entry, position)

    def positions(self, first, last):
        """The positions in the listing of the entries first to last (not
        included) of the pass."""
        return range(first, last) if self.order is None else self.order[first:last]

    def make_chunk(self):
        first = self.next_index
        last = min(len(self.listing.names), first + READ_AHEAD_CHUNK)
        entries = []
        make, plan = self.listing.entry, self.plan
        for position in self.positions(first, last):
            entry = make(position)
            plan(entry, position)
            entries.append(entry)
        self.next_index = last
        self.made.append((first, entries, CrcAhead(entries, self.fd, self.device)))

    def each(self):
        """(entry, its CRC and status read ahead or None) for each entry in
        the pass's order. While one chunk's lines are written, the next
        chunk's files are read."""
        count = len(self.listing.names)
        if not self.made and self.next_index < count:
            self.make_chunk()
        while self.made:
            if len(self.made) < 2 and self.next_index < count:
                self.make_chunk()
            _first, entries, ahead = self.made[0]
            for entry in entries:
                yield entry, ahead.take(entry)
            ahead.close()
            self.made.popleft()

    def close(self):
        while self.made:
            self.made.popleft()[2].close()
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def prepare(queued):
    """The Folder of a queued directory, made ready before its turn; None
    when it cannot be (its visit then does it all and says what fails). Its
    descriptor is the directory that was found, recognised by its identity,
    never through a link."""
    try:
        fd = os.open(queued.path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    folder = None
    try:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != queued.identity:
            return None
        list_file = ListFile(queued.path)
        current = mode
        if current == AUTOMATIC:
            exists = exists_in(fd, list_file.path)
            current = TEST if exists else CREATE
        entries = listing(fd, hidden_pending=current != CREATE)
        if mode != AUTOMATIC:
            # The listing tells as well as a status call would. (A hidden
            # list name a creation's listing leaves out is not found, nor
            # then is any other spelling of it, which is hidden too: the
            # list is written under its own name either way.)
            exists = list_file.path in entries.names
        if not exists:
            exists = list_file.find(entries.names)
            if exists and mode == AUTOMATIC:
                return None     # the list under another spelling: the visit decides
        folder = Folder(list_file, current, entries, fd, st.st_dev)
        folder.list_exists = exists
        folder.written = len(written_files)
        if current == CREATE:
            folder.start(plan_creation(list_file), sort=True)
        else:
            # The list is read at the visit; until then every file but the
            # list itself is worth reading.
            folder.start(plan_creation(list_file, verifying=True))
        return folder
    except OSError:
        return None
    finally:
        if folder is None:
            os.close(fd)


def exists_in(directory, path):
    """Whether path names an entry (a link counts, wherever it leads),
    taken in the directory open as a descriptor."""
    try:
        os.lstat(path, dir_fd=directory)
    except (OSError, ValueError):
        return False
    return True


def prepare_ahead():
    """Make the next queued directories ready before their turn. Not when
    the list name leads into another directory: a list written there could
    come after its listing."""
    if mode in (EXPUNGE, UPDATE) or crcfilename.find(b"/") >= 0:
        return
    # Made ready a few at a time, once half of those ahead are used up: the
    # reader threads, asleep when they are ahead, are then woken once for a
    # few directories instead of once for each.
    if len(dirs) > PREPARED_DIRS // 2 and dirs[PREPARED_DIRS // 2].folder is not None:
        return
    entries = reads = 0
    for count, queued in enumerate(dirs):
        if count >= PREPARED_DIRS or entries >= PREPARED_ENTRIES:
            break
        if queued.folder is None:
            folder = prepare(queued)
            if folder and reads + reads_ahead(folder) > PREPARED_READS:
                folder.close()      # made ready at a later turn, when there is room
                break
            queued.folder = folder or False
        if queued.folder:
            entries += len(queued.folder.listing.names)
            reads += reads_ahead(queued.folder)


def reads_ahead(folder):
    """How many files a folder made ready reads ahead, at most: its first chunk."""
    return min(len(folder.listing.names), READ_AHEAD_CHUNK)


# ---------------------------------------------------------------------------
# Creation.

class NotAList(Exception):
    """The path a list would be written to holds a file that is not a list."""


def crcprint(fout, s):
    if printmode & TO_FILE:
        fout.write(s.replace(b"\n", LINE_END) + LINE_END)
    if printmode & TO_SCREEN:
        for line in s.split(b"\n"):
            say(line)


def plan_creation(list_file, verifying=False):
    """The plan of a creation: the list file is passed over and a name with a
    line break left out; every other file gets a line. (Before a
    verification has read its list, every file but the list is read.)"""
    is_a_list_name = list_file.is_a_list_name

    def plan(entry, _position):
        if is_a_list_name(entry.name):
            entry.plan = PASS_OVER
        elif not verifying and not can_be_listed(entry.name):
            entry.plan = LEAVE_OUT
    return plan


def line_for_list(prefix, name, found, form):
    """The list line of a file read for a list, its (crc, size, mtime) in
    found; None, after a problem line, when the list cannot hold it."""
    crc, size, mtime = found
    try:
        line = list_entry(crc, mtime, size, name, form)
    except (OverflowError, OSError, ValueError) as err:
        problem(b"! Left out %s: its time cannot be shown (%s)" % (prefix + name, as_bytes(str(err))))
        return None
    if line is None:
        problem(b"! Left out %s: an SFV list cannot hold its name" % (prefix + name))
        return None
    if progress is not None:
        progress.add(size)
    return line


def dodir(fout, folder):
    """Write the data lines of the current directory; the Counts of its
    files and bytes."""
    counts = Counts()
    prefix = path_prefix(folder.list_file.cwd)
    for entry, found in folder.each():
        if entry.plan == PASS_OVER:
            continue
        found = found or examine_for_list(prefix, entry)
        if entry.kind == DIRECTORY:
            folder.note_subdirectory(entry.name)
        if found is None:
            continue
        line = line_for_list(prefix, entry.name, found, list_form)
        if line is None:
            continue
        crcprint(fout, line)
        counts.files += 1
        counts.bytes += found[1]
    return counts


def examine_for_list(prefix, entry):
    """(crc, size, mtime in whole seconds) of an entry that belongs in the
    list, read now; None, after saying why, for any other entry."""
    name = entry.name
    try:
        kind, info = classify(name)
    except OSError as err:
        problem(b"! Can't read %s: %s" % (prefix + name, errtext(err)))
        return None
    if kind != REGULAR:
        if kind == DIRECTORY:
            entry.kind = DIRECTORY
            if recurse:
                queue_dir(prefix + name, info)
        elif kind != DIRECTORY_LINK or recurse:
            note_skipped(prefix + name, kind, info)
        return None
    if entry.plan == LEAVE_OUT:
        problem(b"! Left out %s: its name holds a line break" % (prefix + name))
        return None
    # The status is taken before the content: the line shows the size and
    # time found before the CRC was computed.
    try:
        crc = crcfile(name, buffersize)
    except OSError as err:
        problem(b"! Can't read %s: %s" % (prefix + name, errtext(err)))
        return None
    return crc, info.st_size, whole_seconds(info)


def write_refusal(path):
    """The error the system gives for writing path, when the user may not."""
    code = errno.EACCES
    try:
        if os.statvfs(path).f_flag & os.ST_RDONLY:
            code = errno.EROFS
    except OSError:
        pass
    return OSError(code, os.strerror(code), path)


def replaceable_list(path):
    """The permission bits of the list file a new list may replace, or None
    when there is none.

    Only a regular file that is empty or reads as a list is replaced
    (NotAList otherwise); never a symbolic link (LinkNotFollowed). A list
    the user may not write stays protected, as it would if it were
    overwritten in place.
    """
    try:
        f = open_list(path)
    except FileNotFoundError:
        return None
    with f:
        if not os.access(path, os.W_OK):
            raise write_refusal(path)
        if not reads_as_list(f):
            raise NotAList(path)
    return stat.S_IMODE(f.status.st_mode)


# A list being written goes out in pieces of about this many bytes.
LIST_WRITE_PIECE = 1 << 16
# The process number in the names of temporary lists, asked for once.
own_pid = None


class ListWriter:
    """The new list file, written beside the old one and put in its place only
    when complete, so that a failed creation leaves the old list as it was.

    The temporary name begins with "." so that no listing includes it. Its
    lines are gathered and written a piece at a time straight to the
    descriptor: a file object of the io module would first ask whether the
    file is a terminal and where it stands, calls a list of a few lines
    does not need.
    """

    def __init__(self, path):
        self.path = path
        self.temp = None
        self.fd = -1
        self.pending = []       # the lines not written yet
        self.pending_size = 0

    def open(self):
        global own_pid
        keep_mode = replaceable_list(self.path)
        head, tail = os.path.split(self.path)
        if own_pid is None:
            own_pid = os.getpid()
        for attempt in range(1000):
            temp = os.path.join(head, b".%s.%d-%d.tmp" % (tail, own_pid, attempt))
            with Uninterrupted():
                try:
                    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                except FileExistsError:
                    continue
                except OSError as err:
                    # Named by the list it stands for, not by its hidden name.
                    raise OSError(err.errno, err.strerror, self.path) from None
                self.temp = temp
                self.fd = fd
            if keep_mode is not None:
                os.fchmod(fd, keep_mode)
            return
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), temp)

    def write(self, data):
        """Add data to the list: one call per line."""
        self.pending.append(data)
        self.pending_size += len(data)
        if self.pending_size >= LIST_WRITE_PIECE:
            self.flush()

    def flush(self):
        data = memoryview(b"".join(self.pending))
        self.pending = []
        self.pending_size = 0
        while data:
            # A write cut short (the disk filling up) is followed by one
            # that says why.
            data = data[os.write(self.fd, data):]

    def commit(self):
        # Written and closed, so that every write error shows here, before
        # the old list is replaced; no fsync: it would cost more than the CRCs
        # of a directory of small files, and the rename already keeps a
        # complete list in place whatever happens to this process. The rename
        # replaces the directory entry itself, never what a link there leads
        # to.
        self.flush()
        self.close()
        with Uninterrupted():
            os.replace(self.temp, self.path)
            self.temp = None

    def close(self):
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def discard(self):
        with Uninterrupted():
            try:
                self.close()
            except OSError:
                pass
            if self.temp is not None:
                try:
                    os.remove(self.temp)
                except OSError:
                    pass
                self.temp = None


def calcfiles(folder):
    """Create the list file of the current directory."""
    global Gfiles, Gbytes
    list_file = folder.list_file
    if folder.listing is None:
        try:
            folder.listing = listing()
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
            return
        folder.start(plan_creation(list_file), sort=True)
    list_path = list_file.absolute
    writer = ListWriter(list_file.path)
    try:
        writer.open()
        tnow = time.time()
        crcprint(writer, header_text(tnow, list_form))
        counts = dodir(writer, folder)
        if recurse and printmode & TO_FILE:
            # The record of the tree's shape is the list's own: the screen
            # shows the lines it always did.
            for line in subdirectory_records(folder.subdirs, list_form):
                writer.write(line + LINE_END)
        crcprint(writer, totals_text(counts.files, counts.bytes, time.time() - tnow, list_form))
        if printmode & TO_FILE:
            writer.write(footer_line(list_form) + LINE_END)
        writer.commit()
    except LinkNotFollowed as err:
        problem(b"! Can't write %s: %s" % (list_path, as_bytes(str(err))))
        queue_subdirs()
        return
    except NotAList:
        abort(b"ABORT: Not replacing %s: it is not a CRC list" % list_path)
    except (OSError, OverflowError, ValueError) as err:
        message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
        abort(b"ABORT: Error writing to %s: %s" % (list_path, message))
    finally:
        writer.discard()
    Gfiles += counts.files
    Gbytes += counts.bytes
    if portable:
        note_travel_troubles(folder.listing.names, list_file.cwd)


# ---------------------------------------------------------------------------
# Verification.

class Counts:
    """What the visit of one directory found. Creation: the files listed and
    their bytes. Verification: the names listed, the entries present, the
    files new to the list, the listed files missing, unreadable, not
    checked or renamed, the lines that are not CRC lines, the bad CRCs,
    every problem reported, and the subdirectories a list records."""
    __slots__ = ("files", "bytes", "listed", "present", "new", "missing", "unreadable", "unchecked",
                 "bad_lines", "errors", "problems", "renamed", "subdirs_listed", "subdirs_present", "new_subdirs",
                 "missing_subdirs")

    def __init__(self):
        self.files = self.bytes = 0
        self.listed = self.present = self.new = self.missing = self.unreadable = 0
        self.unchecked = self.bad_lines = self.errors = self.problems = self.renamed = 0
        # Subdirectories: counted only when the list records them.
        self.subdirs_listed = self.subdirs_present = self.new_subdirs = self.missing_subdirs = 0


# The time as a list gives it: YYYY-MM-DD HH:MM:SS.
STAMP_LENGTH = 19


class SizesAndTimes:
    """The size and time a list gives for each of its lines, or None, in two
    columns of fixed width (a list may have a million lines): the size plus
    one in 8 bytes (0: none), the time in STAMP_LENGTH bytes (zeros: none).
    A value that does not fit (no list line holds one) is kept aside."""
    __slots__ = ("sizes", "times", "aside")

    def __init__(self, count=0):
        self.sizes = bytearray(8 * count)
        self.times = bytearray(STAMP_LENGTH * count)
        self.aside = {}

    def append(self, size, stamp):
        self.sizes += bytes(8)
        self.times += bytes(STAMP_LENGTH)
        self.put(len(self.sizes) // 8 - 1, size, stamp)

    def put(self, index, size, stamp):
        self.aside.pop(index, None)
        fits = (size is None or size + 1 < 1 << 64) and (stamp is None or len(stamp) == STAMP_LENGTH and stamp[0])
        if not fits:
            self.aside[index] = size, stamp
            return
        self.sizes[8 * index:8 * index + 8] = (0 if size is None else size + 1).to_bytes(8, "little")
        self.times[STAMP_LENGTH * index:STAMP_LENGTH * (index + 1)] = stamp or bytes(STAMP_LENGTH)

    def get(self, index):
        """(size or None, time or None)."""
        if index in self.aside:
            return self.aside[index]
        size = int.from_bytes(self.sizes[8 * index:8 * index + 8], "little")
        stamp = bytes(self.times[STAMP_LENGTH * index:STAMP_LENGTH * (index + 1)])
        return size - 1 if size else None, stamp if stamp[0] else None


# What a line of the list whose name no entry has exactly stands for.
STANDING = 0    # the first line that gives its name
REPEATED = 1    # a later line that gives a name again
UNCLEAR = 2     # the first line of a name the list is not clear about: never checked
MISSING = 3     # the first line of a name that found no entry


# The first bytes of a listed name that is, or may be read as, a hidden name.
HIDDEN_OR_PADDED = (b".", b" ", b"\t")


class ListIndex:
    """A list's CRC lines, matched to the directory's listing as they are
    read, in little memory: a list may have a million lines.

    For an entry whose own name the list gives (position in the listing):
    numbers[position], the first line that gives it (0: none), crcs[position],
    its CRC, digits[position] when that line writes the CRC otherwise than
    vesk does, and in details the size and time it gives. unclear: positions
    whose lines give different CRCs.

    The lines whose names no entry has exactly (matched by letter case
    later, or missing), in file order: absent_names, absent_lines (line
    number and CRC, two unsigned 32-bit numbers each), absent_digits (index
    -> the CRC as written, when vesk would write it otherwise),
    absent_details (their sizes and times) and, once
    the list is read, absent_state (STANDING, REPEATED, ...). Two such lines
    give one name when their keys are equal (their names, or without -s
    their folded names).

    crc_lines: how many CRC lines there are; bad: the numbers of the lines
    that are neither blank, nor a comment, nor a CRC line; conflicts: the
    messages of lines that give one name different CRCs, in file order;
    hidden: the names beginning with "." the list gives, or with blanks
    (which a reading may take away); subdirs: the
    subdirectories it records, or None.
    """
    __slots__ = ("list_path", "positions", "numbers", "crcs", "digits", "details", "unclear", "matcher",
                 "crc_lines", "bad", "conflicts", "present_listed", "hidden", "subdirs", "absent_names",
                 "absent_lines", "absent_digits", "absent_details", "absent_state", "seen", "repeated")

    def __init__(self, names, list_path):
        self.list_path = list_path
        self.positions = dict(zip(names, range(len(names))))
        # Unsigned 32-bit columns (the array module would import collections).
        self.numbers = memoryview(bytearray(4 * len(names))).cast("I")
        self.crcs = memoryview(bytearray(4 * len(names))).cast("I")
        self.digits = {}
        self.details = SizesAndTimes(len(names))
        self.subdirs = None
        self.unclear = set()
        self.matcher = NameMatcher(self.positions, self.numbers.__getitem__, caseSensitive)
        self.crc_lines = 0
        self.present_listed = 0
        self.bad = []
        self.conflicts = []     # (line number, message)
        self.hidden = []
        self.absent_names = []
        self.absent_lines = bytearray()
        self.absent_digits = {}
        self.absent_details = SizesAndTimes()
        self.absent_state = None
        self.seen = set()       # the keys of the absent names, while the list is read
        self.repeated = {}      # key -> the indexes of its later lines

    def key(self, name):
        """What makes two absent lines give one name: its name_key()."""
        folded = name_key(name)
        return name if folded == name else folded   # one object where one will do

    def add(self, number, digits, name, size, stamp):
        list_path = self.list_path
        crc = int(digits, 16)
        self.crc_lines += 1
        if name[:1] in HIDDEN_OR_PADDED:
            self.hidden.append(name)
        canonical = len(digits) == LONGEST_CRC and digits.upper() == digits
        position = self.positions.get(name)
        if position is None:
            self.add_absent(number, crc, None if canonical else digits, name)
            self.absent_details.append(size, stamp)
            return
        first, first_crc = self.numbers[position], self.crcs[position]
        if not first:
            self.numbers[position] = number
            self.crcs[position] = crc
            self.present_listed += 1
            if not canonical:
                self.digits[position] = digits
            if size is not None or stamp is not None:
                self.details.put(position, size, stamp)
        elif first_crc != crc:
            self.unclear.add(position)
            self.conflicts.append((number, b"! Lines %d and %d of %s give different CRCs for %s"
                                   % (first, number, list_path, name)))

    def add_absent(self, number, crc, digits, name):
        index = len(self.absent_names)
        self.absent_names.append(name)
        self.absent_lines += (number | crc << 32).to_bytes(8, sys.byteorder)
        if digits is not None:
            self.absent_digits[index] = digits
        key = self.key(name)
        if key in self.seen:
            self.repeated.setdefault(key, []).append(index)
        else:
            self.seen.add(key)

    def finish(self, details):
        """Once the whole list is read: which absent line stands for its
        name, which lines give a name different CRCs, and the sizes and
        times an SFV list gives in its comments (details: name -> (size,
        time)) for the lines that give none."""
        list_path = self.list_path
        self.seen = None
        self.absent_state = bytearray(len(self.absent_names))
        lines = memoryview(self.absent_lines).cast("I")
        firsts = {}
        if self.repeated:
            for index, name in enumerate(self.absent_names):
                key = self.key(name)
                if key in self.repeated and key not in firsts:
                    firsts[key] = index
        for key, later in self.repeated.items():
            first = firsts[key]
            first_number, first_crc = lines[2 * first], lines[2 * first + 1]
            for index in later:
                self.absent_state[index] = REPEATED
                number = lines[2 * index]
                if lines[2 * index + 1] != first_crc:
                    self.absent_state[first] = UNCLEAR
                    self.conflicts.append((number, b"! Lines %d and %d of %s give different CRCs for %s"
                                           % (first_number, number, list_path, self.absent_names[index])))
        self.repeated = None
        self.conflicts.sort(key=first_field)
        if details:
            self.add_details(details)

    def add_details(self, details):
        for name, (size, stamp) in details.items():
            position = self.positions.get(name)
            if position is not None and self.numbers[position] and self.details.get(position)[0] is None:
                self.details.put(position, size, stamp)
        for index, name in enumerate(self.absent_names):
            if name in details and self.absent_details.get(index)[0] is None:
                self.absent_details.put(index, *details[name])

    def listed(self):
        """How many names the list gives."""
        return self.present_listed + len(self.absent_names) - self.absent_state.count(REPEATED)

    def line_at(self, position, name):
        """The CrcLine an entry's own name has in the list, or None."""
        number = self.numbers[position]
        if not number:
            return None
        line = CrcLine(number, self.digits.get(position), name, *self.details.get(position),
                       crc=self.crcs[position])
        line.checkable = position not in self.unclear
        return line

    def absent_line(self, index):
        """The CrcLine of an absent line."""
        lines = memoryview(self.absent_lines).cast("I")
        line = CrcLine(lines[2 * index], self.absent_digits.get(index), self.absent_names[index],
                       *self.absent_details.get(index), crc=lines[2 * index + 1])
        line.checkable = self.absent_state[index] != UNCLEAR
        return line

    def missing_lines(self, unclaimed):
        """The CrcLines of missing(unclaimed), in file order."""
        return [line if isinstance(line, CrcLine) else self.absent_line(line)
                for _number, _name, line in self.missing(unclaimed)]

    def missing(self, unclaimed):
        """(line number, name, CrcLine or index of an absent line) of every
        line that found no file, in file order: the absent lines found
        MISSING and the CrcLines in unclaimed (names of directories)."""
        unclaimed.sort(key=line_number)
        lines = memoryview(self.absent_lines).cast("I")
        state = self.absent_state
        taken = 0
        index = state.find(MISSING)
        while index >= 0:
            number = lines[2 * index]
            while taken < len(unclaimed) and unclaimed[taken].number < number:
                yield unclaimed[taken].number, unclaimed[taken].name, unclaimed[taken]
                taken += 1
            yield number, self.absent_names[index], index
            index = state.find(MISSING, index + 1)
        for line in unclaimed[taken:]:
            yield line.number, line.name, line


def entry_name(entry):
    return entry.name


def first_field(pair):
    return pair[0]


def line_number(line):
    return line.number


def index_list(f, entries, list_path):
    """The ListIndex of an open list for the directory's Listing."""
    index = ListIndex(entries.names, list_path)
    content = read_list(f, index.add)
    index.bad = content.bad
    index.subdirs = content.subdirs
    index.finish(content.details)
    return index


def plan_checks(index, list_path, counts):
    """Match the names no entry has exactly to entries by their keys (letter
    case, normalisation) or, failing that, by the other readings of the
    name, reporting the names the list makes ambiguous; (position -> the
    CrcLine it is checked against, positions never to be checked). The
    lines that found no entry are marked MISSING."""
    folded, ambiguous = {}, set()
    state = index.absent_state
    match = index.matcher.match
    codepage_used = False

    def taken(found):
        # The list gives that entry a line of its own, or another line has it.
        position = index.positions[found]
        return index.numbers[position] or position in folded
    for position, name in enumerate(index.absent_names):
        if state[position] == REPEATED:
            continue
        how, found = match(name)
        if how == NOT_FOUND:
            how, found, read_how = match_a_reading(match, name, taken)
            if read_how == CODEPAGE:
                codepage_used = True
            elif read_how == STRIPPED and how == FOLDED:
                warn(b'* "%s" in %s is %s: FAT, exFAT and Windows drop the dots and blanks a name ends in'
                     % (name, crcfilename, found))
        if how == AMBIGUOUS:
            number = memoryview(index.absent_lines).cast("I")[2 * position]
            problem(b"! Line %d of %s is ambiguous: %s could be %s"
                    % (number, list_path, name, b" or ".join(found)), logged=True)
            state[position] = UNCLEAR
            ambiguous.update(index.positions[entry_name] for entry_name in found)
        elif how == FOLDED:
            folded[index.positions[found]] = index.absent_line(position)
        elif state[position] == STANDING:
            state[position] = MISSING
        if state[position] == UNCLEAR:
            counts.unchecked += 1
    counts.unchecked += len(index.unclear)
    if codepage_used:
        warn(b"* Names in %s that are not UTF-8 were read as %s to match files"
             % (crcfilename, as_bytes(list_codepage)))
    return folded, ambiguous


def plan_verification(index, folded, ambiguous, left_alone, list_file):
    """The plan of a verification: the list file is passed over (its own
    line, if any, counts as found); a file the list does not name is new;
    one the list is not clear about is never checked on a guess; a hidden
    name the list does not name is left alone unless --all asks for it."""
    is_a_list_name = list_file.is_a_list_name

    def plan(entry, position):
        if position in left_alone:
            entry.plan = LEFT_ALONE
            return
        line = index.line_at(position, entry.name) or folded.get(position)
        entry.line = line
        if is_a_list_name(entry.name):
            entry.plan = PASS_OVER      # never checked, so never deleted by -d
        elif position in ambiguous:
            entry.plan = UNCHECKED
            entry.line = None
        elif line is None:
            entry.plan = UNLISTED
        elif not line.checkable:
            entry.plan = UNCHECKED
        else:
            entry.plan = READ
    return plan


def list_unreadable(list_file, err):
    """A list that cannot be read: the end of a run over one directory; in a
    recursive run a problem, and the tree below is still checked."""
    if not covers_several_directories():
        abort(b"ABORT: Error reading to %s: %s" % (list_file.path, errtext(err)))
    problem(b"! Can't read list %s: %s" % (list_file.absolute, errtext(err)), logged=True)
    queue_subdirs()


def compfiles(folder):
    """Verify the current directory against its list; the number of bad CRCs."""
    global Gfiles, Gunverified
    list_file = folder.list_file
    list_path = list_file.absolute
    try:
        f = open_list(list_file.path)
    except OSError as err:
        list_unreadable(list_file, err)
        return 0
    with f:
        if folder.listing is None:
            try:
                folder.listing = listing(hidden_pending=True)
            except OSError as err:
                problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
                return 0
        try:
            index = index_list(f, folder.listing, list_path)
        except OSError as err:
            list_unreadable(list_file, err)
            return 0
    problems_before = Gproblems
    counts = Counts()
    left_alone = folder.listing.left_alone(index.hidden)
    counts.present = len(folder.listing.names) - len(left_alone)
    for number in index.bad:
        problem(b"! Line %d of %s is not a CRC line" % (number, list_path), logged=True)
    counts.bad_lines = len(index.bad)
    for _number, line in index.conflicts:
        problem(line, logged=True)
    counts.listed = index.listed()
    folded, ambiguous = plan_checks(index, list_path, counts)
    plan = plan_verification(index, folded, ambiguous, left_alone, list_file)
    if folder.plan is None:
        folder.start(plan)
    else:
        folder.replan(plan)
    # A listed name that no entry has may be a new file's old name: the new
    # files are then looked at after the pass, for renames.
    new_files = [] if index.absent_state.find(MISSING) >= 0 else None
    unclaimed = verify_entries(folder, counts, new_files)
    missing = index.missing(unclaimed)
    if new_files:
        missing = [(line.number, line.name, line)
                   for line in find_renames(index.missing_lines(unclaimed), new_files, counts)]
    for _number, name, _line in missing:
        problem(b"! Missing %s, listed in %s" % (os.path.join(list_file.cwd, name), list_file.path), logged=True)
        counts.missing += 1
    if recurse and index.subdirs is not None:
        check_subdirectories(index.subdirs, folder.subdirs, list_file, counts)
    if not index.crc_lines and counts.new:
        problem(b"! No CRC line in %s, but the directory holds files" % list_path, logged=True)
    counts.problems = Gproblems - problems_before
    summarise(counts)
    if portable:
        note_travel_troubles([name for position, name in enumerate(folder.listing.names)
                              if position not in left_alone], list_file.cwd)
    Gfiles += counts.listed
    Gunverified += counts.missing + counts.unreadable
    return counts.errors


def verify_entries(folder, counts, new_files=None):
    """Check each entry of the listing against its list line, in the order of
    the listing; the CrcLines that found no file (they named a directory).
    Given a list of new_files, a new file is not noted but put there with
    its status (info), for find_renames()."""
    global Gbytes
    prefix = path_prefix(folder.list_file.cwd)
    unclaimed = []
    for entry, found in folder.each():
        if entry.plan == PASS_OVER or entry.plan == LEFT_ALONE:
            continue
        name = entry.name
        target = entry.line
        path = prefix + name
        # A file read ahead needs no examination of its own.
        if found is not None:
            kind = REGULAR
        else:
            try:
                kind, info = classify(name)
            except OSError as err:
                kind, info = None, err
        if kind == DIRECTORY or kind == DIRECTORY_LINK:
            if kind == DIRECTORY:
                folder.note_subdirectory(name)
                if recurse:
                    queue_dir(path, info)
            elif recurse:
                note_skipped(path, kind, info)
            if entry.plan == READ:
                unclaimed.append(target)
            continue
        if entry.plan == UNLISTED:
            if kind == REGULAR and new_files is not None:
                entry.info = info
                new_files.append(entry)
            elif kind == REGULAR:
                note_new_file(name, counts)
            elif kind is None:
                problem(b"! Can't read %s: %s" % (path, errtext(info)))
            else:
                note_skipped(path, kind, info)
            continue
        if entry.plan == UNCHECKED:
            continue    # reported with the list: never checked against a guess
        if kind != REGULAR:
            reason = errtext(info) if kind is None else why_skipped(kind, info)
            problem(b"! Can't read %s: %s" % (path, reason), logged=True)
            counts.unreadable += 1
            continue
        if found is None:
            try:
                found = crcfile(name, buffersize), info.st_size, whole_seconds(info)
            except OSError as err:
                problem(b"! Can't read %s: %s" % (path, errtext(err)), logged=True)
                counts.unreadable += 1
                continue
        crc, size, mtime = found
        Gbytes += size
        if progress is not None:
            progress.add(size)
        if crc != target.crc:
            problem(b"! Bad CRC: %08X should be %s for %s" % (crc, target.written(), path), logged=True)
            explain_mismatch(target, size, mtime)
            counts.errors += 1
            if deathmode:
                delete_bad_file(name, path)
    return unclaimed


def note_new_file(name, counts):
    warn(b"* %s is in directory, but not in %s." % (name, crcfilename))
    counts.new += 1


def find_renames(missing, new_files, counts):
    """Pair each listed file that is missing with a new file of its size and
    CRC (its CRC alone where the list gives no size): the file renamed,
    noted as such instead of as one missing and one new file. The new files
    left are noted as new, in the listing's order; the missing CrcLines left
    are returned.

    new_files: the Entries of the new files, with their status.
    """
    global Gbytes
    unpaired = sorted(new_files, key=entry_name)    # of several copies, the first name is taken
    crcs = {}
    renamed, left = [], []
    for line in missing:
        for entry in unpaired:
            if line.size is not None and entry.info.st_size != line.size:
                continue
            if entry not in crcs:
                try:
                    crcs[entry] = crcfile(entry.name, buffersize)
                except OSError:
                    crcs[entry] = None      # unreadable: it stays a new file
            if crcs[entry] == line.crc:
                renamed.append((line, entry))
                unpaired.remove(entry)
                Gbytes += entry.info.st_size
                break
        else:
            left.append(line)
    for entry in new_files:
        if entry in unpaired:
            note_new_file(entry.name, counts)
    for line, entry in renamed:
        warn(b"* renamed: %s -> %s" % (line.name, entry.name))
    counts.renamed = len(renamed)
    return left


def check_subdirectories(recorded, present, list_file, counts):
    """Compare the subdirectories a list records with those the directory
    holds, names matched as those of files are: a new one is noted, one gone
    is a problem, as a missing file is."""
    if not recorded and not present:
        return      # the common leaf of a tree: nothing to compare, every count stays 0
    # Hidden subdirectories are part of the run only with --all, as files are.
    recorded = [name for name in recorded if not name.startswith(b".") or hidden_taken(name, ())]
    present = [name for name in present if not name.startswith(b".") or hidden_taken(name, ())]
    named = set(recorded)
    matcher = NameMatcher({name: position for position, name in enumerate(present)},
                          lambda position: present[position] in named, caseSensitive)
    found = set()
    gone = []
    for name in recorded:
        how, matched = matcher.match(name)
        if how == NOT_FOUND:
            gone.append(name)
        else:
            found.update(matched if how == AMBIGUOUS else (matched,))
    new = [name for name in present if name not in found]
    counts.subdirs_listed, counts.subdirs_present = len(recorded), len(present)
    counts.new_subdirs, counts.missing_subdirs = len(new), len(gone)
    for name in new:
        warn(b"* %s/ is in directory, but not in %s." % (name, list_file.path))
    prefix = path_prefix(list_file.cwd)
    for name in gone:
        problem(b"! Missing %s/, listed in %s" % (prefix + name, list_file.path), logged=True)


def explain_mismatch(entry, size, mtime):
    """Say, on the line after a bad CRC and in the log, what the size and
    time the list gives tell about it: a file cut short or grown, changed
    after the list was made, or, the same size and time, different content
    (damage nothing meant to make). Nothing when the list gives neither."""
    if entry.size is not None and size != entry.size:
        how = b"truncated" if size < entry.size else b"grown"
        errprint(logfile, b"* %s: %d bytes, %d when listed" % (how, size, entry.size))
    elif entry.stamp is not None and not same_time(entry.stamp, mtime):
        errprint(logfile, b"* changed after the list was made: modified %s, %s when listed"
                 % (file_stamp(mtime), entry.stamp))
    elif entry.size is not None and entry.stamp is not None:
        errprint(logfile, b"* same size and time, different content")


def same_time(stamp, mtime):
    """Whether a time a list gives (YYYY-MM-DD HH:MM:SS, local) is mtime."""
    now = file_stamp(mtime)
    if stamp == now:
        return True
    # The first versions wrote the year's last two digits where the day
    # belongs: such a day says nothing.
    return stamp[8:10] == stamp[2:4] and stamp[:8] + stamp[10:] == now[:8] + now[10:]


def delete_bad_file(name, path):
    # The entry itself is removed: a link goes, never what it leads to.
    try:
        os.remove(name)
    except OSError:
        problem(b"! Couldn't delete %s" % path, logged=True)
    else:
        report(b"# Deleted %s" % path)


def summarise(counts):
    # A quiet run leaves the counting to the run's totals.
    listed = counts.listed
    if not (counts.new or counts.problems or counts.new_subdirs or counts.renamed):
        say(b"Out of %d files all appear correct." % listed)
    if counts.new:
        say(b"* %d files are listed in %s, but %d in the directory." % (listed, crcfilename, counts.present))
    if counts.renamed:
        say(b"* Out of %d files %d were renamed." % (listed, counts.renamed))
    if counts.new_subdirs or counts.missing_subdirs:
        say(b"* %d subdirectories are listed in %s, but %d in the directory."
            % (counts.subdirs_listed, crcfilename, counts.subdirs_present))
    if counts.missing_subdirs:
        say(b"! Out of %d subdirectories %d are missing." % (counts.subdirs_listed, counts.missing_subdirs))
    if counts.bad_lines:
        say(b"! %d lines of %s are not CRC lines." % (counts.bad_lines, crcfilename))
    if counts.missing:
        say(b"! Out of %d files %d are missing." % (listed, counts.missing))
    if counts.unreadable:
        say(b"! Out of %d files %d could not be read." % (listed, counts.unreadable))
    if counts.unchecked:
        say(b"! Out of %d files %d could not be checked." % (listed, counts.unchecked))
    if counts.errors:
        say(b"! Out of %d files %d have incorrect CRC values." % (listed, counts.errors))


# ---------------------------------------------------------------------------
# Update: a list brought up to date with its directory. Lines are added for
# new files and dropped for files that are gone; the files it already lists
# are neither read nor looked at again, and every other line stays as it is,
# byte for byte, the header's time included.

# The totals line as creation writes it. Groups: comment mark, files, bytes,
# the rest (the seconds the creation took, kept).
TOTALS_LINE = rb"([#;]) (\d+) files \((\d+) bytes\)( processed in \d+\.\d\d seconds\.)"


class ListSurvey:
    """What an update learns of a list before it writes anything.

    bad: the first line that is neither blank, nor a comment, nor a CRC
    line (0: none); lines: how many lines it has; utf16: whether it is
    written in UTF-16; mark: the UTF-8 byte-order mark it begins with, or
    nothing; line_end: its first line end as written (CR LF when it has
    none); form: its form (that of its first CRC line, or of its first
    comment); last_crc: its last CRC line (0: none); header: whether it begins with the header vesk writes,
    blank_after_header: and a blank line; records_at: its first line that
    records subdirectories (0: none), records: the names recorded;
    totals_at: its totals line as creation writes it (0: none); listed: for
    each entry of the listing, whether a line gives its name; absent: the
    names no entry has, in file order; hidden: the names beginning with "."
    it gives.
    """
    __slots__ = ("bad", "lines", "utf16", "mark", "line_end", "form", "last_crc", "header", "blank_after_header",
                 "records_at", "records", "totals_at", "listed", "absent", "hidden")

    def __init__(self, count):
        self.bad = self.lines = self.last_crc = self.records_at = self.totals_at = 0
        self.utf16 = False
        self.mark = b""
        self.line_end = LINE_END
        self.form = None
        self.header = self.blank_after_header = False
        self.records = []
        self.listed = bytearray(count)
        self.absent = []
        self.hidden = []


def totals_fields(line):
    """(mark, files, bytes, rest) of a totals line as creation writes it, or None."""
    import re
    match = re.fullmatch(TOTALS_LINE, line)
    return None if match is None else match.groups()


def update_lines(f):
    """(number, line, kind, fields) of each line of an open list, from its
    start: the line as list_lines() gives it, told apart as verification
    tells it (a UTF-8 mark before the first CRC line is passed over)."""
    f.seek(0)
    crc_seen = False
    for number, line in list_lines(f):
        if line is None:
            yield number, None, NOT_A_LIST_LINE, None
            continue
        read = line[len(UTF8_BOM):] if not crc_seen and line.startswith(UTF8_BOM) else line
        kind, fields = list_line(read)
        crc_seen = crc_seen or kind in CRC_LINES
        yield number, line, kind, fields


def survey_list(f, positions):
    """The ListSurvey of an open list for the names of the listing
    (positions: name -> position). Reading stops at the first line that is
    not a list line."""
    survey = ListSurvey(len(positions))
    head = f.read(LIST_PIECE)
    if head.startswith(UTF16_BOMS):
        survey.utf16 = True
        return survey
    if head.startswith(UTF8_BOM):
        survey.mark = UTF8_BOM
    import re
    end = re.search(rb"\r*\n|\r(?=.)", head, re.DOTALL)
    if end is not None:
        survey.line_end = end.group()
    first_comment = None
    for number, line, kind, fields in update_lines(f):
        survey.lines = number
        if kind == NOT_A_LIST_LINE:
            survey.bad = number
            break
        if kind in CRC_LINES:
            survey.last_crc = number
            if survey.form is None:
                survey.form = SFV_FORM if kind == SFV_CRC_LINE else VESK_FORM
            name = fields[1]
            if name.startswith(b"."):
                survey.hidden.append(name)
            position = positions.get(name)
            if position is None:
                survey.absent.append(name)
            else:
                survey.listed[position] = 1
            continue
        if kind in SUBDIRECTORY_RECORDS:
            survey.records_at = survey.records_at or number
            if kind == SUBDIRECTORY_LINE:
                survey.records.append(fields)
        elif number == 1 and line.startswith(HEADER_STARTS):
            survey.header = True
        elif number == 2 and kind == BLANK:
            survey.blank_after_header = survey.header
        elif kind != BLANK and totals_fields(line) is not None:
            survey.totals_at = number
        if first_comment is None and kind != BLANK:
            first_comment = SFV_FORM if line.lstrip().startswith(b";") else VESK_FORM
    if survey.form is None:
        survey.form = first_comment if first_comment is not None else VESK_FORM
    return survey


def why_not_updated(survey):
    """Why a list is not one an update may rewrite, or None. A file of
    comments alone, without the header, is someone's notes, as creation
    sees it."""
    if survey.utf16:
        return b"it is written in UTF-16"
    if survey.bad:
        return b"line %d is not a CRC line" % survey.bad
    if survey.lines and not survey.header and not survey.last_crc:
        return b"it is not a CRC list"
    return None


def claim_absent(survey, positions):
    """Match the listed names no entry has exactly to entries in another
    letter case, as verification does, marking those entries listed; (the
    names that found no entry, entry name -> the listed names that stand
    for it). A name several entries could be keeps its line, and none of
    them is added on a guess."""
    matcher = NameMatcher(positions, survey.listed.__getitem__, caseSensitive)
    gone, standing_for = set(), {}
    for name in survey.absent:
        how, found = matcher.match(name)
        if how == NOT_FOUND:
            how, found, _read_how = match_a_reading(matcher.match, name,
                                                    lambda found: survey.listed[positions[found]])
        if how == NOT_FOUND:
            gone.add(name)
            continue
        for entry_name in (found if how == AMBIGUOUS else (found,)):
            survey.listed[positions[entry_name]] = 1
            standing_for.setdefault(entry_name, []).append(name)
    return gone, standing_for


def plan_update(survey, left_alone, list_file):
    """The plan of an update: what the list names is passed over, unread; a
    name with a line break is left out; every other file is read for its
    new line."""
    is_a_list_name = list_file.is_a_list_name
    listed = survey.listed

    def plan(entry, position):
        if position in left_alone:
            entry.plan = LEFT_ALONE
        elif listed[position] or is_a_list_name(entry.name):
            entry.plan = PASS_OVER
        elif not can_be_listed(entry.name):
            entry.plan = LEAVE_OUT
    return plan


def new_entries(folder, form, gone, standing_for):
    """Go over the directory in sorted order: the (name, list entry, size)
    of each new file, read now, and, added to gone, the listed names that a
    directory has taken the place of. Subdirectories are noted, and queued
    with -r."""
    prefix = path_prefix(folder.list_file.cwd)
    is_a_list_name = folder.list_file.is_a_list_name
    added = []
    for entry, found in folder.each():
        if entry.plan == LEFT_ALONE or is_a_list_name(entry.name):
            continue
        if entry.plan == PASS_OVER:
            # A listed name: only one the listing did not see as a file is
            # looked at, for a directory that took its place.
            if entry.kind != REGULAR:
                examine_listed(prefix, entry, folder, gone, standing_for)
            continue
        found = found or examine_for_list(prefix, entry)
        if entry.kind == DIRECTORY:
            folder.note_subdirectory(entry.name)
        if found is None:
            continue
        text = line_for_list(prefix, entry.name, found, form)
        if text is not None:
            added.append((entry.name, text, found[1]))
    return added


def examine_listed(prefix, entry, folder, gone, standing_for):
    try:
        kind, info = classify(entry.name)
    except OSError:
        return      # vanished meanwhile: the next update sees it gone
    if kind in (DIRECTORY, DIRECTORY_LINK):
        gone.add(entry.name)
        gone.update(standing_for.get(entry.name, ()))
    if kind == DIRECTORY:
        folder.note_subdirectory(entry.name)
        if recurse:
            queue_dir(prefix + entry.name, info)
    elif kind == DIRECTORY_LINK and recurse:
        note_skipped(prefix + entry.name, kind, info)


class Rewrite:
    """What an update changes in a list: the new files' entries (name, text,
    size) in the order they go in, the names whose lines are dropped, the
    subdirectories to record (None: the list's records, if any, stay), and
    the survey of the list. Counts what was dropped as it goes."""

    def __init__(self, survey, added, gone, records):
        self.survey = survey
        self.added = added
        self.gone = gone
        self.records = records
        self.dropped = []           # the names dropped, in file order, once each
        self.dropped_names = set()
        self.dropped_lines = 0
        self.dropped_bytes = 0      # None once a dropped line gives no size

    def write(self, f, write):
        """Write the updated list, reading the old one from the start. Every
        line ends as the list's first one does (a list that mixed its line
        ends gets one kind), and new lines too."""
        survey = self.survey
        insert_after = survey.last_crc or (2 if survey.blank_after_header else 1 if survey.header else 0)
        line_end = survey.line_end
        write(survey.mark)
        if insert_after == 0:
            self.write_added(write, line_end)
        dropped_sizes = {}      # an SFV list's sizes, from the comments before their lines
        for number, line, kind, fields in update_lines(f):
            if kind == SFV_DETAILS_LINE and fields[0] in self.gone:
                dropped_sizes[fields[0]] = fields[1]
            elif kind in CRC_LINES and fields[1] in self.gone:
                self.drop(fields[1], fields[2] if fields[2] is not None else dropped_sizes.pop(fields[1], None))
            elif kind in SUBDIRECTORY_RECORDS and self.records is not None:
                if number == survey.records_at:
                    for record in subdirectory_records(self.records, survey.form):
                        write(record + line_end)
            else:
                if number == survey.totals_at and number > survey.last_crc:
                    line = self.totals(line)
                # A last line without its end gets one: lines may follow it.
                write(line + line_end)
            if number == insert_after:
                self.write_added(write, line_end)

    def write_added(self, write, line_end):
        for _name, text, _size in self.added:
            write(text.replace(b"\n", line_end) + line_end)

    def drop(self, name, size):
        if name not in self.dropped_names:
            self.dropped_names.add(name)
            self.dropped.append(name)
        self.dropped_lines += 1
        if size is None or self.dropped_bytes is None:
            self.dropped_bytes = None
        else:
            self.dropped_bytes += size

    def totals(self, line):
        """The totals line with the files and bytes the list now gives; as
        it was when a dropped line gave no size. The seconds stay those of
        the creation."""
        if self.dropped_bytes is None:
            return line
        mark, files, size, rest = totals_fields(line)
        files = int(files) - self.dropped_lines + len(self.added)
        size = int(size) - self.dropped_bytes + sum(entry[2] for entry in self.added)
        if files < 0 or size < 0:
            return line     # the line was not this list's count
        return b"%s %d files (%d bytes)%s" % (mark, files, size, rest)


def update_list(folder):
    """Bring the list of the current directory up to date."""
    global Gfiles, Gbytes
    list_file = folder.list_file
    list_path = list_file.absolute
    try:
        f = open_list(list_file.path)
    except LinkNotFollowed as err:
        problem(b"! Can't update %s: %s" % (list_path, as_bytes(str(err))), logged=True)
        queue_subdirs()
        return
    except OSError as err:
        list_unreadable(list_file, err)
        return
    with f:
        try:
            folder.listing = listing(hidden_pending=True)
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
            return
        positions = dict(zip(folder.listing.names, range(len(folder.listing.names))))
        try:
            survey = survey_list(f, positions)
        except OSError as err:
            list_unreadable(list_file, err)
            return
        refusal = why_not_updated(survey)
        if refusal is not None:
            problem(b"! Not updating %s: %s" % (list_path, refusal), logged=True)
            queue_subdirs()
            return
        gone, standing_for = claim_absent(survey, positions)
        del positions
        left_alone = folder.listing.left_alone(survey.hidden)
        folder.start(plan_update(survey, left_alone, list_file), sort=True)
        added = new_entries(folder, survey.form, gone, standing_for)
        records = folder.subdirs if survey.records_at and folder.subdirs != survey.records else None
        if not added and not gone and records is None:
            say(b"# %s is up to date" % list_path)
            return
        change = Rewrite(survey, added, gone, records)
        writer = ListWriter(list_file.path)
        try:
            writer.open()
            change.write(f, writer.write)
            writer.commit()
        except NotAList:
            abort(b"ABORT: Not replacing %s: it is not a CRC list" % list_path)
        except (OSError, OverflowError, ValueError) as err:
            message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
            abort(b"ABORT: Error writing to %s: %s" % (list_path, message))
        finally:
            writer.discard()
    report_update(change, survey.records if records is not None else None, list_file)
    Gfiles += len(added)
    Gbytes += sum(entry[2] for entry in added)


def report_update(change, old_records, list_file):
    prefix = path_prefix(list_file.cwd)
    for name, _text, _size in change.added:
        say(b"# Added %s" % (prefix + name))
    for name in change.dropped:
        say(b"# Dropped %s (gone)" % (prefix + name))
    if old_records is not None:
        old, new = set(old_records), set(change.records)
        for name in change.records:
            if name not in old:
                say(b"# Added %s/" % (prefix + name))
        for name in old_records:
            if name not in new:
                say(b"# Dropped %s/ (gone)" % (prefix + name))
    say(b"# Updated %s: %d added, %d dropped" % (list_file.absolute, len(change.added), len(change.dropped)))


# ---------------------------------------------------------------------------
# Expunge.

def expunge(list_file):
    if os.path.lexists(list_file.path):
        delete_list(list_file)
    if recurse:
        dirs.extend(getdirs())


def delete_list(list_file):
    """Remove the list file: the directory entry itself, so that a link goes
    and never what it leads to. A file that is not a list is not this
    tool's to delete."""
    path = list_file.absolute
    try:
        if stat.S_ISREG(os.lstat(list_file.path).st_mode):
            with open_list(list_file.path) as f:
                if not reads_as_list(f):
                    problem(b"! Can't delete %s: it is not a CRC list" % path)
                    return
        os.remove(list_file.path)
    except OSError:
        problem(b"! Can't delete %s" % path)
    else:
        say(b"# Delated %s" % path)


# ---------------------------------------------------------------------------
# The run loop.

def enter(queued):
    """Make a queued directory the current one; False when it cannot be.

    The directory is opened without following a link and must still be the
    one that was found: one replaced meanwhile (by a link that leads out of
    the tree, for one) is reported and not entered.
    """
    if queued is None:
        return True
    path = queued.path
    if queued.folder:
        entered = enter_prepared(path, queued.identity, queued.folder.fd)
    else:
        try:
            fd = os.open(path, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as err:
            if os.path.islink(path):
                problem(b"! Can't enter %s: it was replaced by a symbolic link, not followed" % path)
            else:
                problem(b"! Can't enter %s: %s" % (path, errtext(err)))
            return False
        try:
            entered = enter_found(path, os.fstat(fd), queued.identity, fd)
        finally:
            os.close(fd)
    if entered:
        say(b"# Entering %s..." % path)
    return entered


def enter_prepared(path, identity, fd):
    """Enter a directory made ready ahead, open as fd since it was found:
    the path needs only a status call to show that it still leads there."""
    try:
        st = os.lstat(path)
    except OSError as err:
        problem(b"! Can't enter %s: %s" % (path, errtext(err)))
        return False
    if not stat.S_ISDIR(st.st_mode) and not stat.S_ISLNK(st.st_mode):
        problem(b"! Can't enter %s: %s" % (path, errtext(NotADirectoryError(
            errno.ENOTDIR, os.strerror(errno.ENOTDIR), path))))
        return False
    return enter_found(path, st, identity, fd)


def enter_found(path, st, identity, fd):
    """Make the directory open as fd the current one, when st, the status
    of what path leads to (not following a link), shows that it is still
    the directory found as identity."""
    if stat.S_ISLNK(st.st_mode):
        problem(b"! Can't enter %s: it was replaced by a symbolic link, not followed" % path)
        return False
    if (st.st_dev, st.st_ino) != identity:
        problem(b"! Can't enter %s: it was replaced during the run" % path)
        return False
    try:
        os.fchdir(fd)
    except OSError as err:
        problem(b"! Can't enter %s: %s" % (path, errtext(OSError(err.errno, err.strerror, path))))
        return False
    return True


def visit(folder, cwd=None):
    """Do the run's work in the current directory; folder: what was made
    ready for it ahead, or None; cwd: the directory's path when it is known
    to be the one the system would give."""
    global Gerrors
    if cwd is None:
        cwd = os.getcwdb()
    # The list file made ahead holds when the directory is where it was
    # found and the list was not taken under another spelling of its name
    # (the visit looks for it again).
    exists = None
    if folder and folder.list_file.cwd == cwd and folder.list_file.path == crcfilename:
        list_file = folder.list_file
        # What the directory's listing found. A list that was not there then
        # is looked for again when its absence would make this visit write
        # one unasked.
        if folder.list_exists or mode != AUTOMATIC:
            exists = folder.list_exists
    else:
        list_file = ListFile(cwd)
    current = mode
    if exists is None:
        exists = os.path.lexists(list_file.path)
        if not exists and list_file.key is not None:
            exists = list_file.find(folder.listing.names if folder else names_here())
    if current == AUTOMATIC:
        # Each directory decides: one with a list is verified, one without
        # gets a list. An existing list is never replaced unasked.
        current = TEST if exists else CREATE
    elif current == UPDATE and not exists:
        current = CREATE    # a directory without a list gets one
    if folder and not folder.still_fits(list_file, current):
        folder.close()
        folder = None
    if folder:
        folder.list_file = list_file
    else:
        folder = Folder(list_file, current)
    try:
        if folder.mode == EXPUNGE:
            expunge(list_file)
        elif folder.mode == CREATE:
            calcfiles(folder)
        elif folder.mode == UPDATE:
            update_list(folder)
        else:
            Gerrors += compfiles(folder)
    finally:
        folder.close()


def names_here():
    """The names of the current directory, or none when it cannot be read
    (the visit then says so)."""
    try:
        return os.listdir(b".")
    except OSError:
        return []


def run():
    dcount = 0
    dnow = time.time()
    try:
        start = os.open(b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        start = None    # a start directory the user may not search: its own visit says so
    try:
        while dirs:
            queued = dirs.popleft()
            prepare_ahead()
            folder = queued.folder if queued is not None else None
            if enter(queued):
                visit(folder, queued.path if queued is not None and queued.exact else None)
                dcount += 1
            elif folder:
                folder.close()
        # A quiet run ends with its totals, however many directories it saw.
        if dcount > 1 or verbosity == PROBLEMS:
            print_totals(dcount, time.time() - dnow)
    finally:
        if progress is not None:
            progress.clear()
        if start is not None:
            try:
                os.fchdir(start)
            except OSError:
                pass    # the start directory may have closed meanwhile; nothing is left to do there
            os.close(start)


def print_totals(dcount, seconds):
    report(b"# Scanned %d directories (%d files, %d bytes) in %.2f seconds" % (dcount, Gfiles, Gbytes, seconds))
    if Gerrors > 0:
        report(b"# There were %d mismatching CRC values found in total!" % Gerrors)
    if Gunverified > 0:
        report(b"# There were %d missing or unreadable files in total!" % Gunverified)
    others = Gproblems - Gerrors - Gunverified
    if others > 0:
        report(b"# There were %d other problems in total!" % others)


# ---------------------------------------------------------------------------
# The command line.

OPTION_LETTERS = "12?CcDdHhRrSsTtXxB:b:F:f:L:l:"
LONG_OPTIONS = ["help", "version", "quiet", "status", "directory=", "all", "sfv", "progress", "no-progress",
                "update", "portable", "codepage="]
BUFFERSIZE_WORD = r"\s*[+-]?[0-9]+\s*"
LARGEST_BUFFERSIZE = 2147483647


def help():
    if stdout is None:
        raise OutputLost(OSError(errno.EBADF, os.strerror(errno.EBADF)))
    try:
        stdout.write(HELP_TEXT.encode("ascii") + b"\n" + LONG_HELP_TEXT.encode("ascii") + b"\n")
    except OSError as err:
        raise OutputLost(err) from None
    finish(EXIT_OK)


def version():
    out(b"vesk " + as_bytes(VERSION))
    finish(EXIT_OK)


def parse_buffersize(word):
    """The block size of -b, or None when the word is not a usable number."""
    import re
    if not re.fullmatch(BUFFERSIZE_WORD, word, re.ASCII):
        return None
    # Checked before the conversion, which refuses thousands of digits.
    if len(word.strip().lstrip("+-").lstrip("0")) > len(str(LARGEST_BUFFERSIZE)):
        return None
    value = int(word)
    if not 1 <= value <= LARGEST_BUFFERSIZE:
        return None
    return value


# The options that decide what the run prints take effect before the others,
# so that what those say on the way obeys them wherever they stand.
def apply_output_option(option):
    global verbosity
    if option == "--quiet":
        verbosity = PROBLEMS
    elif option == "--status":
        verbosity = NOTHING


def checked_codepage(word):
    """The name of the code page of --codepage: one that reads bytes as
    text."""
    import codecs
    try:
        codec = codecs.lookup(word)
        b"A".decode(word)
    except (LookupError, UnicodeError, ValueError):
        codec = None
    if codec is None or not getattr(codec, "_is_text_encoding", True):
        abort(b"ABORT: Unknown code page: %s" % as_bytes(word), to_stderr=True)
    return word


def apply_long_option(option, argument):
    global show_all, list_form, progress_wanted, mode, portable, list_codepage
    if option == "--help":
        help()
    elif option == "--version":
        version()
    elif option == "--directory":
        places.append(as_bytes(argument))
    elif option == "--all":
        show_all = True
    elif option == "--sfv":
        list_form = SFV_FORM
    elif option in ("--progress", "--no-progress"):
        progress_wanted = option == "--progress"
    elif option == "--update":
        mode = UPDATE
    elif option == "--portable":
        portable = True
    elif option == "--codepage":
        list_codepage = argument    # checked with the other settings, once -h had its chance
    # The output options are already in force.


def apply_option(option, argument):
    global crcfilename, logfile, buffersize, mode, caseSensitive, recurse, deathmode, printmode
    if option.startswith("--"):
        apply_long_option(option, argument)
        return
    letter = option[1:]
    letter_lower = letter.lower()
    if letter in "hH?":
        help()
    elif letter_lower == "f":
        crcfilename = as_bytes(argument)
    elif letter_lower == "l":
        logfile = as_bytes(argument)
    elif letter_lower == "b":
        value = parse_buffersize(argument)
        if value is None:
            # The run goes on with a block size in force; the results do not
            # depend on it, so this does not count as a problem.
            report(b"! Invalid buffersize (%s), using default (%d)" % (as_bytes(argument), buffersize))
        else:
            buffersize = value
    elif letter_lower == "c":
        mode = CREATE
    elif letter_lower == "t":
        mode = TEST
    elif letter_lower == "x":
        mode = EXPUNGE
    elif letter_lower == "s":
        caseSensitive = 1
    elif letter_lower == "r":
        recurse = 1
    elif letter_lower == "d":
        deathmode = 1
    elif letter == "1":
        printmode = TO_FILE
    elif letter == "2":
        printmode = TO_SCREEN


def apply_word(word):
    global mode, crcfilename
    if word in ("c", "C"):
        mode = CREATE
    elif word in ("t", "T"):
        mode = TEST
    elif word in ("x", "X"):
        mode = EXPUNGE
    elif word in ("/?", "/h", "/H"):
        help()
    else:
        crcfilename = as_bytes(word)


def shared_by_every_directory(name):
    """Whether a list name leads to one file from every directory of the
    run: an absolute path, or one that climbs out with "..". A recursive run
    would then write each directory's list over the last one, or check each
    directory against another one's list."""
    return os.path.isabs(name) or b".." in name.split(b"/")


def covers_several_directories():
    return recurse or len(places) > 1


def check_settings():
    if not crcfilename:
        abort(b"ABORT: The list name is empty", to_stderr=True)
    if mode == UPDATE and printmode != TO_FILE | TO_SCREEN:
        # An update writes only what changed and shows what it did: a list
        # without its lines (-2) or lines kept off the screen (-1) have no
        # meaning for it.
        abort(b"ABORT: --update cannot be combined with -1 or -2", to_stderr=True)
    if list_codepage != DEFAULT_CODEPAGE:
        checked_codepage(list_codepage)     # the default is known to be there
    if covers_several_directories() and shared_by_every_directory(crcfilename):
        how = b"With -r" if recurse else b"With several directories"
        abort(b"ABORT: %s each directory needs its own list, but %s would be one file for all of them"
              % (how, crcfilename), to_stderr=True)
    if places:
        start_in_places()


def start_in_places():
    """Start the run in the directories of --directory: one is made the
    current directory, as if the run had started there; several are queued,
    each entered in its turn. Every one must be a directory before anything
    is done; a relative one is taken from where the run starts."""
    found = []
    for word in places:
        try:
            fd = os.open(word, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as err:
            abort(b"ABORT: Can't enter %s: %s" % (word, errtext(err)), to_stderr=True)
        try:
            found.append(QueuedDir(os.path.realpath(word), os.fstat(fd), exact=False))
            if len(places) == 1:
                os.fchdir(fd)
        except OSError as err:
            abort(b"ABORT: Can't enter %s: %s" % (word, errtext(OSError(err.errno, err.strerror, word))),
                  to_stderr=True)
        finally:
            os.close(fd)
    if len(found) > 1:
        dirs.clear()
        dirs.extend(found)


def read_command_line(words):
    # The whole line is parsed before anything takes effect: a bad option
    # anywhere stops the run before any directory is touched.
    try:
        options, positional = getopt.getopt(words, OPTION_LETTERS, LONG_OPTIONS)
    except getopt.GetoptError as err:
        abort(b"ABORT: " + as_bytes(err.msg), to_stderr=True)
    for option, _argument in options:
        apply_output_option(option)
    for option, argument in options:
        apply_option(option, argument)
    for word in positional:
        apply_word(word)
    check_settings()


def main():
    try:
        reserve_standard_streams()
        catch_stop_signals()
        read_command_line(sys.argv[1:])
        start_progress()
        run()
    except Stopped as stop:
        abort(stopped_line(stop.signum), to_stderr=True)
    except KeyboardInterrupt:
        abort(b"ABORT: Interrupted", to_stderr=True)
    except OutputLost as lost:
        end_without_output(lost.err)
    except OSError as err:
        abort(b"ABORT: %s" % errtext(err), to_stderr=True)
    except Exception:
        # A fault of this program: show where it happened, and never let the
        # run look successful.
        sys.excepthook(*sys.exc_info())
        abort(b"ABORT: internal error", to_stderr=True)
    hold_stops()
    finish(EXIT_PROBLEMS if Gproblems else EXIT_OK)


if __name__ == "__main__":
    main()
