"""Lists and trees that travel between systems: lists written the way
Windows, macOS and other tools write them, names as FAT, exFAT and macOS
disks show them, and the warnings of --portable before a trip.

This machine has no FAT or exFAT driver: the tests make what those disks
show (an upper-case list name, NFD names, names stripped of trailing dots,
names that differ only in letter case)."""
import os
import unicodedata

import pytest

from app_helpers import LIST, crc, listed_names, make_tree, run_vesk

FILES = {"a b.txt": b"alpha", "\u00e9t\u00e9.txt": b"summer"}
A, E = b"a b.txt", "\u00e9t\u00e9.txt".encode()
STAMP = b"2000-01-05 09:07:03"
HEADER = b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)"


def vesk_line(name, content, digits=None, gap=b"  "):
    return b"%s  %s%11d%s%s" % (digits or crc(content), STAMP, len(content), gap, name)


GOOD_LINES = [vesk_line(A, b"alpha"), vesk_line(E, b"summer")]


def correct(count=2):
    return [b"Out of %d files all appear correct." % count]


# ---------------------------------------------------------------------------
# Reading lists written elsewhere: (list bytes, the lines of a verification).

def utf16(lines, codec, mark):
    return mark + b"\r\n".join(lines).decode("utf-8").encode(codec) + "\r\n".encode(codec)


READINGS = [
    pytest.param(b"\xef\xbb\xbf" + b"\r\n".join([HEADER, b""] + GOOD_LINES) + b"\r\n", id="utf8-mark-header"),
    pytest.param(b"\xef\xbb\xbf" + b"\r\n".join(GOOD_LINES), id="utf8-mark-first-data-line"),
    pytest.param(utf16([HEADER, b""] + GOOD_LINES, "utf-16-le", b"\xff\xfe"), id="utf16-le"),
    pytest.param(utf16(GOOD_LINES, "utf-16-be", b"\xfe\xff"), id="utf16-be"),
    pytest.param(b"\r\r\n".join([HEADER, b""] + GOOD_LINES) + b"\r\r\n", id="cr-cr-lf"),
    pytest.param(b"\r".join([HEADER, b""] + GOOD_LINES) + b"\r", id="cr-only"),
    pytest.param(b"\n".join([HEADER, b""] + GOOD_LINES) + b"\n", id="lf-only"),
    pytest.param(b"\r\n".join([vesk_line(A, b"alpha", gap=b"\t"), vesk_line(E, b"summer", gap=b" \t ")]),
                 id="tabs-before-names"),
    pytest.param(b"%s\t%s\t%d\t%s\n%s   %s    %d \t%s\n" % (crc(b"alpha"), STAMP, 5, A, crc(b"summer"),
                                                             STAMP.replace(b" ", b"\t"), 6, E), id="tabs-between-fields"),
    pytest.param(b"%s %s %d  %s\n%s %s 6  %s\n" % (b"%X" % int(crc(b"alpha"), 16), STAMP, 5, A,
                                                   b"%x" % int(crc(b"summer"), 16), STAMP, E), id="short-crcs"),
    pytest.param(b"; sfv\n%s %s\n%s\t%s\n" % (A, crc(b"alpha").lower(), E, crc(b"summer")), id="sfv-tab"),
]


@pytest.mark.parametrize("data", READINGS)
def test_lists_written_elsewhere_verify(tree, data):
    make_tree(tree, FILES)
    (tree / LIST).write_bytes(data)
    result = run_vesk(tree, "-t", "-d")
    assert (result.status, result.lines) == (0, correct()), result
    assert sorted(os.listdir(tree)) == sorted(list(FILES) + [LIST])


def test_a_utf8_mark_never_costs_the_first_file(tree):
    """The mark once hid in the first CRC: the good file was reported bad,
    and -d deleted it."""
    make_tree(tree, FILES)
    (tree / LIST).write_bytes(b"\xef\xbb\xbf" + vesk_line(A, b"alpha") + b"\r\n" + vesk_line(E, b"SUMMER") + b"\r\n")
    result = run_vesk(tree, "-t", "-d")
    assert result.status == 1
    assert result.lines[0] == b"! Bad CRC: %s should be %s for %s/%s" % (crc(b"summer"), crc(b"SUMMER"),
                                                                          bytes(tree), E)
    assert (tree / "a b.txt").exists() and not (tree / "\u00e9t\u00e9.txt").exists()


def test_a_list_made_by_this_build_with_a_mark_is_replaced(tree):
    make_tree(tree, FILES)
    (tree / LIST).write_bytes(b"\xef\xbb\xbf" + HEADER + b"\r\n\r\n")
    result = run_vesk(tree, "-c")
    assert result.status == 0, result
    assert listed_names(tree / LIST) == [A, E]
