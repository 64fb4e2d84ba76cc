"""Turn a Python source file into a package entry.

    pyentry.py module SOURCE OUTPUT                  8-byte header + one marshalled code object
    pyentry.py script SOURCE OUTPUT [NAME=VALUE...]  the program text followed by a NUL byte

For a script, each NAME=VALUE replaces the value of the one module-level line
`NAME = "..."` of the source with VALUE as a string literal: that is how a
build setting (the download address) reaches the script.

Run it with the interpreter the package embeds, so that the bytecode matches.
"""
import importlib.util
import marshal
import os
import re
import sys


def module_entry(source_bytes, filename):
    # The bare file name: tracebacks stay readable and the build stays the
    # same whatever directory it runs in.
    code = compile(source_bytes, os.path.basename(filename), "exec", dont_inherit=True)
    # Timestamp 0: the launcher never looks at it, and a fixed value keeps the
    # package identical from build to build.
    return importlib.util.MAGIC_NUMBER + b"\0\0\0\0" + marshal.dumps(code)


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
    if b"\0" in source_bytes:
        raise ValueError("a script entry cannot hold a NUL byte: it ends the text")
    return source_bytes + b"\0"


def parse_definitions(words):
    definitions = []
    for word in words:
        name, sep, value = word.partition("=")
        if not sep or not name.isidentifier():
            raise ValueError("not NAME=VALUE: %r" % word)
        definitions.append((name, value))
    return definitions


def main(argv):
    if len(argv) < 4 or argv[1] not in ("module", "script") or (argv[1] == "module" and len(argv) != 4):
        sys.stderr.write(__doc__)
        return 2
    kind, source, output = argv[1:4]
    with open(source, "rb") as f:
        data = f.read()
    try:
        if kind == "module":
            entry = module_entry(data, source)
        else:
            entry = script_entry(data, parse_definitions(argv[4:]))
    except ValueError as error:
        sys.stderr.write("pyentry: %s\n" % error)
        return 1
    with open(output, "wb") as f:
        f.write(entry)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
