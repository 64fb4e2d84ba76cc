"""What -d may delete, as one table: a file whose name the list gives
exactly (or but for the letter case of a-z without -s), whose bad content is
what it holds when it is removed, whose content no other line gives, and
that is not a file of the run itself. Every other bad file is reported and
stays; matching by other readings of a name decides reports only."""
import os
import unicodedata

import pytest

from app_helpers import crc, make_tree, run_vesk

STAMP = b"2000-01-05 09:07:03"


def line(content, name):
    return b"%s  %s%11d  %s" % (crc(content), STAMP, len(content), name)


def nfd(text):
    return unicodedata.normalize("NFD", text).encode()


# (files: name -> content, list lines: (content it gives, name), options,
#  names deleted, names kept with the reason given).
CASES = [
    pytest.param({b"a.txt": b"bad"}, [(b"good", b"a.txt")], [], [b"a.txt"], [], id="exact-name"),
    pytest.param({b"readme.txt": b"bad"}, [(b"good", b"README.TXT")], [], [b"readme.txt"], [],
                 id="a-z-case-without-s"),
    pytest.param({b"x": b"bad"}, [(b"good", b"x.")], [], [],
                 [(b"x", b"the list names x., not this name")], id="trailing-dot-reading"),
    pytest.param({b"notes.txt": b"bad"}, [(b"good", b" notes.txt")], [], [],
                 [(b"notes.txt", b"the list names  notes.txt, not this name")], id="leading-blank-reading"),
    pytest.param({"stra\u00dfe.txt".encode(): b"bad"}, [(b"good", b"STRASSE.TXT")], [], [],
                 [("stra\u00dfe.txt".encode(), b"the list names STRASSE.TXT, not this name")],
                 id="full-case-folding"),
    pytest.param({b"file.txt": b"bad"}, [(b"good", "\ufb01le.txt".encode())], [], [],
                 [(b"file.txt", b"the list names \xef\xac\x81le.txt, not this name")], id="ligature"),
    pytest.param({"caf\u00e9.txt".encode(): b"bad"}, [(b"good", b"caf\xe9.txt")], [], [],
                 [("caf\u00e9.txt".encode(), b"the list names caf\xe9.txt, not this name")], id="code-page-reading"),
    pytest.param({nfd("\u00e9t\u00e9.txt"): b"bad"}, [(b"good", "\u00e9t\u00e9.txt".encode())], [], [],
                 [(nfd("\u00e9t\u00e9.txt"), b"the list names \xc3\xa9t\xc3\xa9.txt, not this name")],
                 id="other-normalisation"),
    # A disk that ignores letter case kept one name of two, with the other's content.
    pytest.param({b"A.txt": b"second"}, [(b"first", b"A.txt"), (b"second", b"a.txt")], [], [],
                 [(b"A.txt", b"another line of the list gives its content")], id="merge-survivor"),
    # Two readings of two lines lead to one file.
    pytest.param({b"a": b"two"}, [(b"one", b"a."), (b"two", b"a ")], [], [],
                 [(b"a", b"the list names a., not this name")], id="two-readings-one-file"),
    pytest.param({b".vsk-crc.txt.99999-0.tmp": b"bad"}, [(b"good", b".vsk-crc.txt.99999-0.tmp")], [], [],
                 [(b".vsk-crc.txt.99999-0.tmp", b"it is a temporary file of this tool")], id="own-temporary-file"),
    pytest.param({b"vesk.log": b"old log\n"}, [(b"older log\n", b"vesk.log")], ["-l", "vesk.log"], [],
                 [(b"vesk.log", b"it is the log of this run")], id="the-run-s-log"),
]


@pytest.mark.parametrize("files, lines, options, deleted, kept", CASES)
def test_what_d_deletes(tmp_path, files, lines, options, deleted, kept):
    tree = tmp_path / "tree"
    make_tree(tree, {os.fsdecode(name): content for name, content in files.items()})
    (tree / "vsk-crc.txt").write_bytes(b"".join(line(content, name) + b"\r\n" for content, name in lines))
    result = run_vesk(tree, "-t", "-d", *options)
    assert result.status == 1, result
    root = os.fsencode(tree)
    present = set(os.listdir(root))
    for name in deleted:
        assert name not in present
        assert b"# Deleted %s/%s" % (root, name) in result.lines
    for name, reason in kept:
        assert name in present, result
        assert b"! Not deleted %s/%s: %s" % (root, name, reason) in result.lines, result
    assert not [text for text in result.lines if text.startswith(b"# Deleted")] or deleted

