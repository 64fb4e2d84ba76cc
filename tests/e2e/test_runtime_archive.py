"""The finished tool serves the application's modules from its archive.

build/vesk is run with -v (the interpreter's import tracing) in a temporary
directory: the trace shows every load the interpreter's own import makes,
so a standard module read from disk, or one the hook left to the
interpreter, would show there: only the modules the interpreter holds frozen
(the archive leaves them to it) may. The module archive is read straight out of
the executable for the names it carries.
"""
import _imp
import importlib.util
import re
import subprocess
import sys

import pytest

from build_paths import BUILD_DIR, PYTHON, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "support"))
import archive_rt  # noqa: E402

# "import 'name' # <loader>", the interpreter's trace of one load.
TRACE_LINE = re.compile(r"^import '([^']+)' # (.*)$")


@pytest.fixture(scope="module")
def vesk():
    executable = BUILD_DIR / "vesk"
    if not executable.exists():
        pytest.fail("%s is not built" % executable)
    return executable


@pytest.fixture(scope="module")
def archived_names(vesk):
    """The names of the module archive carried inside the executable."""
    data = vesk.read_bytes()
    header = archive_rt.ZlibArchive.MAGIC + importlib.util.MAGIC_NUMBER
    offset = data.find(header)
    assert offset > 0, "no module archive in %s" % vesk
    assert data.find(header, offset + 1) == -1, "more than one archive header"
    reader = archive_rt.ZlibArchive(str(vesk), offset)
    try:
        return set(reader.contents())
    finally:
        reader.lib.close()


@pytest.fixture(scope="module")
def startup_modules():
    """What the interpreter loads while it starts, before any hook exists."""
    result = subprocess.run([PYTHON, "-I", "-S", "-c", "import sys; print('\\n'.join(sys.modules))"],
                            capture_output=True, text=True, check=True)
    return set(result.stdout.split())


def run(vesk, directory, *args):
    return subprocess.run([str(vesk), *args], cwd=directory, capture_output=True, text=True, timeout=120)


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "a.txt").write_text("alpha\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.txt").write_text("beta\n")
    return tmp_path


def traced_loads(stderr):
    loads = {}
    for line in stderr.splitlines():
        match = TRACE_LINE.match(line)
        if match:
            loads[match.group(1)] = match.group(2)
    return loads


@pytest.mark.parametrize("args", [["-c", "-r"], ["-t", "-r"], ["-h"]])
def test_application_modules_come_from_the_archive(vesk, tree, archived_names, startup_modules, args):
    if args[0] == "-t":
        run(vesk, tree, "-c", "-r")
    result = run(vesk, tree, "-v", *args)
    assert "Traceback" not in result.stderr
    loads = traced_loads(result.stderr)
    # Tracing is on: the start-up package comes from the extraction directory.
    assert "encodings" in loads
    # No standard module is read from the installed library...
    assert "/usr/lib/python3" not in result.stderr
    # ...and the interpreter loaded no archived module itself, apart from
    # those it loads while it starts, before the hook exists.
    assert set(loads) & archived_names <= startup_modules
    # What it loaded from its frozen copies is what the archive leaves to it
    # (os and its company) and what it loads while it starts.
    frozen = {name for name, loader in loads.items() if "FrozenImporter" in loader}
    assert {"os", "stat", "posixpath"} <= frozen
    assert not frozen & archived_names
    assert all(_imp.is_frozen(name) for name in frozen)


def test_verbose_shows_only_the_interpreters_trace(vesk, tree):
    result = run(vesk, tree, "-v", "-c")
    assert result.returncode == 0
    # Every line on the error stream is the interpreter's trace ("import ..."
    # or a "# ..." note); the hook adds only its "# import failed: " notes
    # (the import audit), and nothing on the output.
    stray = [line for line in result.stderr.splitlines()
             if not (line.startswith("import ") or line.startswith("# "))]
    assert stray == []
    assert not any(TRACE_LINE.match(line) or line.startswith("# code object")
                   for line in result.stdout.splitlines())


def test_without_verbose_nothing_is_traced(vesk, tree):
    result = run(vesk, tree, "-c")
    assert result.returncode == 0
    assert result.stderr == ""
    assert (tree / "vsk-crc.txt").exists()


def test_the_archive_carries_what_runs_import_and_no_more(archived_names):
    # Named besides what the application imports (options being added use
    # them) ...
    assert {"json", "fnmatch", "getopt", "re"} <= archived_names
    # ... and nothing a standard module imports only inside a function that
    # no run calls: these were most of the archive once.
    unused = {"subprocess", "email", "tarfile", "zipfile", "argparse", "logging", "pickle", "inspect",
              "_pydecimal", "importlib", "threading", "tempfile", "gettext"}
    assert not unused & archived_names
