"""The native CRC module inside the executable: it is the one in use, its
values equal zlib's, and reading files ahead of the pass over a directory
changes nothing that a user sees."""
import os
import random
import subprocess
import time

import pytest

from app_helpers import (HANG_GUARD_SECONDS, LIST, RUN_HEADER, TerminalRun, crc, data_lines, listed_crcs, make_tree,
                         parse_data_line, run_vesk, runs_real_executable, size_cause, write_list)
MIB = 1 << 20

# The module reads files from 16 MiB on (on a rotational disk from 512 KiB
# on) in chunks of 256 KiB on several threads; sizes around such boundaries
# and around the default block.
EDGE_SIZES = [0, 1, 131071, 131072, 131073, 8 * MIB, 16 * MIB - 1, 16 * MIB, 16 * MIB + 1,
              24 * MIB + 12345]


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def test_executable_uses_the_native_crc_module(tree):
    if not runs_real_executable():
        pytest.skip("only the real executable carries the module")
    make_tree(tree, {"a": b"1", "b": b"2"})
    # -v traces the interpreter's imports: a failed import of the module,
    # after which the tool would quietly compute with zlib, shows no line.
    result = run_vesk(tree, "-v", "-c")
    assert result.status == 0, result
    loaded = [line for line in result.err.split(b"\n") if line.startswith(b"# extension module 'vesk_crc' loaded from")]
    assert len(loaded) == 1, result.err[-3000:]
    assert os.fsencode(tree) not in loaded[0]     # from the package, never from the checked tree


@pytest.mark.parametrize("together", [True, False], ids=["one-directory", "directory-each"])
@pytest.mark.parametrize("block_option", [(), ("-b", "100000")], ids=["default", "b100000"])
def test_crc_values_at_edge_sizes(tree, together, block_option):
    contents = {"size%09d" % size: random_bytes(size, size) for size in EDGE_SIZES}
    if together:
        layout = contents
    else:       # a file alone in its directory is computed without look-ahead
        layout = {"dir" + name: {name: data} for name, data in contents.items()}
    make_tree(tree, layout)
    created = run_vesk(tree, "-r", "-c", *block_option)
    assert created.status == 0, created
    found = {}
    for top, _dirs, _files in os.walk(tree):
        found.update(listed_crcs(os.path.join(top, LIST)))
    assert found == {name.encode(): crc(data) for name, data in contents.items()}

    verified = run_vesk(tree, "-r", "-t", *block_option)
    assert verified.status == 0, verified

    # One byte changed in the third segment of the largest file.
    name = "size%09d" % EDGE_SIZES[-1]
    path = tree / name if together else tree / ("dir" + name) / name
    with open(path, "r+b") as f:
        f.seek(20 * MIB)
        byte = f.read(1)
        f.seek(20 * MIB)
        f.write(bytes([byte[0] ^ 1]))
    changed = run_vesk(tree, "-r", "-t", *block_option)
    assert changed.status == 1, changed
    bad = [line for line in changed.lines if line.startswith(b"! Bad CRC")]
    assert bad == [b"! Bad CRC: %s should be %s for %s"
                   % (crc(path.read_bytes()), crc(contents[name]), os.fsencode(path))]


def test_more_files_than_the_look_ahead_holds(tree):
    contents = {"f%05d" % i: random_bytes(i % 300, i) for i in range(2500)}
    make_tree(tree, contents)
    created = run_vesk(tree, "-c")
    assert created.status == 0, created
    assert listed_crcs(tree / LIST) == {name.encode(): crc(data) for name, data in contents.items()}
    (tree / "f01999").write_bytes(b"changed")
    verified = run_vesk(tree)
    assert verified.status == 1, verified
    assert verified.lines == [
        b"! Bad CRC: %s should be %s for %s" % (crc(b"changed"), crc(contents["f01999"]),
                                                os.path.join(os.fsencode(tree), b"f01999")),
        size_cause(7, len(contents["f01999"])),
        b"! Out of 2500 files 1 have incorrect CRC values.",
    ]


LOG_NAMES = [b"errors.log", b"log-middle", b"log-last"]


def test_log_file_in_the_directory_is_read_at_its_turn(tree):
    """A listed file that the verification appends to (the log file, under
    any of its names) is checked with the content it has when its turn comes,
    as if every file were read in the order of the listing."""
    root = os.fsencode(tree)
    with open(os.path.join(root, LOG_NAMES[0]), "wb") as f:
        f.write(b"an old entry\n")
    files = {"f%03d" % i: b"data %d" % i for i in range(60)}
    make_tree(tree, dict(list(files.items())[:30]))
    os.link(os.path.join(root, LOG_NAMES[0]), os.path.join(root, LOG_NAMES[1]))
    make_tree(tree, dict(list(files.items())[30:]))
    os.link(os.path.join(root, LOG_NAMES[0]), os.path.join(root, LOG_NAMES[2]))
    assert run_vesk(tree, "-c").status == 0
    stored = listed_crcs(tree / LIST)
    sizes = {parse_data_line(line)[3]: parse_data_line(line)[2] for line in data_lines(tree / LIST)}
    for name in files:
        (tree / name).write_bytes(b"changed " + name.encode())

    order = [name for name in os.listdir(root) if name != LIST.encode()]
    first_changed = min(i for i, name in enumerate(order) if name not in LOG_NAMES)
    assert max(order.index(log) for log in LOG_NAMES) > first_changed, "no log name after a changed file"
    result = run_vesk(tree, "-l", "errors.log")
    # The run's header line comes with its first line in the log.
    header = (tree / "errors.log").read_bytes().split(b"\n")[1]
    assert RUN_HEADER.fullmatch(header), header
    # What a pass in listing order reports and logs.
    log = b"an old entry\n"
    expected = []
    for name in order:
        content = log if name in LOG_NAMES else (tree / os.fsdecode(name)).read_bytes()
        if crc(content) != stored[name]:
            line = b"! Bad CRC: %s should be %s for %s" % (crc(content), stored[name], os.path.join(root, name))
            cause = size_cause(len(content), sizes[name])
            if not expected:
                log += header + b"\n"
            expected += [line, cause]
            log += line + b"\n" + cause + b"\n"

    assert result.status == 1, result
    assert result.lines == expected + [b"! Out of 63 files %d have incorrect CRC values." % (len(expected) // 2)]
    assert len(expected) > 2 * len(files)       # a log name among them
    assert (tree / "errors.log").read_bytes() == log


def wait_until_waiting_for_a_reader(process):
    """Returns once the process waits in its open of a FIFO for a reader."""
    wchan = "/proc/%d/wchan" % process.pid
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while time.monotonic() < deadline:
        with open(wchan, "rb") as f:
            if f.read() == b"wait_for_partner":
                return
        assert process.poll() is None, "the writer ended without a reader"
        time.sleep(0.01)
    pytest.skip("the kernel does not show the writer waiting in %s" % wchan)


def test_fifo_and_link_to_fifo_are_never_opened(tree, python):
    """Neither the pass nor the work ahead of it opens a FIFO, directly or
    through a link: a writer waiting for a reader stays waiting."""
    make_tree(tree, {"f%02d" % i: b"data %d" % i for i in range(20)})
    os.mkfifo(tree / "fifo")
    os.symlink("fifo", tree / "link-to-fifo")
    writer = subprocess.Popen([python, "-c", "import sys; open(sys.argv[1], 'wb')", str(tree / "fifo")])
    try:
        wait_until_waiting_for_a_reader(writer)
        created = run_vesk(tree, "-c")
        assert created.status == 0, created
        assert sorted(listed_crcs(tree / LIST)) == [b"f%02d" % i for i in range(20)]
        # A list that names both makes the verification look at them too.
        write_list(tree / LIST, [(crc(b"data %d" % i), 6, b"f%02d" % i) for i in range(20)]
                   + [(crc(b""), 0, b"fifo"), (crc(b""), 0, b"link-to-fifo")])
        verified = run_vesk(tree, "-t")
        assert verified.status == 1, verified
        for name in (b"fifo", b"link-to-fifo"):
            assert b"! Can't read %s: not a regular file" % os.path.join(os.fsencode(tree), name) in verified.lines
        # An open for reading would have let the writer's open return and
        # the writer end at once.
        with pytest.raises(subprocess.TimeoutExpired):
            writer.wait(timeout=1)
    finally:
        writer.kill()
        writer.wait()


def reading_far_into(pid, path, far=64 * MIB):
    """True once the process has path open and has read `far` bytes."""
    try:
        with open("/proc/%d/io" % pid) as io:
            read = int(next(line for line in io if line.startswith("rchar:")).split()[1])
        links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        return False        # a descriptor closed meanwhile: look again
    return read >= far and str(path) in links


def cut_short_while_read(run, path, to=MIB):
    """Truncates path to `to` bytes once the tool is reading it, far from
    its end."""
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while not reading_far_into(run.process.pid, path):
        assert run.process.poll() is None, "the run ended before it read %s" % path
        assert time.monotonic() < deadline, "the run never read %s" % path
        time.sleep(0.01)
    os.truncate(path, to)


def sparse_file(path, size=1 << 40):
    """A file of holes far too large to be read before it is cut short."""
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@pytest.mark.parametrize("options", [("-c",), ("-t",)], ids=["create", "verify"])
def test_file_cut_short_while_it_is_read_is_reported_as_a_read_error(tree, options):
    path = sparse_file(tree / "huge")
    write_list(tree / LIST, [(crc(b""), 0, b"huge")])
    run = TerminalRun(tree, *options)
    cut_short_while_read(run, path)
    status, lines, err = run.finish()
    assert status == 1, (lines, err)
    assert b"! Can't read %s: [Errno 61] File shrank while it was read: 'huge'" % os.fsencode(path) in lines, lines
    assert b"Traceback" not in err
    if options == ("-c",):
        assert listed_crcs(tree / LIST) == {}


def test_file_cut_short_while_it_is_read_ahead_is_read_again_at_its_turn(tree):
    # The pass reads a file again when reading it ahead failed: the line
    # then shows the file as it is at its turn, size and CRC alike.
    make_tree(tree, {"a": b"first", "z": b"last"})
    path = sparse_file(tree / "m-huge")
    run = TerminalRun(tree, "-c")
    cut_short_while_read(run, path)
    status, lines, err = run.finish()
    assert status == 0, (lines, err)
    assert listed_crcs(tree / LIST) == {b"a": crc(b"first"), b"m-huge": crc(bytes(MIB)), b"z": crc(b"last")}
    assert [parse_data_line(line)[2] for line in data_lines(tree / LIST) if line.endswith(b"m-huge")] == [MIB]
