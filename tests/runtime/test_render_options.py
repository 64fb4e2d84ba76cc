"""The options list reader and the two renderings made from it: the manual
page's OPTIONS section and the parts of the bash completion."""
import subprocess

import pytest

from runtime_helpers import PYTHON, SOURCE_DIR, TOOLS_DIR

import render_options  # runtime_helpers puts tools/ on the path

LIST = """\
# A comment, and blank lines, are skipped.

-a, -A
    First line of a.
    Second line.
    .P
    Another paragraph.

-o, -O, --output file
    Write to \\fIfile\\fR.

--directory directory
    Work in it.

-n number
    A number.
"""


def test_entries_are_read_in_order():
    entries = render_options.parse_options(LIST)
    assert [(e.forms, e.argument) for e in entries] == [
        (["-a", "-A"], None), (["-o", "-O", "--output"], "file"),
        (["--directory"], "directory"), (["-n"], "number")]
    assert entries[0].description == ["First line of a.", "Second line.", ".P", "Another paragraph."]


@pytest.mark.parametrize("text, message", [
    ("    text before\n-a\n    x\n", "line 1: a description before any option"),
    ("-a\n\n-b\n    x\n", "-a has no description"),
    ("-a\n    x\n-b, -a\n    y\n", "-a is listed twice"),
    ("a\n    x\n", "line 1: not an option: 'a'"),
    ("-ab\n    x\n", "line 1: not an option: '-ab'"),
    ("--Big\n    x\n", "line 1: not an option: '--Big'"),
    ("-a x y\n    x\n", "line 1: more than one argument name"),
])
def test_malformed_lists_are_refused(text, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        render_options.parse_options(text)


def test_manual_page_entries():
    page = render_options.render("man", LIST, "before\n@OPTIONS@\nafter @VERSION@\n", {"VERSION": "9.8"})
    assert page == "\n".join([
        "before",
        ".TP", r"\fB\-a\fR, \fB\-A\fR", "First line of a.", "Second line.", ".IP", "Another paragraph.",
        ".TP", r"\fB\-o\fR \fIfile\fR, \fB\-O\fR \fIfile\fR, \fB\-\-output\fR \fIfile\fR", r"Write to \fIfile\fR.",
        ".TP", r"\fB\-\-directory\fR \fIdirectory\fR", "Work in it.",
        ".TP", r"\fB\-n\fR \fInumber\fR", "A number.",
        "after 9.8", ""])


def test_completion_parts():
    parts = render_options.bash_parts(render_options.parse_options(LIST))
    assert parts["OPTION_WORDS"] == "-a -o --output --directory -n"
    assert parts["LONG_FORMS"] == "--output --directory"
    assert parts["ARGUMENT_LETTERS"] == "oOn"
    cases = parts["ARGUMENT_CASES"].split("\n")
    assert cases[0].strip() == "'-o'|'-O'|'--output')" and "compgen -f --" in cases[1]
    assert cases[3].strip() == "'--directory')" and "compgen -d --" in cases[4]
    assert cases[6].strip() == "'-n')" and cases[7].strip() == ":"


def test_a_placeholder_without_a_value_is_an_error():
    with pytest.raises(ValueError, match="no value for @VERSION@"):
        render_options.render("man", LIST, "@OPTIONS@ @VERSION@", {})


def run_tool(*args):
    return subprocess.run([PYTHON, str(TOOLS_DIR / "render_options.py"), *map(str, args)],
                          capture_output=True, text=True)


def test_command_line(tmp_path):
    (tmp_path / "options.txt").write_text(LIST)
    (tmp_path / "page.in").write_text("@OPTIONS@ @VERSION@\n")
    made = run_tool("man", tmp_path / "options.txt", tmp_path / "page.in", tmp_path / "page", "VERSION=1.2")
    assert made.returncode == 0 and (tmp_path / "page").read_text().endswith(" 1.2\n")
    wrong = run_tool("man", tmp_path / "options.txt", tmp_path / "page.in", tmp_path / "other", "version")
    assert (wrong.returncode, wrong.stderr) == (1, "render_options: not NAME=VALUE: 'version'\n")
    assert not (tmp_path / "other").exists()
    assert run_tool("html", "a", "b", "c").returncode == 2


def test_the_project_list_reads():
    entries = render_options.parse_options((SOURCE_DIR / "dist" / "options.txt").read_text())
    assert entries[0].forms == ["-c", "-C"]
