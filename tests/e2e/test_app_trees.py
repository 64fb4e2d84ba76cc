"""Trees as users have them: a new directory without a list, a directory
above lists, a list or log that is a symbolic link, one list path for many
directories, a directory replaced during the run, a file of 10,000,000,000
bytes. Each directory is checked or made as it should be, and nothing
outside the tree is ever touched."""
import os
import shlex
import shutil
import signal

import pytest

from app_helpers import (LIST, OLD_LIST, TerminalRun, crc, data_lines, listed_names, make_tree, run_vesk,
                         syscalls_of_main_thread, write_list)
from pack_helpers import in_mount_namespace, read_only_mount

GIB = 1 << 30


def created(tree, files):
    make_tree(tree, files)
    result = run_vesk(tree, "-r", "-c", "-1")
    assert result.status == 0, result
    return os.fsencode(tree)


def lists_below(root):
    return {os.path.relpath(top, root): open(os.path.join(top, LIST), "rb").read()
            for top, _dirs, files in os.walk(root) if LIST in files}


def test_a_new_directory_without_a_list(tree):
    root = created(tree, {"a": b"1", "old": {"b": b"2"}})
    make_tree(tree, {"new": {"c": b"3", "deeper": {"d": b"4"}}})
    (tree / "old" / "b").write_bytes(b"damaged")

    # Forced verification: the new directory is a problem with its path, and
    # the run goes on, below it too.
    verified = run_vesk(tree, "-r", "-t")
    assert verified.status == 1, verified
    for sub in (b"new", b"new/deeper"):
        assert (b"! Can't read list %s: [Errno 2] No such file or directory: 'vsk-crc.txt'"
                % os.path.join(root, sub, b"vsk-crc.txt")) in verified.lines
    assert any(line.startswith(b"! Bad CRC: ") and line.endswith(b"/old/b") for line in verified.lines)
    assert verified.lines[-2:] == [b"# There were 1 mismatching CRC values found in total!",
                                   b"# There were 2 other problems in total!"]

    # Automatic mode: the new directories get lists; the old one is verified
    # (its damage reported), never accepted into a new list.
    old_list = (tree / "old" / LIST).read_bytes()
    automatic = run_vesk(tree, "-r")
    assert automatic.status == 1, automatic
    assert listed_names(tree / "new" / LIST) == [b"c"]
    assert listed_names(tree / "new" / "deeper" / LIST) == [b"d"]
    assert (tree / "old" / LIST).read_bytes() == old_list
    assert any(line.startswith(b"! Bad CRC: ") and line.endswith(b"/old/b") for line in automatic.lines)


@pytest.mark.parametrize("mode", [(), ("--update",)], ids=["automatic", "update"])
def test_a_directory_that_lost_its_list(tree, mode):
    root = created(tree, {"a": b"1", "old": {"b": b"2", "deeper": {"c": b"3"}}})
    for lost in (tree / "old" / LIST, tree / "old" / "deeper" / LIST):
        lost.unlink()
    (tree / "old" / "b").write_bytes(b"damaged")
    make_tree(tree, {"new": {"n": b"4"}})

    # The top list records old, so old had a list: one made now would call
    # its damaged file correct. Nor is one made below it, whose lists went
    # with it; a new directory still gets one.
    result = run_vesk(tree, "-r", *mode)
    assert result.status == 1, result
    assert [line for line in result.lines if line.startswith(b"! ")] == [
        b"! Missing list %s" % os.path.join(root, b"old", LIST.encode()),
        b"! Missing list %s" % os.path.join(root, b"old", b"deeper", LIST.encode())]
    assert not (tree / "old" / LIST).exists() and not (tree / "old" / "deeper" / LIST).exists()
    assert listed_names(tree / "new" / LIST) == [b"n"]


def test_read_only_media_in_automatic_mode(tree):
    """A folder without a list on a disk that cannot be written: no list
    can be made, which is a problem, and every other folder is verified."""
    root = created(tree, {"listed": {"a": b"1"}, "damaged": {"b": b"2"}})
    make_tree(tree, {"unlisted": {"c": b"3", "deeper": {"d": b"4"}}})
    (tree / "damaged" / "b").write_bytes(b"rot")
    before = lists_below(tree)
    mounts = read_only_mount(tree) + ("cd %s" % shlex.quote(str(tree)),)
    result = run_vesk(tree, "-r", prefix=in_mount_namespace(*mounts))
    assert result.status == 1, result
    why = b"[Errno 30] Read-only file system: 'vsk-crc.txt'"
    # (The folders are visited in the order the file system lists them.)
    assert sorted(line for line in result.lines if line.startswith(b"! ")) == [
        b"! Bad CRC: %s should be %s for %s/damaged/b" % (crc(b"rot"), crc(b"2"), root),
        b"! No list in %s/unlisted, and none can be made: %s" % (root, why),
        b"! No list in %s/unlisted/deeper, and none can be made: %s" % (root, why),
        b"! Out of 1 files 1 have incorrect CRC values."]
    assert b"Out of 1 files all appear correct." in result.lines
    assert lists_below(tree) == before


def test_a_directory_above_lists(tree):
    # Lists made album by album; later `vesk -r` from the folder above them.
    make_tree(tree, {"album1": {"p1": b"photo 1"}, "album2": {"p2": b"photo 2", "extra": {"p3": b"photo 3"}}})
    for album in ("album1", "album2"):
        assert run_vesk(tree / album, "-r", "-c", "-1").status == 0
    before = lists_below(tree)
    (tree / "album2" / "extra" / "p3").write_bytes(b"bit rot")

    result = run_vesk(tree, "-r")
    assert result.status == 1, result
    # The folder above gets a list of its own (it holds no files); every
    # list below is verified and stays as it was.
    assert listed_names(tree / LIST) == []
    after = lists_below(tree)
    del after["."]
    assert after == before
    assert result.lines.count(b"Out of 1 files all appear correct.") == 2
    assert [line for line in result.lines if line.startswith(b"! ")] == [
        b"! Bad CRC: %s should be %s for %s" % (crc(b"bit rot"), crc(b"photo 3"),
                                                os.path.join(os.fsencode(tree), b"album2/extra/p3")),
        b"! Out of 1 files 1 have incorrect CRC values."]


@pytest.fixture
def linked(tree):
    """A tree whose list and log are links to a file outside it."""
    outside = tree.parent / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(OLD_LIST)
    make_tree(tree, {"a": b"1", "sub": {"b": b"2"}})
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    return outside / "precious"


def test_a_list_that_is_a_link(tree, linked):
    root = os.fsencode(tree)
    (tree / "sub" / LIST).unlink()
    os.symlink(linked, tree / "sub" / LIST)
    refused = b"%s: it is a symbolic link, not followed" % os.path.join(root, b"sub", b"vsk-crc.txt")

    created_ = run_vesk(tree, "-r", "-c")
    assert created_.status == 1, created_
    assert b"! Can't write " + refused in created_.lines
    assert listed_names(tree / LIST) == [b"a"]      # the others are made

    verified = run_vesk(tree, "-r", "-t")
    assert verified.status == 1, verified
    assert b"! Can't read list " + refused in verified.lines
    alone = run_vesk(tree / "sub", "-t")
    assert (alone.status, alone.out, alone.err) == (2, b"", b"ABORT: Error reading to vsk-crc.txt: it is a symbolic "
                                                            b"link, not followed\n")
    assert linked.read_bytes() == OLD_LIST

    # Removing the list removes the link, never what it leads to.
    expunged = run_vesk(tree / "sub", "-x")
    assert expunged.status == 0, expunged
    assert not os.path.lexists(tree / "sub" / LIST)
    assert linked.read_bytes() == OLD_LIST


def test_a_log_that_is_a_link(tree, linked):
    root = os.fsencode(tree)
    os.symlink(linked, tree / "errors.log")
    (tree / "a").write_bytes(b"changed")
    (tree / "sub" / "b").write_bytes(b"changed too")
    result = run_vesk(tree, "-r", "-l", os.path.join(root, b"errors.log"))
    assert result.status == 1, result
    bad = [line for line in result.lines if line.startswith(b"! Bad CRC")]
    assert len(bad) == 2
    # Said once, and every error is still shown.
    assert result.lines.count(b"! Can't write to log %s: it is a symbolic link, not followed"
                              % os.path.join(root, b"errors.log")) == 1
    assert linked.read_bytes() == OLD_LIST


def test_a_bad_file_that_is_a_link_loses_the_link_only(tree, linked):
    # -d removes the directory entry the list names: a link goes, what it
    # leads to stays.
    os.symlink(linked, tree / "link")
    assert run_vesk(tree, "-c", "-1").status == 0
    with open(linked, "ab") as f:
        f.write(b"changed\r\n")
    result = run_vesk(tree, "-d")
    assert result.status == 1, result
    assert b"# Deleted %s" % os.path.join(os.fsencode(tree), b"link") in result.lines
    assert not os.path.lexists(tree / "link")
    assert linked.read_bytes() == OLD_LIST + b"changed\r\n"


# (-r -t takes such a name as the one list of the tree: see test_app_path_lists.py)
@pytest.mark.parametrize("words", [["-r", "-c", "-f", "{abs}"], ["-r", "-f", "{abs}"],
                                   ["-r", "-c", "-f", "../lists.txt"], ["-rx", "sub/../x.lst"]],
                         ids=["create", "automatic", "dot-dot", "expunge"])
def test_one_list_path_for_many_directories_is_refused(tree, words):
    make_tree(tree, {"a": b"1", "sub": {"b": b"2"}})
    shared = tree.parent / "lists.txt"
    shared.write_bytes(OLD_LIST)
    words = [os.fsencode(shared) if word == "{abs}" else word for word in words]
    result = run_vesk(tree, *words)
    name = os.fsencode(shared) if os.fsencode(shared) in words else words[-1].encode()
    assert (result.status, result.out) == (2, b"")
    assert result.err == (b"ABORT: With -r each directory needs its own list, but %s would be one file "
                          b"for all of them\n" % name)
    assert shared.read_bytes() == OLD_LIST
    assert sorted(os.listdir(tree)) == ["a", "sub"]


def test_one_list_path_for_one_directory_works(tree):
    make_tree(tree, {"a": b"1"})
    shared = tree.parent / "lists.txt"
    assert run_vesk(tree, "-c", "-f", shared).status == 0
    assert listed_names(shared) == [b"a"]
    assert run_vesk(tree, "-t", "-f", shared).lines == [b"Out of 1 files all appear correct."]


def order_of(root, names):
    """names in the order in which the directory lists them."""
    return sorted(names, key=os.listdir(root).index)


@pytest.mark.parametrize("replaced", ["the-directory", "its-parent"])
def test_a_directory_replaced_by_a_link_during_the_run(tmp_path, replaced):
    """A directory found as a directory and replaced by a link to another
    place before its turn is not entered, so -d cannot delete there."""
    tree, outside = tmp_path / "tree", tmp_path / "outside"
    make_tree(tree, {"d1": {}, "d2": {}})
    if replaced == "the-directory":
        slow, target = order_of(tree, ["d1", "d2"])     # the slow one is visited first
        make_tree(tree / target, {"victim": b"tree's own"})
        swapped, queued = tree / target, tree / target
    else:
        parent, slow = order_of(tree, ["d1", "d2"])     # the parent's pass queues the target
        make_tree(tree / parent, {"target": {"victim": b"tree's own"}})
        swapped, queued = tree / parent, tree / parent / "target"
    make_tree(tree / slow, {"small": b"s"})
    with open(tree / slow / "large", "wb") as f:
        f.truncate(2 * GIB)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0
    # Where the link will lead: a tree of the same shape with other content.
    make_tree(outside, {"target": {"victim": b"other content"}, "victim": b"other content"})
    for path in (outside / "target", outside):
        write_list(path / LIST, [(crc(b"tree's own"), 10, b"victim")])

    run = TerminalRun(tree, "-r", "-t", "-d")
    run.wait_for_line(lambda line: line == b"# Entering %s..." % os.fsencode(tree / slow))
    run.process.send_signal(signal.SIGSTOP)
    try:
        os.rename(swapped, tmp_path / "moved-away")
        os.symlink(outside, swapped)
    finally:
        run.process.send_signal(signal.SIGCONT)
    status, lines, err = run.finish()

    assert status == 1, (lines, err)
    reason = (b"it was replaced by a symbolic link, not followed" if replaced == "the-directory"
              else b"it was replaced during the run")
    assert b"! Can't enter %s: %s" % (os.fsencode(queued), reason) in lines
    assert not [line for line in lines if b"Deleted" in line]
    assert (outside / "victim").read_bytes() == b"other content"
    assert (outside / "target" / "victim").read_bytes() == b"other content"


# What each directory of a tree of small folders may cost the run's main
# thread in system calls, at most, by name: the parent's look at it, its
# opening, listing (the descriptor just opened is not taken back to its
# start; the reads ahead take it over, no copy of it is made) and
# entering, its list read (creation: to know it is a list;
# verification: its lines), and a creation's new list written beside it and
# put in its place later, with others made durable at once (its directory
# is held open until then; the old list is opened once more, to be held
# across the rename and closed on another thread). A list file is never asked whether it is a terminal or
# where it stands, nor read once more to find its end; the directory's path,
# its device (which decides the order of the reads) and the run's process
# number are known already.
CALLS_PER_DIRECTORY = {
    "create": {"newfstatat": 4, "openat": 5, "close": 4, "read": 1, "write": 1, "getdents64": 2,
               "fchdir": 1, "access": 1, "fchmod": 1, "renameat": 1},
    "verify": {"newfstatat": 4, "openat": 2, "close": 2, "read": 1, "getdents64": 2, "fchdir": 1},
}


START_SLACK = 2
HEAP_SLACK = 6


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("work", [("-c", "-1"), ("-t",)], ids=["create", "verify"])
def test_the_system_calls_a_directory_costs(tmp_path, work):
    # The calls a tree of 40 directories makes beyond those of a tree of 10:
    # the run's start and end drop out, 30 directories' calls are left.
    calls = []
    for count in (10, 40):
        root = tmp_path / str(count)
        make_tree(root, {"d%02d" % n: {"f%d" % i: b"%d %d" % (n, i) for i in range(5)} for n in range(count)})
        assert run_vesk(root, "-r", "-c", "-1").status == 0
        calls.append(syscalls_of_main_thread(root, "-r", *work))
    added = calls[1] - calls[0]
    budget = CALLS_PER_DIRECTORY["create" if "-c" in work else "verify"]
    # Standard output is written a buffer at a time: the longer run's lines
    # may take a write or two more, in no relation to its directories. The
    # launcher's start may take a call or two more of a kind (openat,
    # newfstatat, close, flock, geteuid) when other runs of the tool start
    # beside it at once: where it unpacks itself is contended then. The
    # heap may grow a few times more for 30 directories more (brk): a call
    # per directory would still be 30 more.
    allowed = {name: 30 * budget.get(name, 0) + (2 if name == "write" else 0) + START_SLACK
               + (HEAP_SLACK if name == "brk" else 0) for name in added}
    over = {name: count / 30 for name, count in added.items() if count > allowed[name]}
    assert over == {}, added
    # Every directory was done: its list was read (and written).
    assert added["read"] >= 30 and added["renameat" if "-c" in work else "fchdir"] >= 30, added


# zlib.crc32 of 10,000,000,000 zero bytes (5 s to compute with zlib itself).
TEN_GB = 10000000000
TEN_GB_ZERO_CRC = b"2AF1CC17"


def test_a_file_of_ten_billion_bytes(tree):
    make_tree(tree, {"small": b"s"})
    with open(tree / "huge", "wb") as f:
        f.truncate(TEN_GB)          # sparse: no disk space needed
    os.utime(tree / "huge", (947063223, 947063223))
    root = os.fsencode(tree)

    result = run_vesk(tree, "-c", "-1")
    assert result.status == 0, result
    # The size is set apart from the time, and the line reads back.
    assert data_lines(tree / LIST)[0] == TEN_GB_ZERO_CRC + b"  2000-01-05 09:07:03 10000000000  huge"
    assert (tree / LIST).read_bytes().count(b"# 2 files (10000000001 bytes) processed in ") == 1

    # A list as earlier versions wrote it, the size run into the time, is
    # read as well; damage in the file is found.
    with open(tree / "huge", "r+b") as f:
        f.seek(TEN_GB // 2)
        f.write(b"\x01")
    os.utime(tree / "huge", (947063223, 947063223))    # damage that leaves the time as it was
    old_style = (tree / LIST).read_bytes().replace(b"09:07:03 10000000000", b"09:07:0310000000000")
    (tree / LIST).write_bytes(old_style)
    damaged = run_vesk(tree, "-d")
    assert damaged.status == 1, damaged
    assert damaged.lines[0].startswith(b"! Bad CRC: ")
    assert damaged.lines[0].endswith(b" should be %s for %s" % (TEN_GB_ZERO_CRC, os.path.join(root, b"huge")))
    assert damaged.lines[1:] == [b"* same size and time, different content",
                                 b"# Deleted %s" % os.path.join(root, b"huge"),
                                 b"! Out of 2 files 1 have incorrect CRC values."]
