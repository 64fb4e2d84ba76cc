"""List files on disk: the list as a directory's visit sees it, reading one
(never through a symbolic link), and writing a new one beside the old,
which it replaces only when complete."""
import errno
import os
import stat
from . import state
from .stops import Uninterrupted
from .files import link_refused, path_prefix, regular_descriptor, write_refusal
from .listformat import reads_as_list
from .names import name_key
from .ownfiles import temporary_list_name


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
        self.path = state.crcfilename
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


# A list being written goes out in pieces of about this many bytes.
LIST_WRITE_PIECE = 1 << 16

# The process number in the names of temporary lists, and the user and
# group new files get, asked for once.
own_pid = None
own_ids = None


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
        old = replaceable_list(self.path)
        head, tail = os.path.split(self.path)
        if own_pid is None:
            own_pid = os.getpid()
        for attempt in range(1000):
            temp = os.path.join(head, temporary_list_name(tail, own_pid, attempt))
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
            if old is not None:
                keep_owner(fd, old)
                os.fchmod(fd, stat.S_IMODE(old.st_mode))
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
