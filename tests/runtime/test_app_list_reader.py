"""The application's list reader, in-process, against inputs no hand-made
table reaches: random bytes never make it fail and every line is accounted
for; lines cut at any piece boundary read the same; every line the writer
makes, in either form, reads back to its CRC, name, size and time, and the
records of subdirectories to their names."""
import io
import os
import random
import re

import pytest

import runtime_helpers  # noqa: F401 (puts the application's package on the path)
from vesk import console, files, listformat, listio, state, stops


LIST_ALPHABET = b"0123456789ABCDEFabcdef #;-:\t\r\n\x00\xff\xc2\x9b.xyz"


def random_list(rng, size):
    return bytes(rng.choice(LIST_ALPHABET) for _ in range(size))


@pytest.mark.parametrize("seed", range(300))
def test_random_bytes_are_read_or_reported(seed):
    rng = random.Random(seed)
    data = random_list(rng, rng.randrange(0, 3000))
    if seed % 3 == 0:       # some valid lines among the noise
        data += b"\r\n".join(listformat.data_line(rng.getrandbits(32), 0, rng.randrange(10 ** 12), b"n %d" % i)
                             for i in range(5))
    if seed % 3 == 1:       # some SFV lines among the noise
        data += b"\r\n".join(listformat.sfv_entry(rng.getrandbits(32), 0, rng.randrange(10 ** 12), b"n %d" % i)
                             for i in range(5))
    content = listformat.read_list(io.BufferedReader(io.BytesIO(data)))
    crc_lines, bad = content.crc_lines, content.bad
    assert content.form in (state.VESK_FORM, state.SFV_FORM)
    # Line ends: LF, CR LF, CR CR LF, a CR alone.
    lines = re.split(rb"\r*\n|\r", data)
    if lines[-1] == b"":
        lines.pop()
    numbers = [entry.number for entry in crc_lines] + bad
    assert len(numbers) == len(set(numbers)) and all(1 <= n <= len(lines) for n in numbers)
    for number in range(1, len(lines) + 1):
        if number not in numbers:       # passed over: blank or a comment, nothing else
            assert listformat.list_line(lines[number - 1])[0] in (listformat.BLANK, listformat.COMMENT, listformat.SFV_COMMENT,
                                                            listformat.SFV_DETAILS_LINE, listformat.SUBDIRECTORIES_LINE,
                                                            listformat.SUBDIRECTORY_LINE)
    for entry in crc_lines:
        assert 1 <= len(entry.digits) <= 8 and 0 <= entry.crc <= 0xFFFFFFFF
        line = lines[entry.number - 1]
        kind = listformat.list_line(line)[0]
        assert line.endswith(entry.name) if kind == listformat.CRC_LINE else line.startswith(entry.name)
    listformat.reads_as_list(io.BufferedReader(io.BytesIO(data)))     # never fails either


@pytest.mark.parametrize("piece", [1, 2, 3, 7, 64])
def test_lines_cut_anywhere_read_the_same(monkeypatch, piece):
    data = (b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)\r\n\r\n"
            + listformat.data_line(0x1234ABCD, 0, 5, b"a \r b") + b"\r\n"
            + listformat.data_line(0xFFFFFFFF, 0, 10 ** 11, b"two  gaps ") + b"\n"
            + b"not a line\r\r\n" + b"x" * 300 + b"\n" + listformat.data_line(1, 0, 1, b"last"))
    whole = list(listformat.list_lines(io.BufferedReader(io.BytesIO(data))))
    monkeypatch.setattr(listformat, "LIST_PIECE", piece)
    monkeypatch.setattr(listformat, "LONGEST_LIST_LINE", 200)
    cut = list(listformat.list_lines(io.BufferedReader(io.BytesIO(data))))
    # A CR alone ends a line too: the third line is two.
    assert [number for number, _ in cut] == list(range(1, 9))
    assert [line for _, line in cut] == [line if line is None or len(line) <= 200 else None for _, line in whole]
    assert cut[6] == (7, None)      # the overlong line, whatever the pieces
    assert cut[5] == (6, b"not a line")     # CR CR LF is one line end
    assert cut[3] == (4, b" b")
    # The list as its reader takes it, a piece's lines at a time: the same
    # lines, numbered alike.
    content = listformat.read_list(io.BufferedReader(io.BytesIO(data)))
    assert [(line.number, line.name) for line in content.crc_lines] == [(3, b"a "), (5, b"two  gaps "), (8, b"last")]
    assert content.bad == [4, 6, 7]


@pytest.mark.parametrize("seed", range(50))
def test_every_written_line_reads_back(seed):
    rng = random.Random(seed)
    name = bytes(rng.choice([b for b in range(1, 256) if b not in (10, 13)]) for _ in range(rng.randrange(1, 60)))
    crc = rng.getrandbits(32)
    size = rng.choice([0, 1, 10 ** 10 - 1, 10 ** 10, rng.randrange(10 ** 15)])
    mtime = rng.randrange(-2 ** 31, 2 ** 33)
    line = listformat.data_line(crc, mtime, size, name)
    assert listformat.list_line(line) == (listformat.CRC_LINE, (b"%08X" % crc, name, size, listformat.file_stamp(mtime)))
    # An SFV list holds the name, unless it would read as something else;
    # its comment line gives the size and time.
    entry = listformat.sfv_entry(crc, mtime, size, name)
    if entry is None:
        # Left out only when its line would read back as something else.
        assert listformat.list_line(b"%s %08X" % (name, crc)) != (listformat.SFV_CRC_LINE, (b"%08X" % crc, name, None, None))
        return
    details, sfv_line = entry.split(b"\n")
    assert listformat.list_line(sfv_line) == (listformat.SFV_CRC_LINE, (b"%08X" % crc, name, None, None))
    content = listformat.read_list(io.BufferedReader(io.BytesIO(entry + b"\r\n")))
    assert [(e.digits, e.name, e.size, e.stamp) for e in content.crc_lines] == [
        (b"%08X" % crc, name, size, listformat.file_stamp(mtime))]
    assert content.form == state.SFV_FORM


@pytest.mark.parametrize("seed", range(30))
def test_every_subdirectory_record_reads_back(seed):
    rng = random.Random(seed)
    names = [bytes(rng.choice([b for b in range(1, 256) if b not in (10, 13, 47)]) for _ in range(rng.randrange(1, 40)))
             for _ in range(rng.randrange(0, 6))]
    for form in (state.VESK_FORM, state.SFV_FORM):
        data_lines = [listformat.data_line(7, 0, 1, b"f")] if form == state.VESK_FORM else [listformat.sfv_entry(7, 0, 1, b"f")]
        records = listformat.subdirectory_records(names, form)
        assert all(line.startswith(listformat.COMMENT_MARKS[form] + b" Subdirector") for line in records)
        content = listformat.read_list(io.BufferedReader(io.BytesIO(b"\r\n".join(data_lines + records) + b"\r\n")))
        assert (content.subdirs, content.bad, content.form) == (names, [], form)
        assert [line.name for line in content.crc_lines] == [b"f"]


@pytest.mark.parametrize("lines, subdirs", [
    ([b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)"], None),     # made without the records
    ([b"# Subdirectories: 0"], []),
    ([b"; Subdirectories: 2", b"; Subdirectory: a", b"; Subdirectory:  b "], [b"a", b" b "]),
    ([b"# Subdirectories: two", b"# Subdirectory:", b"#Subdirectory: a", b" # Subdirectory: a"], None),
])
def test_subdirectory_records_and_other_comments(lines, subdirs):
    content = listformat.read_list(io.BufferedReader(io.BytesIO(b"\r\n".join(lines) + b"\r\n")))
    assert (content.subdirs, content.bad, content.crc_lines) == (subdirs, [], [])


HEADER_LINE = b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)"
VESK_A = b"0000ABCD  2000-01-05 09:07:03          5  a b.txt"
VESK_B = b"FFFFFFFF  2000-01-05 09:07:03         10  \xc3\xa9t\xc3\xa9"
ROWS_AB = [(0xABCD, b"a b.txt", 5), (0xFFFFFFFF, b"\xc3\xa9t\xc3\xa9", 10)]


def utf16(text_bytes, codec):
    return text_bytes.decode("utf-8").encode(codec)


# Lists as other systems and tools write them: each reads as the same lines.
@pytest.mark.parametrize("data, rows", [
    (b"\r\n".join([HEADER_LINE, b"", VESK_A, VESK_B]) + b"\r\n", ROWS_AB),     # as vesk writes it
    (b"\xef\xbb\xbf" + b"\r\n".join([HEADER_LINE, VESK_A, VESK_B]), ROWS_AB),   # UTF-8 mark before the header
    (b"\xef\xbb\xbf" + b"\n".join([VESK_A, VESK_B]), ROWS_AB),                   # before the first data line
    (b"\r\n".join([HEADER_LINE, b"", b"\xef\xbb\xbf" + VESK_A, VESK_B]), ROWS_AB),  # a header put in front later
    (b"\xff\xfe" + utf16(b"\r\n".join([HEADER_LINE, VESK_A, VESK_B]) + b"\r\n", "utf-16-le"), ROWS_AB),
    (b"\xfe\xff" + utf16(b"\r\n".join([HEADER_LINE, VESK_A, VESK_B]), "utf-16-be"), ROWS_AB),
    (b"\r\r\n".join([HEADER_LINE, b"", VESK_A, VESK_B]) + b"\r\r\n", ROWS_AB),   # CR CR LF
    (b"\r".join([HEADER_LINE, b"", VESK_A, VESK_B]) + b"\r", ROWS_AB),            # CR alone
    (b"\n".join([HEADER_LINE, b"", VESK_A, VESK_B]), ROWS_AB),                     # LF alone
    # Tabs and several blanks between the fields.
    (b"0000ABCD\t2000-01-05 09:07:03\t5\ta b.txt\n"
     b"FFFFFFFF    2000-01-05   09:07:03 \t 10 \t \xc3\xa9t\xc3\xa9\n", ROWS_AB),
    (b"0000ABCD 2000-01-05 09:07:03 5    a b.txt", [(0xABCD, b"  a b.txt", 5)]),    # the blanks: part of the name
    # CRCs without their leading zeros (SFV writers always write all 8:
    # there "name 1" could as well be a name of two words).
    (b"ABCD  2000-01-05 09:07:03          5  a b.txt\r\n0  2000-01-05 09:07:03 0  z\r\n",
     [(0xABCD, b"a b.txt", 5), (0, b"z", 0)]),
    (b"a b.txt 0000abcd\r\nz\t00000000\r\n", [(0xABCD, b"a b.txt", None), (0, b"z", None)]),
])
def test_lists_written_elsewhere(data, rows):
    content = listformat.read_list(io.BufferedReader(io.BytesIO(data)))
    assert [(line.crc, line.name, line.size) for line in content.crc_lines] == rows
    assert content.bad == []
    assert listformat.reads_as_list(io.BufferedReader(io.BytesIO(data)))


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbf" + HEADER_LINE + b"\r\n\r\n",                           # an empty directory's list
    b"\xff\xfe" + utf16(HEADER_LINE + b"\r\n\r\n", "utf-16-le"),
])
def test_a_list_of_no_files_is_a_list_in_any_encoding(data):
    assert listformat.reads_as_list(io.BufferedReader(io.BytesIO(data)))
    assert listformat.read_list(io.BufferedReader(io.BytesIO(data))).crc_lines == []


@pytest.mark.parametrize("piece", [1, 2, 3, 5])
def test_utf16_lists_cut_anywhere_read_the_same(monkeypatch, piece):
    data = b"\xff\xfe" + utf16(b"\r\n".join([HEADER_LINE, VESK_A, VESK_B, b"\xf0\x9f\x98\x80 00000001"]), "utf-16-le")
    monkeypatch.setattr(listformat, "LIST_PIECE", piece)
    content = listformat.read_list(io.BufferedReader(io.BytesIO(data)))
    assert [(line.crc, line.name) for line in content.crc_lines] == [
        (0xABCD, b"a b.txt"), (0xFFFFFFFF, b"\xc3\xa9t\xc3\xa9"), (1, b"\xf0\x9f\x98\x80")]


# The form of a line as vesk writes it, as a pattern: what the reader's own
# parsing of that form must agree with. Groups: CRC, time, size, name.
WRITTEN_FORM = re.compile(rb"([0-9A-Fa-f]{8})  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) *(\d+)  (.*)")
WRITTEN_ALPHABET = b"0123456789aAfFgG -: \t\r\x00\xff\xd9"


def near_written_lines(rng):
    """Lines as vesk writes them, and the same with a few bytes changed,
    cut or added anywhere."""
    line = listformat.data_line(rng.getrandbits(32), rng.randrange(-2 ** 31, 2 ** 33),
                                rng.choice([0, 7, 10 ** 10 - 1, 10 ** 12, rng.randrange(10 ** 15)]),
                                bytes(rng.choice(WRITTEN_ALPHABET) for _ in range(rng.randrange(0, 12))))
    yield line
    for _ in range(20):
        changed = bytearray(line)
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(changed) + 1)
            how = rng.randrange(3)
            if how == 0 and at < len(changed):
                changed[at] = rng.choice(WRITTEN_ALPHABET)
            elif how == 1:
                del changed[at:at + rng.randrange(1, 3)]
            else:
                changed[at:at] = bytes(rng.choice(WRITTEN_ALPHABET) for _ in range(rng.randrange(1, 3)))
        yield bytes(changed)


@pytest.mark.parametrize("seed", range(200))
def test_written_lines_are_read_as_their_pattern_reads_them(seed):
    rng = random.Random(seed)
    for line in near_written_lines(rng):
        match = WRITTEN_FORM.fullmatch(line)
        expected = None if match is None else (match[1], match[4], int(match[3]), match[2])
        assert listformat.written_line_fields(line) == expected, line


# Sizes around the pieces a list is read in (the first piece, then LIST_PIECE).
def piece_sizes():
    first = listformat.FIRST_LIST_PIECE
    return [0, 1, 30, first - 1, first, first + 1, first + listformat.LIST_PIECE, first + listformat.LIST_PIECE + 7]


def list_of_size(size):
    line = listformat.data_line(0x0BADF00D, 0, 4, b"name") + b"\r\n"
    return (line * (size // len(line) + 1))[:size]


def test_a_list_file_reads_as_its_bytes_whatever_its_size(tmp_path):
    for size in piece_sizes():
        data = list_of_size(size)
        path = tmp_path / ("list-%d" % size)
        path.write_bytes(data)
        with listio.open_list(path) as f:
            pieces = list(listformat.list_reads(f))
            assert b"".join(pieces) == data, size
            assert f.read(10) == b"" and f.ended
        with listio.open_list(path) as f:
            assert listformat.reads_as_list(f) == listformat.reads_as_list(io.BufferedReader(io.BytesIO(data))), size
            f.seek(0)
            assert list(listformat.list_lines(f)) == list(listformat.list_lines(io.BufferedReader(io.BytesIO(data)))), size
            f.seek(0)
            head = f.peek(5)
            assert head == data[:len(head)] and len(head) >= min(5, size)
            assert f.read(size + 1) == data, size        # what was peeked is read too


def test_a_list_that_grows_after_its_open_is_read_to_its_new_end(tmp_path):
    path = tmp_path / "list"
    path.write_bytes(b"a" * 100)
    with listio.open_list(path) as f:
        with open(path, "ab") as more:
            more.write(b"b" * 50)
        assert f.read(1000) == b"a" * 100 + b"b" * 50
        assert f.read(1000) == b""


def test_a_list_is_read_without_following_a_link_or_opening_what_is_not_a_file(tmp_path):
    (tmp_path / "real").write_bytes(b"x")
    (tmp_path / "link").symlink_to("real")
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(files.LinkNotFollowed):
        listio.open_list(tmp_path / "link")
    with pytest.raises(IsADirectoryError):
        listio.open_list(tmp_path)
    with pytest.raises(OSError, match="not a regular file"):
        listio.open_list(tmp_path / "fifo")
    f = listio.open_list(tmp_path / "real")
    fd = f.fileno()
    f.close()
    f.close()       # once closed, never again: the number may be another file's by now
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.parametrize("lines", [0, 1, 5, 3000])
def test_a_written_list_holds_every_line_in_order_and_keeps_the_old_ones_mode(tmp_path, lines):
    # 3000 lines of about 60 bytes: several pieces written on the way.
    path = tmp_path / "vsk-crc.txt"
    path.write_bytes(b"")
    path.chmod(0o640)
    made = [listformat.data_line(n, 0, n, b"file %d" % n) + b"\r\n" for n in range(lines)]
    writer = listio.ListWriter(bytes(path))
    writer.open()
    for line in made:
        writer.write(line)
    writer.commit()
    writer.discard()        # after a commit, nothing is left to undo
    # Complete, it waits with others to be made durable: the old list is
    # still in place.
    assert path.read_bytes() == b""
    assert len(os.listdir(tmp_path)) == 2
    listio.replace_waiting()
    assert path.read_bytes() == b"".join(made)
    assert path.stat().st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["vsk-crc.txt"]


def test_a_discarded_list_leaves_the_old_one_and_no_temporary_file(tmp_path):
    path = tmp_path / "vsk-crc.txt"
    path.write_bytes(b"# vesk CRC data - old\r\n")
    writer = listio.ListWriter(bytes(path))
    writer.open()
    for n in range(3000):
        writer.write(listformat.data_line(n, 0, n, b"file %d" % n) + b"\r\n")
    assert len(os.listdir(tmp_path)) == 2      # pieces went to the temporary file
    writer.discard()
    assert path.read_bytes() == b"# vesk CRC data - old\r\n"
    assert os.listdir(tmp_path) == ["vsk-crc.txt"]


def test_a_list_that_cannot_take_its_place_ends_the_run_leaving_no_temporary_file(tmp_path, monkeypatch):
    # The rename fails (here: the directory's name for the list became a
    # directory): the run ends naming that list, no temporary file is left.
    monkeypatch.setattr(stops, "stop_held", stops.stop_held)     # abort() holds the stops for the run's end
    path = tmp_path / "vsk-crc.txt"
    other = tmp_path / "other.txt"
    for name, target in ((b"first", other), (b"second", path)):
        writer = listio.ListWriter(bytes(target))
        writer.open()
        writer.write(name + b"\r\n")
        writer.commit()
    path.mkdir()
    (path / "inside").write_bytes(b"kept")
    with pytest.raises(console.RunEnded) as ended:
        listio.replace_waiting()
    assert ended.value.line.startswith(b"ABORT: Error writing to %s: [Errno 21] Is a directory" % bytes(path))
    assert sorted(os.listdir(tmp_path)) == ["other.txt", "vsk-crc.txt"]
    assert os.listdir(path) == ["inside"]
    assert other.read_bytes() == b"first\r\n"


@pytest.mark.parametrize("pid, changed, alive", [
    ("self", "now", True),              # this process, which began before
    ("self", "before-start", False),    # a number the system gave again
    ("gone", "now", False),
    ("init", "now", True),
])
def test_whether_a_temporary_list_s_writer_may_live(pid, changed, alive):
    import time
    with open("/proc/self/stat", "rb") as f:
        ticks = int(f.read().rpartition(b")")[2].split()[19])
    started = time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - ticks / os.sysconf("SC_CLK_TCK"))
    with open("/proc/sys/kernel/pid_max") as f:
        numbers = {"self": os.getpid(), "gone": int(f.read()) + 1, "init": 1}
    times = {"now": time.time(), "before-start": started - 60}
    assert listio.writer_may_live(numbers[pid], times[changed]) == alive
