"""Replacing a list: the new list is on stable storage before it takes the
old one's place, and its directory after; it keeps the old list's owner and
group; and the temporary lists that killed runs left behind are removed by
a later run that writes the list there, never those of a live run, and
nothing that is not such a temporary list."""
import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

from app_helpers import (HANG_GUARD_SECONDS, LIST, OLD_LIST, leftovers, listed_names, make_tree, run_vesk,
                         tool_environment, vesk_command)
from pack_helpers import as_nobody, require_mount_namespace
from test_app_native_crc import reading_far_into, sparse_file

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


def few_descriptors():
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def test_lists_that_wait_leave_the_run_the_descriptors_it_reads_with(tree):
    # A process allowed few descriptors: the lists that wait to be put in
    # place together never take those that reading the files needs.
    make_tree(tree, {"d%03d" % n: {"f": b"%d" % n} for n in range(300)})
    done = subprocess.run(vesk_command() + ["-r", "-c", "-1"], cwd=tree, env=tool_environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=few_descriptors,
                          timeout=HANG_GUARD_SECONDS)
    assert (done.returncode, done.stderr) == (0, b""), done
    assert not [line for line in done.stdout.splitlines() if line.startswith(b"!")], done.stdout
    assert all(listed_names(tree / ("d%03d" % n) / LIST) == [b"f"] for n in range(300))
    assert leftovers(tree) == []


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


def temporary(pid, attempt=0, list_name=LIST):
    return ".%s.%d-%d.tmp" % (list_name, pid, attempt)


def no_such_process():
    """A process number no process can have: above the system's largest."""
    with open("/proc/sys/kernel/pid_max") as f:
        return int(f.read()) + 1


def start_writing(tree, *words):
    """A run that writes the list of tree and reads a file that never ends
    (.endless, with --all); the process once its temporary list exists."""
    endless = sparse_file(tree / ".endless")
    process = subprocess.Popen(vesk_command() + ["-c", "-1", "--all"] + list(words), cwd=tree,
                               env=tool_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while not (leftovers(tree) and reading_far_into(process.pid, endless)):
        assert process.poll() is None and time.monotonic() < deadline, "the run never began its list"
        time.sleep(0.01)
    return process


def test_a_killed_run_s_temporary_list_is_removed_by_the_next_run_that_writes_the_list(tree):
    make_tree(tree, {"a": b"1"})
    (tree / LIST).write_bytes(OLD_LIST)
    killed = start_writing(tree)
    killed.kill()
    killed.wait(timeout=HANG_GUARD_SECONDS)
    killed.stderr.close()
    [left] = leftovers(tree)
    assert os.path.basename(left) == temporary(killed.pid)
    assert (tree / LIST).read_bytes() == OLD_LIST

    # A verification writes nothing (the old list names a file that is gone).
    verified = run_vesk(tree, "-t")
    assert verified.status == 1, verified
    assert leftovers(tree) == [left]
    created = run_vesk(tree, "-c", "-1")
    assert created.status == 0, created
    assert created.lines == [b"* Removed %s, left by a run that was killed" % os.fsencode(left)]
    assert leftovers(tree) == []
    assert listed_names(tree / LIST) == [b"a"]


def test_a_live_run_s_temporary_list_is_kept(tree):
    make_tree(tree, {"a": b"1"})
    live = start_writing(tree)
    try:
        [writing] = leftovers(tree)
        # A run beside it, without --all, passes the endless file by.
        beside = run_vesk(tree, "-c", "-1")
        assert (beside.status, beside.out) == (0, b""), beside
        assert leftovers(tree) == [writing]
        assert listed_names(tree / LIST) == [b"a"]
    finally:
        live.send_signal(signal.SIGTERM)
        live.wait(timeout=HANG_GUARD_SECONDS)
        live.stderr.close()
    assert leftovers(tree) == []


def test_a_number_given_again_to_a_later_process_does_not_keep_a_temporary_list(tree):
    # The run is process 1 of a process namespace of its own, started after
    # a temporary list of a process 1 from before last changed: that writer
    # is gone. A temporary list of process 1 made just before the run may
    # be the run's own for all it can tell, and stays.
    require_mount_namespace()
    make_tree(tree, {"a": b"1"})
    (tree / temporary(1, 0)).write_bytes(b"# vesk CRC data - cut short")
    time.sleep(2.5)
    (tree / temporary(1, 1)).write_bytes(b"# vesk CRC data - cut short")
    result = run_vesk(tree, "-c", "-1", prefix=("unshare", "--pid", "--fork", "--mount-proc"))
    assert result.status == 0, result
    assert result.lines == [b"* Removed %s, left by a run that was killed" % os.path.join(os.fsencode(tree),
                                                                                         temporary(1, 0).encode())]
    assert sorted(os.listdir(tree)) == sorted(["a", LIST, temporary(1, 1)])


def make_symbolic_link(path):
    os.symlink("a", path)


def make_directory(path):
    os.mkdir(path)


def make_file(path):
    with open(path, "wb") as f:
        f.write(b"someone's notes")


# Entries whose names look like a temporary list of a process that does not
# exist but are no such list, or not of this list: none is removed.
NOT_LEFT_BEHIND = {
    "a-directory": (make_directory, "{temporary}"),
    "a-symbolic-link": (make_symbolic_link, "{temporary}"),
    "another-list-s": (make_file, ".other.txt.{pid}-0.tmp"),
    "not-hidden": (make_file, "vsk-crc.txt.{pid}-0.tmp"),
    "a-leading-zero": (make_file, ".vsk-crc.txt.0{pid}-0.tmp"),
    "no-attempt": (make_file, ".vsk-crc.txt.{pid}.tmp"),
    "a-suffix-after": (make_file, "{temporary}~"),
    "process-zero": (make_file, ".vsk-crc.txt.0-0.tmp"),
}


@pytest.mark.parametrize("make, pattern", list(NOT_LEFT_BEHIND.values()), ids=list(NOT_LEFT_BEHIND))
def test_nothing_but_a_temporary_list_of_this_list_is_removed(tree, make, pattern):
    make_tree(tree, {"a": b"1"})
    pid = no_such_process()
    name = pattern.format(pid=pid, temporary=temporary(pid))
    make(tree / name)
    result = run_vesk(tree, "-c", "-1")
    assert (result.status, result.out) == (0, b""), result
    assert os.path.lexists(tree / name)
    assert (tree / "a").read_bytes() == b"1"
