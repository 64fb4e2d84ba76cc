"""Files and directories: what an entry is, and opening a file safely (never a
FIFO or a device, a list or log never through a symbolic link)."""
import errno
import os
import stat
from .text import errtext


def whole_seconds(st):
    # Floor, so that times before 1970 with a fraction stay in their second.
    return st.st_mtime_ns // 1000000000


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


def open_regular(path, flags=os.O_RDONLY, buffered=False):
    """Open a regular file for reading; anything else is refused unopened."""
    fd, _st = regular_descriptor(path, flags)
    # The file object owns the descriptor from here and closes it, also when
    # a stop signal ends the run the moment open() returns: a second close
    # here would fail (a stop reported as a bad descriptor) or close a file
    # that another thread has opened meanwhile.
    return open(fd, "rb") if buffered else open(fd, "rb", buffering=0)


def regular_descriptor(path, flags, dir_fd=None):
    """(descriptor, status) of a regular file opened for reading (path
    relative to the directory dir_fd, when given); anything else is refused
    unopened.

    O_NONBLOCK makes the open of a FIFO return at once instead of waiting for
    a writer, so that the check on the open descriptor can refuse it.
    """
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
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


def path_prefix(cwd):
    """What joins cwd and a name into the name's absolute path."""
    return cwd if cwd.endswith(b"/") else cwd + b"/"


def exists_in(directory, path):
    """Whether path names an entry (a link counts, wherever it leads),
    taken in the directory open as a descriptor."""
    try:
        os.lstat(path, dir_fd=directory)
    except (OSError, ValueError):
        return False
    return True


def write_refusal(path):
    """The error the system gives for writing path, when the user may not."""
    code = errno.EACCES
    try:
        if os.statvfs(path).f_flag & os.ST_RDONLY:
            code = errno.EROFS
    except OSError:
        pass
    return OSError(code, os.strerror(code), path)
