"""Turn a Python source file into a package entry.

    pyentry.py module SOURCE OUTPUT   8-byte header + one marshalled code object
    pyentry.py script SOURCE OUTPUT   the program text followed by a NUL byte

Run it with the interpreter the package embeds, so that the bytecode matches.
"""
import importlib.util
import marshal
import os
import sys


def module_entry(source_bytes, filename):
    # The bare file name: tracebacks stay readable and the build stays the
    # same whatever directory it runs in.
    code = compile(source_bytes, os.path.basename(filename), "exec", dont_inherit=True)
    # Timestamp 0: the launcher never looks at it, and a fixed value keeps the
    # package identical from build to build.
    return importlib.util.MAGIC_NUMBER + b"\0\0\0\0" + marshal.dumps(code)


def script_entry(source_bytes):
    if b"\0" in source_bytes:
        raise ValueError("a script entry cannot hold a NUL byte: it ends the text")
    return source_bytes + b"\0"


def main(argv):
    if len(argv) != 4 or argv[1] not in ("module", "script"):
        sys.stderr.write(__doc__)
        return 2
    kind, source, output = argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    if kind == "module":
        entry = module_entry(data, source)
    else:
        entry = script_entry(data)
    with open(output, "wb") as f:
        f.write(entry)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
