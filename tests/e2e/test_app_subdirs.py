"""Subdirectories accounted for: a recursive creation records each
directory's subdirectories in comment lines of its list, and a recursive
verification reports a recorded subdirectory that is gone (a problem, as a
missing file is) and a new one (a note, as a new file is). Lists without the
records (made without -r, or by earlier builds) verify as they always did,
and readers that know nothing of the records pass over them as comments."""
import os
import re
import shutil
import subprocess

import pytest

from app_helpers import LIST, list_lines, log_without_headers, make_tree, run_vesk

TREE = {"top.txt": b"top", "a": {"a.txt": b"a", "inner": {"i.txt": b"i"}}, "b": {"b.txt": b"b"}, "e": {}}
# The lines of a verification that speak of subdirectories.
ABOUT_SUBDIRS = re.compile(rb"\* .*/ is in directory, but not in .*|! Missing .*/, listed in .*|.* subdirectories.*")


def remove(root, name):
    shutil.rmtree(os.path.join(root, name))


def rename(old, new):
    return lambda root: os.rename(os.path.join(root, old), os.path.join(root, new))


def strip_records(root):
    """The top list as it would be without the records (made by an earlier
    build)."""
    path = os.path.join(root, LIST)
    lines = [line for line in list_lines(path) if b"Subdirector" not in line]
    with open(path, "wb") as f:
        f.write(b"".join(line + b"\r\n" for line in lines))


# (options of the creation, the change made after it, options of the
# verification, its status, its lines about subdirectories with {root} for
# the tree's path).
CASES = [
    pytest.param((), lambda root: None, ("-r",), 0, [], id="unchanged"),
    pytest.param((), lambda root: remove(root, "b"), ("-r",), 1,
                 [b"! Missing {root}/b/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="gone"),
    pytest.param((), lambda root: remove(root, "e"), ("-r", "-t", "-l", "log.txt"), 1,
                 [b"! Missing {root}/e/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="gone-empty-one-logged"),
    pytest.param((), lambda root: os.mkdir(os.path.join(root, "c")), ("-r",), 0,
                 [b"* c/ is in directory, but not in vsk-crc.txt.",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 4 in the directory."], id="new"),
    pytest.param((), lambda root: remove(root, os.path.join("a", "inner")), ("-r",), 1,
                 [b"! Missing {root}/a/inner/, listed in vsk-crc.txt",
                  b"* 1 subdirectories are listed in vsk-crc.txt, but 0 in the directory.",
                  b"! Out of 1 subdirectories 1 are missing."], id="gone-below"),
    pytest.param((), rename("b", "c"), ("-r",), 1,
                 [b"* c/ is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/b/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 3 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="renamed"),
    # Without -s a name in other letter case is the same directory, as for files.
    pytest.param((), rename("b", "B"), ("-r",), 0, [], id="other-case"),
    pytest.param((), rename("b", "B"), ("-r", "-s"), 1,
                 [b"* B/ is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/b/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 3 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="other-case-with-s"),
    # A directory replaced by a file of its name: the file is new, the directory gone.
    pytest.param((), lambda root: (remove(root, "e"), open(os.path.join(root, "e"), "wb").close()), ("-r",), 1,
                 [b"! Missing {root}/e/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="replaced-by-a-file"),
    pytest.param(("--sfv",), lambda root: remove(root, "b"), ("-r",), 1,
                 [b"! Missing {root}/b/, listed in vsk-crc.txt",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 3 subdirectories 1 are missing."], id="sfv-gone"),
    # Only a recursive verification looks at subdirectories.
    pytest.param((), lambda root: remove(root, "b"), ("-t",), 0, [], id="gone-without-r"),
    # Lists without the records verify as before.
    pytest.param((), lambda root: (remove(root, "b"), strip_records(root)), ("-r",), 0, [], id="list-without-records"),
    # Hidden subdirectories are recorded with --all only, as they are
    # listed; once recorded they are visited and checked without it too.
    pytest.param(("--all",), lambda root: remove(root, ".hid"), ("-r", "--all"), 1,
                 [b"! Missing {root}/.hid/, listed in vsk-crc.txt",
                  b"* 4 subdirectories are listed in vsk-crc.txt, but 3 in the directory.",
                  b"! Out of 4 subdirectories 1 are missing."], id="hidden-gone"),
    pytest.param(("--all",), lambda root: remove(root, ".hid"), ("-r",), 1,
                 [b"! Missing {root}/.hid/, listed in vsk-crc.txt",
                  b"* 4 subdirectories are listed in vsk-crc.txt, but 3 in the directory.",
                  b"! Out of 4 subdirectories 1 are missing."], id="hidden-gone-without-all"),
    pytest.param((), lambda root: os.mkdir(os.path.join(root, ".new")), ("-r",), 0, [], id="hidden-new-unseen"),
    pytest.param((), lambda root: os.mkdir(os.path.join(root, ".new")), ("-r", "--all"), 0,
                 [b"* .new/ is in directory, but not in vsk-crc.txt.",
                  b"* 3 subdirectories are listed in vsk-crc.txt, but 4 in the directory."], id="hidden-new-with-all"),
]


@pytest.mark.parametrize("create, change, verify, status, lines", CASES)
def test_subdirectories_gone_or_new(tree, create, change, verify, status, lines):
    make_tree(tree, dict(TREE, **({".hid": {"h.txt": b"h"}} if "--all" in create else {})))
    assert run_vesk(tree, "-r", "-c", "-1", *create).status == 0
    change(tree)
    result = run_vesk(tree, *verify)
    root = os.fsencode(tree)
    expected = [line.replace(b"{root}", root) for line in lines]
    assert (result.status, [line for line in result.lines if ABOUT_SUBDIRS.fullmatch(line)]) == (status, expected), \
        result
    if status == 0 and "-s" not in verify:
        assert b"Out of 1 files all appear correct." in result.lines
    if "-l" in verify:
        assert log_without_headers(tree / "log.txt") == expected[0] + b"\n"


def test_the_records_in_the_list(tree):
    make_tree(tree, {"f": b"f", "sub two": {}, "a": {"x": {}}, "\u00e9t\u00e9": {}, "zz": b"z"})
    created = run_vesk(tree, "-r", "-c")
    assert created.status == 0
    # The records are in the file only: the screen shows the lines it always did.
    assert not any(b"Subdirector" in line for line in created.lines)
    lines = list_lines(tree / LIST)
    # After the data lines, before the empty line and the totals; in the
    # order of the names' bytes, as the data lines are. (The header, the
    # zone of the times and an empty line come first.)
    assert lines[1:3] == [b"# Time zone: UTC", b""]
    assert lines[3:10] == [lines[3], lines[4], b"# Subdirectories: 3", b"# Subdirectory: a",
                           b"# Subdirectory: sub two", "# Subdirectory: \u00e9t\u00e9".encode(), b""]
    assert lines[3].endswith(b"  f") and lines[4].endswith(b"  zz")
    assert list_lines(tree / "a" / LIST)[3:5] == [b"# Subdirectories: 1", b"# Subdirectory: x"]
    assert list_lines(tree / "a" / "x" / LIST)[3:5] == [b"# Subdirectories: 0", b""]
    # Without -r nothing is recorded: the list is the one it always was.
    assert run_vesk(tree, "-c", "-1").status == 0
    assert not any(b"Subdirector" in line for line in list_lines(tree / LIST))


def test_readers_without_the_records_pass_over_them(tree):
    """The pattern every earlier reader applies to a list's text finds the
    data lines and nothing else; cksfv reads an SFV list with records."""
    make_tree(tree, {"f": b"f", "g": b"g", "sub": {"s": b"s"}})
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    text = (tree / LIST).read_bytes().replace(b"\r\n", b"\n")
    earlier_reader = re.compile(rb"^([^#\n]\S+)\s+(\S+\s+\S+)\s+(\d+)\s\s(.*)\s*$", re.M)
    assert [match[3] for match in earlier_reader.findall(text)] == [b"f", b"g"]
    assert run_vesk(tree, "-r", "-x").status == 0
    assert run_vesk(tree, "-r", "-c", "-1", "--sfv").status == 0
    assert b"; Subdirectory: sub\r\n" in (tree / LIST).read_bytes()
    checked = subprocess.run(["cksfv", "-q", "-f", LIST], cwd=tree, capture_output=True)
    assert checked.returncode == 0, checked
