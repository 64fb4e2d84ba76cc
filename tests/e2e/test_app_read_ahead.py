"""Directories made ready ahead of their turn (listed, their first files read
on the reader pool) never keep the directory being visited from its own
reads: the pool holds a bounded number of outcomes ahead of their readers,
and a tree of many middle-sized directories once filled it with later
directories' files, so that the run waited forever."""
import os

import pytest

from app_helpers import LIST, listed_names, make_tree, run_vesk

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
