"""Moves between folders: in a recursive verification, a listed file missing
from its folder whose size and CRC exactly one new file elsewhere in the run
has (and no other missing file) is noted as moved ("* moved: a/x -> b/y"),
not as one missing and one new file; never on a guess among several. Moves
only report: nothing is deleted and no list is changed."""
import os
import shutil

import pytest

from app_helpers import LIST, make_tree, run_vesk

TREE = {"a": {"x": b"moving", "keep": b"keep"}, "b": {"w": b"stays"}, "c": {"v": b"also"}}


def move(old, new):
    return lambda root: os.rename(os.path.join(root, old), os.path.join(root, new))


def copy(old, new):
    return lambda root: shutil.copyfile(os.path.join(root, old), os.path.join(root, new))


def write(name, content):
    def change(root):
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    return change


def steps(*changes):
    def change(root):
        for one in changes:
            one(root)
    return change


# (options of the creation, the change, status of "vesk -r -t", lines it
# must print, lines it must not print; {root} stands for the tree's path).
CASES = [
    pytest.param([], move("a/x", "b/y"), 0, [b"* moved: {root}/a/x -> {root}/b/y"],
                 [b"! Missing {root}/a/x, listed in " + LIST.encode(),
                  b"* {root}/b/y is in directory, but not in " + LIST.encode() + b"."], id="moved"),
    pytest.param(["--sfv"], move("a/x", "c/x"), 0, [b"* moved: {root}/a/x -> {root}/c/x"], [], id="sfv-same-name"),
    pytest.param([], steps(move("a/x", "b/y"), copy("b/y", "c/z")), 1,
                 [b"! Missing {root}/a/x, listed in " + LIST.encode(),
                  b"* {root}/b/y is in directory, but not in " + LIST.encode() + b".",
                  b"* {root}/c/z is in directory, but not in " + LIST.encode() + b"."],
                 [b"* moved: {root}/a/x -> {root}/b/y"], id="two-candidates"),
    pytest.param([], steps(move("a/x", "b/y"), write("b/y", b"moving and changed")), 1,
                 [b"! Missing {root}/a/x, listed in " + LIST.encode()], [b"* moved: {root}/a/x -> {root}/b/y"],
                 id="changed-on-the-way"),
]


@pytest.mark.parametrize("create, change, status, present, absent", CASES)
def test_moves_between_folders(tree, create, change, status, present, absent):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", *create).status == 0
    change(str(tree))
    lists = {path: path.read_bytes() for path in tree.rglob(LIST)}
    result = run_vesk(tree, "-r", "-t", "-d")
    assert result.status == status, result
    root = os.fsencode(tree)
    for line in present:
        assert line.replace(b"{root}", root) in result.lines, result
    for line in absent:
        assert line.replace(b"{root}", root) not in result.lines, result
    # Moves only report.
    assert {path: path.read_bytes() for path in tree.rglob(LIST)} == lists
    assert not any(line.startswith(b"# Deleted") for line in result.lines)


def test_two_missing_files_of_one_content_are_not_guessed(tree):
    make_tree(tree, {"a": {"x": b"same"}, "b": {"x": b"same"}, "c": {}})
    assert run_vesk(tree, "-r", "-c").status == 0
    os.rename(tree / "a" / "x", tree / "c" / "y")
    os.remove(tree / "b" / "x")
    result = run_vesk(tree, "-r", "-t")
    assert result.status == 1, result
    assert not any(line.startswith(b"* moved") for line in result.lines), result
    assert b"# There were 2 missing or unreadable files in total!" in result.lines


def test_a_move_within_one_tree_list(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "--one-list", "-f", "t.sfv", "--sfv").status == 0
    os.rename(tree / "a" / "x", tree / "c" / "x")
    result = run_vesk(tree, "-r", "-t", "-f", "t.sfv")
    assert result.status == 0, result
    assert b"* moved: %s/a/x -> %s/c/x" % (os.fsencode(tree), os.fsencode(tree)) in result.lines


def test_without_r_a_file_gone_from_its_folder_is_missing(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c").status == 0
    os.rename(tree / "a" / "x", tree / "b" / "y")
    result = run_vesk(tree / "a", "-t")
    assert result.status == 1, result
    assert b"! Missing %s/a/x, listed in %s" % (os.fsencode(tree), LIST.encode()) in result.lines
