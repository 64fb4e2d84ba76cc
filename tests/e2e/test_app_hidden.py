"""--all: names beginning with "." are listed, verified and visited too,
never the list itself or the tool's own temporary files."""
import os

import pytest

from app_helpers import LIST, causes_taken_out, crc, listed_names, make_tree, run_vesk, write_list

# A list being written by a run that lives (this process stands for it: a
# creation removes only the temporary lists of runs that are gone).
BEING_WRITTEN = ".vsk-crc.txt.%d-0.tmp" % os.getpid()
TREE = {"a": b"alpha", ".hidden": b"secret", ".config": {"rc": b"settings", ".deep": {"d": b"deep"}},
        "sub": {".e": b"e"},
        # What a run of this tool may leave: a list being written, the
        # folder it unpacks itself into.
        BEING_WRITTEN: b"half a list", ".vesk-0123456789ab": {"libpython": b"lib"}}


def lists_of(tree):
    return {os.path.relpath(top, tree): listed_names(os.path.join(top, LIST))
            for top, _dirs, files in os.walk(tree) if LIST in files}


# words of the creation -> the names listed in each directory.
CREATIONS = [
    pytest.param(["-r", "-c"], {".": [b"a"], "sub": []}, id="without-all"),
    pytest.param(["-r", "-c", "--all"], {".": [b".hidden", b"a"], "sub": [b".e"], ".config": [b"rc"],
                                         ".config/.deep": [b"d"]}, id="all"),
    pytest.param(["-r", "-c", "--all", "-f", ".list"], {}, id="all-hidden-list-name"),
]


@pytest.mark.parametrize("words, expected", CREATIONS)
def test_creation(tree, words, expected):
    make_tree(tree, TREE)
    result = run_vesk(tree, *words)
    assert result.status == 0, result
    assert lists_of(tree) == expected
    if "-f" in words:
        # The list under its hidden name is never listed in itself.
        assert listed_names(tree / ".list") == [b".hidden", b"a"]
        assert listed_names(tree / ".config" / ".list") == [b"rc"]
    assert (tree / BEING_WRITTEN).read_bytes() == b"half a list"
    assert not (tree / ".vesk-0123456789ab" / LIST).exists()


# (change after a creation with --all, words, status, lines); {root} is the
# tree's path.
VERIFICATIONS = [
    # .config is recorded as a subdirectory in the top list: entered too.
    pytest.param(None, ["-r"], 0, [b"Out of 2 files all appear correct.", b"Out of 1 files all appear correct.",
                                   b"Out of 1 files all appear correct."],
                 id="listed-hidden-files-and-folders-checked-without-all"),
    pytest.param(lambda tree: (tree / ".hidden").write_bytes(b"SECRET"), [], 1,
                 [b"! Bad CRC: %s should be %s for {root}/.hidden" % (crc(b"SECRET"), crc(b"secret")),
                  b"! Out of 2 files 1 have incorrect CRC values."], id="damage-found-without-all"),
    pytest.param(lambda tree: (tree / ".new").write_bytes(b"n"), [], 0,
                 [b"Out of 2 files all appear correct."], id="new-hidden-file-unseen-without-all"),
    pytest.param(lambda tree: (tree / ".new").write_bytes(b"n"), ["--all"], 0,
                 [b"* .new is in directory, but not in vsk-crc.txt.",
                  b"* 2 files are listed in vsk-crc.txt, but 6 in the directory."], id="new-hidden-file-with-all"),
    pytest.param(lambda tree: (tree / ".hidden").unlink(), [], 1,
                 [b"! Missing {root}/.hidden, listed in vsk-crc.txt", b"! Out of 2 files 1 are missing."],
                 id="missing-hidden-file"),
]


@pytest.mark.parametrize("change, words, status, lines", VERIFICATIONS)
def test_verification(tree, change, words, status, lines):
    make_tree(tree, {"a": b"alpha", ".hidden": b"secret", "sub": {".e": b"e"}, ".config": {"rc": b"r"}})
    assert run_vesk(tree, "-r", "-c", "-1", "--all").status == 0
    make_tree(tree, {BEING_WRITTEN: b"half a list", ".vesk-0123456789ab": {"lib": b"l"}})
    if change:
        change(tree)
    result = run_vesk(tree, *words)
    want = [line.replace(b"{root}", os.fsencode(tree)) for line in lines]
    checked = [line for line in causes_taken_out(result.lines) if not line.startswith(b"# ")]
    assert (result.status, checked) == (status, want), result


@pytest.mark.parametrize("sensitive", [False, True])
def test_a_hidden_name_in_other_letter_case(tree, sensitive):
    make_tree(tree, {".Hidden": b"h"})
    write_list(tree / LIST, [(crc(b"h"), 1, b".hidden")])
    result = run_vesk(tree, *(["-s"] if sensitive else []))
    if sensitive:
        assert result.status == 1 and result.lines[0].startswith(b"! Missing "), result
    else:
        assert (result.status, result.lines) == (0, [b"Out of 1 files all appear correct."])


def test_a_hidden_folder_the_list_records_is_checked_without_all(tree):
    make_tree(tree, {"a": b"alpha", ".config": {"rc": b"r", ".deeper": {"d": b"d"}}})
    assert run_vesk(tree, "-r", "-c", "-1", "--all").status == 0
    (tree / ".config" / ".deeper" / "d").write_bytes(b"D")
    make_tree(tree, {".unrecorded": {"u": b"u"}})   # new since: not part of a run without --all
    lists = {top: open(os.path.join(top, LIST), "rb").read() for top, _dirs, files in os.walk(tree) if LIST in files}

    result = run_vesk(tree, "-r")
    root = os.fsencode(tree)
    assert result.status == 1, result
    assert [line for line in causes_taken_out(result.lines) if not line.startswith(b"# ")] == [
        b"Out of 1 files all appear correct.", b"Out of 1 files all appear correct.",
        b"! Bad CRC: %s should be %s for %s/.config/.deeper/d" % (crc(b"D"), crc(b"d"), root),
        b"! Out of 1 files 1 have incorrect CRC values."]
    assert b"# Entering %s/.config/.deeper..." % root in result.lines
    assert not [line for line in result.lines if b"unrecorded" in line]

    # --update without --all looks at the folders the lists record and
    # keeps their records; it makes no list where a run without --all does
    # not go.
    updated = run_vesk(tree, "-r", "--update")
    assert updated.status == 0, updated
    assert {top: open(os.path.join(top, LIST), "rb").read() for top, _dirs, files in os.walk(tree)
            if LIST in files} == lists
