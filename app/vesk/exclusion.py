"""Exclusions: the names a run leaves out, from the patterns of --exclude
and of the ignore file a directory holds. One rule for creation,
verification and --update: a name a pattern matches gets no new line, is
not reported new and, as a directory, is not visited. What a list already
gives is none of its business: such a line is checked (or kept) as always,
so a pattern can never make a file look correct, drop a line or lead -d
to a file."""
import os
from .text import errtext
from .files import LinkNotFollowed, link_refused, open_regular
from .console import problem

# The file of patterns read in each directory; its patterns hold there and
# in every directory below it.
IGNORE_FILE = b".veskignore"
UTF8_BOM = b"\xef\xbb\xbf"


def as_text(name):
    """A name's bytes as the text a pattern is matched with: UTF-8, any
    other byte kept as itself (so a pattern's "?" is one character)."""
    return name.decode("utf-8", "surrogateescape")


def translated(pattern):
    """The regular expression of a shell-style pattern (text): "*" any run
    of characters, "?" one character, neither of them "/"; "[abc]", "[a-z]"
    one of a set, "[!abc]" one not in it ("]" first in a set is itself);
    every other character, a "[" without its "]" and "\\" too, itself."""
    import re
    parts = []
    i, end = 0, len(pattern)
    while i < end:
        c = pattern[i]
        i += 1
        if c == "*":
            while i < end and pattern[i] == "*":
                i += 1
            parts.append("[^/]*")
        elif c == "?":
            parts.append("[^/]")
        elif c == "[":
            j = i + 1 if i < end and pattern[i] == "!" else i
            if j < end and pattern[j] == "]":
                j += 1
            close = pattern.find("]", j)
            if close < 0:
                parts.append(re.escape(c))
                continue
            inside = pattern[i:close]
            negated = inside.startswith("!")
            if negated:
                inside = inside[1:]
            # Each character of the set stands for itself; a range keeps its "-".
            inside = "".join(ch if ch == "-" else re.escape(ch) for ch in inside)
            parts.append("(?!/)[%s%s]" % ("^" if negated else "", inside))
            i = close + 1
        else:
            parts.append(re.escape(c))
    return "".join(parts)


class Pattern:
    """One pattern, as given (text) and compiled. by_path: it holds a "/"
    other than a last one, and is then matched with the path relative to
    the directory it belongs to (a leading "/" only says so); else with
    each name alone. A last "/" is dropped: the pattern matches a file of
    that name as well as a directory."""
    __slots__ = ("given", "by_path", "regex")

    def __init__(self, given):
        import re
        self.given = given
        text = given.rstrip("/")
        self.by_path = "/" in text
        text = text.lstrip("/")
        if not text:
            raise ValueError("it names nothing")
        try:
            self.regex = re.compile(translated(text), re.DOTALL)
        except re.error as err:    # a range backwards: [z-a]
            raise ValueError(err.msg) from None

    def matches(self, text):
        return self.regex.fullmatch(text) is not None


class Rules:
    """The patterns in force in one directory: those matched with each name
    alone, and those matched with a path, each with the path of this
    directory relative to the one the pattern belongs to ("" or ending in
    "/"). Empty rules are false: a run without patterns asks nothing."""
    __slots__ = ("by_name", "by_path")

    def __init__(self, by_name=(), by_path=()):
        self.by_name = tuple(by_name)
        self.by_path = tuple(by_path)

    def __bool__(self):
        return bool(self.by_name or self.by_path)

    def excludes(self, name):
        """Whether an entry's name (bytes) of this directory is left out."""
        text = as_text(name)
        for pattern in self.by_name:
            if pattern.matches(text):
                return True
        for pattern, here in self.by_path:
            if pattern.matches(here + text):
                return True
        return False

    def below(self, name):
        """The rules of the subdirectory name (bytes), before its own
        ignore file is read."""
        if not self.by_path:
            return self
        prefix = as_text(name) + "/"
        return Rules(self.by_name, [(pattern, here + prefix) for pattern, here in self.by_path])

    def adding(self, patterns):
        """These rules and the patterns of an ignore file of this directory."""
        return Rules(self.by_name + tuple(pattern for pattern in patterns if not pattern.by_path),
                     self.by_path + tuple((pattern, "") for pattern in patterns if pattern.by_path))


NO_RULES = Rules()


def rules_of(patterns):
    """The Rules of patterns (bytes) given for a starting directory."""
    return NO_RULES.adding([Pattern(as_text(pattern)) for pattern in patterns])


def ignore_file_patterns(data, path):
    """The Patterns of an ignore file's content (bytes): one a line, blanks
    around it taken away; blank lines and those beginning with "#" are
    passed over. A line that names nothing ("/") is a problem of the file."""
    if data.startswith(UTF8_BOM):
        data = data[len(UTF8_BOM):]
    patterns = []
    for number, line in enumerate(data.split(b"\n"), 1):
        line = line.rstrip(b"\r").strip(b" \t")
        if not line or line.startswith(b"#"):
            continue
        try:
            patterns.append(Pattern(as_text(line)))
        except ValueError:
            problem(b"! Line %d of %s is not a pattern" % (number, path))
    return patterns


def read_ignore_file(path):
    """The Patterns of the ignore file of the current directory (path: as
    shown). One that cannot be read, or is not a regular file (a link is not
    followed), is a problem, and none of its patterns hold."""
    try:
        with open_regular(IGNORE_FILE, os.O_RDONLY | os.O_NOFOLLOW) as f:
            data = f.read()
    except OSError as err:
        err = link_refused(err, IGNORE_FILE)
        if isinstance(err, LinkNotFollowed):
            why = b"it is a symbolic link, not followed"
        elif isinstance(err, IsADirectoryError) or err.errno is None:
            why = b"it is not a regular file"   # a folder, a FIFO, a device
        else:
            why = errtext(err)
        problem(b"! Can't read %s: %s" % (path, why))
        return []
    return ignore_file_patterns(data, path)
