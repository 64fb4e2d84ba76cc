"""Pure parts of the application's modules, in-process, as tables: the
tool's own file names, the rule for hidden names, the columns a list index
keeps, times compared with a list's, error texts, name matching and the
totals line."""
import errno

import pytest

import runtime_helpers  # noqa: F401 (puts the application's package on the path)
from vesk import listformat, listindex, listing, listtime, names, ownfiles, state, text


@pytest.mark.parametrize("list_name, pid, attempt, temporary", [
    (b"vsk-crc.txt", 123, 0, b".vsk-crc.txt.123-0.tmp"),
    (b"photos.sfv", 4194304, 999, b".photos.sfv.4194304-999.tmp"),
    (b"caf\xc3\xa9 list", 7, 12, b".caf\xc3\xa9 list.7-12.tmp"),
])
def test_a_temporary_list_name_is_the_tool_s_own(list_name, pid, attempt, temporary):
    assert ownfiles.temporary_list_name(list_name, pid, attempt) == temporary
    assert ownfiles.own_temporary(temporary)


@pytest.mark.parametrize("name, own", [
    (b".vesk-0123456789ab", True),
    (b".vesk-a", False),                    # a user's name: the launcher's have 12 digits
    (b".vesk-0123456789abc", False),
    (b".vesk-", False),
    (b".vesk-0123456789AB", False),
    (b"vesk-0123456789ab", False),
    (b".list.txt.12-3.tmp", True),
    (b".notes.tmp", False),
    (b".list.txt.12-x.tmp", False),
    (b".list.txt.12-3.tmp~", False),
])
def test_which_names_are_the_tool_s_own(name, own):
    assert ownfiles.own_temporary(name) == own


@pytest.mark.parametrize("name, list_name, pid", [
    (b".vsk-crc.txt.123-0.tmp", b"vsk-crc.txt", 123),
    (b".vsk-crc.txt.123-0.tmp", None, 123),
    (b".photos.sfv.4194304-999.tmp", b"photos.sfv", 4194304),
    (b".a.b.c.7-12.tmp", b"a.b.c", 7),
    (b".vsk-crc.txt.123-0.tmp", b"other.txt", None),     # another list's
    (b".vsk-crc.txt.0123-0.tmp", None, None),            # never written with a leading zero
    (b".vsk-crc.txt.123-00.tmp", None, None),
    (b".vsk-crc.txt.0-0.tmp", None, None),               # no process has the number 0
    (b".vsk-crc.txt.2147483648-0.tmp", None, None),      # beyond any process number
    (b".vsk-crc.txt.+12-0.tmp", None, None),
    (b".vsk-crc.txt.12-.tmp", None, None),
    (b".vsk-crc.txt.12.tmp", None, None),
    (b"vsk-crc.txt.12-0.tmp", None, None),               # not hidden
    (b"..12-0.tmp", None, None),                          # no list name
    (b".vsk-crc.txt.12-0.tmp~", None, None),
    (b".vsk-crc.txt.\xd9\xa1-0.tmp", None, None),         # not ASCII digits
])
def test_which_names_are_temporary_lists_and_of_which_process(name, list_name, pid):
    assert ownfiles.temporary_list_writer(name, list_name) == pid


@pytest.mark.parametrize("name, show_all, in_run", [
    (b".profile", False, False),
    (b".profile", True, True),
    (b".vesk-0123456789ab", True, False),
    (b".vsk-crc.txt.99-0.tmp", True, False),
    (b".vsk-crc.txt.99-0.tmp", False, False),
])
def test_one_rule_decides_which_hidden_names_are_in_the_run(monkeypatch, name, show_all, in_run):
    monkeypatch.setattr(state, "show_all", show_all)
    assert listing.in_run_with_all(name) == in_run
    # A name no list names follows the same rule.
    assert listing.hidden_taken(name, set()) == in_run


def test_a_hidden_name_the_list_names_is_in_the_run_without_all(monkeypatch):
    monkeypatch.setattr(state, "show_all", False)
    monkeypatch.setattr(state, "caseSensitive", 0)
    wanted = listing.hidden_names([b".Profile", b"plain"])
    assert listing.hidden_taken(b".Profile", wanted)
    assert listing.hidden_taken(b".profile", wanted)    # another letter case of a listed name
    assert not listing.hidden_taken(b".bashrc", wanted)


@pytest.mark.parametrize("size, stamp", [
    (None, None),
    (0, b"2000-01-05 09:07:03"),
    (10 ** 15, None),
    (None, b"1999-12-31 23:59:59"),
    (1 << 64, b"2000-01-05 09:07:03"),     # too large for its column: kept aside
    (5, b"2000-1-5 9:07"),                  # not of the stamp's length: kept aside
])
def test_sizes_and_times_keep_what_each_line_gives(size, stamp):
    columns = listindex.SizesAndTimes(2)
    columns.put(1, size, stamp)
    assert columns.get(1) == (size, stamp)
    assert columns.get(0) == (None, None)
    columns.append(size, stamp)
    assert columns.get(2) == (size, stamp)
    columns.put(1, 7, None)
    assert columns.get(1) == (7, None)


@pytest.mark.parametrize("stamp, mtime, same", [
    (b"2000-01-05 09:07:03", 947063223, True),
    (b"2000-01-05 09:07:05", 947063223, False),
    (b"2000-01-00 09:07:03", 947063223, True),      # an early writer's year where the day belongs
    (b"2000-01-00 09:07:05", 947063223, False),
    (b"2001-01-01 09:07:03", 947063223, False),
    # FAT keeps times to two seconds: one second apart is the same time,
    # across a day's, a month's and a leap year's end too.
    (b"2000-01-05 09:07:04", 947063223, True),
    (b"2000-01-05 09:07:02", 947063223, True),
    (b"1999-12-31 23:59:59", 946684800, True),
    (b"2000-01-01 00:00:01", 946684799, False),
    (b"2000-02-29 23:59:59", 951868800, True),
    (b"2000-03-01 00:00:00", 951868799, True),
    (b"2000-02-28 23:59:59", 951868800, False),
    # Another zone's time an hour away is not the same.
    (b"2000-01-05 10:07:03", 947063223, False),
])
def test_a_time_the_list_gives_is_compared_with_the_file_s(utc, stamp, mtime, same):
    assert listtime.same_time(stamp, listtime.file_stamp(mtime)) == same


@pytest.mark.parametrize("zone, read", [
    (b"UTC", "UTC"),
    (b"Europe/Berlin", "Europe/Berlin"),
    (b"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"),
    (b"<+0330>-3:30", "<+0330>-3:30"),
    (b"EST5EDT", "EST5EDT"),
    (None, None),
    (b"", None),
    (b"Nowhere/Land", None),                # no such zone here
    (b"/etc/passwd", None),                 # no file a list names is read
    (b"../../../etc/passwd", None),
    (b"Europe/Berlin\x00", None),
    (b"Europe/Berl\xc3\xadn", None),
    (b"AB1", None),                         # a rule's zone letters are three or more
])
def test_the_zone_a_list_names(zone, read):
    if zone == b"Europe/Berlin" and listtime.readable_zone(zone) is None:
        pytest.skip("this system has no zone files (tzdata)")
    assert listtime.readable_zone(zone) == read


@pytest.mark.parametrize("zone, mtime, stamp", [
    ("UTC", 947063223, b"2000-01-05 09:07:03"),
    ("CET-1CEST,M3.5.0,M10.5.0/3", 947063223, b"2000-01-05 10:07:03"),
    ("CET-1CEST,M3.5.0,M10.5.0/3", 963824823, b"2000-07-17 11:07:03"),     # summer time
    ("<+0330>-3:30", 947063223, b"2000-01-05 12:37:03"),
])
def test_a_time_in_the_zone_a_list_names(utc, zone, mtime, stamp):
    assert listtime.stamp_in_zone(mtime, zone) == stamp
    # The local zone is back, and what was formatted in the other is not taken for it.
    assert listtime.file_stamp(mtime) == listtime.format_time(mtime)[0]
    assert listtime.format_time(947063223)[0] == b"2000-01-05 09:07:03"


@pytest.mark.parametrize("error, shown", [
    (OSError(errno.ENOENT, "No such file or directory", "a.txt"), b"[Errno 2] No such file or directory: 'a.txt'"),
    (OSError(errno.EXDEV, "Invalid cross-device link", "a", None, "b"), b"[Errno 18] Invalid cross-device link: 'a' -> 'b'"),
    (OSError(errno.EACCES, "Permission denied"), b"[Errno 13] Permission denied"),
    (OSError("not a regular file"), b"not a regular file"),
    (OSError(errno.EIO, "Input/output error", b"bad\xff"), b"[Errno 5] Input/output error: 'bad\\377'"),
])
def test_an_error_is_shown_with_its_number_reason_and_names(error, shown):
    assert text.errtext(error) == shown


# The names of a directory, the name a list gives, and what matching it finds.
MATCHES = [
    ({b"a.txt": 0}, b"a.txt", False, (names.EXACT, b"a.txt")),
    ({b"A.TXT": 0}, b"a.txt", False, (names.FOLDED, b"A.TXT")),
    ({b"A.TXT": 0}, b"a.txt", True, (names.NOT_FOUND, None)),
    ({b"A.txt": 0, b"a.TXT": 1}, b"a.txt", False, (names.AMBIGUOUS, [b"A.txt", b"a.TXT"])),
    ({"e\u0301te\u0301.txt".encode(): 0}, "\u00e9t\u00e9.txt".encode(), True,
     (names.FOLDED, "e\u0301te\u0301.txt".encode())),
    ({b"b.txt": 0}, b"a.txt", False, (names.NOT_FOUND, None)),
]


@pytest.mark.parametrize("present, name, case_sensitive, found", MATCHES)
def test_a_listed_name_finds_its_entry(present, name, case_sensitive, found, monkeypatch):
    monkeypatch.setattr(state, "caseSensitive", int(case_sensitive))
    matcher = names.NameMatcher(present, lambda _position: False, case_sensitive)
    assert matcher.match(name) == found


def test_an_entry_the_list_names_itself_is_not_taken_by_another_spelling():
    listed = {0}
    matcher = names.NameMatcher({b"README.txt": 0, b"readme.TXT": 1}, listed.__contains__, False)
    assert matcher.match(b"ReadMe.txt") == (names.FOLDED, b"readme.TXT")


@pytest.mark.parametrize("line, fields", [
    (b"# 3 files (12 bytes) processed in 0.01 seconds.", (b"#", b"3", b"12", b" processed in 0.01 seconds.")),
    (b"; 0 files (0 bytes) processed in 12.50 seconds.", (b";", b"0", b"0", b" processed in 12.50 seconds.")),
    (b"# 3 files (12 bytes) processed in 0.1 seconds.", None),
    (b"# 3 files", None),
])
def test_the_totals_line_as_creation_writes_it(line, fields):
    assert listformat.totals_fields(line) == fields


# A listed name read as a path from the list's folder: its parts, or None
# when it leaves the folder (or names none of its files).
LISTED_PATHS = [
    (b"sub/x.txt", [b"sub", b"x.txt"]), (b"sub\\x.txt", [b"sub", b"x.txt"]), (b"./x", [b"x"]),
    (b".\\sub\\x", [b"sub", b"x"]), (b"a//b", [b"a", b"b"]), (b"a/./b", [b"a", b"b"]),
    # With "/" a backslash is part of a name (as a Linux name may hold one).
    (b"a/b\\c", [b"a", b"b\\c"]),
    (b"../x", None), (b"sub/../../x", None), (b"a/..", None), (b"..\\x", None), (b"/etc/passwd", None),
    (b"\\x", None), (b"C:\\x", None), (b"c:x", None), (b"./", None), (b"sub/", None),
]


@pytest.mark.parametrize("name, parts", LISTED_PATHS)
def test_a_listed_path_stays_within_its_folder(name, parts):
    assert listformat.listed_path(name) == parts
