"""Make the manual page and the bash completion from the one list of
command-line options (dist/options.txt, whose head describes its format).

    render_options.py man OPTIONS TEMPLATE OUTPUT [NAME=VALUE...]
    render_options.py bash OPTIONS TEMPLATE OUTPUT [NAME=VALUE...]

In the template, @OPTIONS@ (man) or @OPTION_WORDS@, @LONG_FORMS@,
@ARGUMENT_LETTERS@ and @ARGUMENT_CASES@ (bash) become what the list gives, and each @NAME@ becomes
its VALUE (the version, for one). A placeholder left over is an error.
"""
import re
import sys
from dataclasses import dataclass, field

from pyentry import parse_definitions

FORM = re.compile(r"-[A-Za-z0-9?]|--[a-z][a-z0-9-]*")
PLACEHOLDER = re.compile(r"@[A-Z_]+@")

# What completion offers as an option's argument, by the argument's name.
FILE_ARGUMENT, DIRECTORY_ARGUMENT = "file", "directory"


@dataclass
class Option:
    forms: list
    argument: str = None
    description: list = field(default_factory=list)


def parse_heading(line, number):
    words = line.split(", ")
    last = words[-1].split()
    if len(last) > 2:
        raise ValueError("line %d: more than one argument name: %r" % (number, line))
    words[-1] = last[0]
    for form in words:
        if not FORM.fullmatch(form):
            raise ValueError("line %d: not an option: %r" % (number, form))
    return Option(words, last[1] if len(last) == 2 else None)


def parse_options(text):
    """The entries of the options list, in their order."""
    options = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        if line[0].isspace():
            if not options:
                raise ValueError("line %d: a description before any option" % number)
            options[-1].description.append(line.strip())
        else:
            options.append(parse_heading(line, number))
    seen = set()
    for option in options:
        if not option.description:
            raise ValueError("%s has no description" % option.forms[0])
        for form in option.forms:
            if form in seen:
                raise ValueError("%s is listed twice" % form)
            seen.add(form)
    return options


def roff_form(form, argument):
    text = r"\fB%s\fR" % form.replace("-", r"\-")
    if argument:
        text += r" \fI%s\fR" % argument
    return text


def man_options(options):
    """The OPTIONS section's body: one tagged paragraph per entry."""
    lines = []
    for option in options:
        lines.append(".TP")
        lines.append(", ".join(roff_form(form, option.argument) for form in option.forms))
        # Further paragraphs of an entry keep its indent.
        lines.extend(".IP" if line == ".P" else line for line in option.description)
    return "\n".join(lines)


def shell_word(word):
    return "'%s'" % word


def short_letters(options):
    """The letters of the short options that take an argument."""
    return "".join(form[1] for option in options if option.argument
                   for form in option.forms if len(form) == 2)


def argument_cases(options):
    """The arms of the completion's case statement: what to offer after
    each option that takes an argument."""
    by_kind = {}
    for option in options:
        if option.argument:
            by_kind.setdefault(option.argument, []).extend(option.forms)
    arms = []
    for kind, forms in by_kind.items():
        if kind == FILE_ARGUMENT:
            action = "compopt -o filenames 2>/dev/null; _vesk_reply compgen -f -- \"$cur\""
        elif kind == DIRECTORY_ARGUMENT:
            action = "compopt -o filenames 2>/dev/null; _vesk_reply compgen -d -- \"$cur\""
        else:
            action = ":"
        arms.append("        %s)\n            %s\n            return ;;"
                    % ("|".join(shell_word(form) for form in forms), action))
    return "\n".join(arms)


def offered_words(options):
    """What completion offers where an option goes: each entry's first form
    and its long form, so that "--he" finds "--help" as "-" finds "-h"."""
    words = []
    for option in options:
        words.append(option.forms[0])
        words.extend(form for form in option.forms[1:] if form.startswith("--"))
    return words


def bash_parts(options):
    return {
        "OPTION_WORDS": " ".join(offered_words(options)),
        "LONG_FORMS": " ".join(form for option in options for form in option.forms if form.startswith("--")),
        "ARGUMENT_LETTERS": short_letters(options),
        "ARGUMENT_CASES": argument_cases(options),
    }


def fill(template, values):
    def value(match):
        name = match.group(0)[1:-1]
        if name not in values:
            raise ValueError("no value for %s" % match.group(0))
        return values[name]
    return PLACEHOLDER.sub(value, template)


def render(kind, options_text, template, definitions):
    options = parse_options(options_text)
    values = dict(definitions)
    if kind == "man":
        values["OPTIONS"] = man_options(options)
    else:
        values.update(bash_parts(options))
    return fill(template, values)


def main(argv):
    if len(argv) < 5 or argv[1] not in ("man", "bash"):
        sys.stderr.write(__doc__)
        return 2
    kind, options_path, template_path, output_path = argv[1:5]
    try:
        with open(options_path, encoding="utf-8") as f:
            options_text = f.read()
        with open(template_path, encoding="utf-8") as f:
            template = f.read()
        result = render(kind, options_text, template, dict(parse_definitions(argv[5:])))
    except ValueError as error:
        sys.stderr.write("render_options: %s\n" % error)
        return 1
    with open(output_path, "w", encoding="utf-8") as f:
        f.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
