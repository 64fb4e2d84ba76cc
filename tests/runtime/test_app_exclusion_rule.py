"""The exclusion rule in-process, as tables: what a pattern matches, how an
ignore file is read, and how a directory's rules pass to those below it."""
import pytest

import runtime_helpers  # noqa: F401 (puts the application's package on the path)
from vesk import console, exclusion


def excluded_at(pattern, path):
    """Whether a pattern given for a directory excludes the entry at path
    (relative to it), as the walk asks it on the way down."""
    rules = exclusion.rules_of([pattern.encode("utf-8")])
    *folders, name = path.encode("utf-8").split(b"/")
    for folder in folders:
        rules = rules.below(folder)
    return rules.excludes(name)


@pytest.mark.parametrize("pattern, path, excluded", [
    ("*.tmp", "a.tmp", True),
    ("*.tmp", "a.tmp.txt", False),
    ("*.tmp", "sub/deep/a.tmp", True),          # no "/": the name alone, at any depth
    ("*.tmp", ".tmp", True),                    # "*" takes a leading "." too
    ("*", "x", True),
    ("?.txt", "a.txt", True),
    ("?.txt", "ab.txt", False),
    ("?.txt", "\u00e9.txt", True),              # "?" is one character, not one byte
    ("[ab].txt", "b.txt", True),
    ("[ab].txt", "c.txt", False),
    ("[!ab].txt", "c.txt", True),
    ("[!ab].txt", "a.txt", False),
    ("[a-c]x", "bx", True),
    ("[a-c]x", "dx", False),
    ("[]]", "]", True),                         # "]" first in a set is itself
    ("[!]]", "a", True),
    ("[", "[", True),                           # no "]": itself
    ("a[b", "a[b", True),
    ("[[]x", "[x", True),
    ("[^a]", "^", True),                        # "^" is not a negation, only "!" is
    ("[^a]", "b", False),
    ("a\\b", "a\\b", True),                     # "\" is itself (a Windows name may hold one)
    ("a.b", "axb", False),                      # "." is itself
    ("(x)+", "(x)+", True),
    ("cache/", "cache", True),                  # a last "/" is dropped
    ("cache/", "sub/cache", True),
    ("/cache", "cache", True),                  # a first "/": the path from where the pattern holds
    ("/cache", "sub/cache", False),
    ("sub/*.tmp", "sub/a.tmp", True),
    ("sub/*.tmp", "sub/deep/a.tmp", False),     # "*" never crosses a "/"
    ("sub/*.tmp", "other/sub/a.tmp", False),
    ("*/a.tmp", "sub/a.tmp", True),
    ("*/a.tmp", "a.tmp", False),
    ("sub/?", "sub/x", True),
    ("s?b/x", "s/b/x", False),                  # nor does "?"
    ("s[/]b/x", "s/b/x", False),                # nor a set
    ("**/a.tmp", "sub/deep/a.tmp", False),      # "**" is "*"
    ("A.TMP", "a.tmp", False),                  # letter case counts
    ("caf\u00e9", "cafe\u0301", False),         # exact: no normalisation either
])
def test_what_a_pattern_excludes(pattern, path, excluded):
    assert excluded_at(pattern, path) == excluded


@pytest.mark.parametrize("pattern", ["", "/", "//", "[z-a]"])
def test_a_pattern_that_names_nothing_is_refused(pattern):
    with pytest.raises(ValueError):
        exclusion.Pattern(pattern)


@pytest.mark.parametrize("name, rules, excluded", [
    (b"a.tmp", [b"*.tmp"], True),
    (b"a.txt", [b"*.tmp"], False),
    (b"caf\xe9.tmp", [b"*.tmp"], True),         # a name that is not UTF-8 still matches
    (b"caf\xe9", [b"caf\xe9"], True),
    (b"caf\xe9", [b"caf?"], True),
    (b"caf\xc3\xa9", [b"caf?"], True),
    (b"keep", [], False),
])
def test_a_directory_s_rules_look_at_each_name_s_bytes(name, rules, excluded):
    assert exclusion.rules_of(rules).excludes(name) == excluded


def test_rules_pass_to_the_directories_below_with_their_paths():
    top = exclusion.rules_of([b"*.tmp", b"/build", b"sub/cache"])
    assert top.excludes(b"build") and top.excludes(b"x.tmp") and not top.excludes(b"cache")
    sub = top.below(b"sub")
    assert sub.excludes(b"cache") and sub.excludes(b"y.tmp") and not sub.excludes(b"build")
    deeper = sub.below(b"cache")
    assert deeper.excludes(b"z.tmp") and not deeper.excludes(b"cache")
    # An ignore file's patterns hold from its own directory on.
    own = deeper.adding(exclusion.ignore_file_patterns(b"/local\nlog*\n", b"ignore"))
    assert own.excludes(b"local") and own.excludes(b"log1") and own.excludes(b"z.tmp")
    assert not deeper.excludes(b"local")
    assert own.below(b"d").excludes(b"log2") and not own.below(b"d").excludes(b"local")
    assert not exclusion.NO_RULES and exclusion.NO_RULES.below(b"x") is exclusion.NO_RULES


@pytest.mark.parametrize("content, given, problems", [
    (b"*.tmp\n", ["*.tmp"], []),
    (b"# a comment\n\n  *.tmp  \r\n\tcache/\n", ["*.tmp", "cache/"], []),
    (b"\xef\xbb\xbf*.bak\r\n", ["*.bak"], []),            # a mark at the start, as Notepad writes it
    (b"a\n/\nb", ["a", "b"], [b"! Line 2 of dir/.veskignore is not a pattern"]),
    (b"  # indented comment\n", [], []),
    (b"x # not a comment\n", ["x # not a comment"], []),
    (b"", [], []),
])
def test_an_ignore_file_holds_a_pattern_a_line(monkeypatch, content, given, problems):
    said = []
    monkeypatch.setattr(exclusion, "problem", said.append)
    patterns = exclusion.ignore_file_patterns(content, b"dir/.veskignore")
    assert [pattern.given for pattern in patterns] == given
    assert said == problems
    assert console.problem is not said.append   # only the module's own reference was replaced
