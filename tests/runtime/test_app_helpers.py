"""The application's pure helpers, in-process, as tables of named cases: the
list line as written and as read back, how names are shown and quoted, and
the values an option takes. The end-to-end tests run the same code through
the built tool; these name the case that breaks."""
import os

import pytest

import runtime_helpers  # noqa: F401 (puts the application's package on the path)
from vesk import cli, console, listformat, listindex, names, state, text, travel


# (crc, mtime, size, name) -> the line vesk writes.
WRITTEN_LINES = [
    pytest.param(0x1234ABCD, 946685223, 5, b"a.txt",
                 b"1234ABCD  2000-01-01 00:07:03          5  a.txt", id="plain"),
    pytest.param(0, 0, 0, b"empty", b"00000000  1970-01-01 00:00:00          0  empty", id="zero CRC at the epoch"),
    pytest.param(0xFFFFFFFF, 4102444800, 9999999999, b"big",
                 b"FFFFFFFF  2100-01-01 00:00:00 9999999999  big", id="widest size that fits"),
    # The size always stays apart from the time.
    pytest.param(1, 0, 10 ** 10, b"huge", b"00000001  1970-01-01 00:00:00 10000000000  huge",
                 id="size wider than its column"),
    pytest.param(0x1FFFFFFFF, 0, 1, b"x", b"FFFFFFFF  1970-01-01 00:00:00          1  x", id="CRC cut to 32 bits"),
    pytest.param(2, -1, 3, b"  two  gaps ", b"00000002  1969-12-31 23:59:59          3    two  gaps ",
                 id="name with blanks around it, time before 1970"),
    pytest.param(3, 0, 4, b"#not a comment", b"00000003  1970-01-01 00:00:00          4  #not a comment",
                 id="name starting with a comment mark"),
    pytest.param(4, 0, 5, b"caf\xc3\xa9\tand\xff", b"00000004  1970-01-01 00:00:00          5  caf\xc3\xa9\tand\xff",
                 id="name of any bytes but line ends"),
]


@pytest.mark.parametrize("crc, mtime, size, name, line", WRITTEN_LINES)
def test_written_line_and_its_reading(utc, crc, mtime, size, name, line):
    assert listformat.data_line(crc, mtime, size, name) == line
    assert listformat.list_entry(crc, mtime, size, name, state.VESK_FORM) == line
    stamp = line[10:29]
    assert listformat.list_line(line) == (listformat.CRC_LINE, (b"%08X" % (crc & 0xFFFFFFFF), name, size, stamp))


@pytest.mark.parametrize("crc, mtime, size, name, lines", [
    pytest.param(0xABCDEF01, 946685223, 5, b"a.txt",
                 b";            5  00:07.03 2000-01-01 a.txt\na.txt ABCDEF01", id="plain"),
    pytest.param(1, 0, 0, b"two words", b";            0  00:00.00 1970-01-01 two words\ntwo words 00000001",
                 id="name with a blank"),
    pytest.param(1, 0, 0, b";comment-like", None, id="name that reads as a comment"),
    pytest.param(1, 0, 0, b"ends with a blank ", None, id="name ending with a blank"),
])
def test_sfv_lines_and_their_reading(utc, crc, mtime, size, name, lines):
    assert listformat.sfv_entry(crc, mtime, size, name) == lines
    assert listformat.list_entry(crc, mtime, size, name, state.SFV_FORM) == lines
    if lines is not None:
        details, line = lines.split(b"\n")
        assert listformat.list_line(line) == (listformat.SFV_CRC_LINE, (b"%08X" % crc, name, None, None))
        stamp = listformat.data_line(crc, mtime, size, name)[10:29]
        assert listformat.list_line(details) == (listformat.SFV_DETAILS_LINE, (name, size, stamp))


# Lines as other tools or people write them -> (kind, fields).
READ_LINES = [
    pytest.param(b"", "BLANK", None, id="empty"),
    pytest.param(b" \t ", "BLANK", None, id="blanks only"),
    pytest.param(b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)", "COMMENT", None, id="header"),
    pytest.param(b"   # indented", "COMMENT", None, id="indented comment"),
    pytest.param(b"; made by another tool", "SFV_COMMENT", None, id="SFV comment"),
    pytest.param(b"# Time zone: Europe/Berlin", "TIME_ZONE_LINE", b"Europe/Berlin", id="zone of the times"),
    pytest.param(b"; Time zone: EST5EDT", "TIME_ZONE_LINE", b"EST5EDT", id="zone of the times, SFV"),
    pytest.param(b"abcdef12  2000-01-01 00:00:00  7  low", "CRC_LINE",
                 (b"abcdef12", b"low", 7, b"2000-01-01 00:00:00"), id="lower-case CRC"),
    pytest.param(b"1A\t2000-01-01 00:00:00\t7  short", "CRC_LINE",
                 (b"1A", b"short", 7, b"2000-01-01 00:00:00"), id="short CRC, tabs between fields"),
    pytest.param(b"00000001  yesterday noon  7  n", "CRC_LINE", (b"00000001", b"n", 7, None),
                 id="time not as vesk writes it"),
    pytest.param(b"00000001  2000-01-01 00:00:0012345678901  n", "CRC_LINE",
                 (b"00000001", b"n", 12345678901, b"2000-01-01 00:00:00"),
                 id="old writer ran a long size into the time"),
    pytest.param(b"name.bin 0badCafe", "SFV_CRC_LINE", (b"0badCafe", b"name.bin", None, None), id="SFV line"),
    pytest.param(b"two  words\t00000001", "SFV_CRC_LINE", (b"00000001", b"two  words", None, None),
                 id="SFV line with a tab before the CRC"),
    pytest.param(b"123456789  2000-01-01 00:00:00  7  n", "NOT_A_LIST_LINE", None, id="CRC of nine digits"),
    pytest.param(b"0000000G  2000-01-01 00:00:00  7  n", "NOT_A_LIST_LINE", None, id="CRC not hexadecimal"),
    pytest.param(b"just some words", "NOT_A_LIST_LINE", None, id="prose"),
    pytest.param(b"name 1234567", "NOT_A_LIST_LINE", None, id="SFV line with a short CRC"),
]


@pytest.mark.parametrize("line, kind, fields", READ_LINES)
def test_list_line_kinds(line, kind, fields):
    assert listformat.list_line(line) == (getattr(listformat, kind), fields)


@pytest.mark.parametrize("details, fields", [
    pytest.param(b";         2048  13:45.09 2024-02-29 a b.txt", (b"a b.txt", 2048, b"2024-02-29 13:45:09"),
                 id="as written"),
    pytest.param(b";7 13:45.09 2024-02-29 n", (b"n", 7, b"2024-02-29 13:45:09"), id="no padding"),
])
def test_sfv_details_line(details, fields):
    assert listformat.list_line(details) == (listformat.SFV_DETAILS_LINE, fields)


# A helper, what it is given, what it gives back: how names are shown on the
# screen and in the log (control bytes escaped), how error texts quote them,
# the values -b takes, and which names a list can hold or a run of several
# directories would share.
HELPER_CASES = [
    pytest.param("shown", b"plain name.txt", b"plain name.txt", id="shown: plain"),
    pytest.param("shown", b"caf\xc3\xa9 \xff", b"caf\xc3\xa9 \xff", id="shown: other bytes as they are"),
    pytest.param("shown", b"a\tb\rc\nd", b"a\\tb\\rc\\nd", id="shown: named escapes"),
    pytest.param("shown", b"\x00\x01\x1b[31m\x7f", b"\\x00\\x01\\x1b[31m\\x7f", id="shown: C0 and DEL"),
    pytest.param("shown", b"x\xc2\x9by", b"x\\xc2\\x9by", id="shown: C1 control in UTF-8"),
    pytest.param("shown", b"\xc2\xa0\xc2", b"\xc2\xa0\xc2", id="shown: no C1 after the lead byte"),
    pytest.param("shown", b"\\x41", b"\\\\x41", id="shown: a backslash is escaped"),
    pytest.param("shown", b"a\\b\x1b", b"a\\\\b\\x1b", id="shown: a backslash beside a control byte"),
    pytest.param("quoted", b"plain.txt", b"'plain.txt'", id="quoted: plain"),
    pytest.param("quoted", "plain.txt", b"'plain.txt'", id="quoted: str as the system gives it"),
    pytest.param("quoted", b"it's", b'"it\'s"', id="quoted: single quote, so double quotes"),
    pytest.param("quoted", b"say \"hi\"", b"'say \"hi\"'", id="quoted: double quotes, so single quotes"),
    pytest.param("quoted", b"both ' and \"", b"'both \\' and \"'", id="quoted: both quotes"),
    pytest.param("quoted", b"back\\slash", b"'back\\\\slash'", id="quoted: backslash"),
    pytest.param("quoted", b"tab\tnew\nline\x7f", b"'tab\\011new\\012line\\177'", id="quoted: controls in octal"),
    pytest.param("quoted", b"caf\xc3\xa9", b"'caf\\303\\251'", id="quoted: non-ASCII in octal"),
    pytest.param("quoted", "undecodable\udcff", b"'undecodable\\377'", id="quoted: undecodable byte of a str"),
    pytest.param("parse_buffersize", "1", 1, id="-b: smallest"),
    pytest.param("parse_buffersize", "4096", 4096, id="-b: plain"),
    pytest.param("parse_buffersize", " 42 ", 42, id="-b: blanks around"),
    pytest.param("parse_buffersize", "\t3\n", 3, id="-b: tab and line feed around"),
    pytest.param("parse_buffersize", "+7", 7, id="-b: plus sign"),
    pytest.param("parse_buffersize", "0000000000000000004096", 4096, id="-b: leading zeros"),
    pytest.param("parse_buffersize", "2147483647", 2147483647, id="-b: largest"),
    pytest.param("parse_buffersize", "0", None, id="-b: zero"),
    pytest.param("parse_buffersize", "-1", None, id="-b: negative"),
    pytest.param("parse_buffersize", "2147483648", None, id="-b: one past the largest"),
    pytest.param("parse_buffersize", "9" * 5000, None, id="-b: thousands of digits"),
    pytest.param("parse_buffersize", "4k", None, id="-b: unit"),
    pytest.param("parse_buffersize", "0x10", None, id="-b: hexadecimal"),
    pytest.param("parse_buffersize", "", None, id="-b: empty"),
    pytest.param("parse_buffersize", "1 2", None, id="-b: two numbers"),
    pytest.param("parse_buffersize", "\u0663", None, id="-b: non-ASCII digit"),
    pytest.param("can_be_listed", b"plain", True, id="listed: plain"),
    pytest.param("can_be_listed", b"tab\there", True, id="listed: tab"),
    pytest.param("can_be_listed", b"line\nbreak", False, id="listed: line feed"),
    pytest.param("can_be_listed", b"carriage\rreturn", False, id="listed: carriage return"),
    pytest.param("shared_by_every_directory", b"vsk-crc.txt", False, id="shared: default list name"),
    pytest.param("shared_by_every_directory", b"sub/list.txt", False, id="shared: below the directory"),
    pytest.param("shared_by_every_directory", b"..list", False, id="shared: dots in a name"),
    pytest.param("shared_by_every_directory", b"/tmp/list.txt", True, id="shared: absolute"),
    pytest.param("shared_by_every_directory", b"../list.txt", True, id="shared: climbs out"),
    pytest.param("shared_by_every_directory", b"sub/../../list.txt", True, id="shared: climbs out further down"),
    pytest.param("short_name", b"big.iso", b"big.iso", id="progress name: short"),
    pytest.param("short_name", b"x" * 40, b"x" * 40, id="progress name: longest kept whole"),
    pytest.param("short_name", b"a" * 10 + b"b" * 31, b"..." + b"a" * 6 + b"b" * 31, id="progress name: by its end"),
    pytest.param("short_name", b"a" * 50 + b"\xc3\xa9" * 20, b"..." + b"\xc3\xa9" * 18, id="progress name: whole characters"),
]


# The module that holds each helper.
HELPER_MODULES = {"shown": text, "quoted": text, "parse_buffersize": cli, "can_be_listed": listformat,
                  "shared_by_every_directory": cli, "short_name": console}


@pytest.mark.parametrize("helper, argument, expected", HELPER_CASES)
def test_helper(helper, argument, expected):
    result = getattr(HELPER_MODULES[helper], helper)(argument)
    assert (result, type(result)) == (expected, type(expected))


def composed(text):
    import unicodedata
    return unicodedata.normalize("NFC", text).encode()


def decomposed(text):
    import unicodedata
    return unicodedata.normalize("NFD", text).encode()


# (name, -s?) -> its key: what two names of one file share.
@pytest.mark.parametrize("name, sensitive, key", [
    (b"README.TXT", False, b"readme.txt"),
    (b"README.TXT", True, b"README.TXT"),
    (composed("\u00c9T\u00c9.TXT"), False, composed("\u00e9t\u00e9.txt")),
    (decomposed("\u00c9T\u00c9.TXT"), False, composed("\u00e9t\u00e9.txt")),
    (decomposed("\u00c9t\u00e9"), True, composed("\u00c9t\u00e9")),       # only the form, with -s
    ("Stra\u00dfe".encode(), False, b"strasse"),
    ("\u212a".encode(), False, b"k"),                                      # the Kelvin sign
    (b"\xe9T\xe9", False, b"\xe9t\xe9"),                                   # not UTF-8: its bytes
    (b"\xe9T\xe9", True, b"\xe9T\xe9"),
])
def test_name_key(monkeypatch, name, sensitive, key):
    monkeypatch.setattr(state, "caseSensitive", int(sensitive))
    assert names.name_key(name) == key


# listed name -> the other readings tried, in order, when it matches no file.
@pytest.mark.parametrize("name, readings", [
    (b"plain", []),
    (b"pad  ", [(b"pad", "UNPADDED")]),
    (b"  pad\t", [(b"pad", "UNPADDED"), (b"  pad", "STRIPPED")]),
    (b"notes. .", [(b"notes", "STRIPPED")]),
    (b"...", []),                                        # nothing left
    # Its own bytes first (a file may have them), then in the code page.
    (b"\xe9t\xe9.", [(b"\xe9t\xe9", "STRIPPED"), (composed("\u00e9t\u00e9."), "CODEPAGE"),
                     (composed("\u00e9t\u00e9"), "CODEPAGE")]),
    (composed("\u00e9t\u00e9"), []),                      # UTF-8: no code page
])
def test_name_readings(name, readings):
    assert list(names.name_readings(name)) == [(reading, getattr(names, how)) for reading, how in readings]


@pytest.mark.parametrize("name, troubles", [
    (b"fine.txt", []),
    (b"a:b?", [b"it holds ':' '?'"]),
    (b"bell\x07", [b"it holds '\x07'"]),     # shown escaped with its line
    (b"aux.c", [b"AUX is a device name there"]),
    (b"AUX .c", [b"AUX is a device name there"]),
    (b"auxiliary", []),
    (b"com0", []),
    (b"name. ", [b"it ends in a dot or blank, which are dropped"]),
])
def test_travel_troubles(name, troubles):
    assert travel.travel_troubles(name) == troubles


STAMP = b"2026-12-18 04:23:53"


@pytest.mark.parametrize("size, stamp", [
    (None, None), (0, None), (2048, STAMP), (2 ** 64 - 2, STAMP),
    (2 ** 64 - 1, None),                    # one more than the column holds: kept aside
    (10 ** 30, STAMP), (5, b"2026-12-18"),  # a time of another shape: kept aside
])
def test_sizes_and_times_give_back_what_they_hold(size, stamp):
    # Appended past the column's first room, and put over another value.
    column = listindex.SizesAndTimes()
    for index in range(20):
        column.append(index, None if index % 2 else STAMP)
    column.put(3, 7, STAMP)
    column.append(size, stamp)
    column.put(17, size, stamp)
    column.put(3, size, stamp)
    assert [column.get(index) for index in (3, 17, 20)] == [(size, stamp)] * 3
    assert [column.get(index) for index in (0, 1, 19)] == [(0, STAMP), (1, None), (19, None)]


@pytest.mark.parametrize("name", ["dir", "link", "open-dir"])
def test_the_walk_tells_a_directory_s_identity_without_the_native_module(monkeypatch, tmp_path, name):
    # Without vesk_crc (a plain interpreter) the status calls tell the same
    # (mode, device, inode), of a link itself, never where it leads.
    from vesk import crc, walk
    monkeypatch.setattr(crc, "vesk_crc", None)
    monkeypatch.setattr(crc, "native_crc_tried", True)
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to("dir")
    if name == "open-dir":
        fd = os.open(tmp_path / "dir", os.O_RDONLY | os.O_DIRECTORY)
        try:
            st = os.fstat(fd)
            assert walk.identity_of(fd) == (st.st_mode, st.st_dev, st.st_ino)
        finally:
            os.close(fd)
        return
    st = os.lstat(tmp_path / name)
    assert walk.identity_of(os.fsencode(tmp_path / name)) == (st.st_mode, st.st_dev, st.st_ino)
