"""The command line: options, positional words, help, modes, exit statuses."""
import os
import re
import shlex

import pytest

from app_helpers import LIST, crc, listed_names, make_tree, run_vesk, runs_real_executable
from install_helpers import VERSION, options
from pack_helpers import in_mount_namespace, read_only_mount

HELP_LINES = [
    b"",
    b"vesk - Quillor (1999-11-18)",
    b"-" * 42,
    b" Most of the time you will need no command line arguments. By default",
    b" if vsk-crc.txt exists in the current directory, files will be verified;",
    b" if it doesn't exist, then a vsk-crc.txt file will be created.",
    b"",
    b" -t     - force TEST files in current directory against stored CRC values",
    b" -c     - force CREATION (or re-creation) of CRC text file in current directory",
    b" -s     - case SENSITIVITY in filenames, default is non-sensitive",
    b" -r     - RECURSE through subdirectories (writes/reads file in each dir)",
    b" -x     - EXPUNGE (delete) the vsk-crc.txt file from directory(s)",
    b" -d     - DELETE any files with mismatched CRC values (use with care!)",
    b" -1     - do not write CRC creation lines to screen (default: screen & file)",
    b" -2     - do not write CRC creation lines to file (default: screen & file)",
    b" -f filename    - alternate FILENAME to use other than vsk-crc.txt",
    b" -l logfile     - LOG errors to this file (warning: no file sharing support)",
    b" -b buffersize  - set the file BUFFER size in bytes (default: 131072)",
    b"",
    b"CRC calculations here are ZIP/Zlib compatible (not SFV compatible).",
    b"",
]
SEED_HELP_TEXT = b"\n".join(HELP_LINES) + b"\n"
# The long options follow the letters' text, which stays as it was, in a
# block of their own: one line each, naming the option (and its argument).
LONG_HELP_LINE = re.compile(rb" (--[a-z][a-z-]*)( [A-Z]+)? +- \S.*")


def assert_is_the_help(out):
    assert out.startswith(SEED_HELP_TEXT)
    block = out[len(SEED_HELP_TEXT):].split(b"\n")
    assert block[0] == b"Long options:" and block[-2:] == [b"", b""], block
    # The options, then, after an empty line, what verification tells.
    lines = block[1:block.index(b"")]
    notes = block[len(lines) + 2:-2]
    assert notes and all(0 < len(line) < 80 for line in notes), notes
    assert all(LONG_HELP_LINE.fullmatch(line) and len(line) < 80 for line in lines), lines
    named = [LONG_HELP_LINE.fullmatch(line).group(1).decode() for line in lines]
    documented = [form for option in options() for form in option.forms if form.startswith("--")]
    assert sorted(named) == sorted(documented)


@pytest.mark.parametrize("words", [["-h"], ["-H"], ["-?"], ["/?"], ["/h"], ["/H"], ["-r", "-c", "-h"],
                                   ["-t", "/?"]])
def test_help_text(tree, words):
    result = run_vesk(tree, *words)
    assert (result.status, result.err) == (0, b"")
    assert_is_the_help(result.out)
    assert list(tree.iterdir()) == []


# A command line the parser refuses ends with a hint after its line.
HINT = b"\nvesk -h for help"

# words -> what the run writes on standard error, less its last line end
BAD_OPTIONS = [
    (["-z"], b"ABORT: option -z not recognized" + HINT),
    (["-hz"], b"ABORT: option -z not recognized" + HINT),
    (["-rz"], b"ABORT: option -z not recognized" + HINT),
    (["-f"], b"ABORT: option -f requires argument" + HINT),
    (["-c", "-l"], b"ABORT: option -l requires argument" + HINT),
    (["--long"], b"ABORT: option --long not recognized" + HINT),
    (["--long=x"], b"ABORT: option --long not recognized" + HINT),
    (["-c", "-h", "-q"], b"ABORT: option -q not recognized" + HINT),   # the whole line is parsed first
    (["--version=2"], b"ABORT: option --version must not have an argument" + HINT),
    (["--verbose"], b"ABORT: option --verbose not recognized" + HINT),
    (["-f", ""], b"ABORT: The list name is empty"),
    (["-c", ""], b"ABORT: The list name is empty"),
]


@pytest.mark.parametrize("words, message", BAD_OPTIONS)
def test_bad_options(tree, words, message):
    result = run_vesk(tree, *words)
    assert (result.status, result.out, result.err) == (2, b"", message + b"\n")
    assert list(tree.iterdir()) == []


def test_verbose_word_twice_reaches_getopt_once(tree):
    if not runs_real_executable():
        pytest.skip("the launcher takes out one -v; only the real executable does")
    result = run_vesk(tree, "-v", "-v")
    # The first -v also traces the interpreter's imports on standard error.
    assert (result.status, result.out) == (2, b"")
    assert b"\nABORT: option -v not recognized\n" in result.err


# words -> (files expected afterwards besides "data", status)
POSITIONAL = [
    (["-fr"], {"r"}, 0),                         # -f takes the rest of the word
    (["-rf", "name"], {"name", "sub/name"}, 0),  # -r, then -f with the next word
    (["--", "-x"], {"-x"}, 0),                   # -- ends the options
    (["name", "-r"], {"name", "sub/name"}, 0),   # options may follow a word
    (["one", "two"], {"two"}, 0),                # the last name counts
    (["-f", "one", "two"], {"two"}, 0),
    (["-c", "x", "c"], {LIST}, 0),               # words set the mode; the last counts
    (["-", "c"], {"-"}, 0),                      # "-" alone is a name
]


@pytest.mark.parametrize("words, lists, status", POSITIONAL, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_options_and_positional_words(tree, words, lists, status):
    make_tree(tree, {"data": b"d", "sub": {"more": b"m"}})
    result = run_vesk(tree, *words)
    assert result.status == status, result
    made = {str(p.relative_to(tree)) for p in tree.rglob("*") if p.is_file()} - {"data", "sub/more"}
    assert made == lists
    for name in lists:
        assert listed_names(tree / name)[-1] in (b"data", b"more")


def test_options_after_a_word_are_options(tree):
    make_tree(tree, {"data": b"d", "sub": {"more": b"m"}})
    assert run_vesk(tree, "mylist.txt", "-r", "-c", "-1").status == 0
    assert listed_names(tree / "mylist.txt") == [b"data"]
    assert listed_names(tree / "sub" / "mylist.txt") == [b"more"]
    assert not (tree / "-r").exists() and not (tree / "-c").exists()
    result = run_vesk(tree, "t", "-r", "mylist.txt")
    assert (result.status, result.lines.count(b"Out of 1 files all appear correct.")) == (0, 2), result
    # A list named like an option: after "--", or as -f's argument.
    assert run_vesk(tree, "-1", "-f-r", "c").status == 0
    assert listed_names(tree / "-r") == [b"data", b"mylist.txt"]
    assert run_vesk(tree, "t", "--", "-r").lines == [b"Out of 2 files all appear correct."]


@pytest.mark.parametrize("words", [["photos"], ["-r", "photos"], ["-f", "photos", "-c"], ["-t", "-f", "./photos/"]])
def test_a_directory_is_no_list_name(tree, words):
    make_tree(tree, {"data": b"d", "photos": {"a.jpg": b"a"}})
    result = run_vesk(tree, *words)
    assert result.status == 2, result
    assert result.err.startswith(b"ABORT: ") and b"is a directory, not a list name (to work in it: --directory" \
        in result.err, result
    assert sorted(os.listdir(tree)) == ["data", "photos"] and os.listdir(tree / "photos") == ["a.jpg"]


def test_slash_word_is_a_list_name(tree):
    result = run_vesk(tree, "-t", "/t")
    assert result.status == 2
    assert (result.out, result.err) == (b"", b"ABORT: Error reading to /t: [Errno 2] No such file or directory: '/t'\n")


@pytest.mark.parametrize("word", ["0", "-5", "12k", "99999999999", "2147483648", "", "1_000", "0x10", "1.5", "\u0661"])
def test_invalid_buffersize(tree, word):
    make_tree(tree, {"a": b"abc"})
    result = run_vesk(tree, "-b", "7", "-b", word, "-c", "-1")
    # The block size in force (7) is kept; the run goes on and succeeds.
    assert result.lines == [b"! Invalid buffersize (%s), using default (7)" % word.encode()]
    assert result.status == 0
    assert run_vesk(tree, "-t").lines == [b"Out of 1 files all appear correct."]


@pytest.mark.parametrize("word", ["1", " 42 ", "+7", "\t3\n", "2147483647"])
def test_valid_buffersize(tree, word):
    make_tree(tree, {"a": b"abcdefgh" * 5})
    result = run_vesk(tree, "-b", word, "-c", "-1")
    assert (result.status, result.out) == (0, b"")
    assert run_vesk(tree, "-b", word).lines == [b"Out of 1 files all appear correct."]


def test_automatic_mode_both_ways(tree):
    make_tree(tree, {"a": b"1"})
    first = run_vesk(tree)
    assert first.lines[0].startswith(b"# vesk CRC data - ") and (tree / LIST).exists()
    second = run_vesk(tree)
    assert second.lines == [b"Out of 1 files all appear correct."]


def test_automatic_recursive_mode_decided_by_each_directory(tree):
    make_tree(tree, {"a": b"1", "sub": {"b": b"2", LIST: b"a stale list"}})
    first = run_vesk(tree, "-r")
    # The directory without a list gets one; the one with a list is verified,
    # and a list that cannot be read is reported, never replaced.
    assert first.status == 1, first
    assert listed_names(tree / LIST) == [b"a"]
    assert (tree / "sub" / LIST).read_bytes() == b"a stale list"
    assert b"! Line 1 of %s is not a CRC line" % os.path.join(os.fsencode(tree), b"sub", b"vsk-crc.txt") in first.lines
    (tree / "sub" / LIST).unlink()
    # The top list records sub, so sub had a list: it is lost, which is a
    # problem, and no new list is made there unasked.
    lost = run_vesk(tree, "-r")
    assert lost.status == 1, lost
    assert b"! Missing list %s" % os.path.join(os.fsencode(tree), b"sub", b"vsk-crc.txt") in lost.lines
    assert not (tree / "sub" / LIST).exists()
    assert run_vesk(tree / "sub", "-c", "-1").status == 0
    verified = run_vesk(tree, "-r")
    assert verified.status == 0, verified
    assert verified.lines.count(b"Out of 1 files all appear correct.") == 2


@pytest.mark.parametrize("recursive", [False, True])
def test_expunge(tree, recursive):
    make_tree(tree, {"a": b"1", "sub": {"b": b"2", "empty": {}}})
    assert run_vesk(tree, "-c", "-r", "-1").status == 0
    result = run_vesk(tree, "-x", *(["-r"] if recursive else []))
    assert result.status == 0, result
    root = os.fsencode(tree)
    assert result.lines[0] == b"# Delated %s" % os.path.join(root, b"vsk-crc.txt")
    assert not (tree / LIST).exists()
    assert (tree / "sub" / LIST).exists() != recursive
    if recursive:
        assert b"# Delated %s" % os.path.join(root, b"sub/empty/vsk-crc.txt") in result.lines
        assert result.lines[-1].startswith(b"# Scanned 3 directories (0 files, 0 bytes) in ")
    else:
        assert len(result.lines) == 1
    again = run_vesk(tree, "-x")
    assert (again.status, again.out) == (0, b"")


def test_expunge_failure_is_reported(tree):
    (tree / LIST).mkdir()       # a directory is not removed as a list
    result = run_vesk(tree, "-x")
    assert result.status == 1
    assert result.lines == [b"! Can't delete %s" % os.path.join(os.fsencode(tree), b"vsk-crc.txt")]
    assert (tree / LIST).is_dir()


def listed_then(files, change):
    """A prepare step: list FILES, then CHANGE the tree before the checked run."""
    def prepare(tree):
        make_tree(tree, files)
        run_vesk(tree, "-c")
        change(tree)
        return []
    return prepare


EXIT_STATUSES = [
    ("created", lambda tree: ["-c"], 0),
    ("verified", listed_then({"a": b"1"}, lambda tree: None), 0),
    ("warning-only", listed_then({"a": b"1"}, lambda tree: (tree / "new").write_bytes(b"n")), 0),
    ("bad-crc", listed_then({"a": b"1"}, lambda tree: (tree / "a").write_bytes(b"2")), 1),
    ("missing", listed_then({"a": b"1", "b": b"2"}, lambda tree: (tree / "b").unlink()), 1),
    ("no-list", lambda tree: ["-t"], 2),
    ("bad-option", lambda tree: ["-y"], 2),
    ("help", lambda tree: ["-h"], 0),
]


@pytest.mark.parametrize("prepare, status", [c[1:] for c in EXIT_STATUSES], ids=[c[0] for c in EXIT_STATUSES])
def test_exit_status(tree, prepare, status):
    words = prepare(tree)
    result = run_vesk(tree, *words)
    assert result.status == status, result


def test_no_traceback_when_a_directory_cannot_be_used(tree):
    # A list name inside a directory that does not exist: the creation fails
    # with the ABORT line, no traceback, status 2.
    make_tree(tree, {"a": b"1"})
    result = run_vesk(tree, "-c", "-f", "nowhere/list.txt")
    assert result.status == 2
    assert result.err == (b"ABORT: Error writing to %s: [Errno 2] No such file or directory: 'nowhere/list.txt'\n"
                          % os.path.join(os.fsencode(tree), b"nowhere/list.txt"))
    assert b"Traceback" not in result.err
    assert crc(b"1") not in result.out      # the screen shows nothing of a list that was never made


def test_modules_are_never_taken_from_the_checked_tree(tree):
    # Files in a directory being checked, or in a directory of PATH, must
    # never run as code.
    marker = tree.parent / "imported"
    planted = "open(%r, 'a').write(__name__ + '\\n')\n" % str(marker)
    names = ["re", "getopt", "gettext", "locale", "stat", "errno", "zlib", "time", "os", "copyreg", "enum"]
    make_tree(tree, {name + ".py": planted.encode() for name in names})
    env = {"PATH": "%s:%s::." % (tree, os.environ.get("PATH", "/usr/bin:/bin"))}
    for words in (["-c"], ["-t"], ["--bad"], ["-b", "x", "-h"]):
        run_vesk(tree, *words, env=env)
    assert not marker.exists(), marker.read_text()


@pytest.mark.parametrize("words", [["--help"], ["-r", "--help"], ["--he"]], ids=["help", "after-an-option", "prefix"])
def test_long_help(tree, words):
    result = run_vesk(tree, *words)
    assert (result.status, result.err) == (0, b"")
    assert_is_the_help(result.out)
    assert list(tree.iterdir()) == []


def test_version(tree):
    result = run_vesk(tree, "--version")
    assert (result.status, result.out, result.err) == (0, b"vesk %s\n" % VERSION.encode(), b"")
    assert list(tree.iterdir()) == []


def test_buffersize_of_thousands_of_digits(tree):
    make_tree(tree, {"a": b"abc"})
    word = "9" * 5000
    result = run_vesk(tree, "-b", word, "-c", "-1")
    assert (result.status, result.err) == (0, b"")
    assert result.lines == [b"! Invalid buffersize (%s), using default (131072)" % word.encode()]


def test_log_in_a_folder_that_does_not_exist(tree):
    make_tree(tree, {"a": b"1", "b": b"2"})
    assert run_vesk(tree, "-c", "-1").status == 0
    (tree / "a").write_bytes(b"x")
    (tree / "b").write_bytes(b"y")
    result = run_vesk(tree, "-l", "nowhere/errors.log")
    assert (result.status, result.err) == (1, b"")
    log = os.path.join(os.fsencode(tree), b"nowhere/errors.log")
    # Said once; every error is still shown.
    assert result.lines.count(b"! Can't write to log %s: [Errno 2] No such file or directory: 'nowhere/errors.log'"
                              % log) == 1
    assert len([line for line in result.lines if line.startswith(b"! Bad CRC")]) == 2


@pytest.mark.parametrize("with_list", [True, False], ids=["over-a-list", "new-list"])
def test_read_only_file_system_is_named_as_such(tree, with_list):
    # Even root may not write there: the cause is the file system, not a
    # permission.
    make_tree(tree, {"a": b"1"})
    if with_list:
        assert run_vesk(tree, "-c", "-1").status == 0
    before = sorted(os.listdir(tree))
    # The run starts inside the read-only mount, not below it.
    mounts = read_only_mount(tree) + ("cd %s" % shlex.quote(str(tree)),)
    result = run_vesk(tree, "-c", prefix=in_mount_namespace(*mounts))
    assert result.status == 2, result
    assert result.err == (b"ABORT: Error writing to %s: [Errno 30] Read-only file system: 'vsk-crc.txt'\n"
                          % os.path.join(os.fsencode(tree), b"vsk-crc.txt"))
    assert b"ABORT" not in result.out
    assert sorted(os.listdir(tree)) == before
