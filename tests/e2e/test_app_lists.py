"""What a list says and what is done with it: every line is read or
reported, a CRC is a number, a name the list makes ambiguous is never
checked or deleted on a guess, and only a list is ever replaced or removed."""
import os

import pytest

from app_helpers import LIST, OLD_LIST, crc, listed_names, log_without_headers, make_tree, run_vesk, size_cause

STAMP = b"2000-01-05 09:07:03"


def line(digits, size, name):
    return b"%s  %s%11d  %s" % (digits, STAMP, size, name)


HEADER = b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)"
# The mark of UTF-16 and half a character.
UTF16_CUT_SHORT = b"\xff\xfeA"
GOOD_A = line(crc(b"alpha"), 5, b"a")
FILES = {"a": b"alpha"}

# (files, list content, words, status, lines). In the lines, {list} is the
# list's absolute path and {dir} the directory's.
LIST_CONTENTS = [
    pytest.param({}, b"", [], 0, [b"Out of 0 files all appear correct."], id="empty-list-empty-directory"),
    pytest.param({}, HEADER + b"\r\n\r\n# 0 files (0 bytes) processed in 0.00 seconds.\r\n", [], 0,
                 [b"Out of 0 files all appear correct."], id="no-crc-line-empty-directory"),
    pytest.param(FILES, b"", [], 1,
                 [b"* a is in directory, but not in vsk-crc.txt.",
                  b"! No CRC line in {list}, but the directory holds files",
                  b"* 0 files are listed in vsk-crc.txt, but 2 in the directory."], id="empty-list-with-files"),
    pytest.param(FILES, HEADER + b"\r\n# only comments\r\n", [], 1,
                 [b"* a is in directory, but not in vsk-crc.txt.",
                  b"! No CRC line in {list}, but the directory holds files",
                  b"* 0 files are listed in vsk-crc.txt, but 2 in the directory."], id="comments-only-with-files"),
    pytest.param(FILES, b"\r\n   \r\n\t\n# comment\n  # indented comment\r\n" + GOOD_A + b"\n", [], 0,
                 [b"Out of 1 files all appear correct."], id="blank-and-comment-lines"),
    pytest.param(FILES, HEADER + b"\r\n" + GOOD_A + b"\r\nthis is not a list line\r\n", [], 1,
                 [b"! Line 3 of {list} is not a CRC line",
                  b"! 1 lines of vsk-crc.txt are not CRC lines."], id="a-line-that-is-not-a-crc-line"),
    pytest.param(FILES, line(crc(b"alpha").lower(), 5, b"a"), ["-d"], 0,
                 [b"Out of 1 files all appear correct."], id="lower-case-digits"),
    pytest.param({"a": b"alpha", "empty": b""}, GOOD_A + b"\r\n" + line(b"00", 0, b"empty") + b"\r\n", ["-d"], 0,
                 [b"Out of 2 files all appear correct."], id="fewer-digits"),
    pytest.param(FILES, line(b"ZZZZZZZZ", 5, b"a"), ["-d"], 1,
                 [b"! Line 1 of {list} is not a CRC line",
                  b"* a is in directory, but not in vsk-crc.txt.",
                  b"! No CRC line in {list}, but the directory holds files",
                  b"* 0 files are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! 1 lines of vsk-crc.txt are not CRC lines."], id="crc-that-is-not-a-number"),
    pytest.param(FILES, GOOD_A + b"\r\n" + line(b"0" + crc(b"b"), 1, b"b"), ["-d"], 1,
                 [b"! Line 2 of {list} is not a CRC line",
                  b"! 1 lines of vsk-crc.txt are not CRC lines."], id="nine-digits"),
    pytest.param(FILES, GOOD_A + b"\r\n" + crc(b"b") + b"  " + STAMP + b"  b\r\n", [], 1,
                 [b"! Line 2 of {list} is not a CRC line",
                  b"! 1 lines of vsk-crc.txt are not CRC lines."], id="no-size"),
    pytest.param(FILES, GOOD_A + b"\r\n" + b"x" * 70000 + b"\r\n" + line(crc(b"c"), 1, b"c"), [], 1,
                 [b"! Line 2 of {list} is not a CRC line",
                  b"! Missing {dir}/c, listed in vsk-crc.txt",
                  b"! 1 lines of vsk-crc.txt are not CRC lines.",
                  b"! Out of 2 files 1 are missing."], id="overlong-line"),
    pytest.param(FILES, b"\x00\x01\xff\xfe binary\x00\n\x89PNG\r\n", [], 1,
                 [b"! Line 1 of {list} is not a CRC line", b"! Line 2 of {list} is not a CRC line",
                  b"* a is in directory, but not in vsk-crc.txt.",
                  b"! No CRC line in {list}, but the directory holds files",
                  b"* 0 files are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! 2 lines of vsk-crc.txt are not CRC lines."], id="binary"),
    pytest.param(FILES, GOOD_A + b"\r\n" + line(crc(b"other"), 5, b"a"), ["-d"], 1,
                 [b"! Lines 1 and 2 of {list} give different CRCs for a",
                  b"! Out of 1 files 1 could not be checked."], id="one-name-two-crcs"),
    pytest.param(FILES, GOOD_A + b"\r\n" + line(crc(b"alpha").lower(), 5, b"a"), [], 0,
                 [b"Out of 1 files all appear correct."], id="one-name-one-crc-twice"),
    # The lines that vesk itself writes, and a size of 10,000,000,000 bytes
    # or more run into the time, as earlier versions wrote it.
    pytest.param(FILES, HEADER + b"\r\n\r\n" + crc(b"alpha") + b"  " + STAMP + b"          5  a\r\n\r\n"
                 + b"# 1 files (5 bytes) processed in 0.00 seconds.\r\n# Get vesk from https://vesk.example.org/\r\n",
                 [], 0, [b"Out of 1 files all appear correct."], id="as-written"),
    pytest.param({"12  34": b"alpha"}, crc(b"alpha") + b"  " + STAMP + b"12345678901  12  34\r\n", [], 0,
                 [b"Out of 1 files all appear correct."], id="size-run-into-the-time"),
    # A list that is not the UTF-16 its mark says is a problem of its own,
    # in a run over one directory too; nothing is checked against it.
    pytest.param(FILES, UTF16_CUT_SHORT, [], 1,
                 [b"! Can't read list {list}: it is not valid UTF-16 (truncated data)"], id="utf16-cut-short"),
    pytest.param(FILES, ("%s\r\n" % GOOD_A.decode()).encode("utf-16") + b"\x00", ["-t", "-d"], 1,
                 [b"! Can't read list {list}: it is not valid UTF-16 (truncated data)"], id="utf16-odd-byte-at-the-end"),
]


@pytest.mark.parametrize("files, content, words, status, expected", LIST_CONTENTS)
def test_list_contents(tree, files, content, words, status, expected):
    make_tree(tree, files)
    (tree / LIST).write_bytes(content)
    result = run_vesk(tree, *words)
    root = os.fsencode(tree)
    want = [line.replace(b"{list}", os.path.join(root, b"vsk-crc.txt")).replace(b"{dir}", root)
            for line in expected]
    assert (result.status, result.lines) == (status, want), result
    assert sorted(os.listdir(tree)) == sorted(list(files) + [LIST])      # -d deleted nothing


def test_size_run_into_the_time_is_read_as_a_size(tree):
    # The line of the case above, with the file's true CRC: the name is
    # "12  34", not "34" with the size 12.
    (tree / "34").write_bytes(b"other")
    (tree / "12  34").write_bytes(b"alpha")
    (tree / LIST).write_bytes(crc(b"other") + b"  " + STAMP + b"12345678901  12  34\r\n")
    result = run_vesk(tree)
    assert result.lines[0].startswith(b"! Bad CRC: %s should be %s for " % (crc(b"alpha"), crc(b"other")))
    assert result.lines[0].endswith(b"/12  34")


# Without -s, a name that no file has exactly and several files have in
# other letter case: (files, listed names, lines after the ambiguity line).
AMBIGUOUS = [
    pytest.param({"README.txt": b"one", "Readme.txt": b"two"}, [b"readme.txt"],
                 [b"! Out of 1 files 1 could not be checked."], id="two-candidates"),
    pytest.param({"README.txt": b"one", "Readme.txt": b"two", "readme.TXT": b"three"}, [b"readme.txt"],
                 [b"! Out of 1 files 1 could not be checked."], id="three-candidates"),
]


@pytest.mark.parametrize("files, listed, after", AMBIGUOUS)
def test_ambiguous_name_is_never_checked_or_deleted(tree, files, listed, after):
    make_tree(tree, files)
    (tree / LIST).write_bytes(b"".join(line(crc(b"something else"), 3, name) + b"\r\n" for name in listed))
    result = run_vesk(tree, "-d", "-l", "errors.log")
    candidates = b" or ".join(sorted(os.fsencode(name) for name in files))
    problem = (b"! Line 1 of %s is ambiguous: %s could be %s"
               % (os.path.join(os.fsencode(tree), b"vsk-crc.txt"), listed[0], candidates))
    assert (result.status, result.lines) == (1, [problem] + after), result
    assert sorted(os.listdir(tree)) == sorted(list(files) + [LIST, "errors.log"])
    assert log_without_headers(tree / "errors.log") == problem + b"\n"


def test_one_candidate_in_other_case_is_checked_and_deleted(tree):
    # Unambiguous: the one file that matches is checked, and with -d deleted.
    make_tree(tree, {"README.txt": b"changed", "other": b"o"})
    (tree / LIST).write_bytes(line(crc(b"original"), 8, b"readme.txt") + b"\r\n" + line(crc(b"o"), 1, b"other"))
    result = run_vesk(tree, "-d")
    path = os.path.join(os.fsencode(tree), b"README.txt")
    assert result.lines == [b"! Bad CRC: %s should be %s for %s" % (crc(b"changed"), crc(b"original"), path),
                            size_cause(7, 8), b"# Deleted %s" % path, b"! Out of 2 files 1 have incorrect CRC values."]
    assert sorted(os.listdir(tree)) == ["other", LIST]


# What is at the list's path when a list is to be made there:
# (content or None for a directory, replaced?).
AT_THE_LIST_PATH = [
    pytest.param(b"", True, id="empty"),
    pytest.param(OLD_LIST, True, id="a-list"),
    pytest.param(HEADER + b"\r\n", True, id="a-header"),
    pytest.param(line(crc(b"x"), 1, b"x") + b"\n", True, id="crc-lines-only"),
    pytest.param(b"my notes\nabout this\n", False, id="notes"),
    pytest.param(b"# Shopping\n\n# Todo\n", False, id="comments-only"),
    pytest.param(OLD_LIST + b"and then some text\r\n", True, id="a-list-vesk-wrote-and-text"),
    pytest.param(line(crc(b"x"), 1, b"x") + b"\nand then some text\n", False, id="crc-lines-and-text"),
    pytest.param(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 64, False, id="binary"),
    pytest.param(None, False, id="a-directory"),
    pytest.param(UTF16_CUT_SHORT, False, id="utf16-cut-short"),
]


@pytest.mark.parametrize("content, replaced", AT_THE_LIST_PATH)
def test_creation_replaces_only_a_list(tree, content, replaced):
    make_tree(tree, {"a": b"1"})
    target = tree / "notes.txt"
    if content is None:
        target.mkdir()
    else:
        target.write_bytes(content)
    result = run_vesk(tree, "-c", "-f", "notes.txt")
    if replaced:
        assert result.status == 0, result
        assert listed_names(target) == [b"a"]
        return
    assert result.status == 2, result
    path = os.path.join(os.fsencode(tree), b"notes.txt")
    if content is None:
        # A folder's name is refused as the list's before anything is done.
        assert (result.out, result.err) == (
            b"", b"ABORT: notes.txt is a directory, not a list name (to work in it: --directory notes.txt)\n")
        assert target.is_dir()
    else:
        assert (result.out, result.err) == (b"", b"ABORT: Not replacing %s: it is not a CRC list\n" % path)
        assert target.read_bytes() == content
    assert sorted(os.listdir(tree)) == ["a", "notes.txt"]


def test_expunge_removes_only_a_list(tree):
    make_tree(tree, {"a": b"1", "sub": {LIST: b"someone's notes"}, "sub2": {LIST: OLD_LIST},
                     "sub3": {LIST: UTF16_CUT_SHORT}})
    result = run_vesk(tree, "-x", "-r")
    root = os.fsencode(tree)
    assert result.status == 1, result
    assert b"! Can't delete %s: it is not a CRC list" % os.path.join(root, b"sub", b"vsk-crc.txt") in result.lines
    assert b"! Can't delete %s: it is not a CRC list" % os.path.join(root, b"sub3", b"vsk-crc.txt") in result.lines
    assert b"# Delated %s" % os.path.join(root, b"sub2", b"vsk-crc.txt") in result.lines
    assert (tree / "sub" / LIST).read_bytes() == b"someone's notes"
    assert (tree / "sub3" / LIST).read_bytes() == UTF16_CUT_SHORT
    assert not (tree / "sub2" / LIST).exists()
    assert b"Traceback" not in result.err


def test_a_list_that_cannot_be_read_as_utf16_leaves_the_run_going(tree):
    make_tree(tree, {"a": b"1", "sub": {"b": b"2"}})
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    (tree / LIST).write_bytes(UTF16_CUT_SHORT)
    (tree / "sub" / "b").write_bytes(b"3")
    result = run_vesk(tree, "-r")
    root = os.fsencode(tree)
    # The tree below is still checked: its list records nothing of it.
    assert result.status == 1, result
    assert result.lines[0] == b"! Can't read list %s/%s: it is not valid UTF-16 (truncated data)" % (root, LIST.encode())
    assert b"! Bad CRC: %s should be %s for %s/sub/b" % (crc(b"3"), crc(b"2"), root) in result.lines
    assert (tree / LIST).read_bytes() == UTF16_CUT_SHORT
    assert b"Traceback" not in result.err
