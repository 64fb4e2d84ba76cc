"""The native CRC module: values equal zlib.crc32, errors as OSError, ordered batches."""
import contextlib
import errno
import importlib.machinery
import importlib.util
import os
import pathlib
import random
import subprocess
import time
import zlib

import pytest

import loop_disk
import read_trace

# The module splits files from this size on over several threads.
SPLIT_MINIMUM = 16 << 20


def load_module(build_dir):
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    path = pathlib.Path(build_dir) / "package" / ("vesk_crc" + suffix)
    assert path.is_file(), f"{path} is not built"
    spec = importlib.util.spec_from_file_location("vesk_crc", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def vesk_crc(build_dir):
    return load_module(build_dir)


def write(path, data):
    path.write_bytes(data)
    return path


def random_bytes(size, seed=0):
    return random.Random(seed * 7919 + size).randbytes(size)


SIZE_CASES = [
    (0, 131072), (1, 131072), (131071, 131072), (131072, 131072), (131073, 131072),
    (3 * 131072 + 5, 131072), (0, 1), (1, 1), (37, 1), (1000, 7), (4096, 4096),
    (100_003, 4096), (2_000_000, 131072),
]


@pytest.mark.parametrize("size,bufsize", SIZE_CASES)
def test_crc_file_equals_zlib(vesk_crc, tmp_path, size, bufsize):
    data = random_bytes(size)
    path = write(tmp_path / "f.bin", data)
    assert vesk_crc.crc_file(str(path), bufsize) == zlib.crc32(data)


def test_value_is_unsigned_and_path_forms_agree(vesk_crc, tmp_path):
    # Chosen so that bit 31 of the CRC is set.
    data = next(d for d in (random_bytes(64, seed) for seed in range(100)) if zlib.crc32(d) >= 1 << 31)
    path = write(tmp_path / "high.bin", data)
    values = {vesk_crc.crc_file(p, 16) for p in (str(path), os.fsencode(path), path)}
    assert values == {zlib.crc32(data)}


def test_random_sizes_and_block_sizes(vesk_crc, tmp_path):
    rng = random.Random(6)
    for round_ in range(40):
        data = rng.randbytes(rng.randrange(0, 300_000))
        path = write(tmp_path / f"r{round_}.bin", data)
        assert vesk_crc.crc_file(str(path), rng.randrange(1, 70_000)) == zlib.crc32(data)


# Large files are read in segments by several threads and the segment CRCs
# combined: sizes around the segment boundaries, block sizes that do not
# divide the segment length.
@pytest.mark.parametrize("size,bufsize", [
    (SPLIT_MINIMUM - 1, 131072), (SPLIT_MINIMUM, 131072), (SPLIT_MINIMUM + 1, 100_000),
    (5 * SPLIT_MINIMUM // 2 + 12345, 131072), (SPLIT_MINIMUM + 3, 1 << 20),
])
def test_large_files_equal_zlib(vesk_crc, tmp_path, size, bufsize):
    data = random_bytes(size)
    path = write(tmp_path / "large.bin", data)
    expected = zlib.crc32(data)
    assert vesk_crc.crc_file(str(path), bufsize) == expected
    for workers in (0, 1, 2):
        assert list(vesk_crc.Pool(bufsize, workers=workers).crc_files([str(path)] * 2)) == [expected] * 2


@pytest.mark.parametrize("workers", [2, 3, 4])
def test_large_and_small_files_mixed_keep_their_order(vesk_crc, tmp_path, workers):
    # Several large files in flight at once, each split in segments, between
    # small files and failures.
    large = random_bytes(SPLIT_MINIMUM + 777)
    small = random_bytes(3000)
    large_path = str(write(tmp_path / "large", large))
    small_path = str(write(tmp_path / "small", small))
    missing = str(tmp_path / "missing")
    paths = [small_path, large_path, large_path, small_path, missing, large_path, large_path, small_path]
    expected = [zlib.crc32(small), zlib.crc32(large), zlib.crc32(large), zlib.crc32(small),
                errno.ENOENT, zlib.crc32(large), zlib.crc32(large), zlib.crc32(small)]
    results = vesk_crc.Pool(65536, workers=workers).crc_files(paths)
    assert [r.errno if isinstance(r, OSError) else r for r in results] == expected


def test_symlink_to_file_is_read_as_the_file(vesk_crc, tmp_path):
    data = random_bytes(5000)
    target = write(tmp_path / "target.bin", data)
    (tmp_path / "link").symlink_to(target)
    assert vesk_crc.crc_file(str(tmp_path / "link")) == zlib.crc32(data)


def error_cases(base):
    """(path, errno) for paths that cannot be read, each by a real mechanism."""
    (base / "dir").mkdir()
    os.mkfifo(base / "fifo")
    write(base / "plain", b"x")
    return [
        (base / "missing", errno.ENOENT),
        (base / "dir", errno.EISDIR),
        (base / "fifo", errno.ENXIO),
        (pathlib.Path("/dev/null"), errno.ENXIO),
        (base / "plain" / "below", errno.ENOTDIR),
        (base / ("n" * 300), errno.ENAMETOOLONG),
    ]


def test_unreadable_paths_raise_oserror_with_errno_and_filename(vesk_crc, tmp_path):
    for path, code in error_cases(tmp_path):
        with pytest.raises(OSError) as caught:
            vesk_crc.crc_file(str(path))
        assert caught.value.errno == code, path
        assert caught.value.filename == str(path)
        assert caught.value.strerror


def test_fifo_does_not_hang(build_dir, python, tmp_path):
    # In a child process, so that a hang fails this test instead of the run.
    os.mkfifo(tmp_path / "fifo")
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); import vesk_crc\n"
        "try:\n    vesk_crc.crc_file(sys.argv[2])\nexcept OSError as e:\n    print(e.errno)\n"
        "print(list(vesk_crc.Pool().crc_files([sys.argv[2]]))[0].errno)\n"
    )
    done = subprocess.run([python, "-c", script, str(build_dir / "package"),
                           str(tmp_path / "fifo")], capture_output=True, text=True, timeout=120)
    assert done.stdout.split() == [str(errno.ENXIO)] * 2, done.stderr


@pytest.mark.parametrize("call", [
    "vesk_crc.crc_file(path)",
    "list(vesk_crc.Pool(workers=0).crc_files([path]))",
    "list(vesk_crc.Pool(workers=2).crc_files(['a', path, 'b']))",
])
def test_ctrl_c_stops_a_long_read(build_dir, python, tmp_path, call):
    # A sparse file far too large to be read before the signal comes.
    path = tmp_path / "huge"
    with open(path, "wb") as f:
        f.truncate(1 << 40)
    script = (
        "import os, signal, sys, threading\n"
        "sys.path.insert(0, sys.argv[1]); import vesk_crc; path = sys.argv[2]\n"
        "threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n    " + call + "\nexcept KeyboardInterrupt:\n    print('interrupted')\n"
    )
    done = subprocess.run([python, "-c", script, str(build_dir / "package"), str(path)],
                          capture_output=True, text=True, timeout=300)
    assert done.stdout.strip() == "interrupted", done.stderr


@pytest.mark.parametrize("bad", [{"bufsize": 0}, {"bufsize": -1}])
def test_bad_bufsize_is_refused(vesk_crc, tmp_path, bad):
    path = write(tmp_path / "f", b"abc")
    with pytest.raises(ValueError):
        vesk_crc.crc_file(str(path), **bad)
    with pytest.raises(ValueError):
        vesk_crc.Pool(**bad).crc_files([str(path)])


def test_embedded_null_byte_is_refused(vesk_crc):
    with pytest.raises(ValueError):
        vesk_crc.crc_file("a\0b")
    with pytest.raises(ValueError):
        vesk_crc.Pool().crc_files(["ok", b"a\0b"])


@pytest.mark.parametrize("workers", [0, 1, 2, 3, None])
def test_batch_results_come_in_input_order_with_errors_in_place(vesk_crc, tmp_path, workers):
    errors = error_cases(tmp_path)
    rng = random.Random(3)
    paths, expected = [], []
    for i in range(400):
        if i % 37 == 5:
            path, code = errors[(i // 37) % len(errors)]
            paths.append(str(path))
            expected.append(code)
            continue
        data = rng.randbytes(rng.choice([0, 1, 2048, 70_000]))
        paths.append(str(write(tmp_path / f"f{i:03d}", data)))
        expected.append(zlib.crc32(data))
    results = list(vesk_crc.Pool(4096, workers=workers).crc_files(paths))
    got = [r.errno if isinstance(r, OSError) else r for r in results]
    assert got == expected
    assert [r.filename for r in results if isinstance(r, OSError)] == \
        [p for p, r in zip(paths, results) if isinstance(r, OSError)]


def test_deferred_file_is_read_at_its_turn(vesk_crc, tmp_path):
    # The pool runs ahead; a deferred file must show what was written to it
    # after the earlier results were taken.
    names = [str(write(tmp_path / f"{i}", random_bytes(100 + i))) for i in range(50)]
    growing = tmp_path / "25"
    st = os.stat(growing)
    results = vesk_crc.Pool(workers=2).crc_files(names, defer=[(st.st_dev, st.st_ino)])
    taken = [next(results) for _ in range(25)]
    with open(growing, "ab") as out:
        out.write(b"appended meanwhile")
    rest = list(results)
    assert taken + rest == [zlib.crc32(pathlib.Path(n).read_bytes()) for n in names]


def test_closed_or_dropped_batch_stops(vesk_crc, tmp_path):
    names = [str(write(tmp_path / f"{i}", random_bytes(3000))) for i in range(200)]
    results = vesk_crc.Pool(1024).crc_files(names)
    assert next(results) == zlib.crc32(pathlib.Path(names[0]).read_bytes())
    results.close()
    assert list(results) == []
    dropped = vesk_crc.Pool(1024).crc_files(names)
    next(dropped)
    del dropped
    assert list(vesk_crc.Pool().crc_files([])) == []


@pytest.mark.parametrize("workers", [0, 1, 2, None])
def test_batch_with_status_gives_each_files_status_before_its_read(vesk_crc, tmp_path, workers):
    # Times before 1970 and with a fraction of a second: the status carries
    # the whole seconds rounded down, as st_mtime_ns // 10**9 gives them.
    sizes_and_times = [(0, 1_000_000_000), (2048, -1_500_000_000), (70_000, 1_700_000_000_999_999_999),
                       (SPLIT_MINIMUM + 5, 5)]
    errors = dict((str(path), code) for path, code in error_cases(tmp_path))
    paths = []
    for i, (size, mtime_ns) in enumerate(sizes_and_times):
        path = write(tmp_path / f"s{i}", random_bytes(size, i))
        os.utime(path, ns=(mtime_ns, mtime_ns))
        paths.append(str(path))
    paths[2:2] = list(errors)
    results = list(vesk_crc.Pool(65536, workers=workers).crc_files(paths, status=True))
    assert len(results) == len(paths)
    for path, result in zip(paths, results):
        if path in errors:
            assert isinstance(result, OSError) and result.errno == errors[path]
            continue
        st = os.stat(path)
        expected = (zlib.crc32(pathlib.Path(path).read_bytes()), st.st_size, st.st_mtime_ns // 10**9,
                    st.st_dev, st.st_ino)
        assert result == expected


def test_status_of_a_deferred_file_is_taken_at_its_turn(vesk_crc, tmp_path):
    names = [str(write(tmp_path / f"{i}", random_bytes(100 + i))) for i in range(50)]
    growing = tmp_path / "25"
    st = os.stat(growing)
    results = vesk_crc.Pool(workers=2).crc_files(names, defer=[(st.st_dev, st.st_ino)], status=True)
    taken = [next(results) for _ in range(25)]
    with open(growing, "ab") as out:
        out.write(b"appended meanwhile")
    crc, size = next(results)[:2]
    assert (crc, size) == (zlib.crc32(growing.read_bytes()), 125 + len(b"appended meanwhile"))
    assert [t[1] for t in taken] == [100 + i for i in range(25)]


@pytest.mark.parametrize("count, large_at", [(7, ()), (8, (3,)), (9, (0, 8)), (33, (4, 5)), (70, (12, 31, 69))])
@pytest.mark.parametrize("workers", [1, 2, 3])
def test_large_files_among_small_ones_keep_their_place(vesk_crc, tmp_path, count, large_at, workers):
    # Workers take files on in runs and hand a large one out in segments
    # while going on with the rest of their run: the order must not change.
    large = random_bytes(SPLIT_MINIMUM + 3, 11)
    paths, expected = [], []
    for i in range(count):
        data = large if i in large_at else random_bytes(100 + 37 * i, i)
        paths.append(str(write(tmp_path / f"f{i:02d}", data)))
        expected.append(zlib.crc32(data))
    assert list(vesk_crc.Pool(1 << 20, workers=workers).crc_files(paths)) == expected

# ---- reading from rotational and other devices ----

# The module shares a file among its workers in chunks of this many bytes
# (or a whole number of blocks near it), and in sequential order shares
# every file of two chunks or more.
CHUNK = 256 << 10


@pytest.fixture(scope="module")
def disks(tmp_path_factory):
    """{"rotational": dir, "solid": dir}: directories on two fresh file
    systems on loop devices, one that the kernel reports as a rotational
    disk and one that it does not."""
    reason = loop_disk.unavailable()
    if reason:
        pytest.skip(reason)
    base = tmp_path_factory.mktemp("disks")
    with contextlib.ExitStack() as stack:
        yield {kind: pathlib.Path(stack.enter_context(loop_disk.loop_disk(str(base), size, kind == "rotational"))[0])
               for kind, size in (("rotational", 768 << 20), ("solid", 256 << 20))}


# Sizes around the chunk, the sharing thresholds and a block that does not
# divide the chunk, with failures between them.
DISK_SIZES = [0, 1, 2500, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 5, 3 * CHUNK, 5 * CHUNK + 77,
              SPLIT_MINIMUM - 1, SPLIT_MINIMUM + 3]


@pytest.fixture(scope="module")
def disk_files(disks):
    """{kind: (paths, expected)}: the same files on either disk, a missing
    file and a directory among them; expected holds each CRC or errno."""
    made = {}
    for kind, top in disks.items():
        paths, expected = [], []
        for i, size in enumerate(DISK_SIZES):
            data = random_bytes(size, i)
            paths.append(str(write(top / ("f%02d" % i), data)))
            expected.append(zlib.crc32(data))
            if i == 4:
                paths.append(str(top / "missing"))
                expected.append(errno.ENOENT)
            if i == 7:
                (top / "dir").mkdir()
                paths.append(str(top / "dir"))
                expected.append(errno.EISDIR)
        made[kind] = paths, expected
    return made


def outcomes(results):
    return [r.errno if isinstance(r, OSError) else r for r in results]


@pytest.mark.parametrize("kind", ["rotational", "solid"])
@pytest.mark.parametrize("workers, bufsize", [(1, 131072), (2, 131072), (3, 100_000), (2, 1), (2, 3 << 20), (None, 4096)])
def test_either_device_gives_each_files_crc_in_place(vesk_crc, disk_files, kind, workers, bufsize):
    paths, expected = disk_files[kind]
    if bufsize == 1:        # one byte per read: the small files only
        paths, expected = paths[:4], expected[:4]
    assert outcomes(vesk_crc.Pool(bufsize, workers=workers).crc_files(paths)) == expected
    # Again with the status, and the files in another order.
    order = sorted(range(len(paths)), key=lambda i: (i * 7) % len(paths))
    results = list(vesk_crc.Pool(bufsize, workers=workers).crc_files([paths[i] for i in order], status=True))
    assert [r[0] if isinstance(r, tuple) else r.errno for r in results] == [expected[i] for i in order]
    assert [r[1] for r in results if isinstance(r, tuple)] == \
        [os.stat(paths[i]).st_size for i in order if isinstance(results[order.index(i)], tuple)]


# Makes cachestat(2) fail with ENOSYS, as on a kernel before 6.5, for the
# process and the threads it starts: a seccomp filter that answers its
# number (451) with that error and lets every other call through.
WITHOUT_CACHESTAT = """
import ctypes, struct
program = [(0x20, 0, 0, 0), (0x15, 0, 1, 451), (0x06, 0, 0, 0x00050000 | 38), (0x06, 0, 0, 0x7fff0000)]
code = b"".join(struct.pack("HBBI", *op) for op in program)
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0           # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.byref(Program(len(program), code))) == 0, ctypes.get_errno()
"""

# How the module learns which files are in the page cache: cachestat(2), or
# where the kernel has none, mincore(2) on a mapping.
CACHE_PROBES = {"cachestat": "", "mincore": WITHOUT_CACHESTAT}


def traced_batch(python, build_dir, paths, bufsize, workers, cwd, prelude=""):
    """The opens and reads of a child interpreter that takes the CRCs of
    paths with a Pool's crc_files (after running prelude); also its printed
    results."""
    script = (prelude + "\nimport sys; sys.path.insert(0, sys.argv[1]); import vesk_crc\n"
              "print([r if isinstance(r, int) else r.errno for r in "
              "vesk_crc.Pool(int(sys.argv[2]), workers=int(sys.argv[3])).crc_files(sys.argv[4:])])\n")
    done, events = read_trace.trace([python, "-c", script, str(build_dir / "package"), str(bufsize),
                                     str(workers)] + paths, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode(), events


@pytest.mark.parametrize("kind", ["rotational", "solid"])
@pytest.mark.parametrize("bufsize", [131072, 100_000, 3 << 20])
def test_every_read_is_one_block_and_each_file_is_read_once_from_start_to_end(
        build_dir, python, disk_files, disks, kind, bufsize):
    # However a file is shared among the workers, the block stays the unit
    # of every read: each read asks for one block at a multiple of the block
    # size, and together they read each block of the file once, up to the
    # read that finds the end.
    reason = read_trace.unavailable()
    if reason:
        pytest.skip(reason)
    paths, expected = disk_files[kind]
    printed, events = traced_batch(python, build_dir, paths, bufsize, 2, disks[kind])
    assert printed.strip() == str(expected)
    for path, size in ((p, os.stat(p).st_size) for p, e in zip(paths, expected) if os.path.isfile(p)):
        reads = [e for e in events if isinstance(e, read_trace.Read) and e.path == path]
        assert {r.count for r in reads} == {bufsize}, path
        assert sorted(r.offset for r in reads) == list(range(0, size + 1, bufsize)), path


def evict(paths):
    """Drops the files' pages from the page cache: the next read of them
    goes to the disk."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


@pytest.mark.parametrize("probe", CACHE_PROBES)
def test_rotational_device_is_read_one_file_at_a_time_in_list_order(build_dir, python, disk_files, disks, probe):
    reason = read_trace.unavailable()
    if reason:
        pytest.skip(reason)
    paths, expected = disk_files["rotational"]
    files = [p for p in paths if os.path.isfile(p)]
    evict(files)
    # Backwards, so that the list order is not the order of the disk.
    _printed, events = traced_batch(python, build_dir, files[::-1], 131072, 2, disks["rotational"],
                                    CACHE_PROBES[probe])
    opened = [e.path for e in events if isinstance(e, read_trace.Open)]
    assert opened == files[::-1]
    # Each file's reads come between its open and the next one's: a file is
    # opened only once every read of the one before has returned.
    for i, event in enumerate(events):
        if isinstance(event, read_trace.Read):
            opened_before = [e.path for e in events[:i] if isinstance(e, read_trace.Open)]
            assert event.path == opened_before[-1], (i, event)


# Truncates path to 1 MiB once this process has it open and has read 64 MiB
# (from any of its threads): far from the end of a sparse file of 1 TiB.
CUT_SHORT_WHILE_READ = """
def link(fd):
    try:
        return os.readlink("/proc/self/fd/" + fd)
    except OSError:
        return None     # closed meanwhile, as the listing's own descriptor is

def cut_short_while_read(path):
    while True:
        with open("/proc/self/io") as io:
            read = int(next(line for line in io if line.startswith("rchar:")).split()[1])
        if read >= 64 << 20 and path in map(link, os.listdir("/proc/self/fd")):
            os.truncate(path, 1 << 20)
            return
        time.sleep(0.005)
"""


@pytest.mark.parametrize("call", [
    "vesk_crc.crc_file(path)",                                  # shared by the CPUs' workers
    "list(vesk_crc.Pool(workers=1).crc_files([path]))[0]",       # read whole by one thread
    "list(vesk_crc.Pool(workers=2).crc_files([small, path, small]))[1]",
    "list(vesk_crc.Pool(workers=1).crc_files([small, path, small]))[1]",
])
def test_file_cut_short_while_it_is_read_is_a_read_error(build_dir, python, tmp_path, call):
    # A sparse file far too large to be read before it is cut short.
    path = tmp_path / "huge"
    with open(path, "wb") as f:
        f.truncate(1 << 40)
    write(tmp_path / "small", b"small")
    script = (
        "import os, sys, threading, time\n"
        "sys.path.insert(0, sys.argv[1]); import vesk_crc; path, small = sys.argv[2:4]\n"
        + CUT_SHORT_WHILE_READ +
        "threading.Thread(target=cut_short_while_read, args=(path,), daemon=True).start()\n"
        "try:\n    result = " + call + "\nexcept OSError as e:\n    result = e\n"
        "print(repr(result))\n"
    )
    done = subprocess.run([python, "-c", script, str(build_dir / "package"), str(path), str(tmp_path / "small")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(OSError(errno.ENODATA, "File shrank while it was read", str(path)))


def test_file_whose_size_is_only_an_estimate_reads_as_before(vesk_crc):
    # sysfs gives every attribute file a size of a page, whatever it holds.
    path = "/sys/kernel/mm/transparent_hugepage/enabled"
    if not os.path.exists(path):
        pytest.skip(path + " does not exist here")
    content = pathlib.Path(path).read_bytes()
    assert os.stat(path).st_size > len(content)
    assert vesk_crc.crc_file(path) == zlib.crc32(content)
    assert list(vesk_crc.Pool(workers=2).crc_files([path, path])) == [zlib.crc32(content)] * 2


@pytest.mark.parametrize("probe", CACHE_PROBES)
def test_files_in_the_page_cache_hold_no_one_up_on_a_rotational_device(build_dir, python, disk_files, disks, probe):
    # They need no disk: the next file is opened while they are read.
    reason = read_trace.unavailable()
    if reason:
        pytest.skip(reason)
    paths, expected = disk_files["rotational"]
    files = [p for p in paths if os.path.isfile(p)]
    for path in files:
        pathlib.Path(path).read_bytes()
    printed, events = traced_batch(python, build_dir, files, 131072, 2, disks["rotational"], CACHE_PROBES[probe])
    assert printed.strip() == str([e for p, e in zip(paths, expected) if os.path.isfile(p)])
    opened = [e.path for e in events if isinstance(e, read_trace.Open)]
    overtaken = [path for i, path in enumerate(opened)
                 if any(isinstance(e, read_trace.Read) and e.path in opened[:i]
                        for e in events[events.index(read_trace.Open(path)):])]
    assert overtaken, "every file waited for the reads of the one before"


@pytest.mark.parametrize("probe", CACHE_PROBES)
def test_file_partly_in_the_page_cache_holds_the_sequence(build_dir, python, disks, probe):
    # Larger than the window in which mincore is asked, its pages after the
    # first window dropped: it is read from the disk, in order, before the
    # next file is opened. Once wholly in memory again it holds no one up.
    reason = read_trace.unavailable()
    if reason:
        pytest.skip(reason)
    top = disks["rotational"] / ("partly-" + probe)
    top.mkdir()
    large = str(write(top / "large", random_bytes(1 << 20, 1) * 300))
    small = str(write(top / "small", random_bytes(5 << 20, 2)))
    expected = [zlib.crc32(pathlib.Path(p).read_bytes()) for p in (large, small)]
    fd = os.open(large, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 280 << 20, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)

    def small_opened_while_large_is_read():
        printed, events = traced_batch(python, build_dir, [large, small], 131072, 2, top, CACHE_PROBES[probe])
        assert printed.strip() == str(expected)
        opened_at = events.index(read_trace.Open(small))
        return any(isinstance(e, read_trace.Read) and e.path == large for e in events[opened_at:])

    assert not small_opened_while_large_is_read()
    # The first run brought it back whole: now the next file may be opened
    # while it is read. Whether the threads do overlap depends on when each
    # is scheduled (on a busy machine one may read all 300 MB before the
    # other opens the small file), so a few runs get the chance to show it.
    assert any(small_opened_while_large_is_read() for _ in range(5))


# ---- one pool of threads for a whole run ----

def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def threads_once_reaped(expected):
    """The number of threads, once joined ones are gone: a join returns when
    the thread has ended, and the kernel takes it off /proc/self/task a
    moment later (longer when the machine is busy). A thread that never
    ends still counts."""
    deadline = time.monotonic() + 5
    count = threads_of_this_process()
    while count != expected and time.monotonic() < deadline:
        time.sleep(0.01)
        count = threads_of_this_process()
    return count


def small_tree(base, directories, files, seed=0):
    """{directory: (names, expected CRCs)} of directories of small files."""
    made = {}
    for d in range(directories):
        top = base / ("d%03d" % d)
        top.mkdir()
        names, expected = [], []
        for i in range(files):
            data = random_bytes(seed + d * 31 + i * 7, seed + d)
            write(top / ("f%03d" % i), data)
            names.append(b"f%03d" % i)
            expected.append(zlib.crc32(data))
        made[top] = (names, expected)
    return made


def test_pool_starts_its_threads_with_the_first_list_and_keeps_them(vesk_crc, tmp_path):
    tree = small_tree(tmp_path, 60, 3)
    before = threads_of_this_process()
    pool = vesk_crc.Pool(4096, workers=2)
    assert threads_of_this_process() == before     # none until a list needs them
    counts = set()
    for top, (names, expected) in tree.items():
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        try:
            assert list(pool.crc_files(names, dir_fd=fd)) == expected
        finally:
            os.close(fd)
        counts.add(threads_of_this_process())
    assert counts == {before + 2}       # the same two threads for every directory
    del pool
    assert threads_once_reaped(before) == before


@pytest.mark.parametrize("workers", [1, 2, 3])
def test_pool_works_ahead_across_lists_and_keeps_each_in_order(vesk_crc, tmp_path, workers):
    # Many lists made before any is taken (the next directories of a run),
    # more files in all than the pool holds ahead, with large files, errors
    # and lists closed early among them.
    large = random_bytes(SPLIT_MINIMUM + 5, 4)
    write(tmp_path / "large", large)
    tree = small_tree(tmp_path, 40, 50, seed=9)
    pool = vesk_crc.Pool(65536, workers=workers)
    lists = []
    for n, (top, (names, expected)) in enumerate(tree.items()):
        names, expected = list(names), list(expected)
        if n % 7 == 3:
            names[10:10] = [b"missing", b"../large"]
            expected[10:10] = [errno.ENOENT, zlib.crc32(large)]
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        lists.append((n, pool.crc_files(names, dir_fd=fd, status=True), expected))
        os.close(fd)    # the iterator keeps a descriptor of its own
    for n, results, expected in lists:
        if n % 5 == 2:
            assert next(results)[0] == expected[0]
            results.close()
            assert list(results) == []
            continue
        assert [r[0] if isinstance(r, tuple) else r.errno for r in results] == expected


def test_pool_lists_relative_to_a_directory_follow_links_only_when_asked(vesk_crc, tmp_path):
    write(tmp_path / "target", b"content")
    (tmp_path / "link").symlink_to("target")
    pool = vesk_crc.Pool()
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.chdir("/")
        assert list(pool.crc_files([b"target", b"link"], dir_fd=fd)) == [zlib.crc32(b"content")] * 2
        target, link = pool.crc_files([b"target", b"link"], dir_fd=fd, follow_symlinks=False)
        assert target == zlib.crc32(b"content")
        assert isinstance(link, OSError) and link.errno == errno.ELOOP and link.filename == b"link"
    finally:
        os.close(fd)


def test_pool_lists_given_their_directory_s_device_read_the_same(vesk_crc, tmp_path):
    tree = small_tree(tmp_path, 4, 20, seed=5)
    pool = vesk_crc.Pool(4096, workers=2)
    for top, (names, expected) in tree.items():
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        try:
            device = os.fstat(fd).st_dev
            assert list(pool.crc_files(names, dir_fd=fd, device=device)) == expected
            assert list(pool.crc_files(names, dir_fd=fd, device=None)) == expected
            for wrong, error in ((-1, OverflowError), ("dev", TypeError), (1 << 64, OverflowError)):
                with pytest.raises(error):
                    pool.crc_files(names, dir_fd=fd, device=wrong)
        finally:
            os.close(fd)


def test_pool_without_workers_computes_each_file_at_its_turn(vesk_crc, tmp_path):
    tree = small_tree(tmp_path, 2, 5)
    pool = vesk_crc.Pool(workers=0)
    before = threads_of_this_process()
    for top, (names, expected) in tree.items():
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        assert list(pool.crc_files(names, dir_fd=fd)) == expected
        os.close(fd)
    assert threads_of_this_process() == before


# The outcomes a pool holds ahead of its consumer, over every list.
LOOK_AHEAD = 1024


def test_pool_holds_a_bounded_number_of_outcomes_ahead(vesk_crc, tmp_path):
    # Three lists of 1,500 files, none taken: the workers stop once the
    # window is full. Files that were never started are gone when they are
    # taken, so the outcomes read ahead are the ones that were held.
    names = []
    for d in range(3):
        top = tmp_path / ("d%d" % d)
        top.mkdir()
        for i in range(1500):
            write(top / ("f%04d" % i), b"%d" % i)
        names.append([b"d%d/f%04d" % (d, i) for i in range(1500)])
    pool = vesk_crc.Pool(4096, workers=2)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        lists = [pool.crc_files(some, dir_fd=fd) for some in names]
    finally:
        os.close(fd)
    time.sleep(2)   # time for the workers to fill the window and stop (not a timing check)
    for some in names:
        for name in some:
            os.unlink(tmp_path / os.fsdecode(name))
    read_ahead = sum(1 for results in lists for r in results if not isinstance(r, OSError))
    assert 0 < read_ahead <= LOOK_AHEAD


class Ticked(Exception):
    """Raised by a ticker to end the read it was called from."""


@pytest.fixture
def sparse_big(tmp_path):
    """A file of holes, read fast yet far too large to be read in a test."""
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(1 << 40)
    return path


def ticked_until_read(vesk_crc, read):
    """The lists of files in flight the ticker was called with, up to the
    first that shows bytes read; that call ends the read."""
    seen = []

    def ticker(files):
        seen.append(files)
        if any(done > 0 for _name, done, _size in files):
            raise Ticked

    vesk_crc.set_ticker(ticker)
    try:
        with pytest.raises(Ticked):
            read()
    finally:
        vesk_crc.set_ticker(None)
    return seen


# How a large file is read: by crc_file at the caller's turn (shared over
# the CPUs), or ahead on a pool with several workers (shared in chunks) or
# one (read whole by it).
@pytest.mark.parametrize("how", ["crc_file", "pool-of-two", "pool-of-one"])
def test_ticker_sees_a_large_file_being_read(vesk_crc, sparse_big, how):
    small = write(sparse_big.parent / "small", b"small")
    if how == "crc_file":
        seen = ticked_until_read(vesk_crc, lambda: vesk_crc.crc_file(str(sparse_big)))
    else:
        def read():
            pool = vesk_crc.Pool(workers=2 if how == "pool-of-two" else 1)
            list(pool.crc_files([bytes(sparse_big), bytes(small)]))
        seen = ticked_until_read(vesk_crc, read)
    name, done, size = seen[-1][0]
    assert (name, size) == (bytes(sparse_big), 1 << 40) and 0 < done < size
    dones = [files[0][1] for files in seen if files]
    assert dones == sorted(dones)


@pytest.mark.parametrize("ticker", [True, False], ids=["made-with-a-ticker", "made-without"])
def test_pool_in_flight_tells_only_when_made_with_a_ticker(vesk_crc, sparse_big, ticker):
    small = write(sparse_big.parent / "small", b"small")
    vesk_crc.set_ticker((lambda files: None) if ticker else None)
    try:
        pool = vesk_crc.Pool(workers=2)
    finally:
        vesk_crc.set_ticker(None)
    batch = pool.crc_files([bytes(small), bytes(sparse_big)])
    try:
        assert next(batch) == zlib.crc32(b"small")
        deadline = time.monotonic() + 10
        files = pool.in_flight()
        while ticker and not (files and files[0][1] > 0) and time.monotonic() < deadline:
            time.sleep(0.01)
            files = pool.in_flight()
        if ticker:
            assert len(files) == 1 and files[0][0] == bytes(sparse_big) and 0 < files[0][1] < 1 << 40
        else:
            time.sleep(0.2)
            assert pool.in_flight() == []
    finally:
        batch.close()
    # A closed list's files are no longer in flight.
    assert pool.in_flight() == []


def test_ticker_must_be_callable(vesk_crc):
    with pytest.raises(TypeError):
        vesk_crc.set_ticker(42)


def test_directory_listing_gives_every_name_as_bytes_and_marks_regular_files(vesk_crc, tmp_path):
    # Long names, so that the listing takes several reads of the directory.
    regular = {b"f%04d-" % i + b"x" * 60 for i in range(1200)}
    regular |= {b"\xff\xfe not text", b".hidden", b"..two dots", b"a\nline break"}
    for name in regular:
        write(tmp_path / os.fsdecode(name), b"")
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to(os.fsdecode(sorted(regular)[0]))
    (tmp_path / "dangling").symlink_to("nowhere")
    os.mkfifo(tmp_path / "fifo")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(2):      # each listing reads the directory from its start
            names, marks = vesk_crc.list_directory(fd)
            assert isinstance(marks, bytearray) and len(marks) == len(names)
            assert names == os.listdir(os.fsencode(tmp_path))   # the file system's order
            assert {name for name, mark in zip(names, marks) if mark == 1} == regular
            assert {name for name, mark in zip(names, marks) if mark == 0} == {b"dir", b"link", b"dangling", b"fifo"}
    finally:
        os.close(fd)


def test_directory_listing_without_rewind_reads_from_where_the_descriptor_stands(vesk_crc, tmp_path):
    names = {b"f%04d-" % i + b"x" * 60 for i in range(1200)}     # several reads of the directory
    for name in names:
        write(tmp_path / os.fsdecode(name), b"")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        listed, _marks = vesk_crc.list_directory(fd, rewind=False)     # just opened: from the start
        assert set(listed) == names and len(listed) == len(names)
        assert vesk_crc.list_directory(fd, rewind=False) == ([], bytearray())     # at the end by now
        assert set(vesk_crc.list_directory(fd)[0]) == names
        with pytest.raises(TypeError):
            vesk_crc.list_directory(fd, False)      # only by its name
    finally:
        os.close(fd)


def test_directory_listing_of_an_empty_or_unusable_descriptor(vesk_crc, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert vesk_crc.list_directory(fd) == ([], bytearray())
    finally:
        os.close(fd)
    with open(write(tmp_path / "file", b"x"), "rb") as f:
        with pytest.raises(OSError) as raised:
            vesk_crc.list_directory(f.fileno())
        assert raised.value.errno == errno.ENOTDIR
    with pytest.raises(OSError) as raised:
        vesk_crc.list_directory(fd)     # closed by now
    assert raised.value.errno == errno.EBADF


@pytest.mark.parametrize("what, error", [
    ("file", None),
    ("file-object", None),
    ("directory", None),
    ("closed", OSError),
    ("negative", ValueError),
    ("name", TypeError),
])
def test_file_system_sync_of_an_open_file_or_why_not(vesk_crc, tmp_path, what, error):
    path = write(tmp_path / "file", b"new content")
    with open(path, "rb") as f:
        fd = os.open(path, os.O_RDONLY)
        directory = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        closed = os.open(path, os.O_RDONLY)
        os.close(closed)        # the last opened: its number stays free
        try:
            given = {"file": fd, "file-object": f, "directory": directory, "closed": closed, "negative": -1,
                     "name": str(path)}[what]
            if error is None:
                assert vesk_crc.syncfs(given) is None
            else:
                with pytest.raises(error) as raised:
                    vesk_crc.syncfs(given)
                if error is OSError:
                    assert raised.value.errno == errno.EBADF
        finally:
            os.close(fd)
            os.close(directory)


def descriptor_is_open(fd):
    try:
        os.fstat(fd)
    except OSError as err:
        assert err.errno == errno.EBADF
        return False
    return True


@pytest.mark.parametrize("workers", [0, 2])
@pytest.mark.parametrize("ending", ["close", "free"])
def test_a_list_that_takes_its_directory_holds_it_until_it_ends(vesk_crc, tmp_path, workers, ending):
    # The directory's own descriptor, no copy: open while the list is, and
    # closed with it, by close() or when it is freed.
    (top, (names, expected)), = small_tree(tmp_path, 1, 6).items()
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    pool = vesk_crc.Pool(4096, workers=workers)
    results = pool.crc_files(names, dir_fd=fd, take_dir_fd=True)
    assert descriptor_is_open(fd)
    assert next(results) == expected[0]
    assert descriptor_is_open(fd)
    assert list(results) == expected[1:]
    assert descriptor_is_open(fd)
    if ending == "close":
        results.close()
    else:
        del results
    assert not descriptor_is_open(fd)


def test_a_failed_call_closes_the_directory_it_was_to_take(vesk_crc, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    pool = vesk_crc.Pool(4096, workers=2)
    with pytest.raises(TypeError):
        pool.crc_files([b"a", 7], dir_fd=fd, take_dir_fd=True)
    assert not descriptor_is_open(fd)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        list(pool.crc_files([b"a"], dir_fd=fd))
        assert descriptor_is_open(fd)     # without take_dir_fd the list has a copy of its own
    finally:
        os.close(fd)


def test_identity_tells_what_lstat_and_fstat_tell_of_mode_device_and_inode(vesk_crc, tmp_path):
    write(tmp_path / "file", b"x")
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to("dir")
    (tmp_path / "dangling").symlink_to("nowhere")
    for name in ("file", "dir", "link", "dangling"):
        path = os.fsencode(tmp_path / name)
        st = os.lstat(path)     # a link itself, never where it leads
        assert vesk_crc.identity(path) == (st.st_mode, st.st_dev, st.st_ino), name
    fd = os.open(tmp_path / "dir", os.O_RDONLY | os.O_DIRECTORY)
    try:
        st = os.fstat(fd)
        assert vesk_crc.identity(fd) == (st.st_mode, st.st_dev, st.st_ino)
    finally:
        os.close(fd)
    missing = os.fsencode(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as raised:
        vesk_crc.identity(missing)
    assert raised.value.filename == missing
    with pytest.raises(OSError) as raised:
        vesk_crc.identity(fd)       # closed by now
    assert raised.value.errno == errno.EBADF
    for wrong, error in ((str(tmp_path), TypeError), (b"a\0b", ValueError)):
        with pytest.raises(error):
            vesk_crc.identity(wrong)
