"""The one table of options: the parser's option strings and the help text
made from it, each option's effect on the settings, and the options list
that the manual page and the completion are made from held against it."""
import getopt

import pytest

from runtime_helpers import SOURCE_DIR, TOOLS_DIR  # noqa: F401 (TOOLS_DIR: render_options on the path)
from vesk import cli, console, options, state

import render_options

# The launcher takes -v before the application sees the command line.
LAUNCHER_FORMS = {"-v"}


def listed_options():
    return render_options.parse_options((SOURCE_DIR / "dist" / "options.txt").read_text())


def test_the_options_list_names_exactly_the_table_s_forms_and_arguments():
    table = {tuple(option.forms()): option.argument for option in options.OPTIONS}
    listed = {tuple(entry.forms): entry.argument for entry in listed_options()
              if not set(entry.forms) <= LAUNCHER_FORMS}
    # The list puts the long form after the letters, as the table does.
    assert listed == table


def test_each_form_is_one_option_and_the_parser_knows_it():
    forms = [form for option in options.OPTIONS for form in option.forms()]
    assert len(forms) == len(set(forms)) == len(options.BY_FORM)
    for option in options.OPTIONS:
        words = []
        for form in option.forms():
            words += [form, "ARG"] if option.argument else [form]
        parsed, rest = getopt.getopt(words, options.OPTION_LETTERS, options.LONG_OPTIONS)
        assert rest == []
        assert parsed == [(form, "ARG" if option.argument else "") for form in option.forms()]


def test_the_help_text_has_each_option_s_line_once_in_its_block():
    text = options.help_text()
    letters_block, long_block = text.split("Long options:\n")
    for option in options.OPTIONS:
        block = long_block if option.help.startswith(" --") else letters_block
        assert (text.count(option.help + "\n"), block.count(option.help + "\n")) == (1, 1), option.help
    assert text.startswith("\nvesk - Quillor (1999-11-18)\n") and text.endswith("vsk-crc.txt.\n\n")


@pytest.fixture
def settings(monkeypatch):
    """The settings as a run starts with them, put back after the test."""
    for name in ("mode", "caseSensitive", "recurse", "deathmode", "printmode", "crcfilename", "logfile",
                 "buffersize", "verbosity", "show_all", "list_form", "progress_wanted", "portable",
                 "list_codepage", "one_file_system", "json_events", "one_list"):
        monkeypatch.setattr(state, name, getattr(state, name))
    monkeypatch.setattr(state, "places", [])
    monkeypatch.setattr(state, "exclusions", [])
    return state


# An option as given, and the setting it changes to what.
EFFECTS = [
    ("-c", None, "mode", state.CREATE), ("-T", None, "mode", state.TEST), ("-x", None, "mode", state.EXPUNGE),
    ("--update", None, "mode", state.UPDATE), ("-S", None, "caseSensitive", 1), ("-r", None, "recurse", 1),
    ("-D", None, "deathmode", 1), ("-1", None, "printmode", state.TO_FILE),
    ("-2", None, "printmode", state.TO_SCREEN), ("-F", "list.sfv", "crcfilename", b"list.sfv"),
    ("-l", "caf\udcc3\udca9.log", "logfile", b"caf\xc3\xa9.log"), ("-b", "4096", "buffersize", 4096),
    ("--quiet", None, "verbosity", state.PROBLEMS), ("--status", None, "verbosity", state.NOTHING),
    ("--all", None, "show_all", True), ("--sfv", None, "list_form", state.SFV_FORM),
    ("--progress", None, "progress_wanted", True), ("--no-progress", None, "progress_wanted", False),
    ("--portable", None, "portable", True), ("--codepage", "cp437", "list_codepage", "cp437"),
    ("--directory", "/srv", "places", [b"/srv"]), ("--exclude", "*.tmp", "exclusions", [b"*.tmp"]),
    ("--one-file-system", None, "one_file_system", True), ("--json", None, "json_events", True),
    ("--one-list", None, "one_list", True),
]


@pytest.mark.parametrize("form, argument, setting, value", EFFECTS, ids=[effect[0] for effect in EFFECTS])
def test_each_option_changes_its_setting(settings, form, argument, setting, value):
    option = options.BY_FORM[form]
    if option.first:
        setattr(settings, option.does[1], option.does[2])     # as read_command_line puts it in force first
    else:
        cli.apply_option(option, argument)
    assert getattr(settings, setting) == value


def test_every_option_that_changes_a_setting_is_in_the_table_of_effects():
    covered = {options.BY_FORM[form] for form, _argument, _setting, _value in EFFECTS}
    changing = {option for option in options.OPTIONS if option.does[0] not in (options.HELP, options.SHOW_VERSION)}
    assert changing == covered


def test_a_bad_block_size_keeps_the_one_in_force(settings, monkeypatch):
    said = []
    monkeypatch.setattr(console, "report", said.append)
    monkeypatch.setattr(cli, "report", said.append)
    settings.buffersize = 65536
    cli.apply_option(options.BY_FORM["-B"], "4k")
    assert settings.buffersize == 65536
    assert said == [b"! Invalid buffersize (4k), using default (65536)"]
