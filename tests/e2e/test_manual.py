"""The manual page: it renders without a warning, names every option the
tool takes (and the tool takes every option it names), gives the version, the
exit statuses, the environment and the files, and its list example is a list
the tool verifies."""
import os
import re
import string
import subprocess

import pytest

from app_helpers import HEADER, LIST, TOTALS, run_vesk
from install_helpers import MAN_PAGE, VERSION, options, run_checked

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "JSON OUTPUT", "LIST FORMAT", "EXIT STATUS",
            "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"]


@pytest.fixture(scope="module")
def text():
    """The page as plain text, in lines long enough that nothing is broken or
    hyphenated."""
    return run_checked(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", "-rHY=0", MAN_PAGE]).stdout


def section(text, name):
    """The body of one section of the rendered page."""
    match = re.search(r"^%s\n(.*?)(?=^\S)" % re.escape(name), text, re.M | re.S)
    assert match, name
    return match.group(1)


def test_the_page_renders_without_warnings():
    checked = run_checked(["groff", "-ww", "-z", "-man", MAN_PAGE])
    assert checked.stderr == ""
    shown = run_checked(["man", "--warnings", "-l", MAN_PAGE],
                        env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
    assert shown.stderr == "" and "EXIT STATUS" in shown.stdout


def test_the_page_has_a_whatis_line():
    parsed = run_checked(["lexgrog", MAN_PAGE]).stdout
    assert parsed == '%s: "vesk - record and verify the CRC-32 of every file in a directory tree"\n' % MAN_PAGE


def test_the_page_has_every_section_and_the_version(text):
    headings = [line for line in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert headings == SECTIONS
    assert re.search(r"^vesk %s +VESK\(1\)$" % re.escape(VERSION), text, re.M)


def test_every_option_is_described(text):
    body = section(text, "OPTIONS")
    for option in options():
        tag = ", ".join(form + (" " + option.argument if option.argument else "") for form in option.forms)
        assert re.search(r"^       %s(\n| )" % re.escape(tag), body, re.M), tag


def short_letters_documented():
    return {form[1] for option in options() for form in option.forms if len(form) == 2}


def test_the_tool_takes_exactly_the_short_options_documented(tmp_path):
    # "-X -h" prints the help when -X is an option (one that takes an argument
    # takes "-h" and the run goes on in an empty folder); an unknown letter
    # ends the run with status 2 before anything happens.
    taken = set()
    for letter in string.ascii_letters + string.digits + "?":
        folder = tmp_path / ("probe-%d" % ord(letter))
        folder.mkdir()
        result = run_vesk(folder, "-" + letter, "-h")
        assert result.status in (0, 2), (letter, result)
        if result.status == 0:
            taken.add(letter)
        else:
            assert os.listdir(folder) == [], letter
    assert taken == short_letters_documented()


def test_the_tool_takes_every_long_option_documented(tmp_path):
    # Each documented long option, with an argument where it takes one,
    # before "-h": status 0 (its own work or the help), never "not recognized".
    arguments = {"file": "probe-list", "directory": "."}
    long_forms = []
    for option in options():
        for form in option.forms:
            if form.startswith("--"):
                long_forms.append(form)
                words = [form] + ([arguments.get(option.argument, "1")] if option.argument else [])
                result = run_vesk(tmp_path, *words, "-h")
                assert result.status == 0, (form, result)
    assert {"--help", "--version"} <= set(long_forms)
    assert run_vesk(tmp_path, "--no-such-option").status == 2


def test_the_exit_statuses_are_documented(text):
    body = section(text, "EXIT STATUS")
    assert re.findall(r"^       (\d+) ", body, re.M) == ["0", "1", "2", "255"]


def test_the_environment_and_the_files_are_documented(text):
    assert "TMPDIR" in section(text, "ENVIRONMENT")
    files = section(text, "FILES")
    for name in ("vsk-crc.txt", ".listfile.PID-N.tmp", "logfile", ".vesk-XXXXXX/", "$TMPDIR", "/tmp"):
        assert name in files, name


def list_example():
    """The lines of the example in LIST FORMAT, from the page's source."""
    source = MAN_PAGE.read_text()
    block = source[source.index(".SH LIST FORMAT"):source.index(".SH EXIT STATUS")]
    example = block[block.index(".EX\n") + 4:block.index(".EE\n")]
    return example.replace("\\-", "-").encode().splitlines()


def test_the_list_example_is_a_list_the_tool_verifies(tmp_path):
    lines = list_example()
    assert HEADER.fullmatch(lines[0]) and TOTALS.fullmatch(lines[-2])
    # The example's files, made again.
    (tmp_path / "holiday.jpg").write_bytes(bytes(range(256)) * 16)
    (tmp_path / "notes.txt").write_bytes(b"buy milk\n" * 371)
    (tmp_path / LIST).write_bytes(b"".join(line + b"\r\n" for line in lines))
    verified = run_vesk(tmp_path, "-t")
    assert (verified.status, verified.out) == (0, b"Out of 2 files all appear correct.\n")
    # Its layout and footer are the tool's own.
    (tmp_path / "made").mkdir()
    (tmp_path / "made" / "notes.txt").write_bytes(b"buy milk\n" * 371)
    run_vesk(tmp_path / "made", "-c")
    made = (tmp_path / "made" / LIST).read_bytes().split(b"\r\n")
    assert lines[-1] == made[-2]
    assert lines[1].startswith(b"# Time zone: ") and made[1] == b"# Time zone: UTC"
    assert lines[4][:8] == made[3][:8] and lines[4][29:] == made[3][29:]
