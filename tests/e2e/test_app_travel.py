"""Lists and trees that travel between systems: lists written the way
Windows, macOS and other tools write them, names as FAT, exFAT and macOS
disks show them, and the warnings of --portable before a trip.

This machine has no FAT or exFAT driver: the tests make what those disks
show (an upper-case list name, NFD names, names stripped of trailing dots,
names that differ only in letter case)."""
import os
import unicodedata

import pytest

from app_helpers import LIST, causes_taken_out, crc, listed_names, make_tree, run_vesk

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
                                                             STAMP.replace(b" ", b"\t"), 6, E),
                 id="tabs-between-fields"),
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


# ---------------------------------------------------------------------------
# Matching names as the disks show them: (files on disk, listed (name,
# content) pairs, words, status, lines); {root} is the tree's path.

def nfd(text):
    return unicodedata.normalize("NFD", text).encode()


def nfc(text):
    return unicodedata.normalize("NFC", text).encode()


ETE = "\u00e9t\u00e9.txt"
MATCHES = [
    pytest.param({nfd(ETE): b"e"}, [(nfc(ETE), b"e")], [], 0, correct(1), id="nfc-listed-nfd-on-disk"),
    pytest.param({nfc(ETE): b"e"}, [(nfd(ETE), b"e")], ["-s"], 0, correct(1), id="nfd-listed-nfc-on-disk-s"),
    pytest.param({nfc(ETE): b"e"}, [(nfc("\u00c9T\u00c9.TXT"), b"e")], [], 0, correct(1), id="full-case-folding"),
    pytest.param({nfd(ETE): b"e"}, [(nfc("\u00c9T\u00c9.TXT"), b"e")], [], 0, correct(1), id="case-and-form"),
    pytest.param({"Stra\u00dfe".encode(): b"s"}, [(b"STRASSE", b"s")], [], 0, correct(1), id="sharp-s"),
    pytest.param({nfc(ETE): b"e"}, [(nfc("\u00c9T\u00c9.TXT"), b"E")], ["-s"], 1,
                 [b"* " + nfc(ETE) + b" is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/" + nfc("\u00c9T\u00c9.TXT") + b", listed in vsk-crc.txt",
                  b"* 1 files are listed in vsk-crc.txt, but 2 in the directory.",
                  b"! Out of 1 files 1 are missing."], id="case-counts-with-s"),
    pytest.param({nfc(ETE): b"e", nfd("\u00c9t\u00e9.txt"): b"E"}, [(nfc("\u00c9T\u00c9.TXT"), b"x")], ["-d"], 1,
                 [b"! Line 3 of {root}/vsk-crc.txt is ambiguous: " + nfc("\u00c9T\u00c9.TXT") + b" could be "
                  + b" or ".join(sorted([nfc(ETE), nfd("\u00c9t\u00e9.txt")])),
                  b"! Out of 1 files 1 could not be checked."], id="ambiguous-never-guessed"),
    pytest.param({b"notes": b"n"}, [(b"notes.", b"n")], [], 0,
                 [b'* "notes." in vsk-crc.txt is notes: FAT, exFAT and Windows drop the dots and blanks a name ends in']
                 + correct(1), id="trailing-dot-dropped"),
    pytest.param({b"notes": b"n"}, [(b"NOTES. .", b"n")], [], 0,
                 [b'* "NOTES. ." in vsk-crc.txt is notes: FAT, exFAT and Windows drop the dots and blanks a name '
                  b'ends in']
                 + correct(1), id="trailing-dots-blanks-and-case"),
    pytest.param({b"notes": b"n"}, [(b"notes  ", b"n")], [], 0, correct(1), id="trailing-blanks-of-a-writer"),
    pytest.param({b"notes": b"n", b"notes  ": b"N"}, [(b"notes  ", b"N")], [], 0,
                 [b"* notes is in directory, but not in vsk-crc.txt.",
                  b"* 1 files are listed in vsk-crc.txt, but 3 in the directory."],
                 id="a-file-with-the-blanks-has-them"),
    pytest.param({b".htaccess": b"h"}, [(b".HTACCESS", b"h")], [], 0, correct(1), id="hidden-name-in-another-case"),
    pytest.param({b".htaccess": b"h"}, [(b".htaccess.", b"h")], [], 0,
                 [b'* ".htaccess." in vsk-crc.txt is .htaccess: FAT, exFAT and Windows drop the dots and blanks a '
                  b'name ends in'] + correct(1), id="hidden-name-stripped"),
    pytest.param({nfc(ETE): b"e", b"b": b"b"}, [(ETE.encode("cp1252"), b"e"), ("\u00e9".encode("cp1252"), b"x")],
                 [], 1, [b"* Names in vsk-crc.txt that are not UTF-8 were read as cp1252 to match files",
                         b"* b is in directory, but not in vsk-crc.txt.",
                         b"! Missing {root}/\xe9, listed in vsk-crc.txt",
                         b"* 2 files are listed in vsk-crc.txt, but 3 in the directory.",
                         b"! Out of 2 files 1 are missing."], id="code-page-1252"),
]


@pytest.mark.parametrize("files, listed, words, status, lines", MATCHES)
def test_names_match_as_the_disks_show_them(tree, files, listed, words, status, lines):
    make_tree(tree, files)
    (tree / LIST).write_bytes(b"\r\n".join([HEADER, b""] + [vesk_line(name, content) for name, content in listed])
                              + b"\r\n")
    result = run_vesk(tree, "-t", *words)
    expected = [line.replace(b"{root}", bytes(tree)) for line in lines]
    assert (result.status, result.lines) == (status, expected), result
    assert sorted(os.listdir(bytes(tree))) == sorted(list(files) + [LIST.encode()])   # -d deletes nothing on a guess


def test_several_blanks_before_a_name_are_a_gap(tree):
    make_tree(tree, FILES)
    (tree / LIST).write_bytes(b"%s %s %d     %s\n" % (crc(b"alpha"), STAMP, 5, A))
    result = run_vesk(tree, "-t")
    assert result.lines == [b"* %s is in directory, but not in vsk-crc.txt." % E,
                            b"* 1 files are listed in vsk-crc.txt, but 3 in the directory."]



# ---------------------------------------------------------------------------
# The list file's own name, as a FAT or exFAT disk or a copy from Windows
# shows it: (name the list is found under, change after the list was made,
# words, status, lines, names in the directory afterwards). {root} is the
# tree's path.

def damage(tree):
    (tree / "a b.txt").write_bytes(b"ALPHA")


def list_inside_itself(tree):
    """What earlier builds made on such a disk: the list as a line of
    itself, its CRC long out of date."""
    with open(tree / LIST, "ab") as f:
        f.write(vesk_line(b"VSK-CRC.TXT", b"an older list") + b"\r\n")


BAD_A = b"! Bad CRC: %s should be %s for {root}/a b.txt" % (crc(b"ALPHA"), crc(b"alpha"))
NAMES = [A, E]
LIST_NAMES = [
    pytest.param("VSK-CRC.TXT", damage, [], 1, [BAD_A, b"! Out of 2 files 1 have incorrect CRC values."],
                 NAMES + [b"VSK-CRC.TXT"], id="automatic-mode-verifies-with-it"),
    pytest.param("Vsk-Crc.Txt", damage, ["-t", "-d"], 1,
                 [BAD_A, b"# Deleted {root}/a b.txt", b"! Out of 2 files 1 have incorrect CRC values."],
                 [E, b"Vsk-Crc.Txt"], id="test-and-delete"),
    pytest.param("VSK-CRC.TXT", None, ["-x"], 0, [b"# Delated {root}/VSK-CRC.TXT"], NAMES, id="expunge-removes-it"),
    pytest.param("VSK-CRC.TXT", None, ["-c"], 0, None, NAMES + [b"VSK-CRC.TXT"], id="creation-replaces-it"),
    pytest.param(LIST, list_inside_itself, ["-t", "-d"], 0, correct(3), NAMES + [LIST.encode(), b"VSK-CRC.TXT"],
                 id="never-checked-or-deleted-as-a-file"),
    pytest.param("VSK-CRC.TXT", None, ["-s"], 0, None, NAMES + [LIST.encode(), b"VSK-CRC.TXT"],
                 id="with-s-another-file"),
    pytest.param("VSK-CRC.TXT", lambda tree: (tree / "new").write_bytes(b"n"), ["--update"], 0,
                 [b"# Added {root}/new", b"# Updated {root}/VSK-CRC.TXT: 1 added, 0 dropped"],
                 NAMES + [b"VSK-CRC.TXT", b"new"], id="update-adds-to-it"),
    pytest.param("VSK-CRC.TXT", None, ["--update"], 0, [b"# {root}/VSK-CRC.TXT is up to date"],
                 NAMES + [b"VSK-CRC.TXT"], id="update-never-adds-it"),
]


@pytest.mark.parametrize("found_as, change, words, status, lines, names", LIST_NAMES)
def test_the_list_under_another_spelling(tree, found_as, change, words, status, lines, names):
    make_tree(tree, FILES)
    assert run_vesk(tree, "-c").status == 0
    if found_as != LIST:
        os.rename(tree / LIST, tree / found_as)
    if found_as == LIST:
        (tree / "VSK-CRC.TXT").write_bytes(b"an older list, changed since")
    if change:
        change(tree)
    result = run_vesk(tree, *words)
    assert result.status == status, result
    if lines is not None:
        assert causes_taken_out(result.lines) == [line.replace(b"{root}", bytes(tree)) for line in lines]
    assert sorted(os.listdir(bytes(tree))) == sorted(names)
    if "-c" in words or "-s" in words:
        # A creation never lists the list, under any spelling of its name
        # (with -s, only its own).
        made = tree / (LIST if "-s" in words else found_as)
        assert listed_names(made) == sorted(NAMES + ([b"VSK-CRC.TXT"] if "-s" in words else []))


def test_lists_under_other_spellings_in_a_tree(tree):
    make_tree(tree, {"a": b"a", "one": {"b": b"b"}, "two": {"c": b"c"}, "three": {"d": b"d"}})
    assert run_vesk(tree, "-r", "-c").status == 0
    for folder, spelling in (("one", "VSK-CRC.TXT"), ("two", "Vsk-Crc.txt")):
        os.rename(tree / folder / LIST, tree / folder / spelling)
    (tree / "two" / "c").write_bytes(b"C")
    result = run_vesk(tree, "-r")
    assert result.status == 1
    assert b"! Bad CRC: %s should be %s for %s/two/c" % (crc(b"C"), crc(b"c"), bytes(tree)) in result.lines
    assert result.lines.count(b"Out of 1 files all appear correct.") == 3
    assert sorted(os.listdir(tree / "one")) == ["VSK-CRC.TXT", "b"]


# ---------------------------------------------------------------------------
# Warnings before the trip (--portable): name -> what its note says, or None
# for a name that travels well.

TROUBLES = {
    b"a:b": b"it holds ':'",
    b'q?"*<>|\\': b"it holds '\"' '*' '<' '>' '?' '\\\\' '|'",
    b"tab\tname": b"it holds '\\t'",
    b"end.": b"it ends in a dot or blank, which are dropped",
    b"end ": b"it ends in a dot or blank, which are dropped",
    b"con.txt": b"CON is a device name there",
    b"Com1": b"COM1 is a device name there",
    b"lpt9.tar.gz": b"LPT9 is a device name there",
    b"NUL. ": b"it ends in a dot or blank, which are dropped; NUL is a device name there",
    b"Readme": b"it differs from README only in letter case or normalisation",
    b"README": b"it differs from Readme only in letter case or normalisation",
    nfc("\u00e9"): b"it differs from " + nfd("\u00e9") + b" only in letter case or normalisation",
    nfd("\u00e9"): b"it differs from " + nfc("\u00e9") + b" only in letter case or normalisation",
    b"console.txt": None, b"com10": None, b"ok. txt": None, b".hidden:": None,
}


def trouble_lines(root, troubles):
    # A control character and the backslash show escaped, in the name as in
    # the note.
    return [b"* Not portable: %s/%s: %s" % (root, name.replace(b"\\", b"\\\\").replace(b"\t", b"\\t"), why)
            for name, why in sorted(troubles.items()) if why]


@pytest.mark.parametrize("words", [["-c"], ["-t"]])
def test_portable_notes_each_name_that_will_not_travel(tree, words):
    make_tree(tree, {name: b"x" for name in TROUBLES})
    (tree / "sub:dir").mkdir()
    plain = run_vesk(tree, "-c")
    assert plain.status == 0 and not [line for line in plain.lines if line.startswith(b"* ")]
    result = run_vesk(tree, *words, "--portable")
    assert result.status == 0, result
    expected = trouble_lines(bytes(tree), {**TROUBLES, b"sub:dir": b"it holds ':'"})
    if words == ["-t"]:
        assert result.lines == correct(len(TROUBLES) - 1) + expected      # after the folder's own lines
    else:
        assert result.lines[-len(expected):] == expected
        assert result.lines[-len(expected) - 1].startswith(b"# %d files" % (len(TROUBLES) - 1))


def test_portable_notes_files_too_large_for_fat32(tree):
    make_tree(tree, {"small": b"s"})
    assert run_vesk(tree, "-c").status == 0
    with open(tree / "huge", "wb") as f:
        f.truncate(4 << 30)                 # sparse: the test never reads it
    with open(tree / "just-below", "wb") as f:
        f.truncate((4 << 30) - 1)
    result = run_vesk(tree, "-t", "--portable", "--quiet")
    assert not [line for line in result.lines if line.startswith(b"* ")]     # notes: the full account only
    result = run_vesk(tree, "-t", "--portable")
    assert result.lines[-1] == b"* Not portable: %s/huge: FAT32 holds no file of 4 GiB or more" % bytes(tree)
    assert not [line for line in result.lines if b"just-below" in line and b"Not portable" in line]


# --codepage: the code page of a list's names that are not UTF-8.
@pytest.mark.parametrize("codepage, written", [("cp437", b"\x82t\x82.txt"), ("latin-1", b"\xe9t\xe9.txt"),
                                               ("CP1252", b"\xe9t\xe9.txt")])
def test_codepage_chooses_how_names_are_read(tree, codepage, written):
    make_tree(tree, FILES)
    (tree / LIST).write_bytes(b"\r\n".join([vesk_line(A, b"alpha"), vesk_line(written, b"summer")]))
    result = run_vesk(tree, "-t", "--codepage", codepage)
    assert (result.status, result.lines) == (0, [b"* Names in vsk-crc.txt that are not UTF-8 were read as %s to "
                                                 b"match files" % codepage.encode()] + correct()), result


@pytest.mark.parametrize("codepage", ["no-such-page", "rot13", "zlib", ""])
def test_an_unknown_codepage_ends_the_run_before_any_work(tree, codepage):
    make_tree(tree, FILES)
    result = run_vesk(tree, "--codepage", codepage)
    assert (result.status, result.out) == (2, b"")
    assert result.err == b"ABORT: Unknown code page: %s\nvesk -h for help\n" % codepage.encode()
    assert not (tree / LIST).exists()
