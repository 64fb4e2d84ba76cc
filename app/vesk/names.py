"""Matching a listed name to a directory entry: exactly, by its key (letter
case without -s, Unicode normalisation), or by another reading of it (the
blanks and dots other systems drop, a code page)."""
from . import state

EXACT, FOLDED, AMBIGUOUS, NOT_FOUND = range(4)      # how a listed name matched


def name_key(name, fold_case=None):
    """What two names of one file share: the name in Unicode's composed
    form (macOS writes names decomposed, most other systems composed) and,
    without -s (or as fold_case says), fully case-folded (ÉTÉ.TXT is
    été.txt, as FAT, exFAT and Windows see it). An ASCII name only needs
    lower case, as most names already are: then the key is the name itself.
    A name that is not UTF-8 is taken as its bytes, ASCII letters folded."""
    if fold_case is None:
        fold_case = not state.caseSensitive
    if name.isascii():
        return name.lower() if fold_case else name
    try:
        text = name.decode("utf-8")
    except UnicodeDecodeError:
        return name.lower() if fold_case else name
    import unicodedata
    if fold_case:
        # Folded in the decomposed form, so that a mark that folds to
        # another stays with its letter.
        text = unicodedata.normalize("NFD", text).casefold()
    return unicodedata.normalize("NFC", text).encode("utf-8")


def among(names):
    """A test of whether a name of the directory is one of names (those a
    list records), by name_key(): in either normalisation and, without -s,
    any letter case."""
    if not names:
        return lambda name: False
    keys = {name_key(name) for name in names}
    return lambda name: name_key(name) in keys


# How a listed name that matches no file was read to match one: its own
# bytes, without the blanks a writer put around it, without the trailing
# dots and blanks that FAT, exFAT and Windows drop, or (not UTF-8) in the
# code page of the system that wrote it.
AS_WRITTEN, UNPADDED, STRIPPED, CODEPAGE = range(4)

# The bytes a name may begin or end with that a reading takes away.
PADDING = (b" ", b"\t")
TRAILERS = (b" ", b"\t", b".")


def name_readings(name):
    """(reading, how) of a listed name, other than the name itself, in the
    order they are tried when the name matches no file."""
    if name.isascii() and not name.endswith(TRAILERS) and not name.startswith(PADDING):
        return ()   # most names: one reading only, found at once (a list may name a million missing files)
    readings = []
    bases = [(name, AS_WRITTEN)]
    if not name.isascii():
        try:
            name.decode("utf-8")
        except UnicodeDecodeError:
            try:
                bases.append((name.decode(state.list_codepage).encode("utf-8"), CODEPAGE))
            except UnicodeDecodeError:
                pass
    for base, how in bases:
        for reading, stripped_how in ((base, how), (base.strip(b" \t"), UNPADDED), (base.rstrip(b" \t."), STRIPPED),
                                      (base.lstrip(b" \t").rstrip(b" \t."), STRIPPED)):
            if how == CODEPAGE:
                stripped_how = CODEPAGE
            if reading and reading != name and reading not in [known for known, _how in readings]:
                readings.append((reading, stripped_how))
    return readings


def match_a_reading(match, name, taken):
    """(how, found, how it was read) of the first other reading of a listed
    name (see name_readings) that match() finds, never an entry taken(found)
    by another line; (NOT_FOUND, None, None) when none does. A reading that
    matches exactly counts as FOLDED: the list did not give that name."""
    for reading, read_how in name_readings(name):
        how, found = match(reading)
        if how == AMBIGUOUS:
            return how, found, read_how
        if how != NOT_FOUND and not taken(found):
            return (FOLDED if how == EXACT else how), found, read_how
    return NOT_FOUND, None, None


class NameMatcher:
    """Finds the directory entry that a name of the list stands for.

    An exact match comes first. A name that no entry has exactly matches an
    entry with the same name_key() (another normalisation and, without -s,
    another letter case), but only an entry whose own name the list does
    not give: README.TXT and readme.txt side by side are each checked
    against their own line. When several entries match that way, the name
    is ambiguous and no guess is made.

    present: name -> position of each entry of the directory; listed_at(
    position): whether the list gives that entry's own name, asked only once
    the whole list is known.
    """

    def __init__(self, present, listed_at, case_sensitive):
        self.present = present
        self.listed_at = listed_at
        self.case_sensitive = case_sensitive
        self.folded = None      # folded name -> entry names, made at the first need

    def match(self, name):
        """(EXACT or FOLDED, entry name), (AMBIGUOUS, entry names) or
        (NOT_FOUND, None)."""
        if name in self.present:
            return EXACT, name
        if self.case_sensitive and name.isascii():
            return NOT_FOUND, None  # only one spelling of such a name
        if self.folded is None:
            self.folded = {}
            for entry_name, position in self.present.items():
                if not self.listed_at(position):
                    self.folded.setdefault(name_key(entry_name), []).append(entry_name)
        found = self.folded.get(name_key(name))
        if not found:
            return NOT_FOUND, None
        if len(found) == 1:
            return FOLDED, found[0]
        return AMBIGUOUS, sorted(found)
