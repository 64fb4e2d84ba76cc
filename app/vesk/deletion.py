"""What -d may delete: one rule, in one place.

A file is deleted only when
  (a) its name is the name a line of the list gives, exactly or, without
      -s, but for the letter case of a-z (another reading of a name finds a
      file to check, never one to delete);
  (b) the content found bad is the content of the very file removed: it is
      read once more, whole and without error, and that file still has the
      same device, inode, size and time at the moment of removal (a listed
      link goes itself, never what it leads to, and only while it still
      leads to the file read);
  (c) no other line of the list gives the content it holds (the survivor of
      two names a disk that ignores letter case merged into one);
  (d) it is not a file of the run itself: the list, the log, a temporary
      file of this tool.
  (e) the list names it by its own name in the list's folder: a file a
      line names by a path into a subfolder is never deleted.
Every other bad file is reported ("! Not deleted ...", a problem) and left.
"""
import os
import stat
from . import state
from .console import event, problem, report
from .crc import crc_with_identity
from .files import whole_seconds
from .ownfiles import own_temporary
from .text import errtext


def same_name(listed, found):
    """Whether a file named `found` is the one a list line names `listed`,
    as the rule for deletion sees it."""
    if listed == found:
        return True
    return not state.caseSensitive and listed.lower() == found.lower()   # bytes: a-z only


def why_kept(name, line, crc, other_crcs):
    """Why a file whose content (of CRC crc) does not match its list line
    may not be deleted, as far as names and the list tell; None when they
    allow it. other_crcs: the CRCs the list's other lines give."""
    if own_temporary(name):
        return b"it is a temporary file of this tool"
    if not same_name(line.name, name):
        return b"the list names %s, not this name" % line.name
    if crc in other_crcs:
        return b"another line of the list gives its content"
    return None


def why_not_removable(name, crc, was_link, read):
    """Why the file `name` may not be removed after it was read again (read:
    its crc, size, mtime, st_dev, st_ino, as crc_with_identity gives them,
    through the link it was if was_link), or None: the bad content must be
    what it holds, it must not be a file this run writes (the log), and the
    name must still lead to the file read."""
    again, size, mtime, dev, ino = read
    if (dev, ino) in state.written_files:
        return b"it is the log of this run"
    if again != crc:
        return b"it changed while it was checked"
    st = os.lstat(name)
    if stat.S_ISLNK(st.st_mode) != was_link:
        return b"it changed while it was checked"
    if was_link:
        st = os.stat(name)
    if (st.st_dev, st.st_ino, st.st_size, whole_seconds(st)) != (dev, ino, size, mtime):
        return b"it changed while it was checked"
    return None


def refuse_path_deletion(path):
    """(e): a bad file a list names by a path into a subfolder stays."""
    problem(b"! Not deleted %s: the list names it by a path into a subfolder" % path, logged=True)


def delete_bad_file(name, path, line, crc, other_crcs):
    """Delete the file `name` of the current directory, whose content (of
    CRC crc) does not match its list line `line`, when the rule allows it;
    else say why it stays."""
    reason = why_kept(name, line, crc, other_crcs)
    if reason is None:
        try:
            was_link = stat.S_ISLNK(os.lstat(name).st_mode)
            reason = why_not_removable(name, crc, was_link, crc_with_identity(name, follow_link=was_link))
        except OSError as err:
            reason = b"it cannot be read again: %s" % errtext(err)
    if reason is not None:
        problem(b"! Not deleted %s: %s" % (path, reason), logged=True)
        return
    # The entry itself is removed: a link goes, never what it leads to.
    try:
        os.remove(name)
    except OSError:
        problem(b"! Couldn't delete %s" % path, logged=True)
    else:
        report(b"# Deleted %s" % path)
        event("deleted", path=path)
