"""The tree: the directories still to visit, entering one safely (the very
directory that was found, never through a link), and the Folder of each,
made ready ahead with its first files read while the ones before it are
visited."""
from _collections import deque
import errno
import os
import stat
from . import state
from .state import AUTOMATIC, CREATE, EXPUNGE, TEST, UPDATE, covers_several_directories
from .text import errtext
from .files import DIRECTORY, REGULAR, classify, exists_in, path_prefix, why_skipped
from .crc import native_crc, reader_pool
from .console import abort, list_problem, problem, say, warn
from .listformat import UndecodableList, can_be_listed
from .listio import ListFile
from .listing import READ, listing, plan_creation, sfv_lists
from .exclusion import IGNORE_FILE, read_ignore_file, rules_of


def identity_of(target):
    """(st_mode, st_dev, st_ino) of the open directory target (a
    descriptor) or of the path target itself, never of what a link leads
    to: what the walk asks of each directory it enters. The native module
    tells it without a whole status record, a dozen objects more."""
    native = native_crc()
    if native is not None:
        return native.identity(target)
    st = os.fstat(target) if isinstance(target, int) else os.lstat(target)
    return st.st_mode, st.st_dev, st.st_ino


class CrcAhead:
    """The CRCs of the files that a pass over a directory is going to read,
    computed by the native module's threads ahead of the pass while this
    thread writes lines; take(entry) is asked in the order of `entries`.

    The files read ahead are those the listing saw as regular (a link may
    lead to a FIFO or a device, which is never opened) that the pass is
    going to read (plan READ); take() asks the same of each entry.

    Each CRC comes with the status of the open file, taken before its
    content was read, so the pass needs no status call of its own for it.
    A value read ahead is used only when the pass would have read the same
    content at its turn: a failed read is repeated at the turn, and so is
    the read of a file this run has written meanwhile (the log file).

    giver: the Folder whose own descriptor `directory` is, when the reads
    may take it over instead of a copy (see Folder.make_chunk()); they then
    hold it open until close(). Should the threads fail to start, it is
    gone with them, and so is the Folder's use of it (RuntimeError).
    """

    def __init__(self, entries, directory=None, device=None, giver=None):
        self.batch = None
        self.results = iter(())
        wanted = [entry for entry in entries if entry.kind == REGULAR and entry.plan == READ]
        # A single file gains nothing from being read ahead: it is read at
        # its turn, where a large one is still shared among the CPUs.
        pool = reader_pool() if len(wanted) > 1 else None
        if pool is None:
            return
        if giver is not None:
            giver.owns_fd = False   # the call takes it over, whatever it returns
        try:
            # Never through a link: an entry the listing saw as a file that
            # is a link by now is examined at its turn.
            self.batch = pool.crc_files([entry.name for entry in wanted], dir_fd=directory, follow_symlinks=False,
                                        status=True, device=device, take_dir_fd=giver is not None)
        except RuntimeError:
            if giver is not None:
                giver.fd = None     # closed with the failed call
                raise
            return      # no threads to be had: every file is read at its turn
        self.results = zip(wanted, self.batch)

    def take(self, entry):
        """(crc, size, mtime in whole seconds) of the entry's file, read
        ahead; None when the pass must examine and read it at its turn."""
        if entry.plan != READ or entry.kind != REGULAR:
            return None     # not read ahead
        for ahead, result in self.results:
            if ahead is entry:
                if isinstance(result, OSError):
                    return None
                crc, size, mtime, dev, ino = result
                if state.written_files and (dev, ino) in state.written_files:
                    return None
                entry.identity = dev, ino
                return crc, size, mtime
        return None

    def close(self):
        if self.batch is not None:
            self.batch.close()


def note_skipped(path, kind, info):
    warn(b"* Skipped %s: %s" % (path, why_skipped(kind, info)))


class QueuedDir:
    """A directory found during the run and visited later: its absolute path
    and its identity (device and inode), by which it is recognised when it is
    entered. exact: the path is the one the system gives for the directory
    once it is the current one (made of the names listed on the way from
    there), so that its visit need not ask. expects_list: it had a list of
    its own (its parent's list records it), so a missing one is lost, not
    yet to be made. start_device and rules: what the directory it was found
    in passes on (see Scope); None for a directory the run starts in."""
    __slots__ = ("path", "identity", "folder", "exact", "expects_list", "start_device", "rules")

    def __init__(self, path, st, exact=True, expects_list=False):
        self.path = path
        self.identity = (st.st_dev, st.st_ino)
        self.folder = None      # its Folder once made ready ahead; False when that failed
        self.exact = exact
        self.expects_list = expects_list
        self.start_device = None
        self.rules = None


class Scope:
    """What the directory being visited passes on to the directories below
    it: the device of the directory its walk started in (--one-file-system
    stays on it) and the exclusion rules in force there, its own ignore
    file's patterns added once its listing has shown one (settled)."""
    __slots__ = ("start_device", "rules", "settled")

    def __init__(self, start_device, rules):
        self.start_device = start_device
        self.rules = rules
        self.settled = False


# The Scope of the directory being visited (set by begin()).
here = None
# The mount points --one-file-system passed over, each reported once.
passed_over = set()
# The rules of --exclude, made once for every directory the run starts in.
start_rules = None


def rules_at(queued):
    """The exclusion rules of a queued directory before its own ignore file
    is read: a directory a walk starts in has those of --exclude, whose
    patterns that name a path are taken from there."""
    global start_rules
    if queued is not None and queued.rules is not None:
        return queued.rules
    if start_rules is None:
        start_rules = rules_of(state.exclusions)
    return start_rules


def begin(queued):
    """Start the visit of a queued directory, now the current one (None: the
    directory the run started in): its Scope."""
    global here
    if queued is not None and queued.rules is not None:
        here = Scope(queued.start_device, queued.rules)
    else:
        here = Scope(start_device() if state.one_file_system else None, rules_at(None))


def start_device():
    """The device of the directory a walk starts in; when even that cannot
    be told, one no directory is on: the walk then enters none below."""
    try:
        return os.stat(b".").st_dev
    except OSError:
        return -1


def settle(entries, cwd):
    """The exclusion rules of the current directory, once its listing is
    known: with the patterns of its ignore file, if the listing shows one
    (read once a visit)."""
    if not here.settled:
        here.settled = True
        if entries.ignore_file:
            here.rules = here.rules.adding(read_ignore_file(path_prefix(cwd) + IGNORE_FILE))
    return here.rules


def stays(path, st):
    """Whether the walk may go into the directory at path (st: its status):
    with --one-file-system, not when it is on another device than the one
    the walk started on. A mount point passed over is said once."""
    if here.start_device is None or st.st_dev == here.start_device:
        return True
    if (st.st_dev, st.st_ino) not in passed_over:
        passed_over.add((st.st_dev, st.st_ino))
        say(b"# Not entering %s: another file system" % path)
    return False


def found_below(path, st, expects_list=False):
    """The QueuedDir of a subdirectory of the current directory, with what
    it inherits from it; None when --one-file-system passes it over."""
    if not stays(path, st):
        return None
    queued = QueuedDir(path, st, expects_list=expects_list)
    queued.start_device = here.start_device
    queued.rules = here.rules.below(path.rpartition(b"/")[2])
    return queued


def queue_dir(path, st, expects_list=False):
    """Queue a subdirectory of the current directory for its visit; False
    when --one-file-system passes it over."""
    queued = found_below(path, st, expects_list)
    if queued is None:
        return False
    state.dirs.append(queued)
    return True


def getdirs(expects_list=False):
    """The subdirectories, in the order of the listing, but those the
    exclusion rules leave out (no list was read to say it records one) and
    those --one-file-system passes over."""
    cwd = os.getcwdb()
    prefix = path_prefix(cwd)
    found = []
    entries = listing()
    rules = settle(entries, cwd)
    for name, plain in zip(entries.names, entries.regular):
        if plain:
            continue    # no status call for what cannot be a directory
        if rules and rules.excludes(name):
            continue
        try:
            kind, info = classify(name)
        except OSError:
            continue
        if kind == DIRECTORY:
            queued = found_below(prefix + name, info, expects_list)
            if queued is not None:
                found.append(queued)
    return found


def queue_subdirs(expects_list=False):
    """Queue the subdirectories of a directory whose own work could not be
    done, so that a recursive run still covers the tree below it;
    expects_list: whether each had a list, as far as can be told."""
    if state.recurse:
        try:
            state.dirs.extend(getdirs(expects_list))
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (os.getcwdb(), errtext(err)))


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
    before it are visited. That descriptor (fd) is the Folder's to close
    (owns_fd) until the reads ahead of a listing of one chunk take it over:
    they hold it open until their chunk is closed, after the visit has
    entered the directory through it.
    """
    __slots__ = ("list_file", "mode", "listing", "order", "fd", "owns_fd", "device", "plan", "made", "next_index",
                 "written", "subdirs", "list_exists")

    def __init__(self, list_file, current_mode, entries=None, fd=None, device=None):
        self.list_file = list_file
        self.mode = current_mode
        self.listing = entries
        self.fd = fd
        self.owns_fd = fd is not None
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
                and self.written == len(state.written_files))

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
        # The reads of the only chunk may take the descriptor over: no copy
        # of it is made for them, and none closed.
        giver = self if self.owns_fd and first == 0 and last == len(self.listing.names) else None
        self.made.append((first, entries, CrcAhead(entries, self.fd, self.device, giver)))

    def each(self):
        """(entry, its CRC and status read ahead or None) for each entry in
        the pass's order."""
        for entries, ahead in self.chunks():
            for entry in entries:
                yield entry, ahead.take(entry)

    def chunks(self):
        """(entries, their CrcAhead) for each chunk in the pass's order, for
        a pass that takes each entry's CRC itself (a step back into a
        generator for every entry costs more than a plain loop over a
        chunk). While one chunk's lines are written, the next chunk's
        files are read."""
        count = len(self.listing.names)
        if not self.made and self.next_index < count:
            self.make_chunk()
        while self.made:
            if len(self.made) < 2 and self.next_index < count:
                self.make_chunk()
            _first, entries, ahead = self.made[0]
            yield entries, ahead
            ahead.close()
            self.made.popleft()
            if not self.owns_fd:
                self.fd = None      # closed with the reads that held it

    def close(self):
        while self.made:
            self.made.popleft()[2].close()
        if self.fd is not None and self.owns_fd:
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
        _mode, device, inode = identity_of(fd)
        if (device, inode) != queued.identity:
            return None
        list_file = ListFile(queued.path)
        current = state.mode
        if current == AUTOMATIC:
            exists = exists_in(fd, list_file.path)
            current = TEST if exists else CREATE
        entries = listing(fd, hidden_pending=current != CREATE)
        if entries.ignore_file:
            return None     # the visit reads it, and says what fails
        if state.mode != AUTOMATIC:
            # The listing tells as well as a status call would. (A hidden
            # list name a creation's listing leaves out is not found, nor
            # then is any other spelling of it, which is hidden too: the
            # list is written under its own name either way.)
            exists = list_file.path in entries.names
        if not exists:
            exists = list_file.find(entries.names)
            if state.mode == AUTOMATIC and (exists or queued.expects_list or sfv_lists(entries.names)):
                # The list under another spelling, a list lost or one in SFV
                # form: the visit decides.
                return None
        folder = Folder(list_file, current, entries, fd, device)    # it holds fd from here
        folder.list_exists = exists
        folder.written = len(state.written_files)
        if current == CREATE:
            folder.start(plan_creation(list_file, rules=rules_at(queued)), sort=True)
        else:
            # The list is read at the visit; until then every file but the
            # list itself is worth reading.
            folder.start(plan_creation(list_file, verifying=True))
        return folder
    except (OSError, RuntimeError):
        if folder is not None:
            folder.close()
        return None
    finally:
        if folder is None:
            os.close(fd)


def prepare_ahead():
    """Make the next queued directories ready before their turn. Not when
    the list name leads into another directory: a list written there could
    come after its listing; nor below a list that names paths."""
    if state.mode in (EXPUNGE, UPDATE) or state.crcfilename.find(b"/") >= 0:
        return
    if state.path_list_roots or (state.one_list and state.tree_list is None):
        # The folders below a list that names paths are not read by their
        # own visits: their files were checked at their paths.
        return
    # Made ready a few at a time, once half of those ahead are used up: the
    # reader threads, asleep when they are ahead, are then woken once for a
    # few directories instead of once for each.
    if len(state.dirs) > PREPARED_DIRS // 2 and state.dirs[PREPARED_DIRS // 2].folder is not None:
        return
    entries = reads = 0
    for count, queued in enumerate(state.dirs):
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


class Counts:
    """What the visit of one directory found. Creation: the files listed and
    their bytes. Verification: the names listed, the entries present, the
    files new to the list, the listed files missing, unreadable, not
    checked or renamed, the lines that are not CRC lines, the bad CRCs,
    every problem reported, the subdirectories a list records, and the
    names the exclusion rules left out."""
    __slots__ = ("files", "bytes", "listed", "present", "new", "missing", "unreadable", "unchecked",
                 "bad_lines", "errors", "problems", "renamed", "subdirs_listed", "subdirs_present", "new_subdirs",
                 "missing_subdirs", "excluded")

    def __init__(self):
        self.files = self.bytes = 0
        self.listed = self.present = self.new = self.missing = self.unreadable = 0
        self.unchecked = self.bad_lines = self.errors = self.problems = self.renamed = 0
        # Subdirectories: counted only when the list records them.
        self.subdirs_listed = self.subdirs_present = self.new_subdirs = self.missing_subdirs = 0
        self.excluded = set()


def list_unreadable(list_file, err):
    """A list that cannot be read: a problem, and the tree below is still
    checked. A list the system cannot give (none there, no permission) ends
    a run over one directory; one that is not the text it claims to be
    (UndecodableList) is a problem of that list only."""
    if isinstance(err, UndecodableList):
        why = err.why
    elif not covers_several_directories():
        abort(b"ABORT: Error reading to %s: %s" % (list_file.path, errtext(err)))
    else:
        why = errtext(err)
    list_problem(b"! Can't read list %s: %s" % (list_file.absolute, why), list_file.absolute)
    queue_subdirs()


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
            entered = enter_found(path, identity_of(fd), queued.identity, fd)
        finally:
            os.close(fd)
    if entered:
        say(b"# Entering %s..." % path)
    return entered


def enter_prepared(path, identity, fd):
    """Enter a directory made ready ahead, open as fd since it was found:
    the path needs only a status call to show that it still leads there."""
    try:
        status = identity_of(path)
    except OSError as err:
        problem(b"! Can't enter %s: %s" % (path, errtext(err)))
        return False
    if not stat.S_ISDIR(status[0]) and not stat.S_ISLNK(status[0]):
        problem(b"! Can't enter %s: %s" % (path, errtext(NotADirectoryError(
            errno.ENOTDIR, os.strerror(errno.ENOTDIR), path))))
        return False
    return enter_found(path, status, identity, fd)


def enter_found(path, status, identity, fd):
    """Make the directory open as fd the current one, when status, the
    identity_of() what path leads to (not following a link), shows that it
    is still the directory found as identity."""
    mode, device, inode = status
    if stat.S_ISLNK(mode):
        problem(b"! Can't enter %s: it was replaced by a symbolic link, not followed" % path)
        return False
    if (device, inode) != identity:
        problem(b"! Can't enter %s: it was replaced during the run" % path)
        return False
    try:
        os.fchdir(fd)
    except OSError as err:
        problem(b"! Can't enter %s: %s" % (path, errtext(OSError(err.errno, err.strerror, path))))
        return False
    return True
