"""What a list's size and time tell about a bad CRC: a file cut short or
grown, changed after the list was made, or the same size and time with
other content (damage nothing meant to make). The "! Bad CRC" line stays as
it was; the cause follows it on a "* " line, on the screen and in the log."""
import os

import pytest

from app_helpers import LIST, crc, make_tree, run_vesk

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
    assert (tree / "errors.log").read_bytes() == b"".join(line + b"\n" for line in explained)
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
