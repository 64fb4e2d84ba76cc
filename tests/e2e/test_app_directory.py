"""--directory DIR: a run as if started in DIR, in each of several in turn."""
import os
import re

import pytest

from app_helpers import LIST, OLD_LIST, causes_taken_out, crc, listed_names, make_tree, run_vesk

TREE = {"one": {"a": b"alpha", "deeper": {"b": b"beta"}}, "two": {"c": b"gamma"}, "file": b"f"}


def seconds_hidden(lines):
    return [re.sub(rb" in \d+\.\d\d seconds", b" in S seconds", line) for line in lines]


@pytest.fixture
def places(tree):
    make_tree(tree, TREE)
    for name in ("one", "two"):
        assert run_vesk(tree / name, "-r", "-c", "-1").status == 0
    (tree / "one" / "a").write_bytes(b"ALPHA")
    return tree


# words run from the tree's root -> (directory, words) of the run started
# there that gives exactly the same output.
AS_IF_STARTED_THERE = [
    pytest.param(["--directory", "one"], ("one", []), id="relative"),
    pytest.param(["--directory={root}/one", "-r"], ("one", ["-r"]), id="absolute-with-equals"),
    pytest.param(["-t", "--directory", "two"], ("two", ["-t"]), id="after-an-option"),
    pytest.param(["--dir", "one/deeper", "-x"], ("one/deeper", ["-x"]), id="prefix-expunge"),
]


@pytest.mark.parametrize("words, same_as", AS_IF_STARTED_THERE)
def test_one_directory_as_if_started_there(places, words, same_as):
    words = [w.replace("{root}", str(places)) for w in words]
    where, their_words = same_as
    # The run from the root first, then the one started there on the same
    # state (a list that -x deleted is put back).
    saved = (places / where / LIST).read_bytes()
    result = run_vesk(places, *words)
    (places / where / LIST).write_bytes(saved)
    there = run_vesk(places / where, *their_words)
    assert result.status == there.status
    assert seconds_hidden(result.lines) == seconds_hidden(there.lines)
    assert result.err == there.err == b""


def test_several_directories_in_turn(places):
    result = run_vesk(places, "--directory", "two", "--directory", "one", "-t")
    root = os.fsencode(places)
    assert result.status == 1, result
    assert seconds_hidden(causes_taken_out(result.lines)) == [
        b"# Entering %s/two..." % root,
        b"Out of 1 files all appear correct.",
        b"# Entering %s/one..." % root,
        b"! Bad CRC: %s should be %s for %s/one/a" % (crc(b"ALPHA"), crc(b"alpha"), root),
        b"! Out of 1 files 1 have incorrect CRC values.",
        b"# Scanned 2 directories (2 files, 10 bytes) in S seconds",
        b"# There were 1 mismatching CRC values found in total!",
    ]


def test_several_directories_each_taken_from_the_start(places):
    # Relative names are taken from where the run starts, not one from the
    # other; with -r each tree is walked, one after the other.
    result = run_vesk(places / "one", "-r", "--directory", ".", "--directory", "../two")
    root = os.fsencode(places)
    assert result.status == 1, result
    entered = [line for line in result.lines if line.startswith(b"# Entering")]
    assert entered == [b"# Entering %s/one..." % root, b"# Entering %s/one/deeper..." % root,
                       b"# Entering %s/two..." % root]
    assert seconds_hidden(result.lines)[-2:] == [b"# Scanned 3 directories (3 files, 14 bytes) in S seconds",
                                                 b"# There were 1 mismatching CRC values found in total!"]


def test_several_directories_go_on_past_one_without_a_list(places):
    make_tree(places, {"three": {"d": b"delta"}})
    result = run_vesk(places, "-t", "--directory", "three", "--directory", "two")
    assert result.status == 1, result
    assert (b"! Can't read list %s/three/vsk-crc.txt: [Errno 2] No such file or directory: 'vsk-crc.txt'"
            % os.fsencode(places)) in result.lines
    assert b"Out of 1 files all appear correct." in result.lines


# words -> the one line on standard error; nothing is done.
REFUSED = [
    pytest.param(["--directory", "nowhere"],
                 b"ABORT: Can't enter nowhere: [Errno 2] No such file or directory: 'nowhere'", id="missing"),
    pytest.param(["-c", "--directory", "one", "--directory", "file"],
                 b"ABORT: Can't enter file: [Errno 20] Not a directory: 'file'", id="a-file"),
    pytest.param(["--directory", ""], b"ABORT: Can't enter : [Errno 2] No such file or directory: ''", id="empty"),
    pytest.param(["--directory"], b"ABORT: option --directory requires argument\nvesk -h for help",
                 id="no-argument"),
    pytest.param(["-c", "--directory", "one", "--directory", "two", "-f", "../shared.txt"],
                 b"ABORT: With several directories each directory needs its own list, but ../shared.txt would be "
                 b"one file for all of them", id="one-list-for-several"),
]


@pytest.mark.parametrize("words, message", REFUSED)
def test_refused_before_anything_is_done(tree, words, message):
    make_tree(tree, {"one": {"a": b"1"}, "two": {"b": b"2"}, "file": b"f"})
    (tree / "shared.txt").write_bytes(OLD_LIST)
    result = run_vesk(tree, *words)
    assert (result.status, result.out, result.err) == (2, b"", message + b"\n")
    assert not (tree / "one" / LIST).exists() and not (tree / "two" / LIST).exists()
    assert (tree / "shared.txt").read_bytes() == OLD_LIST


def test_a_list_named_from_the_directory(tree):
    # -f and -l are taken in the directory, as if the run started there.
    make_tree(tree, {"one": {"a": b"1"}})
    assert run_vesk(tree, "--directory", "one", "-c", "-f", "my.lst").status == 0
    assert listed_names(tree / "one" / "my.lst") == [b"a"]
    (tree / "one" / "a").write_bytes(b"2")
    assert run_vesk(tree, "--directory", "one", "-f", "my.lst", "-l", "err.log").status == 1
    assert (tree / "one" / "err.log").exists() and not (tree / "err.log").exists()
