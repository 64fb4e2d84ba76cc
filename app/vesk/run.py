"""The run loop: each directory entered in turn and visited in its mode, and
the run's totals at the end."""
import os
import stat
import time
from . import state, console
from .state import AUTOMATIC, CREATE, EVERYTHING, EXPUNGE, PROBLEMS, TEST, UPDATE
from .console import event, list_problem, problem, report, say
from .listio import ListFile, let_old_lists_go, replace_waiting, waits_in
from .listing import sfv_lists
from .walk import Folder, begin, enter, prepare_ahead, queue_subdirs

# What a visit does in each mode, imported at the first directory that needs
# it: most runs use one or two of the four, and every module a start imports
# costs it time.
works = {}


def work_of(mode):
    """The function that does a directory's work in a mode (not AUTOMATIC)."""
    work = works.get(mode)
    if work is None:
        if mode == EXPUNGE:
            from .expunge import expunge as work
        elif mode == CREATE:
            from .create import calcfiles as work
        elif mode == UPDATE:
            from .update import update_list as work
        else:
            from .verify import compfiles as work
        works[mode] = work
    return work


def visit(folder, cwd=None, expects_list=False, top=True):
    """Do the run's work in the current directory; folder: what was made
    ready for it ahead, or None; cwd: the directory's path when it is known
    to be the one the system would give; expects_list: whether it had a
    list (its parent's list records it); top: whether it is where the run
    started (with one list for the tree, the only one that has a list)."""
    if cwd is None:
        cwd = os.getcwdb()
    if state.one_list and not top and state.tree_list is None:
        # The tree's one list named its files by their paths; they were
        # checked (or kept, by an update) with it. (-x removes that list
        # alone.)
        if folder:
            folder.close()
        if state.mode != EXPUNGE:
            from .pathlines import check_unnamed     # only below a list that names paths
            check_unnamed(cwd, state.named_below.pop(cwd, None))
        return
    # The list file made ahead holds when the directory is where it was
    # found and the list was not taken under another spelling of its name
    # (the visit looks for it again).
    exists = None
    if folder and folder.list_file.cwd == cwd and folder.list_file.path == state.crcfilename:
        list_file = folder.list_file
        # What the directory's listing found. A list that was not there then
        # is looked for again when its absence would make this visit write
        # one unasked.
        if folder.list_exists or state.mode != AUTOMATIC:
            exists = folder.list_exists
    else:
        list_file = ListFile(cwd)
    current = state.mode
    named = None
    if state.named_below or state.path_list_roots:
        from .pathlines import named_here       # only once a list has named paths
        named = named_here(cwd)
    if state.one_list and top:
        state.tree_list_path = list_file.absolute
    if exists is None:
        exists = os.path.lexists(list_file.path)
        if not exists and list_file.key is not None:
            exists = list_file.find(folder.listing.names if folder else names_here())
    if state.one_list and not top:
        current = CREATE    # its lines go in the tree's one list, being written
    elif not exists and named is not None and current in (AUTOMATIC, UPDATE, TEST):
        # A list above names files here by their paths: this folder gets no
        # list of its own, which would call what its files hold now correct.
        # One its parent's list records was lost all the same.
        if folder:
            folder.close()
        if expects_list:
            problem(b"! Missing list %s" % list_file.absolute, logged=True)
        from .pathlines import check_unnamed
        check_unnamed(cwd, named)
        return
    elif not exists and current in (AUTOMATIC, UPDATE):
        current = without_list(list_file, folder.listing.names if folder and folder.listing else names_here(),
                               expects_list)
        if current is None:
            if folder:
                folder.close()
            return
    elif current == AUTOMATIC:
        # Each directory decides: one with a list is verified, one without
        # gets a list. An existing list is never replaced unasked.
        current = TEST
    if folder and not folder.still_fits(list_file, current):
        folder.close()
        folder = None
    if folder:
        folder.list_file = list_file
    else:
        folder = Folder(list_file, current)
    try:
        if folder.mode == EXPUNGE:
            work_of(EXPUNGE)(list_file)
        elif folder.mode == TEST:
            state.Gerrors += work_of(TEST)(folder)
        else:
            work_of(folder.mode)(folder)
    finally:
        folder.close()


def without_list(list_file, names, expects_list):
    """The mode of a directory without its list, in automatic mode or
    --update: it gets a new one (CREATE), unless it had one (expects_list:
    a list lost is a problem, and a list made now would call whatever its
    files hold correct) or, in automatic mode, holds a list in SFV form,
    which it is verified with (TEST). None: nothing more is done there
    than to go on below it."""
    if expects_list:
        list_problem(b"! Missing list %s" % list_file.absolute, list_file.absolute)
    found = []
    if state.mode == AUTOMATIC:
        found = [name for name in sfv_lists(names) if is_regular(name)]
        if len(found) == 1:
            list_file.use(found[0])
            say(b"# Verifying with %s" % list_file.absolute)
            return TEST
        if found:
            list_problem(b"! No list in %s, and %d lists in SFV form to choose from: %s"
                         % (list_file.cwd, len(found), b", ".join(found)), list_file.absolute)
    if expects_list or found:
        queue_subdirs(expects_list)
        return None
    return CREATE


def is_regular(name):
    try:
        return stat.S_ISREG(os.lstat(name).st_mode)
    except OSError:
        return False


def names_here():
    """The names of the current directory, or none when it cannot be read
    (the visit then says so)."""
    try:
        return os.listdir(b".")
    except OSError:
        return []


def run():
    dcount = 0
    dnow = time.time()
    try:
        start = os.open(b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        start = None    # a start directory the user may not search: its own visit says so
    early = True
    try:
        while state.dirs or state.later_trees:
            if not state.dirs:
                state.dirs.append(state.later_trees.popleft())
            queued = state.dirs.popleft()
            prepare_ahead()
            folder = queued.folder if queued is not None else None
            if queued is not None and waits_in(queued.path):
                # A directory visited again sees its new list in place,
                # and is listed again.
                replace_waiting()
                if folder:
                    folder.close()
                    folder = queued.folder = None
            if enter(queued):
                begin(queued)
                if state.json_events:
                    event("folder", path=queued.path if queued is not None else os.getcwdb())
                visit(folder, queued.path if queued is not None and queued.exact else None,
                      queued is not None and queued.expects_list, queued is None)
                dcount += 1
            elif folder:
                folder.close()
        if state.tree_list is not None:
            from .create import finish_tree_list
            finish_tree_list()
        if state.moves is not None:
            # The last folder's listing is let go first: the pairing may
            # need the room.
            queued = folder = None
            from .moves import report_moves
            report_moves()
        replace_waiting()
        early = False
        # A quiet run ends with its totals when it showed a problem, however
        # many directories it saw, and says nothing when all went well.
        if (dcount > 1 and state.verbosity != PROBLEMS) or (state.verbosity == PROBLEMS and console.reported) \
                or (state.json_events and state.verbosity == EVERYTHING):
            print_totals(dcount, time.time() - dnow)
    finally:
        # A run that ends early keeps the lists it completed (a tree's one
        # list is not complete before the end).
        if state.tree_list is not None:
            state.tree_list.writer.discard()
            state.tree_list = None
        replace_waiting(ending=early)
        let_old_lists_go()
        if console.progress is not None:
            console.progress.clear()
        if start is not None:
            try:
                os.fchdir(start)
            except OSError:
                pass    # the start directory may have closed meanwhile; nothing is left to do there
            os.close(start)


def print_totals(dcount, seconds):
    others = state.Gproblems - state.Gerrors - state.Gunverified
    event("totals", folders=dcount, files=state.Gfiles, bytes=state.Gbytes, seconds=round(seconds, 2),
          bad_crc=state.Gerrors, missing_or_unreadable=state.Gunverified, other_problems=others,
          problems=state.Gproblems)
    report(b"# Scanned %d directories (%d files, %d bytes) in %.2f seconds" % (dcount, state.Gfiles, state.Gbytes, seconds))
    if state.Gerrors > 0:
        report(b"# There were %d mismatching CRC values found in total!" % state.Gerrors)
    if state.Gunverified > 0:
        report(b"# There were %d missing or unreadable files in total!" % state.Gunverified)
    if others > 0:
        report(b"# There were %d other problems in total!" % others)
