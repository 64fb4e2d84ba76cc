"""Turn a Python source file into a package entry.

    pyentry.py module SOURCE OUTPUT                       the module header + one marshalled code object
    pyentry.py script SOURCE OUTPUT [NAME=VALUE...]       the program text followed by a NUL byte
    pyentry.py precompiled SOURCE OUTPUT [NAME=VALUE...]  a one-line program text that runs the
                                                          script's code, compiled here, and a NUL
    pyentry.py code SOURCE OUTPUT [NAME=VALUE...]         the script's code, compiled here as for
                                                          precompiled, marshalled (for the archive)
    pyentry.py archived OUTPUT                            a one-line program text that runs the code
                                                          the module archive carries as __main__

A precompiled script behaves as the script itself, run as program text: its
code runs in the namespace of the program text (the main module), and
tracebacks name "<string>" with the script's own line numbers. The launcher
then parses one short line instead of compiling the whole script at every
start.

An archived script is the same code carried in the module archive under the
name __main__ (which no import can ask for: sys.modules always holds the main
module), and an entry whose one line has the installed import hook fetch and
run it. The precompiled entry carries the code in its text, as a literal the
interpreter must parse at every start: a quarter of a start for the
application's 190 KB of code, where the archive's reader hands it over in
one read.

For a script, each NAME=VALUE replaces the value of the one module-level line
`NAME = "..."` of the source with VALUE as a string literal: that is how a
build setting (the download address) reaches the script.

Run it with the interpreter the package embeds, so that the bytecode matches.
"""
import binascii
import importlib.util
import marshal
import os
import re
import sys

from package_format import MODULE_HEADER_SIZE, SCRIPT_END


def module_entry(source_bytes, filename):
    # The bare file name: tracebacks stay readable and the build stays the
    # same whatever directory it runs in.
    code = compile(source_bytes, os.path.basename(filename), "exec", dont_inherit=True)
    # Timestamp 0: the launcher never looks at it, and a fixed value keeps the
    # package identical from build to build.
    header = importlib.util.MAGIC_NUMBER.ljust(MODULE_HEADER_SIZE, b"\0")
    return header + marshal.dumps(code)


def define(source_bytes, name, value):
    """Set the string of the single line `name = "..."` to value."""
    pattern = re.compile(rb'^' + re.escape(name.encode()) + rb' = "[^"\\\n]*"$', re.M)
    found = pattern.findall(source_bytes)
    if len(found) != 1:
        raise ValueError("%s: expected one line %s = \"...\", found %d" % (name, name, len(found)))
    # ascii() gives a literal that is plain ASCII whatever the value holds.
    literal = (name + " = " + ascii(value)).encode("ascii")
    return pattern.sub(lambda _match: literal, source_bytes)


def script_entry(source_bytes, definitions=()):
    for name, value in definitions:
        source_bytes = define(source_bytes, name, value)
    if SCRIPT_END in source_bytes:
        raise ValueError("a script entry cannot hold a NUL byte: it ends the text")
    return source_bytes + SCRIPT_END


# The name the interpreter gives program text run from a string: a traceback
# from precompiled code reads exactly as one from the program text.
PROGRAM_TEXT_NAME = "<string>"

# Runs the code in the namespace of the program text itself (exec without a
# namespace), as if its statements stood there. The code travels as base64,
# which the interpreter parses as one plain literal and decodes with a module
# built into it.
PRECOMPILED_LOADER = ("exec(__import__('marshal').loads("
                      "__import__('binascii').a2b_base64(b'%s')))\n")


def script_code(source_bytes, definitions=()):
    """The script's code, compiled as its program text would be."""
    source = script_entry(source_bytes, definitions)[:-len(SCRIPT_END)]
    return compile(source, PROGRAM_TEXT_NAME, "exec", dont_inherit=True, optimize=0)


def precompiled_script_entry(source_bytes, definitions=()):
    code = script_code(source_bytes, definitions)
    encoded = binascii.b2a_base64(marshal.dumps(code), newline=False).decode("ascii")
    return (PRECOMPILED_LOADER % encoded).encode("ascii") + SCRIPT_END


# The name the module archive carries an archived script's code under.
ARCHIVED_NAME = "__main__"

# Runs that code in the namespace of the program text, as above; the import
# hook, installed before any script runs, finds it.
ARCHIVED_LOADER = "exec(__import__('imputil').installed_code(%r))\n" % ARCHIVED_NAME


def archived_script_entry():
    return ARCHIVED_LOADER.encode("ascii") + SCRIPT_END


def parse_definitions(words):
    definitions = []
    for word in words:
        name, sep, value = word.partition("=")
        if not sep or not name.isidentifier():
            raise ValueError("not NAME=VALUE: %r" % word)
        definitions.append((name, value))
    return definitions


def main(argv):
    if len(argv) == 3 and argv[1] == "archived":
        with open(argv[2], "wb") as f:
            f.write(archived_script_entry())
        return 0
    if (len(argv) < 4 or argv[1] not in ("module", "script", "precompiled", "code")
            or (argv[1] == "module" and len(argv) != 4)):
        sys.stderr.write(__doc__)
        return 2
    kind, source, output = argv[1:4]
    with open(source, "rb") as f:
        data = f.read()
    try:
        if kind == "module":
            entry = module_entry(data, source)
        elif kind == "script":
            entry = script_entry(data, parse_definitions(argv[4:]))
        elif kind == "code":
            entry = marshal.dumps(script_code(data, parse_definitions(argv[4:])))
        else:
            entry = precompiled_script_entry(data, parse_definitions(argv[4:]))
    except (ValueError, SyntaxError) as error:
        sys.stderr.write("pyentry: %s\n" % error)
        return 1
    with open(output, "wb") as f:
        f.write(entry)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
