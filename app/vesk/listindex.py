"""A list's CRC lines matched to a directory's listing as they are read, in
little memory (a list may have a million lines)."""
import sys
from .listformat import CrcLine, LONGEST_CRC, STAMP_LENGTH, crc_line, listed_path, names_a_path, read_list
from .names import name_key


class SizesAndTimes:
    """The size and time a list gives for each of its lines, or None, in two
    columns of fixed width (a list may have a million lines): the size plus
    one as an unsigned 64-bit number (0: none), the time in STAMP_LENGTH
    bytes (zeros: none). A value that does not fit (no list line holds one)
    is kept aside."""
    __slots__ = ("count", "sizes", "times", "aside")

    def __init__(self, count=0):
        self.count = count
        self.sizes = size_column(count)
        self.times = bytearray(STAMP_LENGTH * count)
        self.aside = {}

    def append(self, size, stamp):
        if self.count == len(self.sizes):
            # Room for as many again: a long list grows its column a few
            # times, not at every line.
            grown = size_column(2 * self.count + 8)
            grown[:self.count] = self.sizes
            self.sizes = grown
        self.times += bytes(STAMP_LENGTH)
        self.count += 1
        self.put(self.count - 1, size, stamp)

    def put(self, index, size, stamp):
        if self.aside:
            self.aside.pop(index, None)
        fits = (size is None or size + 1 < 1 << 64) and (stamp is None or len(stamp) == STAMP_LENGTH and stamp[0])
        if not fits:
            self.aside[index] = size, stamp
            return
        self.sizes[index] = 0 if size is None else size + 1
        start = STAMP_LENGTH * index
        self.times[start:start + STAMP_LENGTH] = stamp or bytes(STAMP_LENGTH)

    def get(self, index):
        """(size or None, time or None)."""
        if index in self.aside:
            return self.aside[index]
        size = self.sizes[index]
        start = STAMP_LENGTH * index
        stamp = bytes(self.times[start:start + STAMP_LENGTH])
        return size - 1 if size else None, stamp if stamp[0] else None


def size_column(count):
    """A column of count unsigned 64-bit numbers, all 0 (the array module
    would import collections)."""
    return memoryview(bytearray(8 * count)).cast("Q")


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
    subdirectories it records, or None; zone: the zone its times are local
    to, as it names it, or None.
    """
    __slots__ = ("list_path", "positions", "numbers", "crcs", "digits", "details", "unclear",
                 "crc_lines", "bad", "conflicts", "present_listed", "hidden", "subdirs", "zone", "absent_names",
                 "absent_lines", "absent_digits", "absent_details", "absent_state", "seen", "repeated", "path_lines",
                 "outside", "spelled")

    def __init__(self, names, list_path):
        self.list_path = list_path
        self.positions = dict(zip(names, range(len(names))))
        # Unsigned 32-bit columns (the array module would import collections).
        self.numbers = memoryview(bytearray(4 * len(names))).cast("I")
        self.crcs = memoryview(bytearray(4 * len(names))).cast("I")
        self.digits = {}
        self.details = SizesAndTimes(len(names))
        self.subdirs = None
        self.zone = None
        self.unclear = set()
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
        self.path_lines = []    # the CrcLines that name files in subfolders, names as "a/b/x"
        self.outside = []       # (number, name) of the lines whose paths leave the folder: never read
        # position -> the name as the line writes it, when that is not the
        # entry's own ("./x"): the line names the file, but -d, which asks
        # for the very name, sees the difference.
        self.spelled = {}

    def key(self, name):
        """What makes two absent lines give one name: its name_key()."""
        folded = name_key(name)
        return name if folded == name else folded   # one object where one will do

    def add(self, number, digits, name, size, stamp):
        crc = int(digits, 16)
        self.crc_lines += 1
        canonical = len(digits) == LONGEST_CRC and digits.upper() == digits
        position = self.positions.get(name)
        written = name
        if position is None and names_a_path(name):
            parts = listed_path(name)
            if parts is None:
                self.outside.append((number, name))
                return
            if len(parts) > 1:
                self.path_lines.append(crc_line(number, None if canonical else digits, b"/".join(parts), size,
                                                stamp, crc))
                return
            name = parts[0]     # "./x": the folder's own x
            position = self.positions.get(name)
        if name[:1] in HIDDEN_OR_PADDED:
            self.hidden.append(name)
        if position is None:
            self.add_absent(number, crc, None if canonical else digits, name)
            self.absent_details.append(size, stamp)
            return
        first = self.numbers[position]
        if not first:
            self.numbers[position] = number
            self.crcs[position] = crc
            self.present_listed += 1
            if not canonical:
                self.digits[position] = digits
            if size is not None or stamp is not None:
                self.details.put(position, size, stamp)
            if written is not name:
                self.spelled[position] = written
        elif self.crcs[position] != crc:
            self.unclear.add(position)
            self.conflicts.append((number, b"! Lines %d and %d of %s give different CRCs for %s"
                                   % (first, number, self.list_path, name)))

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
        firsts = {}
        if self.repeated:
            lines = memoryview(self.absent_lines).cast("I")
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
        for line in self.path_lines:
            if line.size is None and line.name in details:
                line.size, line.stamp = details[line.name]

    def all_crcs(self):
        """Every CRC the list's lines give."""
        crcs = {self.crcs[position] for position in range(len(self.numbers)) if self.numbers[position]}
        lines = memoryview(self.absent_lines).cast("I")
        crcs.update(lines[1::2])
        return crcs

    def listed(self):
        """How many names the list gives."""
        return self.present_listed + len(self.absent_names) - self.absent_state.count(REPEATED)

    def line_at(self, position, name):
        """The CrcLine an entry's own name has in the list, or None."""
        number = self.numbers[position]
        if not number:
            return None
        # All arguments by position: a keyword costs the call a mapping. The
        # mappings of lines written otherwise than vesk writes them are
        # asked only when they hold any.
        size, stamp = self.details.get(position)
        return crc_line(number, self.digits.get(position) if self.digits else None,
                        self.spelled.get(position, name) if self.spelled else name, size, stamp,
                        self.crcs[position], position not in self.unclear)

    def absent_line(self, index):
        """The CrcLine of an absent line."""
        lines = memoryview(self.absent_lines).cast("I")
        size, stamp = self.absent_details.get(index)
        return crc_line(lines[2 * index], self.absent_digits.get(index), self.absent_names[index], size, stamp,
                        lines[2 * index + 1], self.absent_state[index] != UNCLEAR)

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
    index.zone = content.zone
    index.finish(content.details)
    return index
