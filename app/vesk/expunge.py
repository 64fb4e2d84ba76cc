"""Expunge: removing the list files, and nothing that is not a list."""
import os
import stat
from . import state
from .console import problem, say
from .listformat import reads_as_list
from .listio import open_list
from .walk import getdirs


def expunge(list_file):
    if os.path.lexists(list_file.path):
        delete_list(list_file)
    if state.recurse:
        state.dirs.extend(getdirs())


def delete_list(list_file):
    """Remove the list file: the directory entry itself, so that a link goes
    and never what it leads to. A file that is not a list is not this
    tool's to delete."""
    path = list_file.absolute
    try:
        if stat.S_ISREG(os.lstat(list_file.path).st_mode):
            with open_list(list_file.path) as f:
                if not reads_as_list(f):
                    problem(b"! Can't delete %s: it is not a CRC list" % path)
                    return
        os.remove(list_file.path)
    except OSError:
        problem(b"! Can't delete %s" % path)
    else:
        say(b"# Delated %s" % path)
