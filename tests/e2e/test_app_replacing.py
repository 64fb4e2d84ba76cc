"""Replacing a list: the new list keeps the old list's owner and group."""
import os

import pytest

from app_helpers import LIST, OLD_LIST, listed_names, make_tree, run_vesk
from pack_helpers import as_nobody


def owned(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


def test_a_list_root_replaces_keeps_its_owner_and_group(tree):
    # Root making the lists of another user's tree: each list stays the
    # user's, with its mode.
    if os.geteuid() != 0:
        pytest.skip("only root may give a file to another user")
    make_tree(tree, {"a": b"1", "sub": {"b": b"2"}, "mine": {"c": b"3"}})
    owners = {tree: (65534, 65534, 0o640), tree / "sub": (65534, 0, 0o664), tree / "mine": (0, 0, 0o600)}
    for directory, (uid, gid, mode) in owners.items():
        (directory / LIST).write_bytes(OLD_LIST)
        os.chown(directory / LIST, uid, gid)
        os.chmod(directory / LIST, mode)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    assert {directory: owned(directory / LIST) for directory in owners} == owners
    assert listed_names(tree / "sub" / LIST) == [b"b"]
    (tree / "sub" / "new").write_bytes(b"new")
    assert run_vesk(tree, "-r", "--update").status == 0
    assert {directory: owned(directory / LIST) for directory in owners} == owners
    assert listed_names(tree / "sub" / LIST) == [b"b", b"new"]


GROUP = 100     # a group of the system's that the user nobody is given for the run


def test_a_user_who_may_not_give_a_list_away_keeps_its_group(shared_dir):
    # nobody, in the list's group too, replaces root's list in a folder of
    # that group: the new list is nobody's, in the list's group.
    prefix = tuple("--groups=%d" % GROUP if word == "--clear-groups" else word for word in as_nobody())
    root = shared_dir / "tree"
    make_tree(root, {"a": b"1"})
    os.chown(root, 0, GROUP)
    os.chmod(root, 0o775)
    (root / LIST).write_bytes(OLD_LIST)
    os.chown(root / LIST, 0, GROUP)
    os.chmod(root / LIST, 0o664)
    result = run_vesk(root, "-c", "-1", prefix=prefix)
    assert result.status == 0, result
    assert owned(root / LIST) == (65534, GROUP, 0o664)
    assert listed_names(root / LIST) == [b"a"]
