"""Renames found: a listed file missing under its name while the one file the
list does not name that has its CRC and size is reported as renamed ("*
renamed: old -> new", a note), not as one missing and one new file. Among
identical files nothing is guessed: the file stays missing, the files new.
Nothing else changes:
a name that is present is checked against its own line, and a file with
other content or another size stays new."""
import os

import pytest

from app_helpers import LIST, causes_taken_out, crc, make_tree, run_vesk, write_list

FILES = {"a": b"alpha", "b": b"bravo", "c": b"charlie"}


def rename(*pairs):
    def change(root):
        for old, new in pairs:
            os.rename(os.path.join(root, old), os.path.join(root, new))
    return change


def put(name, content):
    return lambda root: make_tree(root, {name: content})


def both(*changes):
    def change(root):
        for one in changes:
            one(root)
    return change


def sfv_list(root):
    """The list as another tool writes SFV: names and CRCs, nothing else."""
    lines = [b"; made elsewhere"] + [b"%s %s" % (name.encode(), crc(data)) for name, data in FILES.items()]
    (root / LIST).write_bytes(b"\r\n".join(lines) + b"\r\n")


def sized_list(sizes):
    """A list written by hand with the given size for each file."""
    return lambda root: write_list(root / LIST, [(crc(data), sizes.get(name, len(data)), name.encode())
                                                 for name, data in FILES.items()])


def copy_listed(name, copy):
    """A list that also names `copy`, with the content of `name`."""
    return lambda root: write_list(root / LIST, [(crc(data), len(data), listed.encode())
                                                 for listed, data in dict(FILES, **{copy: FILES[name]}).items()])


# (how the list is made, the change after it, the verification's options, its
# status, its lines with {root} for the tree's path).
CASES = [
    pytest.param(None, rename(("a", "z")), (), 0,
                 [b"* renamed: a -> z", b"* Out of 3 files 1 were renamed."], id="renamed"),
    pytest.param(None, rename(("a", "x"), ("c", "y")), (), 0,
                 [b"* renamed: a -> x", b"* renamed: c -> y", b"* Out of 3 files 2 were renamed."], id="two-renamed"),
    pytest.param(None, both(rename(("a", "z")), put("z", b"ALPHA")), (), 1,
                 [b"* z is in directory, but not in vsk-crc.txt.", b"! Missing {root}/a, listed in vsk-crc.txt",
                  b"* 3 files are listed in vsk-crc.txt, but 4 in the directory.", b"! Out of 3 files 1 are missing."],
                 id="other-content-is-new"),
    # The same CRC with another size than the list gives is not the file.
    pytest.param(sized_list({"a": 6}), rename(("a", "z")), (), 1,
                 [b"* z is in directory, but not in vsk-crc.txt.", b"! Missing {root}/a, listed in vsk-crc.txt",
                  b"* 3 files are listed in vsk-crc.txt, but 4 in the directory.", b"! Out of 3 files 1 are missing."],
                 id="other-size-is-new"),
    # A list without sizes: the CRC alone tells.
    pytest.param(sfv_list, rename(("b", "z")), (), 0,
                 [b"* renamed: b -> z", b"* Out of 3 files 1 were renamed."], id="sfv-without-sizes"),
    # Names that are present are checked against their own lines.
    pytest.param(None, both(rename(("a", "t"), ("b", "a"), ("t", "b"))), (), 1,
                 [b"! Bad CRC: %s should be %s for {root}/a" % (crc(b"bravo"), crc(b"alpha")),
                  b"! Bad CRC: %s should be %s for {root}/b" % (crc(b"alpha"), crc(b"bravo")),
                  b"! Out of 3 files 2 have incorrect CRC values."], id="swapped-names-are-bad-crcs"),
    # Two new files with the missing file's content: no guess which one it
    # became; it is missing, and both are new.
    pytest.param(None, both(rename(("a", "z")), put("zz", b"alpha"), put("new", b"new")), (), 1,
                 [b"* new is in directory, but not in vsk-crc.txt.", b"* z is in directory, but not in vsk-crc.txt.",
                  b"* zz is in directory, but not in vsk-crc.txt.", b"! Missing {root}/a, listed in vsk-crc.txt",
                  b"* 3 files are listed in vsk-crc.txt, but 6 in the directory.", b"! Out of 3 files 1 are missing."],
                 id="two-candidates-no-guess"),
    pytest.param(sfv_list, both(rename(("b", "z")), put("y", b"bravo")), (), 1,
                 [b"* y is in directory, but not in vsk-crc.txt.", b"* z is in directory, but not in vsk-crc.txt.",
                  b"! Missing {root}/b, listed in vsk-crc.txt",
                  b"* 3 files are listed in vsk-crc.txt, but 5 in the directory.", b"! Out of 3 files 1 are missing."],
                 id="two-candidates-without-sizes"),
    # One new file that two missing lines of the same content could be.
    pytest.param(copy_listed("a", "a2"), rename(("a", "z")), (), 1,
                 [b"* z is in directory, but not in vsk-crc.txt.", b"! Missing {root}/a, listed in vsk-crc.txt",
                  b"! Missing {root}/a2, listed in vsk-crc.txt",
                  b"* 4 files are listed in vsk-crc.txt, but 4 in the directory.", b"! Out of 4 files 2 are missing."],
                 id="two-lines-one-candidate"),
    # Without -s a name in other letter case is the file itself; with -s it
    # is the file renamed.
    pytest.param(None, rename(("a", "A")), (), 0, [b"Out of 3 files all appear correct."], id="other-case"),
    pytest.param(None, rename(("a", "A")), ("-s",), 0,
                 [b"* renamed: a -> A", b"* Out of 3 files 1 were renamed."], id="other-case-with-s"),
    # A note, not a problem: nothing for the log or a quiet run.
    pytest.param(None, rename(("a", "z")), ("--quiet", "-l", "log.txt"), 0, [], id="quiet-and-logged"),
]


@pytest.mark.parametrize("make_list, change, options, status, lines", CASES)
def test_renamed_files(tree, make_list, change, options, status, lines):
    make_tree(tree, FILES)
    if make_list:
        make_list(tree)
    else:
        assert run_vesk(tree, "-c", "-1").status == 0
    change(tree)
    result = run_vesk(tree, "-t", *options)
    expected = [line.replace(b"{root}", os.fsencode(tree)) for line in lines]
    # New files are noted, and bad CRCs reported, in the listing's order,
    # which the file system chooses.
    lines = causes_taken_out(result.lines)
    new_notes = sorted(line for line in lines if line.endswith(b"is in directory, but not in vsk-crc.txt."))
    bad = sorted(line for line in lines if line.startswith(b"! Bad CRC"))
    shown = [line for line in lines if line not in new_notes + bad and not line.startswith(b"# Scanned")]
    assert (result.status, new_notes + bad + shown) == (status, expected), result
    assert not (tree / "log.txt").exists()
