"""Verifying a directory against its CRC list."""
import os

import pytest

from app_helpers import (LIST, RUN_HEADER, causes_taken_out, crc, log_without_headers, make_tree, run_vesk, size_cause,
                         write_list)


def created(tree, files, *options):
    make_tree(tree, files)
    result = run_vesk(tree, "-c", *options)
    assert result.status == 0, result
    return os.fsencode(tree)


def test_bad_crc(tree):
    root = created(tree, {"a": b"original", "b": b"same"})
    (tree / "a").write_bytes(b"changed!")
    result = run_vesk(tree)
    assert result.status == 1, result
    assert causes_taken_out(result.lines) == [
        b"! Bad CRC: %s should be %s for %s" % (crc(b"changed!"), crc(b"original"), os.path.join(root, b"a")),
        b"! Out of 2 files 1 have incorrect CRC values.",
    ]
    assert (tree / "a").exists()


def test_delete_mode_deletes_only_bad_files(tree):
    root = created(tree, {"bad": b"original", "good": b"same"})
    (tree / "bad").write_bytes(b"changed")
    result = run_vesk(tree, "-d")
    assert result.status == 1, result
    bad = os.path.join(root, b"bad")
    assert result.lines == [
        b"! Bad CRC: %s should be %s for %s" % (crc(b"changed"), crc(b"original"), bad),
        size_cause(7, 8),
        b"# Deleted %s" % bad,
        b"! Out of 2 files 1 have incorrect CRC values.",
    ]
    assert not (tree / "bad").exists() and (tree / "good").exists()


def test_new_file_is_a_warning_only(tree):
    created(tree, {"a": b"1"})
    (tree / "new").write_bytes(b"new")
    (tree / "subdir").mkdir()
    result = run_vesk(tree)
    assert result.status == 0, result
    # The directory count covers every entry: a, new, subdir and the list.
    assert result.lines == [
        b"* new is in directory, but not in vsk-crc.txt.",
        b"* 1 files are listed in vsk-crc.txt, but 4 in the directory.",
    ]


def test_missing_file_is_reported_and_counted(tree):
    root = created(tree, {"a": b"1", "gone": b"2"})
    (tree / "gone").unlink()
    result = run_vesk(tree)
    assert result.status == 1, result
    assert result.lines == [
        b"! Missing %s, listed in vsk-crc.txt" % os.path.join(root, b"gone"),
        b"! Out of 2 files 1 are missing.",
    ]


def test_every_kind_of_problem_in_one_directory(tree):
    root = created(tree, {"bad": b"1", "gone": b"2", "ok": b"3"})
    (tree / "bad").write_bytes(b"x")
    (tree / "gone").unlink()
    (tree / "new").write_bytes(b"4")
    result = run_vesk(tree)
    assert result.status == 1, result
    lines = causes_taken_out(result.lines)
    assert sorted(lines[:3]) == sorted([
        b"! Bad CRC: %s should be %s for %s" % (crc(b"x"), crc(b"1"), os.path.join(root, b"bad")),
        b"* new is in directory, but not in vsk-crc.txt.",
        b"! Missing %s, listed in vsk-crc.txt" % os.path.join(root, b"gone"),
    ])
    assert lines[3:] == [
        b"* 3 files are listed in vsk-crc.txt, but 4 in the directory.",
        b"! Out of 3 files 1 are missing.",
        b"! Out of 3 files 1 have incorrect CRC values.",
    ]


def test_lower_case_digits_are_the_same_crc(tree):
    # A CRC is a number: hexadecimal digits of either case give one value.
    make_tree(tree, {"a": b"\xff" * 9, "b": b"hello"})
    write_list(tree / LIST, [(crc(b"\xff" * 9).lower(), 9, b"a"), (crc(b"hello").lower(), 5, b"b")])
    result = run_vesk(tree, "-d")
    assert (result.status, result.lines) == (0, [b"Out of 2 files all appear correct."])
    assert (tree / "a").exists() and (tree / "b").exists()


def test_only_the_crc_is_compared(tree):
    make_tree(tree, {"a": b"content"})
    write_list(tree / LIST, [(crc(b"content"), 999999, b"a")])
    result = run_vesk(tree)
    assert (result.status, result.lines) == (0, [b"Out of 1 files all appear correct."])


@pytest.mark.parametrize("line_end", [b"\r\n", b"\n"], ids=["crlf", "lf"])
def test_list_line_ends(tree, line_end):
    make_tree(tree, {"a b ": b"blanks", "c": b"c"})
    write_list(tree / LIST, [(crc(b"blanks"), 6, b"a b "), (crc(b"c"), 1, b"c")], line_end=line_end)
    result = run_vesk(tree)
    assert (result.status, result.lines) == (0, [b"Out of 2 files all appear correct."])


def test_duplicate_lines_with_different_crcs_are_reported(tree):
    make_tree(tree, {"a": b"now", "Dup.txt": b"dup", "same": b"s"})
    write_list(tree / LIST, [
        (crc(b"before"), 6, b"a"), (crc(b"now"), 3, b"a"),
        # Same name but for the case of letters: one name, two values.
        (crc(b"wrong"), 5, b"DUP.TXT"), (crc(b"dup"), 3, b"dup.TXT"),
        # The same value twice is no conflict.
        (crc(b"s"), 1, b"same"), (crc(b"s").lower(), 1, b"same"),
    ])
    result = run_vesk(tree, "-d")
    list_path = os.path.join(os.fsencode(tree), b"vsk-crc.txt")
    # Neither file is checked against a guess, nor deleted.
    assert result.lines == [
        b"! Lines 3 and 4 of %s give different CRCs for a" % list_path,
        b"! Lines 5 and 6 of %s give different CRCs for dup.TXT" % list_path,
        b"! Out of 3 files 2 could not be checked.",
    ]
    assert result.status == 1
    assert sorted(os.listdir(tree)) == ["Dup.txt", "a", "same", LIST]


# Matching of names: (files present, list lines, -s?, expected screen lines, status).
# {bad:...} stands for a bad-CRC line of that file.
CASE_MATCHING = [
    pytest.param({"readme.txt": b"r"}, [(b"r", b"README.TXT")], False,
                 [b"Out of 1 files all appear correct."], 0, id="any-case"),
    # (Other content than listed: the same would be the listed file renamed.)
    pytest.param({"readme.txt": b"r"}, [(b"R", b"README.TXT")], True,
                 [b"* readme.txt is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/README.TXT, listed in vsk-crc.txt",
                  b"* 1 files are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 1 files 1 are missing."], 1, id="case-sensitive"),
    # Side by side, each is checked against its own line only.
    pytest.param({"README.TXT": b"upper", "readme.txt": b"lower"},
                 [(b"upper", b"README.TXT"), (b"lower", b"readme.txt")], False,
                 [b"Out of 2 files all appear correct."], 0, id="side-by-side"),
    pytest.param({"README.TXT": b"upper", "readme.txt": b"lower"}, [(b"upper", b"README.TXT")], False,
                 [b"* readme.txt is in directory, but not in vsk-crc.txt.",
                  b"* 1 files are listed in vsk-crc.txt, but 3 in the directory."], 0, id="side-by-side-one-listed"),
    pytest.param({"README.TXT": b"upper", "readme.txt": b"lower"},
                 [(b"upper", b"readme.txt"), (b"lower", b"README.TXT")], False,
                 [b"{bad:README.TXT}", b"{bad:readme.txt}",
                  b"! Out of 2 files 2 have incorrect CRC values."], 1, id="side-by-side-swapped"),
    # Every letter folds, the e with an accent too, as FAT, exFAT and
    # Windows fold it; with -s it must match exactly.
    pytest.param({b"\xc3\xa9t\xc3\xa9.TXT": b"e"}, [(b"E", b"\xc3\x89T\xc3\x89.txt")], True,
                 [b"* \xc3\xa9t\xc3\xa9.TXT is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/\xc3\x89T\xc3\x89.txt, listed in vsk-crc.txt",
                  b"* 1 files are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 1 files 1 are missing."], 1, id="non-ascii-exact-with-s"),
    pytest.param({b"\xc3\xa9t\xc3\xa9.TXT": b"e"}, [(b"E", b"\xc3\x89T\xc3\x89.txt")], False,
                 [b"! Bad CRC: %s should be %s for {root}/\xc3\xa9t\xc3\xa9.TXT" % (crc(b"e"), crc(b"E")),
                  b"! Out of 1 files 1 have incorrect CRC values."], 1, id="non-ascii-folded"),
]


@pytest.mark.parametrize("files, listed, sensitive, expected, status", CASE_MATCHING)
def test_case_matching(tree, files, listed, sensitive, expected, status):
    make_tree(tree, {os.fsdecode(k) if isinstance(k, bytes) else k: v for k, v in files.items()})
    write_list(tree / LIST, [(crc(content), len(content), name) for content, name in listed])
    result = run_vesk(tree, *(["-s"] if sensitive else []))
    lines = causes_taken_out(result.lines)
    root = os.fsencode(tree)
    want = []
    for line in expected:
        if line.startswith(b"{bad:"):
            name = line[5:-1]
            stored = dict((n, c) for c, n in listed)[name]
            actual = files[os.fsdecode(name)]
            line = b"! Bad CRC: %s should be %s for %s" % (crc(actual), crc(stored), os.path.join(root, name))
        want.append(line.replace(b"{root}", root))
    assert sorted(lines) == sorted(want), result
    assert lines[-1] == want[-1]
    assert result.status == status


def test_empty_list_then_verify(tree):
    created(tree, {"a": b"1", "b": b"2"}, "-2")
    assert (tree / LIST).read_bytes() == b""
    result = run_vesk(tree)
    # A list without a CRC line checks nothing in a directory of files.
    assert result.status == 1, result
    assert sorted(result.lines[:2]) == [b"* a is in directory, but not in vsk-crc.txt.",
                                        b"* b is in directory, but not in vsk-crc.txt."]
    assert result.lines[2:] == [
        b"! No CRC line in %s, but the directory holds files" % os.path.join(os.fsencode(tree), b"vsk-crc.txt"),
        b"* 0 files are listed in vsk-crc.txt, but 3 in the directory."]


def test_log_file_per_directory(tree):
    root = created(tree, {"a": b"1", "sub": {"b": b"2"}, "clean": {"c": b"3"}}, "-r")
    (tree / "sub" / "b").write_bytes(b"changed")
    result = run_vesk(tree, "-r", "-l", "errors.log")
    assert result.status == 1, result
    bad_line = b"! Bad CRC: %s should be %s for %s" % (crc(b"changed"), crc(b"2"), os.path.join(root, b"sub/b"))
    assert bad_line in result.lines
    lines = bad_line + b"\n" + size_cause(7, 1) + b"\n"
    assert log_without_headers(tree / "sub" / "errors.log") == lines
    assert not (tree / "errors.log").exists() and not (tree / "clean" / "errors.log").exists()
    # The log is a file like any other to the next verification.
    again = run_vesk(tree / "sub", "-l", "errors.log")
    assert b"* errors.log is in directory, but not in vsk-crc.txt." in again.lines
    assert log_without_headers(tree / "sub" / "errors.log") == lines * 2
    # Each run's lines begin with its header.
    assert len(RUN_HEADER.findall((tree / "sub" / "errors.log").read_bytes())) == 2


@pytest.mark.parametrize("log_word", ["", "../outside.log"], ids=["empty", "relative-path"])
def test_log_file_names(tree, log_word):
    created(tree / "dir", {"a": b"1"})
    (tree / "dir" / "a").write_bytes(b"2")
    result = run_vesk(tree / "dir", "-l", log_word)
    assert result.status == 1, result
    logs = sorted(p.name for p in tree.rglob("*.log"))
    assert logs == ([] if log_word == "" else ["outside.log"])


def test_recursive_verify_needs_every_list(tree):
    root = created(tree, {"a": b"1", "sub": {"b": b"2", "deeper": {"d": b"4"}}, "sub2": {"c": b"3"}}, "-r")
    (tree / "sub" / LIST).unlink()
    (tree / "sub" / "deeper" / "d").write_bytes(b"changed")
    result = run_vesk(tree, "-r", "-t")
    # Reported with its path; the run goes on to the other directories,
    # the one below included.
    assert result.status == 1, result
    assert (b"! Can't read list %s: [Errno 2] No such file or directory: 'vsk-crc.txt'"
            % os.path.join(root, b"sub", b"vsk-crc.txt")) in result.lines
    assert result.lines.count(b"Out of 1 files all appear correct.") == 2
    assert any(line.startswith(b"! Bad CRC: ") and line.endswith(b"/sub/deeper/d") for line in result.lines)
    assert result.lines[-3].startswith(b"# Scanned 4 directories")
    assert result.lines[-2:] == [b"# There were 1 mismatching CRC values found in total!",
                                 b"# There were 1 other problems in total!"]
    assert not (tree / "sub" / LIST).exists()


def test_recursive_verify_totals(tree):
    created(tree, {"a": b"1", "sub": {"b": b"22", "deeper": {"c": b"333"}}}, "-r")
    (tree / "a").write_bytes(b"x")
    (tree / "sub" / "deeper" / "c").write_bytes(b"yyy")
    (tree / "sub" / "b").unlink()
    result = run_vesk(tree, "-r")
    assert result.status == 1, result
    assert result.lines[-3].startswith(b"# Scanned 3 directories (3 files, 4 bytes) in ")
    assert result.lines[-2:] == [b"# There were 2 mismatching CRC values found in total!",
                                 b"# There were 1 missing or unreadable files in total!"]
