"""A directory's entries as a visit goes over them: the listing in the file
system's order, which names beginning with "." are part of the run, and
the plan that says what the visit does with each entry."""
import os
from . import state
from .files import REGULAR
from .crc import native_crc
from .listformat import can_be_listed
from .names import name_key, name_readings
from .exclusion import IGNORE_FILE
from .ownfiles import own_temporary, temporary_list_writer

# What the visit of a directory does with an entry that is a regular file.
READ = 0        # read its CRC: a line of a new list, or checked against its list line
PASS_OVER = 1   # the list file itself
LEAVE_OUT = 2   # creation: its name holds a line break, so it gets no line
UNLISTED = 3    # verification: the list does not name it
UNCHECKED = 4   # verification: the list is not clear about it (reported with the list)
LEFT_ALONE = 5  # a name beginning with "." that is not part of the run
SUBDIRECTORY_ONLY = 6   # one the list records as a subdirectory: part of the run only as one
EXCLUDED = 7    # a pattern leaves it out and no line of the list names it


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
    identity: (st_dev, st_ino) of the file whose content was read ahead.

    Made only by Listing.entry(), which sets every field: a class with an
    __init__ of its own costs each of a directory's entries a call that
    the interpreter cannot make the direct way.
    """
    __slots__ = ("name", "kind", "plan", "line", "info", "identity")


# Marks of an entry in a Listing.
LISTED_REGULAR = 1      # the listing itself saw a regular file
HIDDEN_PENDING = 2      # a name beginning with ".": part of the run only if the list names it


class Listing:
    """The entries of a directory, in the order of the file system: their
    names, and for each its marks (LISTED_REGULAR, HIDDEN_PENDING; 0: still
    to be examined). Two columns, not an object per entry: a directory may
    be huge. Apart: the names of the temporary lists found there (a run
    that writes the list removes those that killed runs left), and whether
    an ignore file is there, listed or not."""
    __slots__ = ("names", "regular", "pending", "temporaries", "ignore_file")

    def __init__(self, names, regular, pending, temporaries, ignore_file=False):
        self.names = names
        self.regular = regular
        self.pending = pending      # how many are HIDDEN_PENDING
        self.temporaries = temporaries
        self.ignore_file = ignore_file

    def entry(self, position):
        marks = self.regular[position]
        entry = Entry()
        entry.name = self.names[position]
        entry.kind = REGULAR if marks & LISTED_REGULAR else None
        entry.plan = LEFT_ALONE if marks & HIDDEN_PENDING else READ
        entry.line = entry.info = entry.identity = None
        return entry

    def left_alone(self, listed_hidden, recorded_subdirs=()):
        """The hidden entries that are not wholly part of the run, once the
        list has given the hidden names it names (listed_hidden) and the
        subdirectories it records: position -> LEFT_ALONE, or
        SUBDIRECTORY_ONLY for a name recorded as a subdirectory, which a
        recursive run enters (or finds gone) without --all."""
        if not self.pending:
            return {}
        wanted = hidden_names(listed_hidden)
        recorded = hidden_names(recorded_subdirs)
        found = {}
        for position, marks in enumerate(self.regular):
            name = self.names[position]
            if marks & HIDDEN_PENDING and not hidden_taken(name, wanted):
                found[position] = SUBDIRECTORY_ONLY if hidden_taken(name, recorded) else LEFT_ALONE
        return found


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
    temporaries = []
    ignore_file = False
    with os.scandir(directory) as entries:
        for entry in entries:
            # A listing by descriptor gives the names as text made from their bytes.
            name = os.fsencode(entry.name) if by_descriptor else entry.name
            pending = 0
            if name == IGNORE_FILE:
                ignore_file = True
            if name.startswith(b".") and not in_run_with_all(name):
                if temporary_list_writer(name) is not None:
                    temporaries.append(name)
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
    return Listing(names, regular, pending_count, temporaries, ignore_file)


def marked_listing(names, regular, hidden_pending):
    """The Listing of a directory's names, in the order of the file system,
    and their marks (LISTED_REGULAR or 0), with the names beginning with "."
    left out or marked HIDDEN_PENDING as listing() does."""
    if b"/".join(names).find(b"/.") < 0 and not (names and names[0][:1] == b"."):
        # No name begins with "." ("/" joins names, as no name holds one):
        # most directories are told so without a look at each name.
        return Listing(names, regular, 0, [])
    pending_count = 0
    left_out = set()
    temporaries = []
    ignore_file = False
    for position in [position for position, name in enumerate(names) if name[:1] == b"."]:
        if names[position] == IGNORE_FILE:
            ignore_file = True
        if in_run_with_all(names[position]):
            continue
        if temporary_list_writer(names[position]) is not None:
            temporaries.append(names[position])
        if hidden_pending:
            regular[position] |= HIDDEN_PENDING
            pending_count += 1
        else:
            left_out.add(position)
    if left_out:
        kept = [position for position in range(len(names)) if position not in left_out]
        names = [names[position] for position in kept]
        regular = bytearray(regular[position] for position in kept)
    return Listing(names, regular, pending_count, temporaries, ignore_file)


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
    return in_run_with_all(name)


def in_run_with_all(name):
    """Whether a name beginning with "." is part of the run whether a list
    names it or not: with --all, every one but the tool's own temporary
    files. The one rule for hidden names."""
    return state.show_all and not own_temporary(name)


# The name of a list in SFV form, in any letter case (FAT keeps FILES.SFV).
SFV_SUFFIX = b".sfv"


def sfv_lists(names):
    """The names among a directory's that SFV lists go by (*.sfv), in the
    order of their bytes, as the hidden-name rule lets the run see them."""
    return sorted(name for name in names if name[-len(SFV_SUFFIX):].lower() == SFV_SUFFIX
                  and len(name) > len(SFV_SUFFIX) and (name[:1] != b"." or in_run_with_all(name)))


def plan_creation(list_file, verifying=False, rules=None):
    """The plan of a creation: the list file is passed over, a name the
    exclusion rules match is not part of the run, and a name with a line
    break left out; every other file gets a line. (Before a verification
    has read its list, every file but the list is read.)"""
    is_a_list_name = list_file.is_a_list_name
    excludes = rules.excludes if rules and not verifying else None

    def plan(entry, _position):
        if is_a_list_name(entry.name):
            entry.plan = PASS_OVER
        elif excludes is not None and excludes(entry.name):
            entry.plan = EXCLUDED
        elif not verifying and not can_be_listed(entry.name):
            entry.plan = LEAVE_OUT
    return plan
