"""How much a run says: everything, only its problems and totals (--quiet:
nothing at all when nothing is wrong), or nothing but the exit status (--status); and where the line that ends a
run early goes, whatever it says."""
import os
import re

import pytest

from app_helpers import LIST, causes_taken_out, crc, listed_names, log_without_headers, make_tree, run_vesk
from install_helpers import VERSION

TREE = {"a": b"alpha", "gone": b"gone", "sub": {"b": b"beta", "deeper": {"c": b"gamma"}}}


def seconds_hidden(lines):
    return [re.sub(rb" in \d+\.\d\d seconds", b" in S seconds", line) for line in lines]


def listed(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0


def damaged(tree):
    listed(tree)
    (tree / "sub" / "b").write_bytes(b"BETA")
    (tree / "gone").unlink()
    (tree / "new").write_bytes(b"not listed: a note, not a problem")


BAD_B = b"! Bad CRC: %s should be %s for {root}/sub/b" % (crc(b"BETA"), crc(b"beta"))
MISSING = b"! Missing {root}/gone, listed in vsk-crc.txt"

# (prepare, words, status, standard output, standard error); {root} is the
# tree's path.
CASES = [
    pytest.param(listed, ["-r", "--quiet"], 0, [], b"", id="quiet-correct-tree"),
    pytest.param(listed, ["-r", "--status"], 0, [], b"", id="status-correct-tree"),
    pytest.param(listed, ["--quiet"], 0, [], b"", id="quiet-one-directory"),
    # (a recursive run tells its missing files at its end, where a move is known)
    pytest.param(damaged, ["-r", "--quiet"], 1,
                 [BAD_B, MISSING,
                  b"# Scanned 3 directories (4 files, 14 bytes) in S seconds",
                  b"# There were 1 mismatching CRC values found in total!",
                  b"# There were 1 missing or unreadable files in total!"], b"", id="quiet-problems"),
    pytest.param(damaged, ["-r", "--status"], 1, [], b"", id="status-problems"),
    pytest.param(damaged, ["-r", "-d", "--quiet"], 1,
                 [BAD_B, b"# Deleted {root}/sub/b", MISSING,
                  b"# Scanned 3 directories (4 files, 14 bytes) in S seconds",
                  b"# There were 1 mismatching CRC values found in total!",
                  b"# There were 1 missing or unreadable files in total!"], b"", id="quiet-deletes-are-shown"),
    pytest.param(damaged, ["-r", "-d", "--status"], 1, [], b"", id="status-deletes-silently"),
    # The last of the two counts.
    pytest.param(damaged, ["-r", "--quiet", "--status"], 1, [], b"", id="quiet-then-status"),
    pytest.param(damaged, ["-r", "--status", "--qu"], 1,
                 [BAD_B, MISSING,
                  b"# Scanned 3 directories (4 files, 14 bytes) in S seconds",
                  b"# There were 1 mismatching CRC values found in total!",
                  b"# There were 1 missing or unreadable files in total!"], b"", id="status-then-quiet-prefix"),
    # Creation: the list lines go to the list only.
    pytest.param(lambda tree: make_tree(tree, TREE), ["-r", "-c", "--quiet"], 0, [], b"", id="quiet-creation"),
    pytest.param(lambda tree: make_tree(tree, TREE), ["-r", "-c", "--status"], 0, [], b"", id="status-creation"),
    # A run that cannot do its work still says why: on standard error when
    # it prints nothing else.
    pytest.param(lambda tree: None, ["-t", "--quiet"], 2, [],
                 b"ABORT: Error reading to vsk-crc.txt: [Errno 2] No such file or directory: 'vsk-crc.txt'\n",
                 id="quiet-abort"),
    pytest.param(lambda tree: None, ["-t", "--status"], 2, [],
                 b"ABORT: Error reading to vsk-crc.txt: [Errno 2] No such file or directory: 'vsk-crc.txt'\n",
                 id="status-abort"),
    # What the options say on the way obeys the output options wherever
    # they stand.
    pytest.param(listed, ["-b", "x", "--status"], 0, [], b"", id="status-after-a-bad-number"),
    pytest.param(listed, ["--quiet", "-b", "x"], 0,
                 [b"! Invalid buffersize (x), using default (131072)",
                  b"# Scanned 1 directories (2 files, 9 bytes) in S seconds"], b"", id="quiet-bad-number"),
    pytest.param(listed, ["--status", "--version"], 0, [b"vesk {version}"], b"", id="status-version"),
]


@pytest.mark.parametrize("prepare, words, status, lines, err", CASES)
def test_output_levels(tree, prepare, words, status, lines, err):
    prepare(tree)
    result = run_vesk(tree, *words)
    root = os.fsencode(tree)
    want = [line.replace(b"{root}", root).replace(b"{version}", VERSION.encode()) for line in lines]
    shown = causes_taken_out(result.out.splitlines())
    assert (result.status, seconds_hidden(shown), result.err) == (status, want, err), result


def test_quiet_creation_writes_the_whole_list(tree):
    make_tree(tree, {"a": b"alpha", "b": b"beta"})
    quiet = run_vesk(tree, "-c", "--quiet")
    assert quiet.status == 0, quiet
    assert listed_names(tree / LIST) == [b"a", b"b"]
    assert run_vesk(tree, "-t").lines == [b"Out of 2 files all appear correct."]


def test_the_log_is_written_when_nothing_is_printed(tree):
    damaged(tree)
    result = run_vesk(tree, "-r", "--status", "-l", "errors.log")
    assert (result.status, result.out, result.err) == (1, b"", b"")
    root = os.fsencode(tree)
    lines = log_without_headers(tree / "sub" / "errors.log").split(b"\n")
    assert causes_taken_out(lines) == [BAD_B.replace(b"{root}", root), b""]
    assert log_without_headers(tree / "errors.log") == MISSING.replace(b"{root}", root) + b"\n"


def notes(tree):
    (tree / "notes.txt").write_bytes(b"someone's notes")


# A run that ends early: (how the tree is, the words, its ABORT line, whether
# the log of -l was known by then).
ENDED_EARLY = {
    "no-list-to-verify": (lambda tree: None, ["-t"],
                          b"ABORT: Error reading to vsk-crc.txt: [Errno 2] No such file or directory: 'vsk-crc.txt'",
                          True),
    "not-a-list": (notes, ["-c", "-f", "notes.txt"], b"ABORT: Not replacing {root}/notes.txt: it is not a CRC list",
                   True),
    "list-cannot-be-written": (lambda tree: None, ["-c", "-f", "nowhere/list.txt"],
                               b"ABORT: Error writing to {root}/nowhere/list.txt: [Errno 2] No such file or directory: "
                               b"'nowhere/list.txt'", True),
    "one-list-for-every-folder": (lambda tree: None, ["-r", "-f", "/tmp/all.txt"],
                                  b"ABORT: With -r each directory needs its own list, but /tmp/all.txt would be one "
                                  b"file for all of them", True),
    "unknown-option": (lambda tree: None, ["-z"], b"ABORT: option -z not recognized\nvesk -h for help", False),
}


@pytest.mark.parametrize("prepare, words, line, logged", list(ENDED_EARLY.values()), ids=list(ENDED_EARLY))
def test_the_line_that_ends_a_run_early_goes_to_standard_error_and_the_log(tree, prepare, words, line, logged):
    make_tree(tree, {"a": b"alpha"})
    prepare(tree)
    result = run_vesk(tree, *words, "-l", "errors.log")
    line = line.replace(b"{root}", os.fsencode(tree))
    # Standard output holds the run's account only; a script reading it
    # sees the end on standard error.
    assert (result.status, result.out, result.err) == (2, b"", line + b"\n"), result
    if logged:
        assert log_without_headers(tree / "errors.log") == line + b"\n"
    else:
        assert not (tree / "errors.log").exists()
