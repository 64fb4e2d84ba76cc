"""List files on disk: the list as a directory's visit sees it, reading one
(never through a symbolic link), and writing a new one beside the old,
which it replaces only when complete and durable; the temporary lists of
killed runs removed."""
import errno
import os
import stat
import time
import zlib
from . import state, crc
from .text import errtext
from .stops import Uninterrupted
from .files import link_refused, path_prefix, regular_descriptor, write_refusal
from .console import abort, say
from .listformat import reads_as_list
from .names import name_key
from .ownfiles import temporary_list_name, temporary_list_writer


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
    status: the os.stat_result of the open file. fingerprint: (bytes, their
    CRC) read from the start, so that a second pass over the file can tell
    whether it read what the first did.
    """
    __slots__ = ("fd", "status", "held", "offset", "ended", "fingerprint")

    def __init__(self, fd, status):
        self.fd = fd
        self.status = status
        self.held = b""         # read ahead by peek(), given out first
        self.offset = 0         # where the descriptor stands
        self.ended = False
        self.fingerprint = (0, 0)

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
            self.fingerprint = (self.offset, zlib.crc32(piece, self.fingerprint[1]))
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
        """Read on from offset: 0, the start, is all a list's reader asks
        for (the fingerprint starts again)."""
        os.lseek(self.fd, offset, os.SEEK_SET)
        self.offset = offset
        self.held = b""
        self.ended = False
        self.fingerprint = (offset, 0)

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
    vsk-crc.txt as VSK-CRC.TXT), else None; shown_name: the list's name in
    messages, the one the run was given unless use() chose another list.
    """
    __slots__ = ("path", "absolute", "name", "cwd", "key", "shown_name")

    def __init__(self, cwd):
        self.cwd = cwd
        self.path = state.crcfilename
        self.shown_name = state.crcfilename
        plain = state.crcfilename.find(b"/") < 0     # see can_be_listed()
        if plain and state.crcfilename not in (b".", b".."):
            # A plain name, in a directory whose path is absolute and
            # normal already (the system's, or made of names it listed):
            # no path arithmetic is needed.
            self.absolute = path_prefix(cwd) + state.crcfilename
            self.name = state.crcfilename
        else:
            self.absolute = os.path.normpath(os.path.join(cwd, state.crcfilename))
            tail = os.path.split(self.absolute)[1]
            self.name = tail if tail and os.path.join(cwd, tail) == self.absolute else None
        self.key = None
        if self.name is not None and plain and not (state.caseSensitive and self.name.isascii()):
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

    def use(self, name):
        """Verify with another list the directory holds, named name (one in
        SFV form), in place of the one the run names, which is not there."""
        self.path = self.name = self.shown_name = name
        self.absolute = path_prefix(self.cwd) + name


class NotAList(Exception):
    """The path a list would be written to holds a file that is not a list."""


def replaceable_list(path):
    """The status of the list file a new list may replace, or None when
    there is none.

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
    return f.status


def keep_owner(fd, old):
    """Give the new list open as fd the owner and group of the list it
    replaces (old: its status), as an edit in place would have kept them:
    root making the lists of a user's tree leaves them the user's. A user
    who may not give a file away keeps at least the group, when it is one of
    theirs; else the new list is theirs, as before."""
    global own_ids
    if own_ids is None:
        own_ids = os.geteuid(), os.getegid()
    if (old.st_uid, old.st_gid) == own_ids:
        return      # the common case, without a status call
    new = os.fstat(fd)
    if (new.st_uid, new.st_gid) == (old.st_uid, old.st_gid):
        return
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except PermissionError:
        if new.st_gid != old.st_gid:
            try:
                os.fchown(fd, -1, old.st_gid)
            except PermissionError:
                pass


# How much later than a temporary list's last change its writer's process
# may seem to have started and still be taken for its writer: the two times
# come from two clocks (the file system's and the process table's).
CLOCK_SLACK = 2.0


def writer_may_live(pid, changed):
    """Whether the process pid may still be writing a temporary list that
    last changed at `changed` (seconds since the epoch): a process of that
    number exists and had started by then. A number the system has given
    again to a later process is told by that process's start; whatever
    cannot be told counts as alive."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass        # another user's process: it exists
    try:
        with open(b"/proc/%d/stat" % pid, "rb") as f:
            # The fields after the name, which may hold anything, from the
            # state on; the 22nd field is the start in clock ticks since boot.
            ticks = int(f.read().rpartition(b")")[2].split()[19])
        running_for = time.clock_gettime(time.CLOCK_BOOTTIME) - ticks / os.sysconf("SC_CLK_TCK")
        started = time.time() - running_for
    except (OSError, ValueError, IndexError):
        return True
    return started <= changed + CLOCK_SLACK


def remove_left_behind(names, list_name, prefix):
    """Remove the temporary lists for list_name among names (of the current
    directory; prefix: its path, for messages) that a run left behind when
    it was killed: only those whose writer is no longer alive. Nothing but
    a regular file with a name this tool gives its temporary lists goes."""
    for name in names:
        pid = temporary_list_writer(name, list_name)
        if pid is None:
            continue
        try:
            st = os.lstat(name)
            if not stat.S_ISREG(st.st_mode) or writer_may_live(pid, max(st.st_mtime, st.st_ctime)):
                continue
            os.remove(name)
        except OSError:
            continue    # gone meanwhile, or not ours to remove: it stays
        say(b"* Removed %s, left by a run that was killed" % (prefix + name))


# A list being written goes out in pieces of about this many bytes.
LIST_WRITE_PIECE = 1 << 16

# The process number in the names of temporary lists, and the user and
# group new files get, asked for once.
own_pid = None
own_ids = None


class ListWriter:
    """The new list file, written beside the old one and put in its place only
    when complete and on stable storage, so that a failed creation leaves
    the old list as it was, and so does a power loss at any moment.

    The temporary name begins with "." so that no listing includes it. Its
    lines are gathered and written a piece at a time straight to the
    descriptor: a file object of the io module would first ask whether the
    file is a terminal and where it stands, calls a list of a few lines
    does not need. The directory is held open: the list takes its place
    there later, when the run has gone on elsewhere (see replace_waiting()).
    """

    def __init__(self, path, absolute=None, folder=None, device=None):
        self.path = path
        self.absolute = absolute if absolute is not None else os.path.abspath(path)
        self.folder = folder    # the path of the directory whose list it is
        self.device = device    # st_dev of the list's directory, when the caller knows it
        self.directory = -1     # the directory of the list, open
        self.name = None        # the list's name in it
        self.temp = None        # the temporary file's name in it
        self.fd = -1
        self.pending = []       # the lines not written yet
        self.pending_size = 0

    def open(self, temporaries=()):
        """Make the temporary file. temporaries: the names of temporary lists
        the listing of the current directory found, when the list lies
        there: those that killed runs left for this list are removed first."""
        global own_pid
        old = replaceable_list(self.path)
        head, self.name = os.path.split(self.path)
        if temporaries:
            remove_left_behind(temporaries, self.name, path_prefix(os.path.dirname(self.absolute)))
        if own_pid is None:
            own_pid = os.getpid()
        try:
            # Held without reading rights: a directory that may only be
            # written is written as before.
            self.directory = os.open(head or b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as err:
            raise OSError(err.errno, err.strerror, self.path) from None
        for attempt in range(1000):
            temp = temporary_list_name(self.name, own_pid, attempt)
            with Uninterrupted():
                try:
                    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666,
                                 dir_fd=self.directory)
                except FileExistsError:
                    continue
                except OSError as err:
                    # Named by the list it stands for, not by its hidden name.
                    raise OSError(err.errno, err.strerror, self.path) from None
                self.temp = temp
                self.fd = fd
            if old is not None:
                keep_owner(fd, old)
                os.fchmod(fd, stat.S_IMODE(old.st_mode))
            return
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.path.join(head, temp))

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
        """The list is complete: it waits, with others, to be made durable
        and put in the old list's place (see replace_waiting())."""
        self.flush()
        if self.device is None:
            self.device = os.fstat(self.fd).st_dev
        with Uninterrupted():
            waiting.append(WaitingList(self))
            self.fd = self.directory = -1
            self.temp = None
        replace_waiting_in_time()

    def discard(self):
        with Uninterrupted():
            let_go(self.temp, self.fd, self.directory)
            self.temp = None
            self.fd = self.directory = -1


def let_go(temp, fd, directory):
    """Remove the temporary list temp (None: there is none to remove) from
    the directory open as directory, and close the descriptors (-1: none)."""
    if temp is not None:
        try:
            os.remove(temp, dir_fd=directory)
        except OSError:
            pass
    for number in (fd, directory):
        if number >= 0:
            try:
                os.close(number)
            except OSError:
                pass    # what was written was synced, or was never to take a list's place


class WaitingList:
    """A new list, complete, that waits to take its old list's place: its
    temporary file (open as fd, named temp, on the device device), in the
    directory open as directory, where the list is name (absolute: its
    path, for messages); folder: the path of the directory whose list it
    is."""
    __slots__ = ("fd", "directory", "temp", "name", "absolute", "folder", "device")

    def __init__(self, writer):
        self.fd = writer.fd
        self.directory = writer.directory
        self.temp = writer.temp
        self.name = writer.name
        self.absolute = writer.absolute
        self.folder = writer.folder
        self.device = writer.device

    def close(self):
        """Close what it holds; the temporary file goes unless it took the
        list's place."""
        let_go(self.temp, self.fd, self.directory)
        self.temp = None
        self.fd = self.directory = -1


# The new lists that wait to take their places, oldest first, and since when
# the oldest waits (time.monotonic()). Each list made durable on its own
# would cost a commit of the file system's journal, milliseconds, more than
# the CRCs of a directory of small files; made durable together, by one
# sync of their file system, hundreds cost about as much as one.
waiting = []
waiting_since = 0.0
# They wait until there are this many, or until another list comes after the
# oldest has waited this long (seconds), or until the run ends, however it
# ends. Each holds two descriptors: they may take a quarter of the process's
# (asked for once), the rest is for the files the run reads.
MOST_WAITING = 256
LONGEST_WAIT = 1.0
most_waiting = None
# What a file system that has nothing to sync answers to a sync.
NO_SYNC = (errno.EINVAL, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EROFS)


def replace_waiting_in_time():
    """Put the waiting lists in place once there are enough of them, or the
    oldest has waited long enough."""
    global waiting_since, most_waiting
    if most_waiting is None:
        descriptors = os.sysconf("SC_OPEN_MAX")
        most_waiting = MOST_WAITING if descriptors < 0 else max(1, min(MOST_WAITING, descriptors // 8))
    now = time.monotonic()
    if len(waiting) == 1:
        waiting_since = now
    if len(waiting) >= most_waiting or now - waiting_since >= LONGEST_WAIT:
        replace_waiting()


def waits_in(folder):
    """Whether a new list of the directory at the path folder waits: a visit
    there must find it in place. (The run's paths are those the system
    gives, and the names it listed below them: one directory, one path.)"""
    return bool(waiting) and any(entry.folder == folder for entry in waiting)


def replace_waiting(ending=False):
    """Put every waiting list in its old list's place: first the content of
    all of them is made durable, then each replaces its old list, then the
    directories are made durable, so that at no moment an old list is gone
    before its new one is on stable storage, and a run that ends has its
    lists there. A list that fails here is removed, and its old list stays;
    the run ends, with its ABORT line unless it is ending already."""
    global waiting
    if not waiting:
        return
    batch, waiting = waiting, []
    with Uninterrupted():
        try:
            failed = make_durable(batch, sync_content)
            if failed is None:
                failed = replace_each(batch)
            replaced = [entry for entry in batch if entry.temp is None]
            failed = make_durable(replaced, sync_directory) or failed
        finally:
            for entry in batch:
                entry.close()
    if failed is not None and not ending:
        entry, err = failed
        abort(b"ABORT: Error writing to %s: %s" % (entry.absolute, errtext(err)))


def replace_each(batch):
    """Rename each temporary list over its old list, in order; (entry, error)
    of the first that fails, or None.

    With several lists, each old list is held open across its rename and
    closed afterwards on the native module's threads: the rename then only
    takes its name, and the freeing of its blocks, which a file system
    mounted to discard them makes wait for the disk (up to milliseconds for
    a list of a few hundred bytes), happens there, at those closes, a few
    at once, while the run goes on. What is on the disk is the same at
    every moment either way."""
    native = crc.vesk_crc
    close_later = native.close_later if native is not None and len(batch) > 1 else None
    held = []
    try:
        for entry in batch:
            old = -1
            if close_later is not None:
                try:
                    old = os.open(entry.name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=entry.directory)
                except OSError:
                    pass    # no old list (a first creation), or none to hold: the rename frees it
            try:
                os.replace(entry.temp, entry.name, src_dir_fd=entry.directory, dst_dir_fd=entry.directory)
            except OSError as err:
                if old >= 0:
                    os.close(old)
                return entry, err
            entry.temp = None
            if old >= 0:
                held.append(old)
        return None
    finally:
        if held:
            # Old lists held at once count against the descriptors the run
            # reads with, as the waiting lists do.
            close_later(held, most_waiting or 1)


def let_old_lists_go():
    """Wait until the old lists replace_each() handed to the native
    module's threads are closed: their blocks freed by several threads at
    once, not one by one in the process's end."""
    if crc.vesk_crc is not None:
        crc.vesk_crc.wait_closed()


def make_durable(entries, sync_one):
    """Bring what the entries wrote to stable storage: by one sync of each
    file system they are on, through the native module, or else by
    sync_one(entry) for each. (entry, error) of the first that failed, or
    None. A file system that has nothing to sync does not fail."""
    # Not loaded for one list alone, which is synced by itself as cheaply:
    # a run that read no file has no other use for the module.
    native = crc.native_crc() if len(entries) > 1 else crc.vesk_crc
    sync_file_system = getattr(native, "syncfs", None)
    if sync_file_system is not None:
        # The first entry on each device stands for the others.
        firsts = {}
        for entry in entries:
            firsts.setdefault(entry.device, entry)
        entries = list(firsts.values())
    for entry in entries:
        try:
            if sync_file_system is not None:
                sync_file_system(entry.fd)
            else:
                sync_one(entry)
        except OSError as err:
            if err.errno not in NO_SYNC:
                return entry, err
    return None


def sync_content(entry):
    os.fdatasync(entry.fd)


def sync_directory(entry):
    try:
        fd = os.open(b".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=entry.directory)
    except PermissionError:
        return      # a directory the user may write but not read cannot be synced by itself
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
