"""Names and entries the file system can hold: odd bytes, links, FIFOs,
unreadable files and directories."""
import os
import socket

import pytest

from app_helpers import (LIST, OLD_LIST, crc, data_lines, listed_crcs, listed_names, log_without_headers, make_tree,
                         run_vesk)
from pack_helpers import as_nobody

ODD_NAMES = [
    b"  both ends  ",
    b" lead",
    b"trail ",
    b"two  inner  gaps",
    b"12  34",                      # digits and double blanks, as in the size column
    b"\xc3\xa9t\xc3\xa9 \xe2\x82\xac",   # UTF-8
    b"latin1-\xe9\xff",             # not valid UTF-8
    b"tab\there",
    b"#not-a-comment",
]


def write_named(root, name, content):
    with open(os.path.join(os.fsencode(root), name), "wb") as f:
        f.write(content)


def test_odd_names_round_trip(tree):
    for i, name in enumerate(ODD_NAMES):
        write_named(tree, name, b"content %d" % i)
    result = run_vesk(tree, "-c")
    assert result.status == 0, result
    assert listed_crcs(tree / LIST) == {name: crc(b"content %d" % i) for i, name in enumerate(ODD_NAMES)}
    for name in ODD_NAMES:                  # the screen shows the bytes, control bytes escaped
        assert b"  " + name.replace(b"\t", b"\\t") + b"\n" in result.out
    verified = run_vesk(tree)
    assert (verified.status, verified.lines) == (0, [b"Out of %d files all appear correct." % len(ODD_NAMES)])
    write_named(tree, ODD_NAMES[6], b"changed")
    changed = run_vesk(tree)
    assert changed.status == 1
    assert changed.lines[0].endswith(os.path.join(os.fsencode(tree), ODD_NAMES[6]))


@pytest.mark.parametrize("name", [b"line\nbreak", b"carriage\rreturn", b"trailing\r"], ids=["lf", "cr", "cr-end"])
def test_name_with_line_break_is_left_out(tree, name):
    write_named(tree, name, b"x")
    write_named(tree, b"normal", b"y")
    result = run_vesk(tree, "-c")
    assert result.status == 1, result
    shown = name.replace(b"\r", b"\\r").replace(b"\n", b"\\n")
    assert b"! Left out %s: its name holds a line break" % os.path.join(os.fsencode(tree), shown) in result.lines
    assert listed_names(tree / LIST) == [b"normal"]
    assert len(data_lines(tree / LIST)) == 1


def test_fifo_and_socket_are_never_opened(tree):
    make_tree(tree, {"file": b"f"})
    os.mkfifo(tree / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tree / "sock"))
    try:
        created = run_vesk(tree, "-c")      # a FIFO opened for reading would block forever
        assert created.status == 0, created
        assert listed_names(tree / LIST) == [b"file"]
        root = os.fsencode(tree)
        for name in (b"fifo", b"sock"):
            assert b"* Skipped %s: not a regular file" % os.path.join(root, name) in created.lines
        verified = run_vesk(tree)
        assert verified.status == 0, verified
        assert verified.lines[-1] == b"Out of 1 files all appear correct."
    finally:
        sock.close()


def test_listed_file_replaced_by_fifo(tree):
    make_tree(tree, {"file": b"f"})
    assert run_vesk(tree, "-c").status == 0
    (tree / "file").unlink()
    os.mkfifo(tree / "file")
    result = run_vesk(tree, "-d")
    assert result.status == 1, result
    assert result.lines == [b"! Can't read %s: not a regular file" % os.path.join(os.fsencode(tree), b"file"),
                            b"! Out of 1 files 1 could not be read."]
    assert (tree / "file").exists()


def test_links(tree):
    make_tree(tree, {"target.txt": b"linked content", "real": {"inner": b"i"}})
    os.symlink("target.txt", tree / "to-file")
    os.symlink("real", tree / "to-dir")
    os.symlink(".", tree / "loop")              # a directory loop
    os.symlink("ping", tree / "pong")           # a loop of links
    os.symlink("pong", tree / "ping")
    os.symlink("nothing-here", tree / "dangling")
    root = os.fsencode(tree)
    created = run_vesk(tree, "-c", "-r")
    assert created.status == 0, created
    crcs = listed_crcs(tree / LIST)
    assert crcs == {b"target.txt": crc(b"linked content"), b"to-file": crc(b"linked content")}
    entered = [line for line in created.lines if line.startswith(b"# Entering")]
    assert entered == [b"# Entering %s..." % os.path.join(root, b"real")]
    for name in (b"loop", b"to-dir"):
        assert b"* Skipped %s: link to a directory, not followed" % os.path.join(root, name) in created.lines
    for name in (b"dangling", b"ping", b"pong"):
        assert any(line.startswith(b"* Skipped %s: link leads nowhere ([Errno " % os.path.join(root, name))
                   for line in created.lines)
    verified = run_vesk(tree, "-r")
    assert verified.status == 0, verified
    assert verified.lines.count(b"Out of 2 files all appear correct.") == 1


# Unreadable things need an unprivileged user: root reads everything; they
# run in the conftest's shared_dir, which that user can reach.

def unprivileged_tree(shared_dir, files):
    root = shared_dir / "tree"
    make_tree(root, files)
    for path in [root] + list(root.rglob("*")):
        os.chown(path, 65534, 65534)
    return root


def test_unreadable_file_in_creation(shared_dir):
    prefix = as_nobody()
    root = unprivileged_tree(shared_dir, {"secret": b"s", "open": b"o"})
    os.chmod(root / "secret", 0)
    result = run_vesk(root, "-c", prefix=prefix)
    assert result.status == 1, result
    assert (b"! Can't read %s: [Errno 13] Permission denied: 'secret'" % os.path.join(os.fsencode(root), b"secret")
            in result.lines)
    assert listed_crcs(root / LIST) == {b"open": crc(b"o")}     # left out, never a CRC of 0


def test_unreadable_file_in_verification_is_not_deleted(shared_dir):
    prefix = as_nobody()
    root = unprivileged_tree(shared_dir, {"secret": b"s", "open": b"o"})
    assert run_vesk(root, "-c", prefix=prefix).status == 0
    os.chmod(root / "secret", 0)
    result = run_vesk(root, "-d", "-l", "errors.log", prefix=prefix)
    assert result.status == 1, result
    line = b"! Can't read %s: [Errno 13] Permission denied: 'secret'" % os.path.join(os.fsencode(root), b"secret")
    assert result.lines == [line, b"! Out of 2 files 1 could not be read."]
    assert (root / "secret").exists()
    assert log_without_headers(root / "errors.log") == line + b"\n"


@pytest.mark.parametrize("mode_word", ["-c", "-t"])
def test_directory_that_cannot_be_entered(shared_dir, mode_word):
    prefix = as_nobody()
    root = unprivileged_tree(shared_dir, {"a": b"1", "closed": {"b": b"2"}, "open": {"c": b"3"}})
    if mode_word == "-t":
        assert run_vesk(root, "-c", "-r", prefix=prefix).status == 0
    os.chmod(root / "closed", 0)
    result = run_vesk(root, mode_word, "-r", prefix=prefix)
    assert result.status == 1, result
    closed = os.path.join(os.fsencode(root), b"closed")
    assert b"! Can't enter %s: [Errno 13] Permission denied: %s" % (closed, b"'" + closed + b"'") in result.lines
    # The run went on to the next directory and ended normally.
    assert b"# Entering %s..." % os.path.join(os.fsencode(root), b"open") in result.lines
    assert result.lines[-2].startswith(b"# Scanned 2 directories")
    assert result.lines[-1] == b"# There were 1 other problems in total!"


@pytest.mark.parametrize("mode_word", ["-c", "-t"])
def test_directory_that_cannot_be_read(shared_dir, mode_word):
    # The run starts in a directory it may not search; the list lies
    # elsewhere. The directory is reported and no list is made of it.
    prefix = as_nobody()
    root = unprivileged_tree(shared_dir, {"a": b"1", "b": b"2"})
    list_dir = unprivileged_tree(shared_dir / "lists", {})
    list_path = list_dir / "a.lst"
    if mode_word == "-t":
        assert run_vesk(root, "-c", "-f", list_path, prefix=prefix).status == 0
    before = list_path.read_bytes() if list_path.exists() else None
    os.chmod(root, 0o755 & ~0o111)
    result = run_vesk(root, mode_word, "-f", list_path, prefix=prefix)
    assert result.status == 1, result
    assert result.lines == [b"! Can't read directory %s: [Errno 13] Permission denied: '.'" % os.fsencode(root)]
    assert (list_path.read_bytes() if list_path.exists() else None) == before


def test_list_name_that_is_not_text(tree):
    make_tree(tree, {"a": b"1"})
    name = b"list-\xe9\xff.txt"
    result = run_vesk(tree, "-c", "-f", name)
    assert result.status == 0, result
    assert sorted(os.listdir(os.fsencode(tree))) == [b"a", name]
    verified = run_vesk(tree, name)
    assert (verified.status, verified.lines) == (0, [b"Out of 1 files all appear correct."])
    (tree / "b").write_bytes(b"2")
    assert run_vesk(tree, name).lines[0] == b"* b is in directory, but not in %s." % name


def create_over_list(shared_dir, old_content, mode):
    """Run a creation as an unprivileged user over an existing list of MODE."""
    prefix = as_nobody()
    root = unprivileged_tree(shared_dir, {"a": b"1", LIST: old_content})
    os.chmod(root / LIST, mode)
    return root, run_vesk(root, "-c", prefix=prefix)


def test_replaced_list_keeps_its_permissions(shared_dir):
    root, result = create_over_list(shared_dir, OLD_LIST, 0o640)
    assert result.status == 0, result
    assert listed_names(root / LIST) == [b"a"]
    assert (root / LIST).stat().st_mode & 0o777 == 0o640


def test_write_protected_list_is_not_replaced(shared_dir):
    root, result = create_over_list(shared_dir, b"protected", 0o444)
    assert result.status == 2, result
    path = os.path.join(os.fsencode(root), b"vsk-crc.txt")
    assert (result.out, result.err) == (b"", b"ABORT: Error writing to %s: [Errno 13] Permission denied: "
                                                 b"'vsk-crc.txt'\n" % path)
    assert (root / LIST).read_bytes() == b"protected"
    assert sorted(os.listdir(root)) == ["a", LIST]


def test_list_that_is_a_link_is_never_written_through(tree):
    # A link planted as the list could lead anywhere the user may write.
    make_tree(tree, {"a": b"1", "lists": {"real.lst": OLD_LIST}})
    os.symlink("lists/real.lst", tree / LIST)
    result = run_vesk(tree, "-c")
    assert result.status == 1, result
    assert result.lines == [b"! Can't write %s: it is a symbolic link, not followed"
                            % os.path.join(os.fsencode(tree), b"vsk-crc.txt")]
    assert (tree / LIST).is_symlink()
    assert (tree / "lists" / "real.lst").read_bytes() == OLD_LIST


# Names that would drive a terminal: (name as stored, name as shown).
CONTROL_NAMES = [
    (b"esc-\x1b]0;title\x07", b"esc-\\x1b]0;title\\x07"),
    (b"clear-\x1b[2J", b"clear-\\x1b[2J"),
    (b"del-\x7f-bs-\x08", b"del-\\x7f-bs-\\x08"),
    (b"c1-csi-\xc2\x9b31m", b"c1-csi-\\xc2\\x9b31m"),
    (b"nul-free-\x01\x1f", b"nul-free-\\x01\\x1f"),
    (b"\xc3\xa9t\xc3\xa9-\xc2\xa0nbsp", b"\xc3\xa9t\xc3\xa9-\xc2\xa0nbsp"),    # printable UTF-8 stays
    # Four characters that only look like an escape: told apart from ESC.
    (b"looks-\\x1b", b"looks-\\\\x1b"),
]


def test_control_bytes_are_shown_escaped(tree):
    for i, (name, _shown) in enumerate(CONTROL_NAMES):
        write_named(tree, name, b"content %d" % i)
    created = run_vesk(tree, "-c")
    assert created.status == 0, created
    # Stored as their exact bytes; shown escaped.
    assert listed_crcs(tree / LIST) == {name: crc(b"content %d" % i) for i, (name, _) in enumerate(CONTROL_NAMES)}
    for name, shown in CONTROL_NAMES:
        assert b"  " + shown + b"\n" in created.out
    assert all(byte >= 32 or byte == 10 for byte in created.out)
    assert b"\x7f" not in created.out and b"\xc2\x9b" not in created.out

    root = os.fsencode(tree)
    for i, (name, _) in enumerate(CONTROL_NAMES):
        write_named(tree, name, b"changed %d" % i)
    write_named(tree, b"new-\x1b[31m", b"n")
    verified = run_vesk(tree, "-l", "errors.log")
    assert verified.status == 1, verified
    for i, (name, shown) in enumerate(CONTROL_NAMES):
        line = b"! Bad CRC: %s should be %s for %s" % (crc(b"changed %d" % i), crc(b"content %d" % i),
                                                       os.path.join(root, shown))
        assert line in verified.lines
    assert b"* new-\\x1b[31m is in directory, but not in vsk-crc.txt." in verified.lines
    log = (tree / "errors.log").read_bytes()
    assert log.count(b"! Bad CRC: ") == len(CONTROL_NAMES)
    assert all(byte >= 32 or byte == 10 for byte in verified.out + log)
