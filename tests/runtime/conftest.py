"""Fixtures for the runtime modules and the archive writer: archives written
by the writer into temporary files, import-state isolation for hook tests,
and fresh interpreters for what must not touch the test process."""
import builtins
import subprocess
import sys
import textwrap
import time

import pytest

from runtime_helpers import PYTHON, SUPPORT_DIR, archive_rt, compile_modules, mkpyz


@pytest.fixture
def write_archive(tmp_path):
    """Write an archive of the given sources; returns its path.

    prefix/suffix embed it in a larger file (the archive then starts at
    len(prefix))."""
    counter = iter(range(1000))

    def write(sources, archive_class=archive_rt.ZlibArchive, prefix=b"", suffix=b""):
        path = tmp_path / ("archive%d.bin" % next(counter))
        path.write_bytes(prefix + mkpyz.archive_bytes(compile_modules(sources), archive_class) + suffix)
        return str(path)

    return write


@pytest.fixture
def open_archive(write_archive):
    """Write and open a ZlibArchive; closed again after the test."""
    opened = []

    def open_(sources, archive_class=archive_rt.ZlibArchive, **kwargs):
        archive = archive_class(write_archive(sources, archive_class, **kwargs))
        opened.append(archive)
        return archive

    yield open_
    for archive in opened:
        archive.lib.close()


@pytest.fixture
def isolated_imports():
    """Restore builtins.__import__, builtins.reload and sys.modules after a
    test that installs hooks, whatever the test did."""
    saved_import = builtins.__import__
    had_reload = hasattr(builtins, "reload")
    saved_reload = getattr(builtins, "reload", None)
    saved_modules = dict(sys.modules)
    yield
    builtins.__import__ = saved_import
    if had_reload:
        builtins.reload = saved_reload
    elif hasattr(builtins, "reload"):
        del builtins.reload
    for name in list(sys.modules):
        if name not in saved_modules:
            del sys.modules[name]
    sys.modules.update(saved_modules)


# Prepended to every script run_python runs: the runtime modules importable.
PREAMBLE = "import sys\nsys.path.insert(0, %r)\n" % str(SUPPORT_DIR)


@pytest.fixture
def run_python(tmp_path):
    """Run a script in a fresh /usr/bin/python3.11 -I -S (plus extra flags)."""

    def run(script, *args, flags=()):
        path = tmp_path / "script.py"
        path.write_text(PREAMBLE + textwrap.dedent(script))
        return subprocess.run([PYTHON, "-I", "-S", *flags, str(path), *args],
                              capture_output=True, text=True, timeout=120, cwd=tmp_path)

    return run


@pytest.fixture
def utc(monkeypatch):
    """Times written in UTC, whatever the machine's zone, with no stamp of
    another zone cached."""
    from vesk import listtime
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    listtime.stamps.clear()
    yield
    monkeypatch.undo()
    time.tzset()
    listtime.stamps.clear()
