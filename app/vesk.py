"""vesk: record the CRC-32 of every file of a directory tree in a text list,
and later verify the tree against it.

    vesk            verify against vsk-crc.txt when it exists, else create it
    vesk -c / -t    force creation / verification
    vesk -x         delete the list files
    vesk -r ...     do the same in every directory below, breadth first

Exit status: 0 when everything was created or verified as asked, 1 when a
problem was found at a file or directory (a bad CRC, a listed file missing, a
file that could not be read), 2 when the run ended early on an error.

Names are handled as the bytes the file system gives, from the directory
listing through the list file to the screen, so that any name works.
"""
import errno
import getopt
import os
import stat
import sys
import time
import zlib

# Imported when first needed, not at start: re (with the enum, functools and
# collections modules it pulls in) costs about as much as the whole rest of
# a start, and many runs (help, a create) never read a list or a -b number;
# the native CRC module is loaded at the first CRC.
vesk_crc = None
native_crc_tried = False

# Where users fetch the tool; the build may put its own address here.
DOWNLOAD_URL = "https://vesk.example.org/"
# The build's version; the build puts its own here.
VERSION = "unreleased"

# ---------------------------------------------------------------------------
# Settings, changed by the command line before the first directory.

crcfilename = b"vsk-crc.txt"
recurse = 0
mode = 0            # 0 automatic, 1 create, 2 test, 3 expunge
printmode = 3       # bit 1: creation lines to the list file; bit 2: to the screen
caseSensitive = 0
deathmode = 0
buffersize = 131072
logfile = None

AUTOMATIC, CREATE, TEST, EXPUNGE = 0, 1, 2, 3
TO_FILE, TO_SCREEN = 1, 2

# Run state.
dirs = [None]       # None stands for the directory the run starts in
Gerrors = 0         # CRC mismatches
Gbytes = 0
Gfiles = 0
Gunverified = 0     # listed files that were missing or could not be read
Gproblems = 0       # every error at a file or directory: decides the status

EXIT_OK, EXIT_PROBLEMS, EXIT_ABORTED = 0, 1, 2

# Reading more than this at once gains nothing, and a huge -b would otherwise
# allocate a huge block; the CRC does not depend on the block size.
LARGEST_BLOCK = 1 << 24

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

# ---------------------------------------------------------------------------
# Output: every message is one line of bytes, so that a name which is not
# valid text is written as it is and can never make the output fail.

flush_every_line = False


def out(line):
    stream = sys.stdout.buffer
    stream.write(line + b"\n")
    if flush_every_line:
        stream.flush()


def out_err(line):
    sys.stdout.flush()
    sys.stderr.buffer.write(line + b"\n")
    sys.stderr.flush()


def finish(status):
    try:
        sys.stdout.flush()
    except OSError:
        pass
    sys.exit(status)


def abort(line, to_stderr=False):
    """Print an ABORT line and end the run with the error status."""
    try:
        if to_stderr:
            out_err(line)
        else:
            out(line)
    except OSError:
        pass    # the screen itself may be what failed
    finish(EXIT_ABORTED)


def problem(line, logged=False):
    """An error at one file or directory: reported, counted, the run goes on."""
    global Gproblems
    Gproblems += 1
    if logged:
        errprint(logfile, line)
    else:
        out(line)


def warn(line):
    out(line)


def errprint(logname, s):
    if logname:
        try:
            append_line(logname, s)
        except OSError:
            pass    # an unusable log file never stops the verification
    out(s)


def append_line(path, s):
    # Non-blocking, so that a log file that is a FIFO without a reader fails
    # at once instead of hanging the run.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    with open(fd, "ab") as log:
        st = os.fstat(fd)
        written_files.add((st.st_dev, st.st_ino))
        log.write(s + b"\n")


def text(s):
    """Bytes of a text from the system (argument, message), as it came in."""
    return os.fsencode(s)


def shown(name):
    """A name or path made safe for a one-line message."""
    return name.replace(b"\r", b"\\r").replace(b"\n", b"\\n")


def quoted(name):
    """A file name written as a quoted literal, as error texts show it."""
    name = text(name)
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
        return text(str(err))
    result = b"[Errno %d] %s" % (err.errno, text(err.strerror))
    if err.filename is not None:
        result += b": " + quoted(err.filename)
        if err.filename2 is not None:
            result += b" -> " + quoted(err.filename2)
    return result


# ---------------------------------------------------------------------------
# The CRC list file: the one definition of its format, for writer and reader.

LINE_END = b"\r\n"      # on every platform, so a list is the same bytes anywhere
WEEKDAYS = (b"Monday", b"Tuesday", b"Wednesday", b"Thursday", b"Friday",
            b"Saturday", b"Sunday")

# CRC field, date and time, size, and the name up to the end of the line with
# the blanks it begins or ends with. Compiled once, when the first list is read.
LIST_LINE = rb"^([^#\n]\S+)\s+(\S+\s+\S+)\s+(\d+)\s\s(.*)\s*$"
reFv = None


def list_pattern():
    global reFv
    if reFv is None:
        import re
        reFv = re.compile(LIST_LINE, re.MULTILINE)
    return reFv


def format_time(seconds):
    """Local time as YYYY-MM-DD HH:MM:SS; the weekday is added by the header."""
    tm = time.localtime(seconds)
    return b"%04d-%02d-%02d %02d:%02d:%02d" % tuple(tm[:6]), tm.tm_wday


def header_text(seconds):
    stamp, weekday = format_time(seconds)
    # The weekday is always English: the list must not depend on the locale.
    return b"# vesk CRC data - %s (%s)\n" % (stamp, WEEKDAYS[weekday])


STAMP_CACHE_SIZE = 1024
stamps = {}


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
    return b"%08X  %s%11d  %s" % (crc & 0xFFFFFFFF, file_stamp(mtime), size, name)


def totals_text(fcount, bcount, seconds):
    return b"\n# %d files (%d bytes) processed in %.2f seconds." % (fcount, bcount, seconds)


def footer_line():
    return b"# Get vesk from " + text(DOWNLOAD_URL)


def can_be_listed(name):
    # A line break in a name would split its data line in two.
    return b"\n" not in name and b"\r" not in name


def parse_list(data):
    """The (crc, date, size, name) fields of every data line, in file order."""
    # CR LF and LF both end a line; the CR never becomes part of a name.
    return list_pattern().findall(data.replace(b"\r\n", b"\n"))


def whole_seconds(st):
    # Floor, so that times before 1970 with a fraction stay in their second.
    return st.st_mtime_ns // 1000000000


# ---------------------------------------------------------------------------
# Files and directories.

def listing():
    """(name, plain) of the current directory's entries, without the names
    beginning with ".", in the order of the file system. plain says that the
    listing itself saw a regular file, not a link: only such files are read
    ahead, since a link may lead to a FIFO or a device."""
    found = []
    with os.scandir(b".") as entries:
        for entry in entries:
            name = entry.name
            if name.startswith(b"."):
                continue
            try:
                plain = entry.is_file(follow_symlinks=False)
            except OSError:
                plain = False   # a file system that does not tell: the status call decides
            found.append((name, plain))
    return found


def open_regular(path, flags=os.O_RDONLY):
    """Open a regular file for reading; anything else is refused unopened.

    O_NONBLOCK makes the open of a FIFO return at once instead of waiting for
    a writer, so that the check on the open descriptor can refuse it.
    """
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode_bits = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode_bits):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode_bits):
            raise OSError("not a regular file")
        return open(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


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


def crcfile(fn, bufsize=131072):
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


# (st_dev, st_ino) of the files this run has appended to: a file read ahead
# of such a write must be read again.
written_files = set()


class CrcAhead:
    """The CRCs of the files that a pass over a directory is going to read,
    computed by the native module's threads ahead of the pass while this
    thread writes lines; take(name) is asked in the order of `names`, and
    names the pass leaves out are skipped.

    Each CRC comes with the status of the open file, taken before its
    content was read, so the pass needs no status call of its own for it.
    A value read ahead is used only when the pass would have read the same
    content at its turn: `names` holds only entries the listing saw as plain
    files (a link may lead to a FIFO or device, which the pass never opens),
    a failed read is repeated at the turn, and so is the read of a file this
    run has written meanwhile (the log file).
    """

    def __init__(self, names):
        self.wanted = frozenset()
        self.batch = None
        self.results = iter(())
        native = native_crc() if len(names) > 1 else None
        if native is None:
            return
        try:
            self.batch = native.crc_files(names, block_size(buffersize), status=True)
        except RuntimeError:
            return      # no threads to be had: every file is read at its turn
        self.wanted = frozenset(names)
        self.results = zip(names, self.batch)

    def take(self, name):
        """(crc, size, mtime in whole seconds) of the regular file name, read
        ahead; None when the pass must examine and read it at its turn."""
        if name not in self.wanted:
            return None
        for ahead, result in self.results:
            if ahead == name:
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


def read_list_file(path):
    with open_regular(path) as f:
        return f.read()


# What an entry of the listing is.
DIRECTORY, DIRECTORY_LINK, REGULAR, OTHER, BROKEN_LINK = range(5)


def classify(name):
    """(kind, status or error) of a directory entry.

    Raises OSError when the entry cannot be examined at all (it vanished).
    """
    try:
        st = os.stat(name)
    except OSError as err:
        if stat.S_ISLNK(os.lstat(name).st_mode):
            return BROKEN_LINK, err     # dangling, or a loop of links
        raise
    if stat.S_ISREG(st.st_mode):
        return REGULAR, st
    if stat.S_ISDIR(st.st_mode):
        # Following a link to a directory could run in a circle forever.
        if os.path.islink(name):
            return DIRECTORY_LINK, st
        return DIRECTORY, st
    return OTHER, st            # FIFOs, sockets, devices: never opened


def why_skipped(kind, info):
    if kind == BROKEN_LINK:
        return b"link leads nowhere (%s)" % errtext(info)
    if kind == DIRECTORY_LINK:
        return b"link to a directory, not followed"
    return b"not a regular file"


def note_skipped(path, kind, info):
    warn(b"* Skipped %s: %s" % (shown(path), why_skipped(kind, info)))


def getdirs():
    """Absolute paths of the subdirectories, in the order of the listing."""
    cwd = os.getcwdb()
    found = []
    for name, plain in listing():
        if plain:
            continue    # no status call for what cannot be a directory
        try:
            kind, info = classify(name)
        except OSError:
            continue
        if kind == DIRECTORY:
            found.append(os.path.join(cwd, name))
    return found


def path_prefix(cwd):
    """What joins cwd and a name into the name's absolute path."""
    return cwd if cwd.endswith(b"/") else cwd + b"/"


def list_file_name(cwd):
    """The name under which the list file appears in the directory cwd, or
    None. Compared as absolute paths, so that "-f ./vsk-crc.txt" still keeps
    the list out of itself."""
    list_path = os.path.abspath(crcfilename)
    head, tail = os.path.split(list_path)
    if tail and os.path.join(cwd, tail) == list_path:
        return tail
    return None


# ---------------------------------------------------------------------------
# Creation.

def crcprint(fout, s):
    if printmode & TO_FILE:
        fout.write(s.replace(b"\n", LINE_END) + LINE_END)
    if printmode & TO_SCREEN:
        out(s)


def dodir(fout, entries):
    """Write the data lines of the current directory; (files, bytes).

    entries: the directory listing.
    """
    fcount = bcount = 0
    cwd = os.getcwdb()
    prefix = path_prefix(cwd)
    list_name = list_file_name(cwd)
    entries = sorted(entries)       # bytes sort by their unsigned values
    ahead = CrcAhead([name for name, plain in entries
                      if plain and name != list_name and can_be_listed(name)])
    try:
        for name, _plain in entries:
            if name == list_name:
                continue
            found = ahead.take(name) or examine_for_list(prefix, name)
            if found is None:
                continue
            crc, size, mtime = found
            try:
                line = data_line(crc, mtime, size, name)
            except (OverflowError, OSError, ValueError) as err:
                problem(b"! Left out %s: its time cannot be shown (%s)"
                        % (shown(prefix + name), text(str(err))))
                continue
            crcprint(fout, line)
            fcount += 1
            bcount += size
    finally:
        ahead.close()
    return fcount, bcount


def examine_for_list(prefix, name):
    """(crc, size, mtime in whole seconds) of an entry that belongs in the
    list, read now; None, after saying why, for any other entry."""
    try:
        kind, info = classify(name)
    except OSError as err:
        problem(b"! Can't read %s: %s" % (shown(prefix + name), errtext(err)))
        return None
    if kind != REGULAR:
        if kind == DIRECTORY:
            if recurse:
                dirs.append(prefix + name)
        elif kind != DIRECTORY_LINK or recurse:
            note_skipped(prefix + name, kind, info)
        return None
    if not can_be_listed(name):
        problem(b"! Left out %s: its name holds a line break" % shown(prefix + name))
        return None
    # The status is taken before the content: the line shows the size and
    # time found before the CRC was computed.
    try:
        crc = crcfile(name, buffersize)
    except OSError as err:
        problem(b"! Can't read %s: %s" % (shown(prefix + name), errtext(err)))
        return None
    return crc, info.st_size, whole_seconds(info)


class ListWriter:
    """The new list file, written beside the old one and put in its place only
    when complete, so that a failed creation leaves the old list as it was.

    The temporary name begins with "." so that no listing includes it.
    """

    def __init__(self, path):
        # A list that is a symbolic link is written where the link leads, as
        # writing it in place would; the link itself stays.
        self.path = os.path.realpath(path) if os.path.islink(path) else path
        self.temp = None
        self.file = None
        self.write = None   # write(data) of the open temporary file: one call per line

    def open(self):
        keep_mode = self.existing_mode()
        head, tail = os.path.split(self.path)
        for attempt in range(1000):
            temp = os.path.join(head, b".%s.%d-%d.tmp" % (tail, os.getpid(), attempt))
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            self.temp = temp
            self.file = open(fd, "wb")
            self.write = self.file.write
            if keep_mode is not None:
                os.fchmod(fd, keep_mode)
            return
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), temp)

    def existing_mode(self):
        """Permission bits of the list being replaced, or None.

        A list the user may not write stays protected, as it would if it were
        overwritten in place.
        """
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return None
        if not stat.S_ISREG(st.st_mode):
            return None
        if not os.access(self.path, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), self.path)
        return stat.S_IMODE(st.st_mode)

    def commit(self):
        # Flushed and closed, so that every write error shows here, before the
        # old list is replaced; no fsync: it would cost more than the CRCs of a
        # directory of small files, and the rename already keeps a complete
        # list in place whatever happens to this process.
        self.file.flush()
        self.file.close()
        os.replace(self.temp, self.path)
        self.temp = None

    def discard(self):
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
        if self.temp is not None:
            try:
                os.remove(self.temp)
            except OSError:
                pass
            self.temp = None


def calcfiles():
    """Create the list file of the current directory."""
    global Gfiles, Gbytes
    try:
        entries = listing()
    except OSError as err:
        problem(b"! Can't read directory %s: %s" % (shown(os.getcwdb()), errtext(err)))
        return
    writer = ListWriter(crcfilename)
    try:
        writer.open()
        tnow = time.time()
        crcprint(writer, header_text(tnow))
        fcount, bcount = dodir(writer, entries)
        crcprint(writer, totals_text(fcount, bcount, time.time() - tnow))
        if printmode & TO_FILE:
            writer.write(footer_line() + LINE_END)
        writer.commit()
    except (OSError, OverflowError, ValueError) as err:
        message = errtext(err) if isinstance(err, OSError) else text(str(err))
        abort(b"ABORT: Error writing to %s: %s" % (shown(os.path.abspath(crcfilename)), message))
    finally:
        writer.discard()
    Gfiles += fcount
    Gbytes += bcount


# ---------------------------------------------------------------------------
# Verification.

EXACT, ANY_CASE = 0, 1


def index_list(lines, present):
    """Map each list line to the key that files are looked up by.

    A name is matched exactly first. Without -s, a line whose name is not in
    the directory exactly can match a file in another letter case (a list made
    where case does not count); among such lines the later one counts. So
    README.TXT and readme.txt side by side are never checked against each
    other's line.
    """
    entries = {}
    for crc, _date, _size, name in lines:
        if caseSensitive or name in present:
            key = (EXACT, name)
        else:
            key = (ANY_CASE, name.upper())  # ASCII letters only
        entries[key] = (name, crc)          # a later line replaces an earlier one
    return entries


def lookup(entries, name):
    key = (EXACT, name)
    if key in entries:
        return key
    if not caseSensitive:
        key = (ANY_CASE, name.upper())
        if key in entries:
            return key
    return None


def compfiles():
    """Verify the current directory against its list; the number of bad CRCs."""
    global Gfiles, Gunverified
    try:
        data = read_list_file(crcfilename)
    except OSError as err:
        abort(b"ABORT: Error reading to %s: %s" % (shown(crcfilename), errtext(err)))
    cwd = os.getcwdb()
    try:
        files = listing()
    except OSError as err:
        problem(b"! Can't read directory %s: %s" % (shown(cwd), errtext(err)))
        return 0
    entries = index_list(parse_list(data), {name for name, _plain in files})
    list_name = list_file_name(cwd)
    keys = [lookup(entries, name) for name, _plain in files]
    ahead = CrcAhead([name for (name, plain), key in zip(files, keys)
                      if plain and key is not None and name != list_name])
    try:
        errors, warnings, unreadable, claimed = verify_entries(files, keys, entries, list_name, ahead)
    finally:
        ahead.close()
    missing = 0
    for key, (name, _crc) in entries.items():
        if key not in claimed:
            problem(b"! Missing %s, listed in %s" % (shown(os.path.join(cwd, name)), shown(crcfilename)),
                    logged=True)
            missing += 1
    summarise(len(entries), len(files), warnings, missing, unreadable, errors)
    Gfiles += len(entries)
    Gunverified += missing + unreadable
    return errors


def verify_entries(files, keys, entries, list_name, ahead):
    """Check each entry of the listing against its list line, in the order of
    the listing; (errors, warnings, unreadable, claimed keys)."""
    global Gbytes
    prefix = path_prefix(os.getcwdb())
    claimed = set()
    errors = warnings = unreadable = 0
    for (name, _plain), key in zip(files, keys):
        if name == list_name:
            claimed.add(key)
            continue
        path = prefix + name
        # Only listed regular files are read ahead: one that was needs no
        # examination of its own.
        found = ahead.take(name)
        if found is not None:
            kind = REGULAR
        else:
            try:
                kind, info = classify(name)
            except OSError as err:
                kind, info = None, err
        if kind == DIRECTORY:
            if recurse:
                dirs.append(path)
            continue
        if kind == DIRECTORY_LINK:
            if recurse:
                note_skipped(path, kind, info)
            continue
        if key is None:
            if kind == REGULAR:
                warn(b"* %s is in directory, but not in %s." % (shown(name), shown(crcfilename)))
                warnings += 1
            elif kind is None:
                problem(b"! Can't read %s: %s" % (shown(path), errtext(info)))
            else:
                note_skipped(path, kind, info)
            continue
        claimed.add(key)
        if kind != REGULAR:
            reason = errtext(info) if kind is None else why_skipped(kind, info)
            problem(b"! Can't read %s: %s" % (shown(path), reason), logged=True)
            unreadable += 1
            continue
        if found is None:
            try:
                found = crcfile(name, buffersize), info.st_size, whole_seconds(info)
            except OSError as err:
                problem(b"! Can't read %s: %s" % (shown(path), errtext(err)), logged=True)
                unreadable += 1
                continue
        crc, size, _mtime = found
        Gbytes += size
        stored = entries[key][1]
        if b"%08X" % crc != stored:
            problem(b"! Bad CRC: %08X should be %s for %s" % (crc, stored, shown(path)), logged=True)
            errors += 1
            if deathmode:
                delete_bad_file(name, path)
    return errors, warnings, unreadable, claimed


def delete_bad_file(name, path):
    try:
        os.remove(name)
    except OSError:
        problem(b"! Couldn't delete %s" % shown(path), logged=True)
    else:
        out(b"# Deleted %s" % shown(path))


def summarise(listed, present, warnings, missing, unreadable, errors):
    if not (warnings or missing or unreadable or errors):
        out(b"Out of %d files all appear correct." % listed)
    if warnings:
        out(b"* %d files are listed in %s, but %d in the directory." % (listed, shown(crcfilename), present))
    if missing:
        out(b"! Out of %d files %d are missing." % (listed, missing))
    if unreadable:
        out(b"! Out of %d files %d could not be read." % (listed, unreadable))
    if errors:
        out(b"! Out of %d files %d have incorrect CRC values." % (listed, errors))


# ---------------------------------------------------------------------------
# Expunge.

def expunge():
    if os.path.lexists(crcfilename):
        path = os.path.abspath(crcfilename)
        try:
            os.remove(crcfilename)
        except OSError:
            problem(b"! Can't delete %s" % shown(path))
        else:
            out(b"# Delated %s" % shown(path))
    if recurse:
        dirs.extend(getdirs())


# ---------------------------------------------------------------------------
# The run loop.

def enter(path):
    """Make a queued directory the current one; False when it cannot be."""
    if path is None:
        return True
    try:
        os.chdir(path)
    except OSError as err:
        problem(b"! Can't enter %s: %s" % (shown(path), errtext(err)))
        return False
    out(b"# Entering %s..." % shown(path))
    return True


def run():
    global mode, Gerrors
    dcount = 0
    dnow = time.time()
    odir = os.getcwdb()
    while dirs:
        if enter(dirs[0]):
            if mode == AUTOMATIC:
                # The first directory decides for the whole run.
                mode = TEST if os.path.exists(crcfilename) else CREATE
            if mode == EXPUNGE:
                expunge()
            elif mode == CREATE:
                calcfiles()
            elif mode == TEST:
                Gerrors += compfiles()
            dcount += 1
        del dirs[0]
    if dcount > 1:
        out(b"# Scanned %d directories (%d files, %d bytes) in %.2f seconds"
            % (dcount, Gfiles, Gbytes, time.time() - dnow))
        if Gerrors > 0:
            out(b"# There were %d mismatching CRC values found in total!" % Gerrors)
        if Gunverified > 0:
            out(b"# There were %d missing or unreadable files in total!" % Gunverified)
    try:
        os.chdir(odir)
    except OSError:
        pass    # the start directory may have gone or closed meanwhile; nothing is left to do there


# ---------------------------------------------------------------------------
# The command line.

OPTION_LETTERS = "12?CcDdHhRrSsTtXxB:b:F:f:L:l:"
BUFFERSIZE_WORD = r"\s*[+-]?[0-9]+\s*"
LARGEST_BUFFERSIZE = 2147483647


def help():
    out(HELP_TEXT.encode("ascii"))
    finish(EXIT_OK)


def parse_buffersize(word):
    """The block size of -b, or None when the word is not a usable number."""
    import re
    if not re.fullmatch(BUFFERSIZE_WORD, word, re.ASCII):
        return None
    value = int(word)
    if not 1 <= value <= LARGEST_BUFFERSIZE:
        return None
    return value


def apply_option(letter, argument):
    global crcfilename, logfile, buffersize, mode, caseSensitive, recurse, deathmode, printmode
    letter_lower = letter.lower()
    if letter in "hH?":
        help()
    elif letter_lower == "f":
        crcfilename = text(argument)
    elif letter_lower == "l":
        logfile = text(argument)
    elif letter_lower == "b":
        value = parse_buffersize(argument)
        if value is None:
            # The run goes on with a block size in force; the results do not
            # depend on it, so this does not count as a problem.
            out(b"! Invalid buffersize (%s), using default (%d)" % (text(argument), buffersize))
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
        crcfilename = text(word)


def read_command_line(words):
    # The whole line is parsed before anything takes effect: a bad option
    # anywhere stops the run before any directory is touched.
    try:
        options, positional = getopt.getopt(words, OPTION_LETTERS)
    except getopt.GetoptError as err:
        abort(b"ABORT: " + text(err.msg), to_stderr=True)
    for option, argument in options:
        apply_option(option[1:], argument)
    for word in positional:
        apply_word(word)


def main():
    global flush_every_line
    try:
        flush_every_line = sys.stdout.isatty()
        read_command_line(sys.argv[1:])
        run()
    except KeyboardInterrupt:
        abort(b"ABORT: Interrupted", to_stderr=True)
    except OSError as err:
        abort(b"ABORT: %s" % errtext(err), to_stderr=True)
    except Exception:
        # A fault of this program: show where it happened, and never let the
        # run look successful.
        sys.excepthook(*sys.exc_info())
        abort(b"ABORT: internal error", to_stderr=True)
    finish(EXIT_PROBLEMS if Gproblems else EXIT_OK)


if __name__ == "__main__":
    main()
