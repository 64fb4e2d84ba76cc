"""Creation: a new list for the current directory, with a line for each file."""
import time
from . import state, console
from .state import AUTOMATIC, TO_FILE, TO_SCREEN
from .text import as_bytes, errtext
from .files import DIRECTORY, DIRECTORY_LINK, LinkNotFollowed, REGULAR, classify, path_prefix, whole_seconds
from .crc import crcfile
from .console import abort, event, list_problem, problem, say, unreadable
from .listtime import local_zone
from .listformat import LINE_END, footer_line, header_line, list_entry, subdirectory_records, time_zone_line, \
    totals_text
from .listio import ListWriter, NotAList
from .listing import EXCLUDED, LEAVE_OUT, PASS_OVER, listing, plan_creation
from .walk import Counts, note_skipped, queue_dir, queue_subdirs, settle


def crcprint(fout, s):
    if state.printmode & TO_FILE:
        fout.write(s.replace(b"\n", LINE_END) + LINE_END)
    if state.printmode & TO_SCREEN:
        for line in s.split(b"\n"):
            say(line)


def line_for_list(prefix, name, found, form, listed_as=None):
    """The list line of a file read for a list, its (crc, size, mtime) in
    found; None, after a problem line, when the list cannot hold it.
    listed_as: the name the line gives it, when not its own (its path from
    the top of a tree)."""
    crc, size, mtime = found
    try:
        line = list_entry(crc, mtime, size, name if listed_as is None else listed_as, form)
    except (OverflowError, OSError, ValueError) as err:
        problem(b"! Left out %s: its time cannot be shown (%s)" % (prefix + name, as_bytes(str(err))))
        return None
    if line is None:
        problem(b"! Left out %s: an SFV list cannot hold its name" % (prefix + name))
        return None
    if console.progress is not None:
        console.progress.add(size)
    return line


def dodir(fout, folder, named_as=None):
    """Write the data lines of the current directory; the Counts of its
    files and bytes. named_as: with one list for a tree, the path from its
    top (b"a/b/") that the names are given with."""
    counts = Counts()
    prefix = path_prefix(folder.list_file.cwd)
    for entry, found in folder.each():
        if entry.plan == PASS_OVER or entry.plan == EXCLUDED:
            continue
        found = found or examine_for_list(prefix, entry)
        if entry.kind == DIRECTORY:
            folder.note_subdirectory(entry.name)
        if found is None:
            continue
        line = line_for_list(prefix, entry.name, found, state.list_form,
                             None if named_as is None else named_as + entry.name)
        if line is None:
            continue
        crcprint(fout, line)
        if state.json_events:
            event("recorded", path=prefix + entry.name, crc=b"%08X" % found[0], size=found[1])
        counts.files += 1
        counts.bytes += found[1]
    return counts


def examine_for_list(prefix, entry, recorded=None):
    """(crc, size, mtime in whole seconds) of an entry that belongs in the
    list, read now; None, after saying why, for any other entry. A
    subdirectory is queued with -r; recorded(name): whether the list being
    brought up to date records it (it had a list of its own). The entry is
    marked a DIRECTORY, to be recorded, unless --one-file-system passed it
    over and no list records it."""
    name = entry.name
    try:
        kind, info = classify(name)
    except OSError as err:
        unreadable(prefix + name, errtext(err), logged=False)
        return None
    if kind != REGULAR:
        if kind == DIRECTORY:
            had_list = recorded is not None and recorded(name)
            if not state.recurse or queue_dir(prefix + name, info, expects_list=had_list) or had_list:
                entry.kind = DIRECTORY
        elif kind != DIRECTORY_LINK or state.recurse:
            note_skipped(prefix + name, kind, info)
        return None
    if entry.plan == LEAVE_OUT:
        problem(b"! Left out %s: its name holds a line break" % (prefix + name))
        return None
    # The status is taken before the content: the line shows the size and
    # time found before the CRC was computed.
    try:
        crc = crcfile(name, state.buffersize)
    except OSError as err:
        unreadable(prefix + name, errtext(err), logged=False)
        return None
    return crc, info.st_size, whole_seconds(info)


class TreeList:
    """The one list of a whole tree (--one-list), open from the visit of the
    tree's top, where its head is written, to the end of the run: each
    folder's files are added with their paths from the top as the run
    comes to them."""
    __slots__ = ("writer", "top", "started", "files", "bytes")

    def __init__(self, writer, top, started):
        self.writer = writer
        self.top = top          # path_prefix() of the tree's top
        self.started = started
        self.files = self.bytes = 0


def add_to_tree_list(folder):
    """The lines of the current directory, a folder below the top, in the
    tree's one list."""
    tree = state.tree_list
    cwd = folder.list_file.cwd
    try:
        counts = dodir(tree.writer, folder, path_prefix(cwd)[len(tree.top):])
    except (OSError, OverflowError, ValueError) as err:
        message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
        abort(b"ABORT: Error writing to %s: %s" % (tree.writer.absolute, message))
    tree.files += counts.files
    tree.bytes += counts.bytes
    state.Gfiles += counts.files
    state.Gbytes += counts.bytes


def finish_tree_list():
    """The tree's one list is complete: its totals and last line, and it
    takes the place of the old one."""
    tree = state.tree_list
    try:
        crcprint(tree.writer, totals_text(tree.files, tree.bytes, time.time() - tree.started, state.list_form))
        if state.printmode & TO_FILE:
            tree.writer.write(footer_line(state.list_form) + LINE_END)
        tree.writer.commit()
    except (OSError, OverflowError, ValueError) as err:
        message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
        abort(b"ABORT: Error writing to %s: %s" % (tree.writer.absolute, message))
    state.tree_list = None


def calcfiles(folder):
    """Create the list file of the current directory."""
    list_file = folder.list_file
    if folder.listing is None:
        try:
            folder.listing = listing()
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
            return
        folder.start(plan_creation(list_file, rules=settle(folder.listing, list_file.cwd)), sort=True)
    else:
        settle(folder.listing, list_file.cwd)     # made ready ahead: it has no ignore file
    if state.tree_list is not None:
        add_to_tree_list(folder)
        return
    list_path = list_file.absolute
    writer = ListWriter(list_file.path, list_file.absolute, list_file.cwd,
                        folder.device if list_file.name is not None else None)
    try:
        try:
            writer.open(folder.listing.temporaries if list_file.name is not None else ())
        except OSError as err:
            if state.mode != AUTOMATIC or isinstance(err, LinkNotFollowed):
                raise
            # The run chose to make this list (read-only media, a folder the
            # user may not write): the folder stays unchecked, which is a
            # problem, and the others are still verified.
            list_problem(b"! No list in %s, and none can be made: %s" % (list_file.cwd, errtext(err)), list_path,
                         logged=False)
            queue_subdirs()
            return
        tnow = time.time()
        crcprint(writer, header_line(tnow, state.list_form))
        zone = local_zone()
        if zone is not None and state.printmode & TO_FILE:
            # For a verification in another zone; the list's own, as the
            # records of subdirectories are: the screen shows what it did.
            writer.write(time_zone_line(zone, state.list_form) + LINE_END)
        crcprint(writer, b"")
        counts = dodir(writer, folder)
        if state.one_list:
            # Kept open: the folders below add their lines as the run
            # comes to them, and the run's end completes it.
            state.tree_list = TreeList(writer, path_prefix(list_file.cwd), tnow)
            state.tree_list.files, state.tree_list.bytes = counts.files, counts.bytes
            writer = None
        elif state.recurse and state.printmode & TO_FILE:
            # The record of the tree's shape is the list's own: the screen
            # shows the lines it always did.
            for line in subdirectory_records(folder.subdirs, state.list_form):
                writer.write(line + LINE_END)
        if writer is not None:
            crcprint(writer, totals_text(counts.files, counts.bytes, time.time() - tnow, state.list_form))
            if state.printmode & TO_FILE:
                writer.write(footer_line(state.list_form) + LINE_END)
            writer.commit()
    except LinkNotFollowed as err:
        list_problem(b"! Can't write %s: %s" % (list_path, as_bytes(str(err))), list_path, logged=False)
        queue_subdirs()
        return
    except NotAList:
        abort(b"ABORT: Not replacing %s: it is not a CRC list" % list_path)
    except (OSError, OverflowError, ValueError) as err:
        message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
        abort(b"ABORT: Error writing to %s: %s" % (list_path, message))
    finally:
        if writer is not None:
            writer.discard()
    state.Gfiles += counts.files
    state.Gbytes += counts.bytes
    if state.portable:
        from .travel import note_travel_troubles    # only for --portable
        rules = settle(folder.listing, list_file.cwd)
        note_travel_troubles([name for name in folder.listing.names if not (rules and rules.excludes(name))],
                             list_file.cwd)
