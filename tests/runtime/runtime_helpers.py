"""Shared helpers of the runtime tests: the paths of the runtime modules and
the tools and the application's package (all put on sys.path here),
compiling test sources into the writer's modules, and opening an archive for
the length of a block.

Test files import from here rather than from conftest: a module named
conftest is a different one depending on which test directories a run
collects.
"""
import contextlib
import sys
import textwrap

from build_paths import PYTHON, SOURCE_DIR  # noqa: F401 (PYTHON is for the tests)

SUPPORT_DIR = SOURCE_DIR / "support"
TOOLS_DIR = SOURCE_DIR / "tools"
APP_DIR = SOURCE_DIR / "app"

# The application's package is imported as `vesk` from app/; its modules
# only define when imported (the program runs from app/vesk.py).
for directory in (TOOLS_DIR, SUPPORT_DIR, APP_DIR):
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))

import archive_rt  # noqa: E402
import mkpyz  # noqa: E402


def compile_modules(sources):
    """{name: source} or {name: (ispkg, source)} -> writer modules."""
    modules = []
    for name, value in sources.items():
        ispkg, source = value if isinstance(value, tuple) else (0, value)
        code = compile(textwrap.dedent(source), name, "exec", dont_inherit=True)
        modules.append(mkpyz.Module(name, ispkg, code))
    return modules


@contextlib.contextmanager
def opened_archive(path, start=0, archive_class=archive_rt.ZlibArchive):
    """The archive at `path`, its file closed again when the block ends."""
    archive = archive_class(str(path), start)
    try:
        yield archive
    finally:
        archive.lib.close()
