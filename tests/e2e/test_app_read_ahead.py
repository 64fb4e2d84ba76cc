"""Directories made ready ahead of their turn (listed, their first files read
on the reader pool) never keep the directory being visited from its own
reads: the pool holds a bounded number of outcomes ahead of their readers,
and a tree of many middle-sized directories once filled it with later
directories' files, so that the run waited forever."""
import os

import pytest

from app_helpers import LIST, crc, listed_names, make_tree, run_vesk

# (directories, files in each): shapes whose read-ahead passes the pool's
# window of 1024 outcomes in several ways.
SHAPES = [
    pytest.param(20, 250, id="many-of-250"),
    pytest.param(6, 300, id="a-few-of-300"),
    pytest.param(4, 700, id="more-than-a-chunk-each"),
]


@pytest.mark.parametrize("directories, files", SHAPES)
def test_a_tree_of_middle_sized_directories_is_done_in_full(tree, directories, files):
    make_tree(tree, {"d%02d" % d: {"f%04d" % f: b"%d %d" % (d, f) for f in range(files)}
                     for d in range(directories)})
    for words in (("-r", "-c", "-1"), ("-r", "-t", "--quiet")):
        # A run that waits forever ends in the tools' hang guard: the test fails.
        result = run_vesk(tree, *words)
        assert (result.status, result.err) == (0, b""), (words, result)
    for d in range(directories):
        assert len(listed_names(os.path.join(tree, "d%02d" % d, LIST))) == files


# A soft stack limit far beyond the memory there is: each new thread asks
# for a stack of that size, so no reader thread can start.
NO_THREADS = ("prlimit", "--stack=%d:unlimited" % (1 << 40), "--")


def test_a_run_whose_reader_threads_cannot_start_reads_each_file_at_its_turn(tree):
    # Directories made ready ahead hand their descriptors to the readers;
    # when the readers cannot start, each is visited the plain way and
    # every file still judged by its own content.
    make_tree(tree, {"d%d" % d: {"f%d" % f: b"%d %d" % (d, f) for f in range(4)} for d in range(12)})
    assert run_vesk(tree, "-r", "-c").status == 0
    (tree / "d7" / "f2").write_bytes(b"changed")
    result = run_vesk(tree, "-r", "-t", prefix=NO_THREADS)
    assert result.status == 1, result
    assert [line for line in result.lines if line.startswith(b"!")] == [
        b"! Bad CRC: %s should be %s for %s/d7/f2" % (crc(b"changed"), crc(b"7 2"), bytes(tree)),
        b"! Out of 4 files 1 have incorrect CRC values."]
    assert result.lines.count(b"Out of 4 files all appear correct.") == 11
    assert result.err.count(b"\n") <= 1, result
