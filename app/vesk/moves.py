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

# A record's numbers, packed: its size plus one (0: none given) and its CRC.
SIZE_BYTES, CRC_BYTES, LIST_BYTES = 8, 4, 4


class Records:
    """Files as a move needs them, packed in three columns: a run may meet
    hundreds of thousands, and a Python object each would weigh several
    times what they hold. For each: its path, its size (or None), its CRC
    (0 for a new file, read only when needed) and the name of the list
    that speaks of it with, for a missing file, the log of the folder it
    was found missing in (each such pair held once)."""
    __slots__ = ("numbers", "paths", "ends", "list_names")

    def __init__(self, list_names):
        self.numbers = bytearray()  # SIZE_BYTES + CRC_BYTES each
        self.paths = bytearray()    # each path followed by the number of its list's name
        self.ends = bytearray()     # SIZE_BYTES each: where its path and list's number end in paths
        self.list_names = list_names

    def __len__(self):
        return len(self.ends) // SIZE_BYTES

    def add(self, path, size, crc, list_name):
        number = self.list_names.setdefault(list_name, len(self.list_names))
        self.numbers += (0 if size is None else size + 1).to_bytes(SIZE_BYTES, sys.byteorder)
        self.numbers += crc.to_bytes(CRC_BYTES, sys.byteorder)
        self.paths += path
        self.paths += number.to_bytes(LIST_BYTES, sys.byteorder)
        self.ends += len(self.paths).to_bytes(SIZE_BYTES, sys.byteorder)

    def size_and_crc(self, number):
        at = number * (SIZE_BYTES + CRC_BYTES)
        size = int.from_bytes(self.numbers[at:at + SIZE_BYTES], sys.byteorder)
        crc = int.from_bytes(self.numbers[at + SIZE_BYTES:at + SIZE_BYTES + CRC_BYTES], sys.byteorder)
        return (size - 1 if size else None), crc

    def path(self, number, names):
        """(path, (the list's name, the log)) of a record; names: those
        pairs in the order of their numbers."""
        ends = memoryview(self.ends).cast("Q")
        start = ends[number - 1] if number else 0
        end = ends[number]
        return bytes(self.paths[start:end - LIST_BYTES]), names[int.from_bytes(self.paths[end - LIST_BYTES:end],
                                                                              sys.byteorder)]


class MoveIndex:
    """The run's listed files missing from their folders and its new files,
    in the order found."""
    __slots__ = ("missing", "new")

    def __init__(self):
        list_names = {}
        self.missing = Records(list_names)
        self.new = Records(list_names)


def active():
    """The run's MoveIndex, made at its first use; None when the run is not
    a recursive one (a folder's renames are all a single folder has)."""
    if not state.recurse:
        return None
    if state.moves is None:
        state.moves = MoveIndex()
    return state.moves


def hold_new_file(path, size, list_name, list_path):
    """A file the list of its folder does not name: noted now, or at the
    end of a recursive run, where it may be a file moved there. list_name:
    the list as its lines show it; list_path: its absolute path."""
    index = active()
    if index is None:
        warn(b"* %s is in directory, but not in %s." % (os.path.basename(path), list_name), "new",
             path=path, list=list_path)
    else:
        index.new.add(path, size, 0, (list_name, None, list_path))


def hold_missing_file(path, line, list_name, folder, list_path):
    """A listed file that is missing (the list in folder, the current
    directory, names it): a problem now, or at the end of a recursive run
    unless it moved."""
    index = active()
    if index is None:
        report_missing(path, (list_name, None, list_path))
        return
    log = state.logfile
    if log and not os.path.isabs(log):
        log = os.path.join(folder, log)     # the run will have left the folder by then
    index.missing.add(path, line.size, line.crc, (list_name, log, list_path))


def report_missing(path, said):
    """said: (the list's name, the log of its folder or None, the list's
    absolute path)."""
    list_name, log, list_path = said
    problem(b"! Missing %s, listed in %s" % (path, list_name), logged=True, log=log, kind="missing", path=path,
            list=list_path)
    state.Gunverified += 1


# A content several missing files, or several new files, have: never a move.
SEVERAL = -1
NUMBER_BITS = 32    # a pairing holds the missing file's number below, the new file's above


def report_moves():
    """At the end of a recursive run: each missing file whose size and CRC
    one new file alone has, and no other missing file, is moved; every
    other missing file is a problem and every other new file a note. A
    missing file the list gives no size for is never paired (every new
    file would have to be read)."""
    index = state.moves
    state.moves = None
    if index is None:
        return
    missing, new = index.missing, index.new
    names = list(missing.list_names)
    # One number per content (size << 32 | crc): the missing file that has
    # it and, once found, one plus the new file that does; or SEVERAL.
    pairs = {}
    for number in range(len(missing)):
        size, crc = missing.size_and_crc(number)
        if size is not None:
            key = size << 32 | crc
            pairs[key] = SEVERAL if key in pairs else number
    sizes = {key >> 32 for key in pairs}
    for number in range(len(new)):
        size = new.size_and_crc(number)[0]
        if size not in sizes:
            continue
        try:
            crc = crcfile(new.path(number, names)[0], state.buffersize)
        except OSError:
            continue    # unreadable now: it stays new
        key = size << 32 | crc
        pair = pairs.get(key, SEVERAL)
        if pair != SEVERAL:
            pairs[key] = SEVERAL if pair >> NUMBER_BITS else pair | (number + 1) << NUMBER_BITS
    del sizes
    moved = bytearray(len(new))
    for number in range(len(missing)):
        size, crc = missing.size_and_crc(number)
        path, said = missing.path(number, names)
        pair = SEVERAL if size is None else pairs.get(size << 32 | crc, SEVERAL)
        if pair != SEVERAL and pair >> NUMBER_BITS:
            other = (pair >> NUMBER_BITS) - 1
            moved[other] = 1
            state.Gbytes += size
            warn(b"* moved: %s -> %s" % (path, new.path(other, names)[0]), "moved", path=path,
                 to=new.path(other, names)[0], list=said[2])
        else:
            report_missing(path, said)
    del pairs
    for number in range(len(new)):
        if not moved[number]:
            path, said = new.path(number, names)
            warn(b"* %s is in directory, but not in %s." % (path, said[0]), "new", path=path, list=said[2])
