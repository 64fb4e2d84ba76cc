"""What a list's size and time tell about a bad CRC: a file cut short or
grown, changed after the list was made, or the same size and time with
other content (damage nothing meant to make). The "! Bad CRC" line stays as
it was; the cause follows it on a "* " line, on the screen and in the log."""
import os

import pytest

from app_helpers import LIST, crc, log_without_headers, make_tree, run_vesk

# 2000-01-05 09:07:03 UTC (the tests run with TZ=UTC).
LISTED_TIME = 947063223
STAMP = b"2000-01-05 09:07:03"
LATER = LISTED_TIME + 86400 + 3600


def vesk_line(content, stamp=STAMP, size=None):
    size = len(content) if size is None else size
    return b"%s  %s%11d  f" % (crc(content), stamp, size)


def sfv_lines(content, details=True):
    lines = [b";%13d  09:07.03 2000-01-05 f" % len(content)] if details else []
    return lines + [b"f " + crc(content)]


# (list lines for the file "f" as listed with b"listed", its content now,
# its time now, the cause line or None).
CASES = [
    pytest.param([vesk_line(b"listed")], b"list", LISTED_TIME, b"* truncated: 4 bytes, 6 when listed",
                 id="truncated"),
    pytest.param([vesk_line(b"listed")], b"listed, and more", LATER, b"* grown: 16 bytes, 6 when listed",
                 id="grown-and-later"),
    pytest.param([vesk_line(b"listed")], b"LISTED", LATER,
                 b"* changed after the list was made: modified 2000-01-06 10:07:03, 2000-01-05 09:07:03 when listed",
                 id="changed-after"),
    pytest.param([vesk_line(b"listed")], b"LISTED", LISTED_TIME - 60,
                 b"* changed after the list was made: modified 2000-01-05 09:06:03, 2000-01-05 09:07:03 when listed",
                 id="older-time"),
    pytest.param([vesk_line(b"listed")], b"LISTED", LISTED_TIME, b"* same size and time, different content",
                 id="silent-damage"),
    # The first versions wrote the year's last two digits for the day.
    pytest.param([vesk_line(b"listed", stamp=b"2000-01-00 09:07:03")], b"LISTED", LISTED_TIME,
                 b"* same size and time, different content", id="day-written-as-the-year"),
    # A time in another form tells nothing; the size still does.
    pytest.param([b"%s  2000/01/05 09:07:03  6  f" % crc(b"listed")], b"LISTED", LISTED_TIME, None,
                 id="hand-written-time-same-size"),
    pytest.param([b"%s  2000/01/05 09:07:03  6  f" % crc(b"listed")], b"list", LISTED_TIME,
                 b"* truncated: 4 bytes, 6 when listed", id="hand-written-time-other-size"),
    # SFV: the size and time of its comment line, when it has one.
    pytest.param(sfv_lines(b"listed"), b"LISTED", LISTED_TIME, b"* same size and time, different content",
                 id="sfv-silent-damage"),
    pytest.param(sfv_lines(b"listed"), b"listed!", LATER, b"* grown: 7 bytes, 6 when listed", id="sfv-grown"),
    pytest.param(sfv_lines(b"listed", details=False), b"LISTED", LISTED_TIME, None, id="sfv-without-details"),
]


@pytest.mark.parametrize("list_lines, content, mtime, cause", CASES)
def test_the_cause_follows_the_bad_crc(tree, list_lines, content, mtime, cause):
    make_tree(tree, {"f": content})
    os.utime(tree / "f", (mtime, mtime))
    (tree / LIST).write_bytes(b"\r\n".join(list_lines) + b"\r\n")
    result = run_vesk(tree, "-l", "errors.log")
    bad = b"! Bad CRC: %s should be %s for %s" % (crc(content), crc(b"listed"), os.path.join(os.fsencode(tree), b"f"))
    explained = [bad] + ([cause] if cause else [])
    assert (result.status, result.lines) == (1, explained + [b"! Out of 1 files 1 have incorrect CRC values."])
    assert log_without_headers(tree / "errors.log") == b"".join(line + b"\n" for line in explained)
    quiet = run_vesk(tree, "--quiet")
    assert quiet.lines[:len(explained)] == explained


def test_each_bad_file_gets_its_own_cause_and_deleted_after_it(tree):
    make_tree(tree, {"a": b"aaaa", "b": b"bbbb", "c": b"cccc"})
    for name in "abc":
        os.utime(tree / name, (LISTED_TIME, LISTED_TIME))
    assert run_vesk(tree, "-c", "-1").status == 0
    (tree / "a").write_bytes(b"aa")
    (tree / "c").write_bytes(b"CCCC")
    os.utime(tree / "c", (LISTED_TIME, LISTED_TIME))
    result = run_vesk(tree, "-d")
    root = os.fsencode(tree)
    lines = dict(zip(result.lines, result.lines[1:]))
    assert lines[b"! Bad CRC: %s should be %s for %s/a" % (crc(b"aa"), crc(b"aaaa"), root)] == \
        b"* truncated: 2 bytes, 4 when listed"
    assert lines[b"* truncated: 2 bytes, 4 when listed"] == b"# Deleted %s/a" % root
    assert lines[b"! Bad CRC: %s should be %s for %s/c" % (crc(b"CCCC"), crc(b"cccc"), root)] == \
        b"* same size and time, different content"
    assert sorted(os.listdir(tree)) == ["b", LIST]


# Zones as POSIX TZ rules, which need no zone files: Central Europe and the
# American east coast, each with its summer time.
BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3"
NEW_YORK = "EST5EDT,M3.2.0,M11.1.0"
SUMMER = 963824823      # 2000-07-17 09:07:03 UTC


@pytest.mark.parametrize("form", [(), ("--sfv",)], ids=["vesk-form", "sfv-form"])
def test_the_cause_is_the_same_in_every_zone(tree, form):
    files = {"winter": LISTED_TIME, "summer": SUMMER, "fat": LISTED_TIME, "edited": LISTED_TIME}
    make_tree(tree, {name: b"listed" for name in files})
    for name, mtime in files.items():
        os.utime(tree / name, (mtime, mtime))
    assert run_vesk(tree, "-c", "-1", *form, env={"TZ": BERLIN}).status == 0
    for name, mtime in files.items():
        (tree / name).write_bytes(b"LISTED")
        os.utime(tree / name, (mtime, mtime))
    # A copy on FAT keeps the time to two seconds; an edit an hour later.
    os.utime(tree / "fat", (LISTED_TIME + 1, LISTED_TIME + 1))
    os.utime(tree / "edited", (LISTED_TIME + 3600, LISTED_TIME + 3600))
    root = os.fsencode(tree)

    for zone in (NEW_YORK, "UTC", BERLIN):
        result = run_vesk(tree, env={"TZ": zone})
        causes = dict(zip(result.lines, result.lines[1:]))
        bad = b"! Bad CRC: %s should be %s for %s/%s"
        assert result.status == 1, result
        for name in ("winter", "summer", "fat"):
            assert causes[bad % (crc(b"LISTED"), crc(b"listed"), root, name.encode())] == \
                b"* same size and time, different content", (zone, result)
        # The times are shown in the zone of the list, the listed one first
        # by an hour.
        assert causes[bad % (crc(b"LISTED"), crc(b"listed"), root, b"edited")] == (
            b"* changed after the list was made: modified 2000-01-05 11:07:03, 2000-01-05 10:07:03 when listed")


def test_a_list_that_names_no_zone_is_read_in_the_local_one(tree):
    make_tree(tree, {"f": b"listed"})
    os.utime(tree / "f", (LISTED_TIME, LISTED_TIME))
    assert run_vesk(tree, "-c", "-1", env={"TZ": BERLIN}).status == 0
    # As an earlier build wrote it: without the line that names the zone.
    lines = (tree / LIST).read_bytes().split(b"\r\n")
    assert lines[1] == b"# Time zone: " + BERLIN.encode()
    (tree / LIST).write_bytes(b"\r\n".join(lines[:1] + lines[2:]))
    (tree / "f").write_bytes(b"LISTED")
    os.utime(tree / "f", (LISTED_TIME, LISTED_TIME))
    assert run_vesk(tree, env={"TZ": BERLIN}).lines[1] == b"* same size and time, different content"
    assert run_vesk(tree, env={"TZ": "UTC"}).lines[1] == (
        b"* changed after the list was made: modified 2000-01-05 09:07:03, 2000-01-05 10:07:03 when listed")


@pytest.mark.parametrize("form", [(), ("--sfv",)], ids=["vesk-form", "sfv-form"])
def test_an_update_in_another_zone_writes_the_list_s_times(tree, form):
    make_tree(tree, {"f": b"listed"})
    assert run_vesk(tree, "-c", "-1", *form, env={"TZ": BERLIN}).status == 0
    make_tree(tree, {"new": b"new"})
    os.utime(tree / "new", (SUMMER, SUMMER))
    assert run_vesk(tree, "--update", env={"TZ": NEW_YORK}).status == 0
    text = (tree / LIST).read_bytes()
    # 09:07:03 UTC in Berlin's summer time, not New York's 05:07:03.
    assert (b"2000-07-17 11:07:03" in text or b"11:07.03 2000-07-17" in text) and b"05:07" not in text, text
    (tree / "new").write_bytes(b"NEW")
    os.utime(tree / "new", (SUMMER, SUMMER))
    result = run_vesk(tree, env={"TZ": "UTC"})
    assert result.lines[1] == b"* same size and time, different content", result
