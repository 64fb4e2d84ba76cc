"""Names before a trip (--portable): what a copy to FAT, exFAT or Windows
would refuse, change or lose."""
import os
import stat
from .files import path_prefix
from .console import warn
from .names import name_key

# The characters those systems refuse in a name, besides control characters.
REFUSED_CHARACTERS = b':?"*<>|\\'

# Device names, whatever extension follows them.
RESERVED_NAMES = frozenset([b"CON", b"PRN", b"AUX", b"NUL"] + [b"COM%d" % n for n in range(1, 10)]
                           + [b"LPT%d" % n for n in range(1, 10)])

# The largest file FAT32 holds.
FAT32_LARGEST = (4 << 30) - 1


def travel_troubles(name):
    """Why a name alone will not survive a copy to FAT, exFAT or Windows."""
    troubles = []
    refused = sorted({byte for byte in name if byte < 32 or byte in REFUSED_CHARACTERS})
    if refused:
        # Shown escaped with the rest of the line.
        troubles.append(b"it holds " + b" ".join(b"'%c'" % byte for byte in refused))
    if name.endswith((b".", b" ")):
        troubles.append(b"it ends in a dot or blank, which are dropped")
    device = name.split(b".", 1)[0].rstrip(b" ").upper()
    if device in RESERVED_NAMES:
        troubles.append(b"%s is a device name there" % device)
    return troubles


def note_travel_troubles(names, cwd):
    """A "* " line for each name of a directory that will not survive a copy
    to FAT, exFAT or Windows: its own troubles, the names it cannot stand
    beside (those that differ only in letter case or normalisation) and,
    for a file, a size FAT32 cannot hold."""
    prefix = path_prefix(cwd)
    by_key = {}
    for name in names:
        by_key.setdefault(name_key(name, fold_case=True), []).append(name)
    for name in sorted(names):
        troubles = travel_troubles(name)
        others = [other for other in by_key[name_key(name, fold_case=True)] if other != name]
        if others:
            troubles.append(b"it differs from %s only in letter case or normalisation" % b" and ".join(sorted(others)))
        try:
            st = os.lstat(name)
        except OSError:
            st = None   # gone meanwhile: its name is all there is to judge
        if st is not None and stat.S_ISREG(st.st_mode) and st.st_size > FAT32_LARGEST:
            troubles.append(b"FAT32 holds no file of 4 GiB or more")
        if troubles:
            warn(b"* Not portable: %s: %s" % (prefix + name, b"; ".join(troubles)))
