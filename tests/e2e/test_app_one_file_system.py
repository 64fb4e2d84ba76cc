"""--one-file-system: a recursive run stays on the file system of the
directory it starts in. A tmpfs mounted inside the tree (in a private mount
namespace) is passed over, said once, never written to, and neither
missing nor new; without the option the walk goes into it as before."""
import os

import pytest

from app_helpers import LIST, list_lines, listed_names, make_tree, run_vesk
from pack_helpers import require_mount_namespace

TREE = {"top.txt": b"top", "a": {"a.txt": b"a", "mnt": {}}, "b": {"b.txt": b"b"}}
MOUNT = os.path.join("a", "mnt")

# Mount a tmpfs with one file in it, run the command, then write what the
# tmpfs holds to a file outside it; the status is the command's.
WITH_TMPFS = """
mount_point=$1 holds=$2
shift 2
mount -t tmpfs -o size=1m tmpfs "$mount_point" || exit 99
echo sentinel > "$mount_point/inside.txt"
"$@"
status=$?
ls -A "$mount_point" > "$holds"
exit $status
"""


def run_with_tmpfs(tree, tmp_path, *words):
    """(the run's Result, the names the tmpfs at a/mnt held after it)."""
    require_mount_namespace()
    holds = tmp_path / "holds.txt"
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c", WITH_TMPFS, "sh",
              str(tree / MOUNT), str(holds))
    result = run_vesk(tree, *words, prefix=prefix)
    assert result.status != 99, result
    return result, holds.read_text().split()


def records(path):
    return [line.split(b": ", 1)[1] for line in list_lines(path) if line.startswith(b"# Subdirectory: ")]


def no_lists(_tree):
    pass


def lists_recording_mnt(tree):
    """Lists made before the mount: a's records mnt, and mnt (below the
    mount point) has its own."""
    assert run_vesk(tree, "-r", "-c").status == 0
    assert records(tree / "a" / LIST) == [b"mnt"]


def lists_before_mnt(tree):
    """Lists made before the mount point was made: a's records nothing."""
    os.rmdir(tree / MOUNT)
    assert run_vesk(tree, "-r", "-c").status == 0
    os.mkdir(tree / MOUNT)


# (the lists made before, the words, the status, the lists the run leaves,
# the records of a's list after it).
CASES = [
    pytest.param(no_lists, ["-r", "-c", "--one-file-system"], 0, [".", "a", "b"], [], id="create"),
    pytest.param(no_lists, ["-r", "--one-file-system"], 0, [".", "a", "b"], [], id="automatic"),
    pytest.param(lists_recording_mnt, ["-r", "-t", "--one-file-system"], 0, [".", "a", "b", "a/mnt"], [b"mnt"],
                 id="verify-recorded"),
    pytest.param(lists_before_mnt, ["-r", "-t", "--one-file-system"], 0, [".", "a", "b"], [],
                 id="verify-unrecorded"),
    pytest.param(lists_recording_mnt, ["-r", "--update", "--one-file-system"], 0, [".", "a", "b", "a/mnt"],
                 [b"mnt"], id="update-keeps-the-record"),
    pytest.param(lists_before_mnt, ["-r", "--update", "--one-file-system"], 0, [".", "a", "b"], [],
                 id="update-adds-no-record"),
    pytest.param(no_lists, ["-r", "-c", "--one-file-system", "--directory", "a", "--directory", "b"], 0,
                 ["a", "b"], [], id="each-directory-its-own-start"),
]


@pytest.mark.parametrize("lists_before, words, status, lists, a_records", CASES)
def test_the_walk_stays_on_its_file_system(tree, tmp_path, lists_before, words, status, lists, a_records):
    make_tree(tree, TREE)
    lists_before(tree)
    result, held = run_with_tmpfs(tree, tmp_path, *words)
    assert result.status == status, result
    # Nothing was written into the tmpfs, nor read there.
    assert held == ["inside.txt"], result
    assert not [line for line in result.lines if b"inside.txt" in line], result
    note = b"# Not entering %s: another file system" % bytes(tree / MOUNT)
    assert result.lines.count(note) == 1, result
    # The mount point is neither missing nor new.
    assert not [line for line in result.lines if line.startswith(b"!") or b"mnt/ is in directory" in line], result
    made = sorted(os.path.relpath(folder, tree) for folder, _dirs, files in os.walk(tree) if LIST in files)
    assert made == sorted(lists)
    assert records(tree / "a" / LIST) == a_records
    assert listed_names(tree / "a" / LIST) == [b"a.txt"]


def test_without_the_option_the_walk_enters_the_mount(tree, tmp_path):
    make_tree(tree, TREE)
    result, held = run_with_tmpfs(tree, tmp_path, "-r", "-c")
    assert result.status == 0, result
    assert sorted(held) == ["inside.txt", LIST]
    assert b"# Entering %s..." % bytes(tree / MOUNT) in result.lines
