"""Moves between folders: in a recursive verification, a listed file missing
from its folder whose size and CRC match exactly one new file elsewhere in
the run is reported as moved ("* moved: a/x -> b/y", a note), as a file
renamed within its folder is; never on a guess among several. Which files
are missing and which are new is known only once the whole tree is gone
over, so their lines wait for the run's end. Moves only report: nothing is
deleted and no list changes."""
import os
import sys
from . import state
from .console import problem, warn
from .crc import crcfile

# Each new file in SIZE_BYTES bytes of size and its path, one blob: a run
# may meet hundreds of thousands, and a Python object each would weigh ten
# times what they hold.
SIZE_BYTES = 8


class MoveIndex:
    """The run's listed files missing from their folders (path, size or
    None, CRC, the list's name for the message), in the order found, and
    its new files (path and size, packed); a new file's CRC is read only
    at the end, and only when a missing file has its size."""
    __slots__ = ("missing", "sizes", "paths", "ends", "list_names")

    def __init__(self):
        self.missing = []
        self.sizes = bytearray()    # SIZE_BYTES for each new file
        self.paths = bytearray()    # their paths, one after the other
        self.ends = bytearray()     # SIZE_BYTES for each: where its path (and list's number) ends in paths
        self.list_names = {}        # list name -> index; the names themselves once, in order

    def hold_missing(self, path, size, crc, list_name):
        self.missing.append((path, size, crc, list_name))

    def hold_new(self, path, size, list_name):
        self.sizes += size.to_bytes(SIZE_BYTES, sys.byteorder)
        self.paths += path
        self.paths += self.list_index(list_name).to_bytes(2, sys.byteorder)
        self.ends += len(self.paths).to_bytes(SIZE_BYTES, sys.byteorder)

    def list_index(self, list_name):
        index = self.list_names.get(list_name)
        if index is None:
            index = self.list_names[list_name] = len(self.list_names)
        return index

    def new_files(self):
        """(path, size, list name) of each new file, in the order found."""
        names = list(self.list_names)
        sizes = memoryview(self.sizes).cast("Q")
        ends = memoryview(self.ends).cast("Q")
        start = 0
        for number in range(len(sizes)):
            end = ends[number]
            yield (bytes(self.paths[start:end - 2]), sizes[number],
                   names[int.from_bytes(self.paths[end - 2:end], sys.byteorder)])
            start = end


def active():
    """The run's MoveIndex, made at its first use; None when the run is not
    a recursive one (a folder's renames are all a single folder has)."""
    if not state.recurse:
        return None
    if state.moves is None:
        state.moves = MoveIndex()
    return state.moves


def hold_new_file(path, size, list_name):
    """A file the list of its folder does not name: noted now, or at the
    end of a recursive run, where it may be a file moved there."""
    index = active()
    if index is None or size is None:
        warn(b"* %s is in directory, but not in %s." % (os.path.basename(path), list_name))
    else:
        index.hold_new(path, size, list_name)


def hold_missing_file(path, line, list_name):
    """A listed file that is missing: a problem now, or at the end of a
    recursive run unless it moved."""
    index = active()
    if index is None:
        problem(b"! Missing %s, listed in %s" % (path, list_name), logged=True)
        state.Gunverified += 1
    else:
        index.hold_missing(path, line.size, line.crc, list_name)


def report_moves():
    """At the end of a recursive run: each missing file whose size and CRC
    one new file alone has, and no other missing file, is moved; every
    other missing file is a problem and every other new file a note."""
    index = state.moves
    state.moves = None
    if index is None:
        return
    wanted = {}     # (size, crc) -> how many missing files have it
    sizes = set()
    for _path, size, crc, _list_name in index.missing:
        if size is not None:
            wanted[size, crc] = wanted.get((size, crc), 0) + 1
            sizes.add(size)
    found = {}      # (size, crc) -> (number, path) of the new files that hold it
    if sizes:
        for number, (path, size, _list_name) in enumerate(index.new_files()):
            if size in sizes:
                try:
                    crc = crcfile(path, state.buffersize)
                except OSError:
                    continue    # unreadable now: it stays new
                found.setdefault((size, crc), []).append((number, path))
    moved = set()
    for path, size, crc, list_name in index.missing:
        candidates = found.get((size, crc), ()) if size is not None else ()
        if len(candidates) == 1 and wanted[size, crc] == 1:
            number, new_path = candidates[0]
            moved.add(number)
            state.Gbytes += size
            warn(b"* moved: %s -> %s" % (path, new_path))
        else:
            problem(b"! Missing %s, listed in %s" % (path, list_name), logged=True)
            state.Gunverified += 1
    for number, (path, _size, list_name) in enumerate(index.new_files()):
        if number not in moved:
            warn(b"* %s is in directory, but not in %s." % (path, list_name))
