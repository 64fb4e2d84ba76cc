"""The package as the build's Python tools and the tests write it: the entry
kinds, the stored flags, a module entry's header, a script entry's closing NUL
and vesk-pack's manifest lines.

The launcher's definition is common/package_format.h; the runtime test
test_package_format.py holds this one to it.
"""

# Entry kinds, one letter each.
KIND_BINARY = "b"        # a file written into the extraction folder
KIND_MODULE = "m"        # a module: header, then one marshalled code object
KIND_ARCHIVE = "z"       # the module archive, read where it lies
KIND_SCRIPT = "s"        # program text closed by SCRIPT_END
KIND_CHECK_VALUES = "c"  # every other entry's CRC-32; vesk-pack adds it itself

# A module entry's data start with the bytecode magic and a timestamp.
MODULE_HEADER_SIZE = 8
SCRIPT_END = b"\0"

# Only flag 1 means "one zlib stream"; any other value means stored. The
# package marks its stored script with 2 and every other stored entry with 0.
FLAG_ZLIB = 1
FLAG_STORED = 0
FLAG_STORED_SCRIPT = 2

# A manifest line: KIND<tab>METHOD<tab>NAME<tab>SOURCE, METHOD "zlib"
# (deflated by vesk-pack) or the decimal flag of an entry stored as it is.
# Empty lines and lines starting with MANIFEST_COMMENT are passed over.
MANIFEST_SEPARATOR = "\t"
MANIFEST_COMMENT = "#"
METHOD_ZLIB = "zlib"


def stored_method(kind):
    """The METHOD that stores an entry of `kind` as the package marks it."""
    return str(FLAG_STORED_SCRIPT if kind == KIND_SCRIPT else FLAG_STORED)


def manifest_line(kind, method, name, source):
    """One manifest line, its end included."""
    return MANIFEST_SEPARATOR.join([kind, method, name, str(source)]) + "\n"


def parse_manifest_line(line):
    """(kind, method, name, source) of one manifest line."""
    kind, method, name, source = line.rstrip("\n").split(MANIFEST_SEPARATOR)
    return kind, method, name, source


def read_manifest(path):
    """The (kind, method, name, source) of every entry of a manifest file."""
    with open(path, encoding="utf-8") as f:
        return [parse_manifest_line(line) for line in f
                if line.strip("\n") and not line.startswith(MANIFEST_COMMENT)]
