"""Write the module archive of everything a script imports.

    mkpyz.py --output OUT [--level N] [--exclude NAME]... [--skip-frozen] [--main CODE]
             [--define MODULE:NAME=VALUE]... [--application-functions-only]
             [--include NAME]... SCRIPT

OUT becomes a ZlibArchive (the layout is defined by support/archive_rt.py)
holding every module SCRIPT imports, directly or through other modules,
found by the standard library's module finder. Run it with the interpreter
the package embeds, so that the bytecode matches. --level sets the zlib
level of the entries (default: the archive class's LEVEL); every level makes
entries the reader inflates alike, and level 0 ones inflate several times
faster, which a start that imports twenty modules notices.

Left out: the standard library's test and debugging tools (see
DEVELOPMENT_TOOLS), every module named with --exclude and what only it
imports (an import of it then finds nothing, as on an interpreter without it), built-in modules (the interpreter has them), the start-up package
encodings (the launcher carries it on disk, where the interpreter's own
import finds it), extension modules (no code object to carry) and the script
itself (it travels as a script entry; with --main, the archive carries as
the entry __main__ the marshalled code CODE, made by tools/pyentry.py, that
the script entry runs). Modules the interpreter also has frozen (os, stat,
posixpath, ...) are carried like any other, unless --skip-frozen leaves them
to the interpreter: the embedded library, of the same release as the one
running this tool, then serves them from its own frozen copies, made at its
build from the same sources and ready without unmarshalling (a fifteenth of
a start's instructions). What only they import stays carried.

With --application-functions-only, imports written inside functions are
followed in the application's own modules (the script's directory) alone:
a standard module's function imports what it needs only when a run calls
it, and most are never called (os.popen and subprocess, pickle's self-test,
...). What the application does call is found by running it (the import
audit of the tests: an import the archive cannot serve is loud); the few
modules only a run path reaches by name are named with --include, which
carries a module and what it imports at its top, like any other.

Each --define sets the string of the one module-level line `NAME = "..."`
of the carried module MODULE's source to VALUE (as tools/pyentry.py does for
a script): how build settings reach the application's modules.
"""
import _imp
import argparse
import importlib.util
import marshal
import modulefinder
import os
import sys
import zlib

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
SUPPORT_DIR = os.path.normpath(os.path.join(TOOLS_DIR, os.pardir, "support"))
sys.path.insert(0, SUPPORT_DIR)
import archive_rt  # noqa: E402  (the one definition of the layout)
from pyentry import ARCHIVED_NAME, define, parse_definitions  # noqa: E402

STARTUP_PACKAGE = "encodings"

# The standard library's own test and debugging tools. Nothing a command-line
# tool runs reaches them; the module finder does only because it follows
# imports inside every function, such as the self-test functions of pickle
# and others (pickle -> doctest -> unittest, pdb -> pydoc -> email, http,
# asyncio, ...). Left out, they and what only they import stay out of the
# archive: well over half of it.
DEVELOPMENT_TOOLS = ("doctest", "pdb", "pydoc", "unittest", "test")


class Module:
    """One module to carry: its name, whether it is a package, its code."""

    def __init__(self, name, ispkg, code):
        self.name = name
        self.ispkg = ispkg
        self.code = code


def archive_bytes(modules, archive_class=archive_rt.ZlibArchive, level=None):
    """The bytes of an archive of `archive_class`'s layout holding `modules`;
    compressed entries at `level`, by default the class's own."""
    compressed = hasattr(archive_class, "LEVEL")
    if compressed and level is None:
        level = archive_class.LEVEL
    toc = dict(archive_class.TOCTMPLT)
    entries = bytearray()
    position = archive_class.HDRLEN
    for module in modules:
        data = marshal.dumps(module.code)
        if not compressed:
            toc[module.name] = (module.ispkg, position)
        else:
            data = zlib.compress(data, level)
            toc[module.name] = (module.ispkg, position, len(data))
        entries += data
        position += len(data)
    header = (archive_class.MAGIC + importlib.util.MAGIC_NUMBER
              + position.to_bytes(4, sys.byteorder, signed=True))
    assert len(header) == archive_class.HDRLEN
    assert archive_class.TRLLEN == 0  # nothing follows the TOC
    return bytes(header + entries + marshal.dumps(toc))


def is_carried(name):
    return (name != "__main__"
            and name not in sys.builtin_module_names
            and name != STARTUP_PACKAGE
            and not name.startswith(STARTUP_PACKAGE + "."))


def display_name(name, ispkg):
    # The path below its search-path entry, as tracebacks show it: the same
    # whatever directory the build runs in.
    base = name.replace(".", "/")
    return base + "/__init__.py" if ispkg else base + ".py"


def compile_module(name, found, definitions=()):
    ispkg = 1 if found.__path__ else 0
    if found.__file__ and found.__file__.endswith(".py"):
        with open(found.__file__, "rb") as f:
            source = f.read()
        for setting, value in definitions:
            source = define(source, setting, value)
        code = compile(source, display_name(name, ispkg), "exec", dont_inherit=True, optimize=2)
    else:
        code = found.__code__  # a module found only in compiled form
    return Module(name, ispkg, code)


# A code object of a function (comprehensions and lambdas too), against a
# class body, which runs where it stands.
CO_OPTIMIZED = 0x0001


class ApplicationFunctionsFinder(modulefinder.ModuleFinder):
    """A module finder that follows the imports inside functions only in the
    modules under `own_dir`; elsewhere, those of the module's top level and
    class bodies."""

    def __init__(self, own_dir, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.own_dir = os.path.join(os.path.abspath(own_dir), "")

    def scan_code(self, co, m):
        if not (m.__file__ or "").startswith(self.own_dir):
            # Each function's code stands as None: the constants keep their
            # places, which the scan of the instructions looks up.
            co = co.replace(co_consts=tuple(
                None if isinstance(c, type(co)) and c.co_flags & CO_OPTIMIZED else c
                for c in co.co_consts))
        super().scan_code(co, m)


def find_modules(script, excludes=(), skip_frozen=False, definitions=None, application_functions_only=False,
                 includes=()):
    """The modules `script` imports, transitively, that the archive carries;
    `excludes` names modules to leave out with what only they import;
    `skip_frozen` leaves out the modules this interpreter holds frozen;
    `definitions` maps a module's name to the (NAME, VALUE) settings its
    source is given (every one of those modules must be carried);
    `application_functions_only` follows the imports inside functions only
    in the script's own directory; `includes` names modules to carry
    besides, with what they import."""
    definitions = dict(definitions or {})
    # The script's own directory stands where the interpreter would put it;
    # the directories of this tool and of the runtime modules do not belong
    # to the application.
    own_dir = os.path.dirname(os.path.abspath(script))
    search_path = [own_dir] + [
        entry for entry in sys.path
        if entry and os.path.abspath(entry) not in (TOOLS_DIR, SUPPORT_DIR)]
    finder_excludes = list(DEVELOPMENT_TOOLS) + list(excludes)
    if application_functions_only:
        finder = ApplicationFunctionsFinder(own_dir, path=search_path, excludes=finder_excludes)
    else:
        finder = modulefinder.ModuleFinder(path=search_path, excludes=finder_excludes)
    finder.run_script(script)
    for name in includes:
        finder.import_hook(name)
    modules = []
    for name in sorted(finder.modules):
        found = finder.modules[name]
        if not is_carried(name) or found.__code__ is None:
            continue  # built-in, start-up package, extension module
        if skip_frozen and _imp.is_frozen(name):
            continue
        modules.append(compile_module(name, found, definitions.pop(name, ())))
    if definitions:
        raise ValueError("--define names modules the script does not import: " + ", ".join(sorted(definitions)))
    return modules


def module_definitions(words):
    """{module: [(NAME, VALUE), ...]} of --define's MODULE:NAME=VALUE words."""
    definitions = {}
    for word in words:
        module, sep, setting = word.partition(":")
        if not sep or not module:
            raise ValueError("not MODULE:NAME=VALUE: %r" % word)
        definitions.setdefault(module, []).extend(parse_definitions([setting]))
    return definitions


def write_file(path, data):
    # Written aside and renamed: an interrupted build leaves no archive that
    # looks complete.
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the module archive of a script's imports.")
    parser.add_argument("--output", required=True, help="archive file to write")
    parser.add_argument("--level", type=int, choices=range(10), metavar="0-9",
                        help="zlib level of the entries (default: %d)" % archive_rt.ZlibArchive.LEVEL)
    parser.add_argument("--exclude", action="append", default=[], metavar="NAME",
                        help="leave out this module and what only it imports (repeatable)")
    parser.add_argument("--skip-frozen", action="store_true",
                        help="leave out the modules the interpreter holds frozen")
    parser.add_argument("--main", metavar="CODE",
                        help="carry this file's marshalled code object as the entry __main__")
    parser.add_argument("--define", action="append", default=[], metavar="MODULE:NAME=VALUE",
                        help="give a carried module's NAME = \"...\" line this value (repeatable)")
    parser.add_argument("--application-functions-only", action="store_true",
                        help="follow imports inside functions only in the script's own modules")
    parser.add_argument("--include", action="append", default=[], metavar="NAME",
                        help="carry this module and what it imports too (repeatable)")
    parser.add_argument("script", help="the application script")
    args = parser.parse_args(argv)
    try:
        modules = find_modules(args.script, args.exclude, args.skip_frozen, module_definitions(args.define),
                               args.application_functions_only, args.include)
    except ValueError as error:
        parser.error(str(error))
    if args.main:
        with open(args.main, "rb") as f:
            modules.append(Module(ARCHIVED_NAME, 0, marshal.load(f)))
    write_file(args.output, archive_bytes(modules, level=args.level))
    return 0


if __name__ == "__main__":
    sys.exit(main())
