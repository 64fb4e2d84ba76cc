"""The import audit: every way a run can go finds, in the executable, each
module it imports.

The module archive carries only what the application's modules import
(the standard modules' imports inside functions are not followed), so a
run path that reaches a module by a function's import that nothing else
carries would fail there, perhaps silently where the program expects an
import to fail. With -v the import hook says every import that fails; each
run here is made with it, over every option of the options table and the
paths no single option names (both list forms, lists from other systems,
names in a code page, errors), and only the imports meant to fail may.
"""
import pytest

import render_options
from app_helpers import data_lines, run_vesk, write_list
from install_helpers import SOURCE_DIR

# Imports a run makes that are meant to fail: getopt looks for gettext,
# which the package leaves out (its messages stay English), and json for its
# optional accelerator _json, a library of its own on Debian (the module's
# own code does the same work).
MEANT_TO_FAIL = {"gettext", "_json"}

# A value for each argument name the options table uses; a new argument
# name fails the test until it has one here.
ARGUMENT_VALUES = {"file": "other.txt", "directory": "sub", "size": "4096", "page": "cp1252", "pattern": "*.tmp"}

# Arguments that name a list the run must find: such an option is run with
# -c first, which makes that list.
LIST_NAMING = {"file"}


def table_options():
    """(first form, argument name) of every option, from the one list the
    manual page and completion are made from (a test holds it against the
    application's table)."""
    entries = render_options.parse_options((SOURCE_DIR / "dist" / "options.txt").read_text())
    return [(entry.forms[0], entry.argument) for entry in entries]


def failed_imports(result):
    prefix = b"# import failed: "
    return {line[len(prefix):].decode() for line in result.err.splitlines() if line.startswith(prefix)}


def audited_run(cwd, *args, also_meant_to_fail=()):
    result = run_vesk(cwd, "-v", *args)
    assert b"Traceback" not in result.err, result.err.decode(errors="replace")[-3000:]
    assert failed_imports(result) <= MEANT_TO_FAIL | set(also_meant_to_fail), (args, failed_imports(result))
    return result


def make_audit_tree(root):
    """A tree with a list that finds every kind of problem: a bad CRC, a
    missing file, a new one, a subfolder with its own list."""
    (root / "sub").mkdir(parents=True)
    for name, data in [("a.txt", b"alpha"), ("b.txt", b"beta"), ("gone.txt", b"gone"), ("sub/c.txt", b"gamma")]:
        (root / name).write_bytes(data)
    result = run_vesk(root, "-r", "-c")
    assert result.status == 0, result.err
    (root / "a.txt").write_bytes(b"ALPHA")
    (root / "gone.txt").unlink()
    (root / "new.txt").write_bytes(b"new")
    return root


def option_words(form, argument):
    if argument is None:
        return [form]
    if argument not in ARGUMENT_VALUES:
        pytest.fail("option %s takes a %r: give the audit a value for it" % (form, argument))
    return [form, ARGUMENT_VALUES[argument]]


@pytest.mark.parametrize("form, argument", table_options())
@pytest.mark.parametrize("mode", [[], ["-t"], ["-c"], ["-r"], ["-r", "-t"]], ids=["auto", "t", "c", "r", "rt"])
def test_every_option_finds_its_imports(tmp_path, form, argument, mode):
    root = make_audit_tree(tmp_path / "tree")
    words = option_words(form, argument)
    if argument in LIST_NAMING:
        audited_run(root, "-c", *words)
    audited_run(root, *mode, *words)


def sfv_tree(root):
    root.mkdir()
    (root / "a.bin").write_bytes(b"alpha")
    (root / "b.bin").write_bytes(b"beta")
    result = run_vesk(root, "--sfv", "-c", "-f", "r.sfv")
    assert result.status == 0, result.err
    (root / "b.bin").write_bytes(b"BETA")
    return root


def test_sfv_lists_find_their_imports(tmp_path):
    root = sfv_tree(tmp_path / "sfv")
    assert audited_run(root, "-t", "-f", "r.sfv").status == 1
    assert audited_run(root).status == 1  # the one SFV list of the folder
    audited_run(root, "--update", "-f", "r.sfv")


def travel_lists(root):
    """Lists as other systems write them: a UTF-8 mark, UTF-16 with its
    mark, LF and CR line ends, a name stored without its trailing dot, a
    name in code page 1252, a name in the other normalisation form and
    another letter case."""
    files = {"plain.txt": b"plain", "dot": b"dot", "caf\u00e9.txt": b"cafe", "e\u0301t\u00e9.txt": b"ete"}
    lists = {}
    for name, data in files.items():
        (root / name).write_bytes(data)
    result = run_vesk(root, "-c", "-f", "made.txt")
    assert result.status == 0, result.err
    made = (root / "made.txt").read_bytes()
    lines = data_lines(root / "made.txt")
    assert len(lines) == len(files)
    lists["mark.txt"] = b"\xef\xbb\xbf" + made
    lists["utf16.txt"] = b"\xff\xfe" + made.decode("utf-8").encode("utf-16-le")
    lists["lf.txt"] = made.replace(b"\r\n", b"\n")
    lists["cr.txt"] = made.replace(b"\r\n", b"\r")
    travelled = (made.replace(b"  dot\r\n", b"  dot.\r\n")
                 .replace("caf\u00e9.txt".encode(), "caf\u00e9.txt".encode("cp1252"))
                 .replace("e\u0301t\u00e9.txt".encode(), "\u00c9T\u00c9.TXT".encode()))
    lists["travelled.txt"] = travelled
    for name, data in lists.items():
        (root / name).write_bytes(data)
    return list(lists)


def test_lists_from_other_systems_find_their_imports(tmp_path):
    root = tmp_path / "travel"
    root.mkdir()
    for name in travel_lists(root):
        result = audited_run(root, "-t", "-f", name)
        assert result.status == 0, (name, result.out, result.err)
    audited_run(root, "-t", "-s", "-f", "travelled.txt")
    audited_run(root, "-t", "--codepage", "cp437", "-f", "travelled.txt")
    audited_run(root, "-c", "--portable", "-f", "again.txt")


@pytest.mark.parametrize("words, status", [
    (["-z"], 2),                                    # an unknown option
    (["-b", "many"], 1),                            # a block size that is no number
    (["-t", "-f", "absent.txt"], 2),                # no list to verify with
    (["-c", "-f", "notes.txt"], 2),                 # a file that is no list
    (["-r", "-f", "/tmp/all.txt"], 2),              # one list for every folder
    (["--directory", "absent"], 2),                 # no such folder
    (["-t", "-f", "broken.txt"], 1),                # lines that are no CRC lines
    (["-t", "-d", "-l", "log.txt"], 1),             # bad files deleted, a log
])
def test_error_paths_find_their_imports(tmp_path, words, status):
    root = make_audit_tree(tmp_path / "tree")
    (root / "notes.txt").write_bytes(b"my notes\n")
    write_list(root / "broken.txt", [(b"0000000G", 5, b"a.txt"), (b"3610A686", 5, b"b.txt")])
    assert audited_run(root, *words).status == status


def test_an_unknown_code_page_is_looked_for_among_the_codecs(tmp_path):
    # The codec search imports the name it is asked for: that one may fail.
    result = audited_run(tmp_path, "--codepage", "no-such-page", also_meant_to_fail={"encodings.no_such_page"})
    assert result.status == 2


def test_the_audit_sees_a_failed_import(tmp_path):
    # The audit's own check: with -v an import that fails and is handled
    # (getopt's of gettext, at every start) is said.
    result = run_vesk(tmp_path, "-v", "-h")
    assert result.status == 0
    assert failed_imports(result) == {"gettext"}
