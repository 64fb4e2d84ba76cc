"""--update: each list gains lines for new files and loses those of files
that are gone, one line said for each; the files it lists are never read
again, and every other line stays byte for byte. A list that holds a line
that is not a list line, or is a symbolic link, is refused and left as it
is; a failed or interrupted update leaves the old list whole, and one
rewritten by another program while the update runs is left as that program
wrote it."""
import os
import shlex
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

from app_helpers import (LIST, data_lines, leftovers, list_lines, listed_names, make_tree, run_vesk, tool_environment,
                         vesk_command)
from pack_helpers import HANG_GUARD_SECONDS, in_mount_namespace, read_only_mount
from test_app_native_crc import reading_far_into, sparse_file

TREE = {"a": b"alpha", "b": b"bravo", "sub": {"s": b"sierra"}}


@dataclass
class Case:
    change: Callable                # (root): what happens to the tree after the first list
    words: tuple = ()               # besides --update
    first: tuple = ("-c", "-1")     # how the first lists are made; None: none is
    status: int = 0
    says: tuple = ()                # lines of the output, {root} the tree
    names: list = None              # the names the list gives after, in order
    kept: bool = False              # the list file untouched: bytes, inode, time
    check: Callable = None          # (root, result, old list bytes): more to assert
    run: Callable = None            # (root, words): the run, when not a plain one
    extra: dict = field(default_factory=dict)


def add(**files):
    def change(root):
        make_tree(root, {name: content for name, content in files.items()})
    return change


def remove(*names):
    def change(root):
        for name in names:
            os.remove(root / name)
    return change


def both(*changes):
    def change(root):
        for step in changes:
            step(root)
    return change


def nothing(_root):
    pass


def old_lines_kept(root, _result, old):
    """Every data line of the old list that names a file still there is in
    the new list byte for byte."""
    new = set(data_lines(root / LIST))
    for line in old.split(b"\r\n"):
        name = line.split(b"  ")[-1]
        if line[:1].isalnum() and (root / os.fsdecode(name)).exists():
            assert line in new, line


def header_time_kept(root, result, old):
    old_lines_kept(root, result, old)
    new = list_lines(root / LIST)
    assert new[0] == old.split(b"\r\n")[0]
    # The totals say what the list now holds; the seconds are the creation's.
    totals = [line for line in new if line.endswith(b"seconds.")]
    assert len(totals) == 1 and totals[0].startswith(b"# %d files (" % len(data_lines(root / LIST)))


def created(root, result, _old):
    assert list_lines(root / LIST)[0].startswith(b"# vesk CRC data - ")
    assert run_vesk(root, "-t").status == 0


def recursive(root, result, _old):
    lines = list_lines(root / LIST)
    assert b"# Subdirectory: new-sub" in lines and b"# Subdirectories: 2" in lines
    assert listed_names(root / "sub" / LIST) == [b"s", b"t"]
    assert listed_names(root / "new-sub" / LIST) == [b"n"]
    assert run_vesk(root, "-r", "-t").status == 0


def sfv_kept(root, result, old):
    lines = list_lines(root / "l.sfv")
    # Still SFV: comments and "name CRC" lines, the new one where creation
    # would have put it.
    assert [line.split(b" ")[0] for line in lines if line and not line.startswith(b";")] == [b"a", b"c"], lines
    assert lines[0] == old.split(b"\r\n")[0] and lines[0].startswith(b"; vesk CRC data - ")
    if shutil.which("cksfv"):
        done = subprocess.run(["cksfv", "-f", "l.sfv"], cwd=root, capture_output=True)
        assert done.returncode == 0, done
    assert run_vesk(root, "-t", "-f", "l.sfv").status == 0


def not_reread(root, result, old):
    # The changed file's old line stays: the update did not accept its new
    # content, which a verification then finds.
    old_line = next(line for line in old.split(b"\r\n") if line.endswith(b"  a"))
    assert old_line in data_lines(root / LIST)
    verified = run_vesk(root, "-t")
    assert verified.status == 1
    assert any(line.startswith(b"! Bad CRC: ") and line.endswith(b"/a") for line in verified.lines)


def link_refused(root, result, old):
    assert os.path.islink(root / LIST)
    assert (root / "real-list.txt").read_bytes() == old


def link_list(root):
    os.rename(root / LIST, root / "real-list.txt")
    os.symlink("real-list.txt", root / LIST)
    (root / "c").write_bytes(b"charlie")


def bad_line(root):
    with open(root / LIST, "ab") as f:
        f.write(b"this is no list line\r\n")
    (root / "c").write_bytes(b"charlie")


def read_only_run(root, words):
    mounts = read_only_mount(root) + ("cd %s" % shlex.quote(str(root)),)
    return run_vesk(root, "--update", *words, prefix=in_mount_namespace(*mounts))


def update_reading(root, words, big_name, meanwhile):
    """An update that reads a new file far too large to be read to its end:
    meanwhile() is done the moment the run is reading it; the run's end."""
    big = sparse_file(root / big_name)
    process = subprocess.Popen(vesk_command() + ["--update"] + list(words), cwd=root, env=tool_environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while not reading_far_into(process.pid, big):
            assert process.poll() is None, "the run ended before it read the large file"
            assert time.monotonic() < deadline, "the run never read the large file"
            time.sleep(0.01)
        meanwhile(process, big)
        out, err = process.communicate(timeout=HANG_GUARD_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return StoppedResult(process.returncode, out, err)


def stopped_run(root, words):
    return update_reading(root, words, "big", lambda process, _big: process.send_signal(signal.SIGTERM))


def rival_list(old):
    """The list as another program rewrites it: four lines more after the
    empty line, so that every line the update surveyed has moved."""
    lines = old.split(b"\r\n")
    blank = lines.index(b"")
    added = [b"00000000  2000-01-05 09:07:03          0  x%d" % number for number in range(4)]
    return b"\r\n".join(lines[:blank + 1] + added + lines[blank + 1:])


def rewritten_meanwhile_run(root, words):
    """The update, with its list rewritten in place by another program
    after the update surveyed it (while a new file is read, far too large to
    be read to its end, which is then cut short), before it reads the list
    again to write the new one."""
    def rewrite(_process, big):
        with open(root / LIST, "r+b") as f:
            rival = rival_list(f.read())
            f.seek(0)
            f.write(rival)
        os.truncate(big, 1 << 20)
    return update_reading(root, words, "huge", rewrite)


def rival_kept(root, result, old):
    assert (root / LIST).read_bytes() == rival_list(old)
    assert b"Traceback" not in result.err


@dataclass
class StoppedResult:
    status: int
    out: bytes
    err: bytes

    @property
    def lines(self):
        return self.out.splitlines()


def lf_list(root):
    path = root / LIST
    path.write_bytes(path.read_bytes().replace(b"\r\n", b"\n"))
    (root / "c").write_bytes(b"charlie")


def lf_kept(root, _result, _old):
    text = (root / LIST).read_bytes()
    assert b"\r" not in text and text.endswith(b"\n")
    names = [line.split(b"  ")[-1] for line in text.split(b"\n") if line[:1].isalnum()]
    assert names == [b"a", b"b", b"c"]


def utf16_list(root):
    path = root / LIST
    path.write_bytes(path.read_bytes().decode("utf-8").encode("utf-16"))
    (root / "c").write_bytes(b"charlie")


def sfv_first(root):
    (root / "c").write_bytes(b"charlie")
    os.remove(root / "b")


CASES = {
    "new-file": Case(add(c=b"charlie"), says=("# Added {root}/c", "# Updated {root}/%s: 1 added, 0 dropped" % LIST),
                     names=[b"a", b"b", b"c"], check=header_time_kept),
    "gone-file": Case(remove("b"), says=("# Dropped {root}/b (gone)",), names=[b"a"], check=header_time_kept),
    "new-and-gone": Case(both(remove("a"), add(c=b"charlie", aa=b"x")),
                         says=("# Added {root}/aa", "# Added {root}/c", "# Dropped {root}/a (gone)",
                               "# Updated {root}/%s: 2 added, 1 dropped" % LIST),
                         names=[b"b", b"aa", b"c"], check=header_time_kept),
    "nothing-changed": Case(nothing, says=("# {root}/%s is up to date" % LIST,), names=[b"a", b"b"], kept=True),
    "no-list-created": Case(nothing, first=None, names=[b"a", b"b"], check=created),
    "recursive": Case(lambda root: make_tree(root, {"new-sub": {"n": b"november"}, "sub": {"t": b"tango"}}),
                      words=("-r",), first=("-r", "-c", "-1"),
                      says=("# Added {root}/sub/t", "# Added {root}/new-sub/", "# Entering {root}/new-sub..."),
                      names=[b"a", b"b"], check=recursive),
    "sfv-list": Case(sfv_first, words=("-f", "l.sfv"), first=("-c", "-1", "--sfv", "-f", "l.sfv"),
                     says=("# Added {root}/c", "# Dropped {root}/b (gone)"), check=sfv_kept),
    "refused-bad-line": Case(bad_line, status=1, kept=True,
                             says=("! Not updating {root}/%s: line 9 is not a CRC line" % LIST,)),
    "read-only-folder": Case(add(c=b"charlie"), status=2, kept=True, run=read_only_run,
                             says=("ABORT: Error writing to {root}/%s: [Errno 30] Read-only file system: '%s'"
                                   % (LIST, LIST),)),
    "list-is-a-link": Case(link_list, status=1, check=link_refused,
                           says=("! Can't update {root}/%s: it is a symbolic link, not followed" % LIST,)),
    "interrupted": Case(nothing, status=-signal.SIGTERM, kept=True, run=stopped_run),
    "lf-line-ends-kept": Case(lf_list, says=("# Added {root}/c",), check=lf_kept),
    "utf16-list-refused": Case(utf16_list, status=1, kept=True,
                               says=("! Not updating {root}/%s: it is written in UTF-16" % LIST,)),
    "list-rewritten-meanwhile": Case(add(c=b"charlie"), status=1, run=rewritten_meanwhile_run, check=rival_kept,
                                     says=("! Not updating {root}/%s: it changed while it was read" % LIST,)),
    "changed-file-not-reread": Case(lambda root: (root / "a").write_bytes(b"ALPHA, changed"),
                                    says=("# {root}/%s is up to date" % LIST,), kept=True, check=not_reread),
}


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_update(tmp_path, case):
    root = tmp_path / "tree"
    make_tree(root, {name.replace("_", "-"): content for name, content in TREE.items()})
    if case.first is not None:
        assert run_vesk(root, *case.first).status == 0
    list_name = "l.sfv" if "l.sfv" in case.words else LIST
    old = (root / list_name).read_bytes() if case.first is not None else None
    case.change(root)
    # What an update that writes nothing must leave exactly as it is.
    unchanged = (root / list_name).read_bytes() if case.kept else None
    before = os.stat(root / list_name) if case.kept else None
    result = (case.run or (lambda r, w: run_vesk(r, "--update", *w)))(root, case.words)
    assert result.status == case.status, (result.out, result.err)
    shown = [line.replace(os.fsencode(root), b"{root}") for line in result.lines + result.err.splitlines()]
    for line in case.says:
        assert line.encode() in shown, (line, shown)
    if case.run is stopped_run:
        assert result.err.splitlines()[-1] == b"ABORT: Terminated"
    if case.names is not None:
        assert listed_names(root / list_name) == case.names
    if case.kept:
        after = os.stat(root / list_name)
        assert (root / list_name).read_bytes() == unchanged
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert leftovers(root) == []
    if case.check is not None:
        case.check(root, result, old)


@pytest.mark.parametrize("option", ["-1", "-2"])
def test_update_refuses_the_options_for_creation_lines(tree, option):
    make_tree(tree, {"a": b"alpha"})
    result = run_vesk(tree, "--update", option)
    assert (result.status, result.out) == (2, b"")
    assert result.err == b"ABORT: --update cannot be combined with -1 or -2\n"
    assert os.listdir(tree) == ["a"]


def test_quiet_and_status_updates_show_nothing_when_nothing_is_wrong(tree):
    make_tree(tree, {"a": b"alpha", "b": b"bravo"})
    assert run_vesk(tree, "-c", "-1").status == 0
    os.remove(tree / "b")
    (tree / "c").write_bytes(b"charlie")
    quiet = run_vesk(tree, "--update", "--quiet")
    assert (quiet.status, quiet.out, quiet.err) == (0, b"", b"")
    assert listed_names(tree / LIST) == [b"a", b"c"]
    (tree / "d").write_bytes(b"delta")
    status = run_vesk(tree, "--update", "--status")
    assert (status.status, status.out, status.err) == (0, b"", b"")
    assert listed_names(tree / LIST) == [b"a", b"c", b"d"]
