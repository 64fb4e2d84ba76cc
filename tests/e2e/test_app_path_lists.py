"""Lists that name files in subfolders by their paths ("sub/x", "sub\\x" as
tools on Windows write them, "./x"): each such file is checked at its path;
an update never drops such a line, and a subfolder's own list never stands
in for it; a path that leaves the list's folder is refused for its line; -d
never deletes a file named by a path. One list for a whole tree
(--one-list), and a list kept outside the tree it checks."""
import os
import shutil
import subprocess

import pytest

from app_helpers import LIST, crc, list_lines, make_tree, run_vesk
from pack_helpers import in_mount_namespace

TREE = {"a.txt": b"a", "sub": {"b.txt": b"b", "deep": {"c d.txt": b"c"}}}
# Each file of TREE, by its path from the top, and its content.
FILES = {"a.txt": b"a", "sub/b.txt": b"b", "sub/deep/c d.txt": b"c"}


def sfv_list(names, separator="/", lead="", line_end=b"\r\n"):
    """An SFV list as other tools write it: comments, then "name CRC"."""
    lines = [b"; made by another tool", b";"]
    for name in names:
        written = lead + name.replace("/", separator)
        lines.append(written.encode() + b" " + crc(FILES[name]))
    return b"".join(line + line_end for line in lines)


def vesk_form_list(names):
    return b"".join(b"%s  2000-01-05 09:07:03 %10d  %s\r\n" % (crc(FILES[name]), len(FILES[name]), name.encode())
                    for name in names)


def damage(root, name):
    with open(os.path.join(root, name), "r+b") as f:
        f.write(b"X")


def remove(root, name):
    os.remove(os.path.join(root, name))


# (the list's bytes, the change made to the tree, the status of "-t -f
# t.sfv", the lines it must print with {root} for the tree's path).
NAMED = [
    pytest.param(sfv_list(FILES), None, 0, [b"Out of 3 files all appear correct."], id="slashes"),
    pytest.param(sfv_list(FILES, separator="\\"), None, 0, [b"Out of 3 files all appear correct."],
                 id="backslashes"),
    pytest.param(sfv_list(FILES, lead="./", line_end=b"\n"), None, 0, [b"Out of 3 files all appear correct."],
                 id="dot-slash-lf"),
    pytest.param(vesk_form_list(FILES), None, 0, [b"Out of 3 files all appear correct."], id="vesk-form"),
    pytest.param(sfv_list(FILES, separator="\\"), lambda root: damage(root, "sub/deep/c d.txt"), 1,
                 [b"! Bad CRC: %s should be %s for {root}/sub/deep/c d.txt" % (crc(b"X"), crc(b"c")),
                  b"! Out of 3 files 1 have incorrect CRC values."], id="bad"),
    pytest.param(vesk_form_list(FILES), lambda root: damage(root, "sub/b.txt"), 1,
                 [b"! Bad CRC: %s should be %s for {root}/sub/b.txt" % (crc(b"X"), crc(b"b")),
                  b"* changed after the list was made: modified {time}, 2000-01-05 09:07:03 when listed"],
                 id="cause"),
    pytest.param(sfv_list(FILES), lambda root: remove(root, "sub/b.txt"), 1,
                 [b"! Missing {root}/sub/b.txt, listed in t.sfv", b"! Out of 3 files 1 are missing."],
                 id="missing"),
    pytest.param(sfv_list(FILES), lambda root: os.rename(os.path.join(root, "sub"), os.path.join(root, "gone")), 1,
                 [b"! Missing {root}/sub/b.txt, listed in t.sfv", b"! Missing {root}/sub/deep/c d.txt, listed in t.sfv"],
                 id="folder-missing"),
    pytest.param(sfv_list(FILES), lambda root: (shutil.move(os.path.join(root, "sub"), os.path.join(root, "real")),
                                                os.symlink("real", os.path.join(root, "sub"))), 1,
                 [b"! Can't read {root}/sub/b.txt: a folder on its path is a link (not followed) or not a folder"],
                 id="folder-link"),
]


@pytest.mark.parametrize("content, change, status, expected", NAMED)
def test_files_named_by_paths_are_checked_there(tree, content, change, status, expected):
    make_tree(tree, TREE)
    (tree / "t.sfv").write_bytes(content)
    if change:
        change(str(tree))
    result = run_vesk(tree, "-t", "-f", "t.sfv")
    assert result.status == status, result
    root = os.fsencode(tree)
    modified = b""
    if (tree / "sub" / "b.txt").exists():
        import time
        modified = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(os.stat(tree / "sub" / "b.txt").st_mtime)).encode()
    for line in expected:
        assert line.replace(b"{root}", root).replace(b"{time}", modified) in result.lines, result
    assert not (tree / "sub" / "t.sfv").exists()


# Lines whose paths leave the list's folder: refused for their line, never read.
OUTSIDE = [b"../outside.txt", b"sub/../../outside.txt", b"%s", b"..\\outside.txt", b"C:\\outside.txt"]


@pytest.mark.parametrize("name", OUTSIDE, ids=["dot-dot", "inner-dot-dot", "absolute", "backslash-dot-dot", "drive"])
def test_paths_that_leave_the_folder_are_refused(tmp_path, name):
    root = tmp_path / "tree"
    make_tree(root, TREE)
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside")
    if name == b"%s":
        name = os.fsencode(outside)
    (root / "t.sfv").write_bytes(sfv_list(["a.txt"]) + name + b" 00000000\r\n")
    result = run_vesk(root, "-d", "-t", "-f", "t.sfv")
    assert result.status == 1, result
    # (a backslash is shown escaped, as in every line the tool prints)
    assert (b"! Line 4 of %s/t.sfv names a file outside its folder, not read: %s"
            % (os.fsencode(root), name.replace(b"\\", b"\\\\"))
            in result.lines), result
    assert b"! Out of 2 files 1 could not be checked." in result.lines
    assert outside.read_bytes() == b"outside"


def test_update_keeps_path_lines_and_makes_no_list_below(tree):
    """The laundering of damage: an update that dropped the lines of files
    in subfolders as gone and made the subfolder a list of its own would
    call the damaged file correct."""
    make_tree(tree, TREE)
    content = sfv_list(FILES)
    (tree / "t.sfv").write_bytes(content)
    damage(str(tree), "sub/b.txt")
    updated = run_vesk(tree, "-r", "--update", "-f", "t.sfv")
    assert updated.status == 0, updated
    assert not any(line.startswith(b"# Dropped") for line in updated.lines), updated
    assert (tree / "t.sfv").read_bytes() == content
    assert not (tree / "sub" / "t.sfv").exists() and not (tree / "sub" / "deep" / "t.sfv").exists()
    checked = run_vesk(tree, "-r", "-t", "-f", "t.sfv")
    assert checked.status == 1, checked
    assert b"! Bad CRC: %s should be %s for %s/sub/b.txt" % (crc(b"X"), crc(b"b"), os.fsencode(tree)) in checked.lines


@pytest.mark.parametrize("mode", ["-t", "automatic"])
def test_a_subfolders_own_list_does_not_shadow_a_path_line(tree, mode):
    make_tree(tree, TREE)
    (tree / "t.sfv").write_bytes(sfv_list(FILES))
    damage(str(tree), "sub/b.txt")
    # A list made in the subfolder from its damaged content.
    (tree / "sub" / "t.sfv").write_bytes(b"b.txt %s\r\n" % crc(b"X"))
    result = run_vesk(tree, "-r", "-f", "t.sfv", *([mode] if mode != "automatic" else []))
    assert result.status == 1, result
    assert b"! Bad CRC: %s should be %s for %s/sub/b.txt" % (crc(b"X"), crc(b"b"), os.fsencode(tree)) in result.lines


# (how the list names the damaged file, the line -d gives for it; None: deleted)
DELETIONS = [
    pytest.param("sub/b.txt", b"! Not deleted {root}/sub/b.txt: the list names it by a path into a subfolder",
                 id="path"),
    pytest.param("./a.txt", b"! Not deleted {root}/a.txt: the list names ./a.txt, not this name", id="dot-slash"),
    pytest.param("a.txt", None, id="own-name"),
]


@pytest.mark.parametrize("listed, line", DELETIONS)
def test_delete_asks_for_the_very_name(tree, listed, line):
    make_tree(tree, TREE)
    path = listed[2:] if listed.startswith("./") else listed
    (tree / "t.sfv").write_bytes(b"%s %s\r\n" % (listed.encode(), crc(FILES[path])))
    damage(str(tree), path)
    result = run_vesk(tree, "-d", "-t", "-f", "t.sfv")
    assert result.status == 1, result
    root = os.fsencode(tree)
    if line is None:
        assert b"# Deleted %s/%s" % (root, path.encode()) in result.lines, result
        assert not (tree / path).exists()
    else:
        assert line.replace(b"{root}", root) in result.lines, result
        assert (tree / path).read_bytes()[:1] == b"X"


def unnamed_file(root):
    (root / "sub" / "deep" / "new.txt").write_bytes(b"new")


# (form options, change after the creation, status of the verification,
# a line it must print with {root}).
ONE_LIST = [
    pytest.param([], None, 0, b"Out of 3 files all appear correct.", id="vesk-form"),
    pytest.param(["--sfv"], None, 0, b"Out of 3 files all appear correct.", id="sfv"),
    pytest.param([], unnamed_file, 0, b"* {root}/sub/deep/new.txt is in directory, but not in {root}/t.sfv.",
                 id="new-file"),
    pytest.param(["--sfv"], lambda root: damage(str(root), "sub/deep/c d.txt"), 1,
                 b"! Bad CRC: %s should be %s for {root}/sub/deep/c d.txt" % (crc(b"X"), crc(b"c")), id="bad"),
]


@pytest.mark.parametrize("form, change, status, expected", ONE_LIST)
def test_one_list_for_a_whole_tree(tree, form, change, status, expected):
    make_tree(tree, TREE)
    made = run_vesk(tree, "-r", "-c", "--one-list", "-f", "t.sfv", *form)
    assert made.status == 0, made
    data = [line for line in list_lines(tree / "t.sfv") if line and not line.startswith((b"#", b";"))]
    for name, content in FILES.items():
        assert [line for line in data if line.endswith(b"  " + name.encode()) or line.startswith(
            name.encode() + b" ")] == [line for line in data if name.encode() in line], data
    assert len(data) == 3, data
    assert sorted(os.listdir(tree / "sub")) == ["b.txt", "deep"]
    assert sorted(os.listdir(tree / "sub" / "deep")) == ["c d.txt"]
    if change:
        change(tree)
    result = run_vesk(tree, "-r", "-t", "-f", "t.sfv")
    assert result.status == status, result
    assert expected.replace(b"{root}", os.fsencode(tree)) in result.lines, result


def test_list_kept_outside_a_read_only_tree(tmp_path):
    """vesk -r -t -f /lists/photos.crc --directory /mnt/photos: the list is
    made where -f names it and nowhere else, and the check writes nothing
    into the tree (here mounted read-only)."""
    root, lists = tmp_path / "photos", tmp_path / "lists"
    make_tree(root, TREE)
    lists.mkdir()
    shelf = lists / "photos.crc"
    made = run_vesk(tmp_path, "-r", "-c", "--one-list", "-f", shelf, "--directory", root)
    assert made.status == 0, made
    assert os.listdir(lists) == ["photos.crc"]
    assert sorted(os.listdir(root)) == ["a.txt", "sub"] and sorted(os.listdir(root / "sub")) == ["b.txt", "deep"]
    damage(str(root), "sub/b.txt")
    read_only = in_mount_namespace("mount --bind %s %s" % (root, root), "mount -o remount,bind,ro %s" % root)
    result = run_vesk(tmp_path, "-r", "-t", "-f", shelf, "--directory", root, prefix=read_only)
    assert result.status == 1, result
    assert b"! Bad CRC: %s should be %s for %s/sub/b.txt" % (crc(b"X"), crc(b"b"), os.fsencode(root)) in result.lines
    assert b"! Out of 3 files 1 have incorrect CRC values." in result.lines
    assert not any(line.startswith(b"! Can't") for line in result.lines), result


REFUSED = [
    pytest.param(["--one-list", "-c"], b"ABORT: --one-list lists a whole tree: it needs -r", id="without-r"),
    pytest.param(["-r", "--one-list", "--directory", "one", "--directory", "two"],
                 b"ABORT: --one-list makes one list for one tree, but --directory names several", id="two-trees"),
]


@pytest.mark.parametrize("words, message", REFUSED)
def test_one_list_refusals(tree, words, message):
    make_tree(tree, {"one": {"a": b"1"}, "two": {"b": b"2"}})
    result = run_vesk(tree, *words)
    assert (result.status, result.out, result.err) == (2, b"", message + b"\n")
    assert not (tree / LIST).exists()


peers = pytest.mark.skipif(shutil.which("rhash") is None, reason="rhash (.ci/test-packages) is not installed")


@peers
@pytest.mark.parametrize("recurse", [[], ["-r"]], ids=["flat", "recursive"])
def test_a_peers_tree_list_verifies(tmp_path, recurse):
    root = tmp_path / "tree"
    make_tree(root, TREE)
    listed = subprocess.run(["rhash", "-r", "--sfv", "."], cwd=root, capture_output=True, check=True).stdout
    (root / "t.sfv").write_bytes(listed)
    result = run_vesk(root, "-t", "-f", "t.sfv", *recurse)
    assert result.status == 0, result
    assert b"Out of 3 files all appear correct." in result.lines
    damage(str(root), "sub/deep/c d.txt")
    result = run_vesk(root, "-t", "-f", "t.sfv", *recurse)
    assert result.status == 1, result


@peers
def test_the_peer_reads_vesks_tree_list(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "--one-list", "--sfv", "-f", "t.sfv").status == 0
    checked = subprocess.run(["rhash", "-c", "t.sfv"], cwd=tree, capture_output=True)
    assert checked.returncode == 0, checked
    damage(str(tree), "sub/b.txt")
    checked = subprocess.run(["rhash", "-c", "t.sfv"], cwd=tree, capture_output=True)
    assert checked.returncode != 0, checked


def test_a_lost_list_below_a_list_that_names_paths_is_still_lost(tree):
    """A folder a path list covers gets no list of its own; one its
    parent's list records had one, and losing it is a problem all the same."""
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c").status == 0
    with open(tree / LIST, "ab") as f:
        f.write(b"%s  2000-01-05 09:07:03 %10d  sub/b.txt\r\n" % (crc(b"b"), 1))
    (tree / "sub" / LIST).unlink()
    result = run_vesk(tree, "-r")
    assert result.status == 1, result
    assert b"! Missing list %s/sub/%s" % (os.fsencode(tree), LIST.encode()) in result.lines
    assert not (tree / "sub" / LIST).exists()


@pytest.mark.parametrize("how", [["--exclude", "*.tmp"], []], ids=["option", "ignore-file"])
def test_a_tree_list_leaves_out_excluded_new_files(tree, how):
    """Below a list that names paths, an excluded file is not new, as in a
    folder's own pass; a file the list names is checked whatever the
    patterns say."""
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "--one-list", "-f", "t.sfv", "--sfv").status == 0
    (tree / "sub" / "junk.tmp").write_bytes(b"junk")
    (tree / "sub" / "deep" / "fresh.txt").write_bytes(b"fresh")
    damage(tree, "sub/b.txt")
    if not how:
        (tree / ".veskignore").write_bytes(b"*.tmp\n")
    result = run_vesk(tree, "-r", "-t", "-f", "t.sfv", "--exclude", "b.txt", *how)
    assert result.status == 1, result
    assert b"! Bad CRC: %s should be %s for %s/sub/b.txt" % (crc(b"X"), crc(b"b"), bytes(tree)) in result.lines
    assert b"* %s/sub/deep/fresh.txt is in directory, but not in %s/t.sfv." % (bytes(tree), bytes(tree)) \
        in result.lines, result
    assert b"junk.tmp" not in result.out, result
