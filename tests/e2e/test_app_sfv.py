"""SFV lists ("name CRC" lines, ";" comments): --sfv writes them, and
verification reads them by their content, whatever their name, with the same
per-directory rules as vesk's own lists; in automatic mode a directory
without a list of vesk's is verified with its one SFV list."""
import os
import re
import shutil
import subprocess

import pytest

from app_helpers import FOOTER, LIST, crc, list_lines, listed_names, make_tree, run_vesk

# 2000-01-05 09:07:03 UTC
JAN_5_2000 = 947063223
FILES = {"a.txt": b"alpha", "b c.txt": b"with blanks", "empty": b""}


def set_times(tree, names):
    for name in names:
        os.utime(tree / name, (JAN_5_2000, JAN_5_2000))


def test_creation_writes_sfv(tree):
    make_tree(tree, dict(FILES, sub={"inner": b"i"}))
    set_times(tree, FILES)
    result = run_vesk(tree, "-c", "--sfv", "-1")
    assert (result.status, result.out) == (0, b"")
    lines = list_lines(tree / LIST)
    assert re.fullmatch(rb"; vesk CRC data - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\w+day\)", lines[0]), lines[0]
    assert lines[1:9] == [
        b"; Time zone: UTC",
        b"",
        b";            5  09:07.03 2000-01-05 a.txt", b"a.txt " + crc(b"alpha"),
        b";           11  09:07.03 2000-01-05 b c.txt", b"b c.txt " + crc(b"with blanks"),
        b";            0  09:07.03 2000-01-05 empty", b"empty 00000000",
    ]
    assert lines[9] == b""
    assert re.fullmatch(rb"; 3 files \(16 bytes\) processed in \d+\.\d\d seconds\.", lines[10]), lines[10]
    assert FOOTER.fullmatch(lines[11]) and lines[11].startswith(b";"), lines[11]
    # The screen shows the same lines, as for a list of vesk's own form
    # (the zone of the times is the list's own).
    shown = run_vesk(tree, "-c", "--sfv", "-2")
    assert shown.lines[1:8] == lines[2:9]


# (list content, status, lines); the files are FILES, {root} the tree's path.
SFV = b"a.txt %s\r\nb c.txt %s\r\nempty 00000000\r\n" % (crc(b"alpha"), crc(b"with blanks"))
LISTS = [
    pytest.param(SFV, 0, [b"Out of 3 files all appear correct."], id="plain"),
    pytest.param(SFV.replace(b"a.txt", b"A.TXT"), 0, [b"Out of 3 files all appear correct."], id="other-letter-case"),
    pytest.param(b"; comments\n" + SFV.replace(b"\r\n", b"\n").replace(crc(b"alpha"), crc(b"alpha").lower()),
                 0, [b"Out of 3 files all appear correct."], id="lf-and-lower-case-digits"),
    pytest.param(SFV.replace(b"a.txt ", b"a.txt\t").replace(b"empty ", b"empty   "), 0,
                 [b"Out of 3 files all appear correct."], id="tab-and-blanks-between"),
    pytest.param(SFV.replace(crc(b"alpha"), crc(b"ALPHA")), 1,
                 [b"! Bad CRC: %s should be %s for {root}/a.txt" % (crc(b"alpha"), crc(b"ALPHA")),
                  b"! Out of 3 files 1 have incorrect CRC values."], id="bad-crc"),
    pytest.param(SFV + b"gone.txt 12345678\r\n", 1,
                 [b"! Missing {root}/gone.txt, listed in {list}", b"! Out of 4 files 1 are missing."], id="missing"),
    pytest.param(SFV.replace(b"empty 00000000\r\n", b""), 0,
                 [b"* empty is in directory, but not in {list}.",
                  b"* 2 files are listed in {list}, but 4 in the directory."], id="new-file"),
    pytest.param(SFV + b"this is no line\r\n", 1,
                 [b"! Line 4 of {root}/{list} is not a CRC line", b"! 1 lines of {list} are not CRC lines."],
                 id="not-a-crc-line"),
    pytest.param(b"; only comments\r\n;\r\n", 1,
                 [b"* a.txt is in directory, but not in {list}.", b"* b c.txt is in directory, but not in {list}.",
                  b"* empty is in directory, but not in {list}.",
                  b"! No CRC line in {root}/{list}, but the directory holds files",
                  b"* 0 files are listed in {list}, but 4 in the directory."], id="comments-only"),
]


# (the list's name, the words of the verification): the list vesk looks
# for, one named on the command line, and the one SFV list of a directory
# without a list of vesk's, which automatic mode verifies with.
WAYS = [pytest.param(LIST, [], id="vsk-crc.txt"), pytest.param("files.sfv", ["-t", "-f", "files.sfv"], id="named"),
        pytest.param("FILES.SFV", [], id="found")]


@pytest.mark.parametrize("list_name, words", WAYS)
@pytest.mark.parametrize("content, status, lines", LISTS)
def test_sfv_lists_are_read_by_their_content(tree, list_name, words, content, status, lines):
    make_tree(tree, FILES)
    (tree / list_name).write_bytes(content)
    result = run_vesk(tree, *words)
    found = [b"# Verifying with {root}/{list}"] if list_name != LIST and not words else []
    want = [line.replace(b"{root}", os.fsencode(tree)).replace(b"{list}", list_name.encode())
            for line in found + lines]
    assert sorted(result.lines) == sorted(want) and result.lines[-1] == want[-1], result
    assert result.status == status, result
    assert sorted(os.listdir(tree)) == sorted(list(FILES) + [list_name])


def test_automatic_mode_makes_no_list_beside_several_sfv_lists(tree):
    make_tree(tree, dict(FILES, sub={"s": b"s"}))
    for name in ("one.sfv", "two.sfv"):
        (tree / name).write_bytes(SFV)
    (tree / "a.txt").write_bytes(b"damaged")
    result = run_vesk(tree, "-r")
    root = os.fsencode(tree)
    # Which one holds the truth is not guessed; the folders below go on.
    assert result.status == 1, result
    assert b"! No list in %s, and 2 lists in SFV form to choose from: one.sfv, two.sfv" % root in result.lines
    assert not (tree / LIST).exists()
    assert listed_names(tree / "sub" / LIST) == [b"s"]


def test_a_list_made_with_sfv_verifies_and_finds_damage(tree):
    make_tree(tree, dict(FILES, sub={"inner": b"i"}))
    assert run_vesk(tree, "-r", "--sfv").status == 0      # automatic: lists made
    verified = run_vesk(tree, "-r")                        # automatic: verified
    assert verified.status == 0, verified
    assert verified.lines.count(b"Out of 3 files all appear correct.") == 1
    (tree / "sub" / "inner").write_bytes(b"I")
    damaged = run_vesk(tree, "-r", "-t")
    assert damaged.status == 1
    assert any(line.startswith(b"! Bad CRC:") and line.endswith(b"/sub/inner") for line in damaged.lines)


# Names an SFV list cannot hold.
LEFT_OUT = [
    pytest.param(";starts like a comment", id="semicolon"),
    pytest.param("#starts like a comment", id="hash"),
    pytest.param("ends with a blank ", id="trailing-blank"),
    pytest.param("12345678  2000-01-05 09:07:03          5  x", id="reads-as-a-line-of-vesk-form"),
]


@pytest.mark.parametrize("name", LEFT_OUT)
def test_names_sfv_cannot_hold_are_left_out_and_said(tree, name):
    make_tree(tree, {"a.txt": b"alpha", name: b"odd"})
    result = run_vesk(tree, "-c", "--sfv", "-1")
    assert result.status == 1, result
    assert result.lines == [b"! Left out %s: an SFV list cannot hold its name" % os.path.join(os.fsencode(tree),
                                                                                             name.encode())]
    assert [line for line in list_lines(tree / LIST) if not line.startswith(b";") and line] == [
        b"a.txt " + crc(b"alpha")]
    # The same names in vesk's form are fine.
    assert run_vesk(tree, "-c", "-1").status == 0


def test_creation_replaces_an_sfv_list(tree):
    make_tree(tree, FILES)
    (tree / "files.sfv").write_bytes(b"; from elsewhere\n" + SFV)
    assert run_vesk(tree, "-c", "-f", "files.sfv", "-1").status == 0
    assert sorted(listed_names(tree / "files.sfv")) == [b"a.txt", b"b c.txt", b"empty"]


peers = pytest.mark.skipif(shutil.which("cksfv") is None, reason="cksfv (.ci/test-packages) is not installed")


@peers
def test_other_tools_read_the_sfv_vesk_writes_and_the_other_way(tree):
    make_tree(tree, dict(FILES, **{"x y z": b"more"}))
    assert run_vesk(tree, "-c", "--sfv", "-f", "vesk.sfv", "-1").status == 0
    theirs = subprocess.run(["cksfv", "-q", "-f", "vesk.sfv"], cwd=tree, capture_output=True)
    assert theirs.returncode == 0, theirs
    made = subprocess.run(["cksfv", "a.txt", "b c.txt", "empty", "x y z"], cwd=tree, capture_output=True, check=True)
    (tree / "theirs.sfv").write_bytes(made.stdout)
    ours = run_vesk(tree, "-t", "-f", "theirs.sfv")
    assert ours.lines[-1] == b"* 4 files are listed in theirs.sfv, but 6 in the directory.", ours
    assert ours.status == 0
    (tree / "x y z").write_bytes(b"MORE")
    assert run_vesk(tree, "-t", "-f", "theirs.sfv", "--status").status == 1


# In an SFV list only ";" begins a comment: a line "#name CRC" gives the CRC
# of a file whose name begins with "#". In vesk's own form "#" is a comment.
# (files, list content, status, the lines that must be there).
HASH_NAMES = {"#1 Intro.flac": b"intro", "02 Song.flac": b"song"}
HASHED = [
    pytest.param(HASH_NAMES, b"#1 Intro.flac %s\r\n02 Song.flac %s\r\n" % (crc(b"INTRO"), crc(b"song")), 1,
                 [b"! Bad CRC: %s should be %s for {root}/#1 Intro.flac" % (crc(b"intro"), crc(b"INTRO"))],
                 id="damage-in-a-hash-name"),
    pytest.param(HASH_NAMES, b"; made elsewhere\r\n#1 Intro.flac %s\r\n02 Song.flac %s\r\n"
                 % (crc(b"intro"), crc(b"song")), 0, [b"Out of 2 files all appear correct."], id="hash-name-correct"),
    pytest.param({"#1 Intro.flac": b"intro"}, b"#1 Intro.flac %s\r\n" % crc(b"INTRO"), 1,
                 [b"! Bad CRC: %s should be %s for {root}/#1 Intro.flac" % (crc(b"intro"), crc(b"INTRO"))],
                 id="only-hash-lines"),
    pytest.param({"#gone.flac": b"x", "a": b"alpha"}, b"a %s\r\n#gone.flac %s\r\n#missing.flac %s\r\n"
                 % (crc(b"alpha"), crc(b"x"), crc(b"y")), 1,
                 [b"! Missing {root}/#missing.flac, listed in vsk-crc.txt"], id="hash-name-after-the-first-line"),
    # A list of vesk's form: "#" lines are comments, however they read.
    pytest.param({"a": b"alpha"}, b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)\r\n# note 1234ABCD\r\n"
                 b"%s  2000-01-05 09:07:03          5  a\r\n" % crc(b"alpha"), 0,
                 [b"Out of 1 files all appear correct."], id="vesk-form-comment"),
]


@pytest.mark.parametrize("files, content, status, lines", HASHED)
def test_a_hash_begins_a_name_in_an_sfv_list(tree, files, content, status, lines):
    make_tree(tree, files)
    (tree / LIST).write_bytes(content)
    result = run_vesk(tree, "-t")
    for line in lines:
        assert line.replace(b"{root}", os.fsencode(tree)) in result.lines, result
    assert result.status == status, result


def test_an_update_keeps_the_lines_of_hash_names(tree):
    make_tree(tree, dict(HASH_NAMES, new=b"n"))
    content = b"#1 Intro.flac %s\r\n02 Song.flac %s\r\n" % (crc(b"intro"), crc(b"song"))
    (tree / LIST).write_bytes(content)
    result = run_vesk(tree, "--update")
    assert result.status == 0, result
    assert b"# Added %s/new" % os.fsencode(tree) in result.lines
    assert not [line for line in result.lines if b"Intro" in line], result
    assert (tree / LIST).read_bytes().startswith(content)
