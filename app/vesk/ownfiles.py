"""The names this tool gives its own files, defined once: the folder the
launcher unpacks the tool into (the build gives the launcher these values
from this file) and the temporary file a list is written to before it takes
the list's place. Both begin with "." so that no listing includes them."""

# The private folder: this prefix, then PRIVATE_FOLDER_DIGITS hexadecimal
# digits in lower case.
PRIVATE_FOLDER_PREFIX = b".vesk-"
PRIVATE_FOLDER_DIGITS = 12
HEX_LOWER = b"0123456789abcdef"

# A list being written: "." + the list's name + ".PID-ATTEMPT" + this.
TEMPORARY_LIST_SUFFIX = b".tmp"


def temporary_list_name(list_name, pid, attempt):
    """The name of the temporary file a new list named list_name is
    written to by process pid, at its attempt-th try of a free name."""
    return b".%s.%d-%d%s" % (list_name, pid, attempt, TEMPORARY_LIST_SUFFIX)


def own_temporary(name):
    """Whether a name is one this tool gives its temporary files: a list
    being written, under whatever list name, or the folder it unpacks itself
    into."""
    if name.endswith(TEMPORARY_LIST_SUFFIX):
        pid, _, attempt = name[:-len(TEMPORARY_LIST_SUFFIX)].rpartition(b".")[2].partition(b"-")
        if pid.isdigit() and attempt.isdigit():
            return True
    digits = name[len(PRIVATE_FOLDER_PREFIX):]
    return (name.startswith(PRIVATE_FOLDER_PREFIX) and len(digits) == PRIVATE_FOLDER_DIGITS
            and not digits.translate(None, HEX_LOWER))
