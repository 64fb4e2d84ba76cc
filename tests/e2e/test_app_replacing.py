"""Replacing a list: the new list is on stable storage before it takes the
old one's place, and its directory after; it keeps the old list's owner and
group."""
import os
import re
import subprocess
import tempfile

import pytest

from app_helpers import (HANG_GUARD_SECONDS, LIST, OLD_LIST, leftovers, listed_names, make_tree, run_vesk,
                         tool_environment, vesk_command)
from pack_helpers import as_nobody

TRACED = "fdatasync,fsync,syncfs,rename,renameat,renameat2"
# A line of `strace -f -y`: the process, the call, its arguments (with -y
# a descriptor shows as 5</its/path>), and whether it is complete,
# unfinished or the rest of an unfinished one.
CALL = re.compile(r"(\d+) +(\w+)\((.*?)(?:\) += .*| <unfinished \.\.\.>)$")
RESUMED = re.compile(r"(\d+) +<\.\.\. (\w+) resumed>.*\) += ")
DESCRIPTOR = re.compile(r"\d+<(.*)>$")


def traced(tree, *words):
    """(status, events) of a run under strace: (call, arguments, where it
    began, where it ended) in the order of the trace, every thread's."""
    with tempfile.NamedTemporaryFile("r", suffix=".trace") as log:
        done = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "256", "-e", "trace=" + TRACED, "-e", "signal=none",
                               "-o", log.name] + vesk_command() + list(words), cwd=tree, env=tool_environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=HANG_GUARD_SECONDS)
        lines = log.read().splitlines()
    events, unfinished = [], {}
    for number, line in enumerate(lines):
        resumed = RESUMED.match(line)
        if resumed:
            event = unfinished.pop((resumed.group(1), resumed.group(2)))
            event[3] = number
            continue
        call = CALL.match(line)
        if call:
            event = [call.group(2), [a.strip().strip('"') for a in call.group(3).split(", ")], number, number]
            if line.endswith("<unfinished ...>"):
                unfinished[(call.group(1), call.group(2))] = event
            events.append(event)
    return done.returncode, events


def check_durable_order(tree, events, directories):
    """Each directory's new list was synced before it replaced the old one,
    and the directory after: each by itself, or by a sync of the whole file
    system the tree is on."""
    def in_tree(event):
        return DESCRIPTOR.match(event[1][0]).group(1).startswith(str(tree) + "/")

    for directory in directories:
        renames = [event for event in events if event[0].startswith("rename")
                   and DESCRIPTOR.match(event[1][0]).group(1) == str(directory) and event[1][3] == LIST]
        assert len(renames) == 1, (directory, renames)
        _call, arguments, began, ended = renames[0]
        temporary = os.path.join(directory, arguments[1])
        assert re.fullmatch(r"\.vsk-crc\.txt\.\d+-\d+\.tmp", arguments[1]), arguments
        synced = [event for event in events if event[0] in ("fdatasync", "fsync", "syncfs") and event[3] < began
                  and (event[0] == "syncfs" and in_tree(event)
                       or DESCRIPTOR.match(event[1][0]).group(1) == temporary)]
        assert synced, "the new list of %s took its place before it was on stable storage" % directory
        after = [event for event in events if event[0] in ("fsync", "syncfs") and event[2] > ended
                 and (event[0] == "syncfs" and in_tree(event)
                      or DESCRIPTOR.match(event[1][0]).group(1) == str(directory))]
        assert after, "the directory %s was not synced after its list took its place" % directory


def old_lists(tree):
    for directory in (tree, tree / "sub", tree / "sub" / "deeper"):
        (directory / LIST).write_bytes(OLD_LIST)


def changed_files(tree):
    old_lists(tree)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    for directory in (tree, tree / "sub", tree / "sub" / "deeper"):
        (directory / "new").write_bytes(b"new")


# (how the tree is before, the run's words)
REPLACEMENTS = {
    "creation-over-old-lists": (old_lists, ["-r", "-c", "-1"]),
    "new-lists": (lambda tree: None, ["-r", "-c", "-1"]),
    "automatic-mode": (lambda tree: None, ["-r"]),
    "update": (changed_files, ["-r", "--update"]),
}


@pytest.mark.parametrize("prepare, words", list(REPLACEMENTS.values()), ids=list(REPLACEMENTS))
def test_a_new_list_is_durable_before_it_replaces_the_old_one(tree, prepare, words):
    make_tree(tree, {"a": b"1", "sub": {"b": b"2", "deeper": {"c": b"3"}}})
    prepare(tree)
    status, events = traced(tree, *words)
    assert status == 0
    check_durable_order(tree, events, [tree, tree / "sub", tree / "sub" / "deeper"])
    assert leftovers(tree) == []
    assert listed_names(tree / "sub" / "deeper" / LIST)[:1] == [b"c"]


def test_a_directory_visited_again_finds_its_new_list_in_place(tree):
    # Lists made durable together wait a while; a second visit of the same
    # directory in one run still verifies what the first one made.
    make_tree(tree, {"one": {"a": b"1"}})
    result = run_vesk(tree, "--directory", "one", "--directory", "one")
    assert result.status == 0, result
    assert result.lines[-2:] == [b"Out of 1 files all appear correct.",
                                 result.lines[-1]] and result.lines[-1].startswith(b"# Scanned 2 directories")
    assert listed_names(tree / "one" / LIST) == [b"a"]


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
