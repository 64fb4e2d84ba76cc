"""The CRC-32 of a file: the native module the package carries, chosen once at
its first need, or zlib in a plain interpreter, which gives the same values,
slower."""
import os
import zlib
from . import state
from .state import DEFAULT_BUFFERSIZE
from .files import open_regular, regular_descriptor, whole_seconds

# Reading more than this at once gains nothing, and a huge -b would otherwise
# allocate a huge block; the CRC does not depend on the block size.
LARGEST_BLOCK = 1 << 24

# Loaded at the first CRC, not at start: many runs (help, an expunge) never
# compute one.
vesk_crc = None
native_crc_tried = False
crc_pool = None         # the native module's threads, started for the first directory that needs them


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
            crc_pool = native.Pool(block_size(state.buffersize))
    return crc_pool


def let_readers_go():
    """End the reader threads, once the run needs them no more."""
    global crc_pool
    crc_pool = None


def crcfile(fn, bufsize=DEFAULT_BUFFERSIZE):
    """CRC-32 of a file's content, read in blocks of bufsize bytes.

    Raises OSError when the file cannot be opened or read: a made-up CRC would
    be recorded or compared as if it were the file's.
    """
    native = native_crc()
    if native is not None:
        return native.crc_file(fn, block_size(bufsize))
    with open_regular(fn) as f:
        return crc_of_open(f, bufsize)


def crc_of_open(f, bufsize):
    """CRC-32 of what an open unbuffered file holds from where it stands,
    read with zlib in blocks of bufsize bytes (a read error raises)."""
    block = memoryview(bytearray(block_size(bufsize)))
    crc = 0
    while True:
        n = f.readinto(block)
        if not n:
            return crc
        crc = zlib.crc32(block[:n], crc)


def crc_with_identity(name, follow_link=False):
    """(crc, size, mtime in whole seconds, st_dev, st_ino) of the regular
    file `name` of the current directory, through a link only if asked: the
    status is that of the very file whose content was read, taken before
    the read. Raises OSError when it is not a regular file or cannot be read
    whole."""
    pool = reader_pool()
    if pool is not None:
        try:
            batch = pool.crc_files([name], follow_symlinks=follow_link, status=True)
        except RuntimeError:
            batch = None    # no threads to be had: read here
        if batch is not None:
            try:
                for result in batch:
                    if isinstance(result, OSError):
                        raise result
                    return result
            finally:
                batch.close()
    fd, st = regular_descriptor(name, os.O_RDONLY if follow_link else os.O_RDONLY | os.O_NOFOLLOW)
    with open(fd, "rb", buffering=0) as f:
        return crc_of_open(f, state.buffersize), st.st_size, whole_seconds(st), st.st_dev, st.st_ino
