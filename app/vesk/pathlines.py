"""Files a list names by a path into a subfolder ("sub/x.txt"): checked at
that path by the visit of the list's folder, and the subfolders they lie in
noted, so that a recursive run's later visit there neither makes a list of
what a list above names nor calls a file it does not name correct."""
import errno
import os
from . import state, console
from .crc import crc_of_open
from .console import problem
from .deletion import refuse_path_deletion
from .files import DIRECTORY, DIRECTORY_LINK, REGULAR, classify, path_prefix, regular_descriptor, whole_seconds
from .listing import listing
from .moves import hold_missing_file, hold_new_file
from .walk import note_skipped, queue_dir, settle
from .text import errtext


class PathFolders:
    """The subfolders that path lines lead into, opened a part at a time
    from the list's folder, never through a link (the walk never follows
    one to a folder either); the last one stays open, since a list names
    the files of a folder together."""
    __slots__ = ("path", "fd")

    def __init__(self):
        self.path = None
        self.fd = -1

    def open(self, folder):
        """A descriptor of the subfolder (b"a/b"); raises OSError."""
        if folder == self.path:
            return self.fd
        self.close()
        fd = os.open(b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for part in folder.split(b"/"):
                inner = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
                os.close(fd)
                fd = inner
        except BaseException:
            os.close(fd)
            raise
        self.path, self.fd = folder, fd
        return fd

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
        self.path, self.fd = None, -1


def read_at(folders, name):
    """(crc, size, mtime in whole seconds) of the file a path line names,
    read through the open subfolder; raises OSError (FileNotFoundError:
    it is not there). A link to a file is read as the file, as in a
    folder's own pass."""
    folder, _sep, leaf = name.rpartition(b"/")
    fd, st = regular_descriptor(leaf, os.O_RDONLY, dir_fd=folders.open(folder))
    with open(fd, "rb", buffering=0) as f:
        return crc_of_open(f, state.buffersize), st.st_size, whole_seconds(st)


def cannot_read(err):
    """Why a path line's file cannot be read; None when it is not there."""
    if isinstance(err, FileNotFoundError):
        return None
    if err.errno == errno.ENOTDIR:
        return b"a folder on its path is a link (not followed) or not a folder"
    return errtext(err)


def check_path_lines(lines, list_file, counts, zone, judge):
    """Check each CrcLine whose name is a path into a subfolder against the
    file at that path, counting as the folder's own lines are counted; how
    many names they give. A name given twice with different CRCs is never
    checked. With -r, the subfolders are noted for their own visits.
    judge: what counts a file read and tells its verdict, as for any file."""
    prefix = path_prefix(list_file.cwd)
    first = {}
    for line in lines:
        seen = first.setdefault(line.name, line)
        if seen is not line and seen.crc != line.crc:
            problem(b"! Lines %d and %d of %s give different CRCs for %s"
                    % (seen.number, line.number, list_file.absolute, line.name), logged=True)
            if seen.checkable:
                seen.checkable = False
                counts.unchecked += 1
    if state.recurse:
        note_named_below(first, list_file.cwd, list_file.absolute)
    folders = PathFolders()
    try:
        for line in first.values():
            if line.checkable:
                check_one(folders, line, prefix + line.name, list_file, counts, zone, judge)
    finally:
        folders.close()
    return len(first)


def check_one(folders, line, path, list_file, counts, zone, judge):
    try:
        found = read_at(folders, line.name)
    except OSError as err:
        why = cannot_read(err)
        if why is None:
            hold_missing_file(path, line, list_file.path, list_file.cwd, list_file.absolute)
            counts.missing += 1
        else:
            console.unreadable(path, why)
            counts.unreadable += 1
        return
    if judge(path, found, line, zone, counts) and state.deathmode:
        refuse_path_deletion(path)


def note_named_below(lines, cwd, list_path):
    """Note, for the later visits of a recursive run, the names a list
    gives in each subfolder (lines: its names as paths), and that the
    folders below its own are its, though it may name none of their files."""
    state.path_list_roots[cwd] = list_path
    prefix = path_prefix(cwd)
    named = state.named_below
    for name in lines:
        folder, _sep, leaf = name.rpartition(b"/")
        names = named.get(prefix + folder)
        if names is None:
            # The folders on the way are the list's too, though it may name
            # no file of theirs.
            above = folder
            while above.find(b"/") >= 0:
                above = above.rpartition(b"/")[0]
                named.setdefault(prefix + above, (list_path, set()))
            names = named[prefix + folder] = (list_path, set())
        names[1].add(leaf)


def note_paths_kept(names, cwd, list_path):
    """Note the subfolders of the paths an update keeps (names: lists of
    parts), for the later visits of a recursive run."""
    note_named_below([b"/".join(parts) for parts in names], cwd, list_path)


def named_here(cwd):
    """(the list's path, the names it gives here) when a list above names
    files in this folder by their paths, or lies above it and names paths;
    None when none does."""
    named = state.named_below.pop(cwd, None)
    if named is not None or not state.path_list_roots:
        return named
    folder = cwd
    while True:
        above = os.path.dirname(folder)
        if above == folder:
            return None
        if above in state.path_list_roots:
            return state.path_list_roots[above], ()
        folder = above


def check_unnamed(cwd, named):
    """The visit of a subfolder whose files a list above names (named: the
    list's path and the names it gives here; None: a subfolder of a tree
    whose one list names none of its files). Nothing is read or written:
    the files were checked at their paths; a file it does not name is new,
    and the folders below are queued for their own visits."""
    list_path, names = named if named is not None else (state.tree_list_path, ())
    prefix = path_prefix(cwd)
    try:
        entries = listing()
    except OSError as err:
        problem(b"! Can't read directory %s: %s" % (cwd, errtext(err)))
        return
    rules = settle(entries, cwd)
    new = 0
    for name in sorted(entries.names):
        if rules.excludes(name):
            continue    # neither new nor visited, as in a folder's own pass
        try:
            kind, info = classify(name)
        except OSError as err:
            problem(b"! Can't read %s: %s" % (prefix + name, errtext(err)))
            continue
        if kind == DIRECTORY:
            if state.recurse:
                # Within the list's tree too, though it names none of its files.
                state.named_below.setdefault(prefix + name, (list_path, set()))
                queue_dir(prefix + name, info)
        elif kind == REGULAR:
            if name not in names and name != state.crcfilename:
                hold_new_file(prefix + name, info.st_size, list_path, list_path)
                new += 1
        elif kind != DIRECTORY_LINK or state.recurse:
            note_skipped(prefix + name, kind, info)
    if new:
        console.say(b"* %d files in %s are not in %s." % (new, cwd, list_path))
