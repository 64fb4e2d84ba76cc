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
# The largest process number the system gives (the kernel's limit is 2**22).
LARGEST_PID = (1 << 31) - 1


def temporary_list_name(list_name, pid, attempt):
    """The name of the temporary file a new list named list_name is
    written to by process pid, at its attempt-th try of a free name."""
    return b".%s.%d-%d%s" % (list_name, pid, attempt, TEMPORARY_LIST_SUFFIX)


def decimal(digits):
    """The number digits write as temporary_list_name() writes numbers
    (ASCII digits, no sign, no leading zero), or None."""
    if not digits.isdigit() or digits.startswith(b"0") and digits != b"0" or len(digits) > 10:
        return None
    return int(digits)


def temporary_list_writer(name, list_name=None):
    """The process number in a name temporary_list_name() gives, for the
    list list_name (for any list when None); None for every other name."""
    if not name.startswith(b".") or not name.endswith(TEMPORARY_LIST_SUFFIX):
        return None
    listed, dot, numbers = name[1:-len(TEMPORARY_LIST_SUFFIX)].rpartition(b".")
    if not dot or not listed or list_name is not None and listed != list_name:
        return None
    pid, dash, attempt = numbers.partition(b"-")
    pid = decimal(pid)
    if not dash or pid is None or not 0 < pid <= LARGEST_PID or decimal(attempt) is None:
        return None
    return pid


def own_temporary(name):
    """Whether a name is one this tool gives its temporary files: a list
    being written, under whatever list name, or the folder it unpacks itself
    into."""
    if temporary_list_writer(name) is not None:
        return True
    digits = name[len(PRIVATE_FOLDER_PREFIX):]
    return (name.startswith(PRIVATE_FOLDER_PREFIX) and len(digits) == PRIVATE_FOLDER_DIGITS
            and not digits.translate(None, HEX_LOWER))
