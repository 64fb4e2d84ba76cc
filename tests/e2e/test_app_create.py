"""Creating CRC lists: the file format, the CRC values, order and output."""
import json
import os
import re
import subprocess
import zlib

import pytest

from app_helpers import (FOOTER, HEADER, LIST, OLD_LIST, TOTALS, crc, data_lines, list_lines, listed_crcs, listed_names,
                         make_tree, parse_data_line, run_vesk, tool_environment, vesk_command)
from install_helpers import VERSION
from pack_helpers import PYTHON, require_mount_namespace

# 2000-01-05 09:07:03 UTC: the day of the month (05) differs from the year (00).
JAN_5_2000 = 947063223
BEFORE_1970 = -31536000 + 3723      # 1969-01-01 01:02:03 UTC
GIB = 1 << 30


def set_time(path, seconds):
    os.utime(path, (seconds, seconds))


def test_create_then_verify_unchanged(tree):
    make_tree(tree, {"a.txt": b"alpha", "b.bin": bytes(range(256)) * 3, "empty": b""})
    created = run_vesk(tree)
    assert created.status == 0, created
    assert (tree / LIST).exists()
    verified = run_vesk(tree)
    assert verified.status == 0, verified
    assert verified.lines == [b"Out of 3 files all appear correct."]


def test_list_file_byte_for_byte(tree):
    """Header, empty lines, data lines with the size column, totals, footer;
    every line ends with CR LF; the date shows the day of the month; a time
    before 1970 and a size beyond 2 GiB are written as they are."""
    make_tree(tree, {"a.txt": b"alpha", "empty": b"", "old": b"x" * 1234, "sub": {"inner": b"not listed"}})
    with open(tree / "huge", "wb") as f:
        f.truncate(2 * GIB + 5)     # sparse: no disk space needed
    for name, seconds in (("a.txt", JAN_5_2000), ("empty", JAN_5_2000 + 1), ("old", BEFORE_1970),
                          ("huge", JAN_5_2000)):
        set_time(tree / name, seconds)

    result = run_vesk(tree, "-c", "-1")
    assert result.status == 0, result

    with open(tree / LIST, "rb") as f:
        data = f.read()
    header, zone, rest = data.split(b"\r\n", 2)
    assert HEADER.fullmatch(header), header
    assert zone == b"# Time zone: UTC"      # the zone its times are local to (the tests run in UTC)
    totals_at = rest.index(b"\r\n# 4 files")
    body, tail = rest[:totals_at + 2], rest[totals_at + 2:]
    huge_crc = huge_zero_crc(2 * GIB + 5)
    assert body == (b"\r\n"
                    + crc(b"alpha") + b"  2000-01-05 09:07:03          5  a.txt\r\n"
                    + b"00000000  2000-01-05 09:07:04          0  empty\r\n"
                    + huge_crc + b"  2000-01-05 09:07:03 2147483653  huge\r\n"
                    + crc(b"x" * 1234) + b"  1969-01-01 01:02:03       1234  old\r\n"
                    + b"\r\n")
    totals, footer, end = tail.split(b"\r\n")
    assert TOTALS.fullmatch(totals) and totals.startswith(b"# 4 files (2147484892 bytes)"), totals
    # The address is a build setting (CTest passes the configured one); a
    # build that names none names its version.
    url = os.environ.get("VESK_DOWNLOAD_URL", "")
    if url:
        assert footer == b"# Get vesk from " + url.encode()
    else:
        assert footer == b"# Made by vesk " + VERSION.encode()
    assert end == b""


def huge_zero_crc(size):
    value, block = 0, bytes(1 << 24)
    while size:
        n = min(size, len(block))
        value = zlib.crc32(block[:n], value)
        size -= n
    return b"%08X" % value


def test_empty_directory(tree):
    result = run_vesk(tree, "-c")
    assert result.status == 0, result
    lines = list_lines(tree / LIST)
    assert len(lines) == 6
    assert HEADER.fullmatch(lines[0]) and lines[1] == b"# Time zone: UTC" and lines[2] == b"" and lines[3] == b""
    assert TOTALS.fullmatch(lines[4]) and lines[4].startswith(b"# 0 files (0 bytes)")
    assert FOOTER.fullmatch(lines[5]), lines[5]


# Sizes around the default block of 131072 bytes; -b 1 reads byte by byte.
CRC_SIZES = [0, 1, 131071, 131072, 131073]


@pytest.mark.parametrize("block_option", [(), ("-b", "1"), ("-b", "7"), ("-b", "131072")],
                         ids=["default", "b1", "b7", "b131072"])
def test_crc_values_against_zlib(tree, block_option):
    contents = {"size%06d" % n: bytes((i * 7 + 3) % 256 for i in range(n)) for n in CRC_SIZES}
    contents["high-bit"] = b"\xff" * 9      # a CRC whose top bit is set
    make_tree(tree, contents)
    result = run_vesk(tree, "-c", *block_option)
    assert result.status == 0, result
    expected = {name.encode(): crc(data) for name, data in contents.items()}
    assert listed_crcs(tree / LIST) == expected
    assert int(expected[b"high-bit"], 16) >= 0x80000000


def test_sorted_by_bytes(tree):
    names = [b"a.txt", b"B.txt", b"ab", b"a", b"_x", b"Z", b"\xc3\xa9t\xc3\xa9", b"\xff", b"10", b"9"]
    for name in names:
        with open(os.path.join(os.fsencode(tree), name), "wb") as f:
            f.write(name)
    result = run_vesk(tree, "-c")
    assert result.status == 0, result
    assert listed_names(tree / LIST) == sorted(names)
    assert listed_names(tree / LIST)[:4] == [b"10", b"9", b"B.txt", b"Z"]


def test_hidden_names_and_the_list_itself_are_left_out(tree):
    make_tree(tree, {".hidden": b"h", ".dir": {"x": b"x"}, "seen": b"s", LIST: OLD_LIST})
    result = run_vesk(tree, "-c", "-r")
    assert result.status == 0, result
    assert listed_names(tree / LIST) == [b"seen"]
    assert b"Entering" not in result.out
    assert not (tree / ".dir" / LIST).exists()


@pytest.mark.parametrize("words, listed_as", [
    (("-f", "./vsk-crc.txt"), "vsk-crc.txt"),      # the same file, written as a path
    # Another spelling of the list's name is the list, as a disk that does
    # not count case shows it; with -s, another file.
    (("-f", "VSK-CRC.TXT"), "vsk-crc.txt"),
    (("-s", "-f", "VSK-CRC.TXT"), "VSK-CRC.TXT"),
    (("other.lst",), "other.lst"),
])
def test_list_name_and_what_is_left_out(tree, words, listed_as):
    make_tree(tree, {"vsk-crc.txt": OLD_LIST, "data": b"d"})
    result = run_vesk(tree, "-c", *words)
    assert result.status == 0, result
    names = listed_names(tree / listed_as)
    assert listed_as.encode() not in names
    assert b"data" in names
    # Only when it is the list itself is vsk-crc.txt left out.
    assert (b"vsk-crc.txt" in names) == (listed_as != "vsk-crc.txt")
    assert run_vesk(tree, "-t", *words).status == 0


PRINTMODES = {
    # option: (file has lines, screen has lines)
    (): (True, True),
    ("-1",): (True, False),
    ("-2",): (False, True),
    ("-2", "-1"): (True, False),     # the later one counts
}


@pytest.mark.parametrize("option", list(PRINTMODES), ids=lambda o: "".join(o) or "default")
def test_printmode(tree, option):
    make_tree(tree, {"a": b"1", "b": b"22"})
    result = run_vesk(tree, "-c", *option)
    to_file, to_screen = PRINTMODES[option]
    assert result.status == 0, result
    expected_lines = [crc(b"1"), crc(b"22")]
    lines = list_lines(tree / LIST)
    if to_file:
        assert [line[:8] for line in data_lines(tree / LIST)] == expected_lines
        assert FOOTER.fullmatch(lines[-1]), lines[-1]
    else:
        assert lines == []
    if to_screen:
        screen = result.lines
        assert HEADER.fullmatch(screen[0]) and screen[1] == b""
        assert [line[:8] for line in screen[2:4]] == expected_lines
        assert screen[4] == b"" and TOTALS.fullmatch(screen[5]) and len(screen) == 6
    else:
        assert result.out == b""


def test_recursive_creation_is_breadth_first(tree):
    make_tree(tree, {
        "top": b"t",
        "b": {"b1": {"deep": b"d"}, "file": b"f"},
        "a": {"a2": {}, "a1": {"x": b"x"}},
        "C": {},
    })
    result = run_vesk(tree, "-c", "-r")
    assert result.status == 0, result
    root = os.fsencode(tree)
    entered = [line[len(b"# Entering "):-3] for line in result.lines if line.startswith(b"# Entering ")]
    order = [b"C", b"a", b"b", b"a/a1", b"a/a2", b"b/b1"]
    assert entered == [os.path.join(root, p) for p in order]
    for path in [b""] + order:
        assert (tree / os.fsdecode(path) / LIST).exists()
    assert listed_names(tree / "b" / LIST) == [b"file"]
    assert listed_names(tree / "b" / "b1" / LIST) == [b"deep"]
    assert re.fullmatch(rb"# Scanned 7 directories \(4 files, 4 bytes\) in \d+\.\d\d seconds", result.lines[-1])


def test_weekday_is_english_whatever_the_locale(tree):
    result = run_vesk(tree, "-c", env={"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8", "LC_TIME": "de_DE.UTF-8"})
    assert result.status == 0, result
    assert HEADER.fullmatch(list_lines(tree / LIST)[0])


def test_screen_lines_match_the_file(tree):
    make_tree(tree, {"one": b"1"})
    result = run_vesk(tree, "-c")
    file_lines = list_lines(tree / LIST)
    # The file also names the zone of its times, after the header.
    assert file_lines[1] == b"# Time zone: UTC"
    assert result.lines[:3] == file_lines[:1] + file_lines[2:4]
    assert parse_data_line(result.lines[2])[3] == b"one"


# Run inside a private mount namespace on a small tmpfs: make a list, then
# fill the file system so that a new, longer list cannot be written.
FULL_DISK_SCENARIO = r"""
import json, os, subprocess, sys
mount_point, command = sys.argv[1], json.loads(sys.argv[2])
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", mount_point], check=True)
os.chdir(mount_point)
def vesk(*words):
    done = subprocess.run(command + list(words), capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
with open("data", "wb") as f:
    f.write(b"data")
first = vesk("-c", "-1")
with open("vsk-crc.txt", "rb") as f:
    old = f.read()
for i in range(400):          # about 100 KiB of list lines
    open("%03d-%s" % (i, "n" * 200), "wb").close()
free = os.statvfs(".").f_bavail * os.statvfs(".").f_frsize
with open(".filler", "wb") as f:
    f.write(bytes(max(0, free - 16384)))
second = vesk("-c", "-1")
with open("vsk-crc.txt", "rb") as f:
    after = f.read()
print(json.dumps({"first": first, "second": second, "same": old == after,
                  "left": sorted(n for n in os.listdir(".") if n.startswith(".") and n != ".filler")}))
"""


def test_failed_creation_keeps_the_old_list(tmp_path):
    require_mount_namespace()       # to mount a small file system
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    done = subprocess.run(["unshare", "-m", "--propagation", "private", PYTHON, "-c",
                           FULL_DISK_SCENARIO, str(mount_point), json.dumps(vesk_command())],
                          capture_output=True, env=tool_environment(), timeout=600)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["first"][0] == 0, outcome
    status, out, err = outcome["second"]
    assert status == 2, outcome
    assert (out, err) == ("", "ABORT: Error writing to %s/vsk-crc.txt: [Errno 28] No space left on device\n"
                          % mount_point), outcome
    assert outcome["same"], "the old list was changed"
    assert outcome["left"] == [], "a temporary file was left behind"
