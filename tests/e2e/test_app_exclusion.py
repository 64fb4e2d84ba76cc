"""Exclusions: the patterns of --exclude and of a directory's .veskignore
leave names out of new lines and "new" notes alike in creation,
verification and --update, and with -r keep the walk out of such
directories. What a list already holds is untouched by them: its lines are
checked and kept, and the subdirectories it records are entered, so that a
pattern never makes a file look correct, drops a line or leads -d to a
file."""
import os

import pytest

from app_helpers import LIST, crc, list_lines, listed_names, make_tree, run_vesk

TREE = {
    "keep.txt": b"keep", "junk.tmp": b"junk",
    "cache": {"top-cache.txt": b"top cache"},
    "sub": {"s.txt": b"s", "s.tmp": b"s tmp",
            "cache": {"c.txt": b"c"},
            "deep": {"d.txt": b"d", "d.tmp": b"d tmp"}},
}


def lists_of(root):
    """{folder relative to root: (the names its list gives, the
    subdirectories it records)} for every list in the tree."""
    found = {}
    for folder, _dirs, files in os.walk(root):
        if LIST in files:
            path = os.path.join(folder, LIST)
            records = sorted(line.split(b": ", 1)[1] for line in list_lines(path)
                             if line.startswith(b"# Subdirectory: "))
            found[os.path.relpath(folder, root)] = (sorted(listed_names(path)), records)
    return found


def write(relative, data):
    return lambda root: make_tree(os.path.join(root, os.path.dirname(relative)), {os.path.basename(relative): data})


def bad_crc(data, listed, path):
    return b"! Bad CRC: %s should be %s for {root}/%s" % (crc(data), crc(listed), path)


def in_order(*changes):
    def change(root):
        for one in changes:
            one(root)
    return change


def nothing(_root):
    pass


# Creation: (its words, what is there before it, the lists it makes).
CREATIONS = [
    pytest.param(["-r", "-c", "--exclude", "*.tmp", "--exclude", "cache"], nothing, {
        ".": ([b"keep.txt"], [b"sub"]),
        "sub": ([b"s.txt"], [b"deep"]),
        "sub/deep": ([b"d.txt"], []),
    }, id="names-at-every-depth"),
    pytest.param(["-r", "-c", "--exclude", "sub/*.tmp", "--exclude", "/cache"], nothing, {
        ".": ([b"junk.tmp", b"keep.txt"], [b"sub"]),
        "sub": ([b"s.txt"], [b"cache", b"deep"]),
        "sub/cache": ([b"c.txt"], []),
        "sub/deep": ([b"d.tmp", b"d.txt"], []),
    }, id="paths-from-the-start"),
    pytest.param(["-r", "-c"], write("sub/.veskignore", b"# made by hand\n*.tmp\n\n/cache\n"), {
        ".": ([b"junk.tmp", b"keep.txt"], [b"cache", b"sub"]),
        "cache": ([b"top-cache.txt"], []),
        "sub": ([b"s.txt"], [b"deep"]),
        "sub/deep": ([b"d.txt"], []),
    }, id="ignore-file-holds-there-and-below"),
    # Each directory decides (and those ahead are made ready early): the
    # patterns hold all the same.
    pytest.param(["-r"], write(".veskignore", b"*.tmp\r\nsub/cache/\r\n"), {
        ".": ([b"keep.txt"], [b"cache", b"sub"]),
        "cache": ([b"top-cache.txt"], []),
        "sub": ([b"s.txt"], [b"deep"]),
        "sub/deep": ([b"d.txt"], []),
    }, id="automatic-mode"),
    pytest.param(["-r", "-c", "--all", "--exclude", "*.tmp"], write("sub/.veskignore", b"deep\n"), {
        ".": ([b"keep.txt"], [b"cache", b"sub"]),
        "cache": ([b"top-cache.txt"], []),
        "sub": ([b".veskignore", b"s.txt"], [b"cache"]),
        "sub/cache": ([b"c.txt"], []),
    }, id="ignore-file-is-listed-with-all"),
]


@pytest.mark.parametrize("words, before, lists", CREATIONS)
def test_a_creation_leaves_out_what_the_patterns_match(tree, words, before, lists):
    make_tree(tree, TREE)
    before(tree)
    result = run_vesk(tree, *words)
    assert result.status == 0, result
    assert lists_of(tree) == lists
    # The screen shows the lines the lists got, and none for a name left out.
    listed = {name for names, _records in lists.values() for name in names}
    shown = {line.rsplit(b"  ", 1)[1] for line in result.lines if line[:1].isalnum()}
    assert shown == listed


# Verification and update of lists made without patterns: (the change made
# after the creation, the words of the run, its status, lines it must
# print, with {root} for the tree's path, and words no line may hold).
CHECKS = [
    pytest.param(write("junk.tmp", b"damaged"), ["-r", "-t", "--exclude", "*.tmp"], 1,
                 [bad_crc(b"damaged", b"junk", b"junk.tmp")], [],
                 id="a-listed-file-is-checked-all-the-same"),
    pytest.param(in_order(write("new.tmp", b"n"), write("sub/deep/new.tmp", b"n")),
                 ["-r", "-t", "--exclude", "*.tmp"], 0,
                 [b"Out of 2 files all appear correct."], [b"new.tmp"], id="a-new-file-is-not-noted"),
    pytest.param(write("cache/top-cache.txt", b"damaged"), ["-r", "-t", "--exclude", "cache"], 1,
                 [b"# Entering {root}/cache...", bad_crc(b"damaged", b"top cache", b"cache/top-cache.txt")],
                 [b"Missing"], id="a-recorded-subdirectory-is-entered-all-the-same"),
    pytest.param(write("fresh/f.txt", b"f"), ["-r", "-t", "--exclude", "fresh"], 0, [], [b"fresh"],
                 id="a-new-subdirectory-is-not-visited"),
    pytest.param(in_order(write("sub/.veskignore", b"*.new\n"), write("sub/x.new", b"x"),
                          write("sub/deep/y.new", b"y"), write("z.new", b"z")), ["-r", "-t"], 0,
                 # (a recursive run tells its new files, with their paths, at its end)
                 [b"* {root}/z.new is in directory, but not in vsk-crc.txt."], [b"x.new", b"y.new", b"veskignore"],
                 id="an-ignore-file-holds-there-and-below"),
    pytest.param(in_order(write("keep.txt", b"damaged"), write("new.tmp", b"keep")),
                 ["-t", "-d", "--exclude", "*.tmp", "--exclude", "keep.txt"], 1,
                 [bad_crc(b"damaged", b"keep", b"keep.txt"), b"# Deleted {root}/keep.txt"],
                 [b"new.tmp"], id="delete-is-the-lists-business"),
    pytest.param(in_order(write("new.tmp", b"n"), write("sub/fresh/f.txt", b"f")),
                 ["-r", "--update", "--exclude", "*.tmp", "--exclude", "fresh"], 0,
                 [b"# {root}/vsk-crc.txt is up to date", b"# {root}/sub/vsk-crc.txt is up to date"],
                 [b"Added", b"Dropped", b"fresh"], id="update-adds-nothing-excluded"),
    pytest.param(in_order(write("new.txt", b"n"), write("cache/more.txt", b"m")),
                 ["-r", "--update", "--exclude", "*.tmp", "--exclude", "cache"], 0,
                 [b"# Added {root}/new.txt", b"# Added {root}/cache/more.txt"],
                 [b"Dropped"], id="update-keeps-listed-lines-and-records"),
]


@pytest.mark.parametrize("change, words, status, wanted, unwanted", CHECKS)
def test_a_list_s_own_lines_stay_its_own(tree, change, words, status, wanted, unwanted):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c").status == 0
    before = lists_of(tree)
    change(tree)
    result = run_vesk(tree, *words)
    assert result.status == status, result
    root = bytes(tree)
    for line in wanted:
        assert line.replace(b"{root}", root) in result.lines, result
    for word in unwanted:
        assert not [line for line in result.lines if word in line], result
    after = lists_of(tree)
    if "--update" in words:
        # Every line and record the lists held is still there.
        for folder, (names, records) in before.items():
            assert set(names) <= set(after[folder][0]) and records == after[folder][1], (folder, after)
        assert "sub/fresh" not in after
    if "-d" in words:
        assert not (tree / "keep.txt").exists() and (tree / "new.tmp").read_bytes() == b"keep"


# Ignore files and patterns that cannot be used: (what is made, the words,
# the status, the line that says why with {root}, the names the top list gives).
FAULTS = [
    pytest.param(lambda root: os.symlink("elsewhere", os.path.join(root, ".veskignore")), ["-c"], 1,
                 b"! Can't read {root}/.veskignore: it is a symbolic link, not followed",
                 [b"junk.tmp", b"keep.txt"], id="ignore-file-is-a-link"),
    pytest.param(write(".veskignore", b"*.tmp\n/\n"), ["-c"], 1,
                 b"! Line 2 of {root}/.veskignore is not a pattern", [b"keep.txt"], id="ignore-line-names-nothing"),
    pytest.param(lambda root: os.mkdir(os.path.join(root, ".veskignore")), ["-c"], 1,
                 b"! Can't read {root}/.veskignore: it is not a regular file", [b"junk.tmp", b"keep.txt"],
                 id="ignore-file-is-a-directory"),
    pytest.param(nothing, ["-c", "--exclude", ""], 2,
                 b'ABORT: Not a pattern for --exclude: "" (it names nothing)', None, id="empty-pattern"),
    pytest.param(nothing, ["-c", "--exclude", "[z-a]"], 2,
                 b'ABORT: Not a pattern for --exclude: "[z-a]" (bad character range z-a)', None,
                 id="backward-range"),
]


@pytest.mark.parametrize("make, words, status, why, names", FAULTS)
def test_a_pattern_that_cannot_be_used_is_said(tree, make, words, status, why, names):
    make_tree(tree, {"keep.txt": b"keep", "junk.tmp": b"junk"})
    make(tree)
    result = run_vesk(tree, *words)
    assert result.status == status, result
    said = result.err.splitlines() if status == 2 else result.lines
    assert why.replace(b"{root}", bytes(tree)) in said, result
    if names is None:
        assert not (tree / LIST).exists()
    else:
        assert sorted(listed_names(tree / LIST)) == names
