"""Fixtures of the end-to-end tests. The helpers that build executables
around test entries are in pack_helpers.py."""
import os
import pathlib
import subprocess
import tempfile

import pytest

import pack_helpers


@pytest.fixture(scope="session")
def launcher_build():
    """The build directory, after checking that the launcher's outputs are
    there: a missing build fails the test, it never skips it."""
    pack_helpers.require_build()
    return pack_helpers.BUILD_DIR


@pytest.fixture
def bin_dir(tmp_path):
    """A directory of its own for the executable under test, so that what
    the launcher leaves beside it can be checked."""
    path = tmp_path / "bin"
    path.mkdir()
    return path


@pytest.fixture
def tree(tmp_path):
    """An empty directory for the application to run in."""
    root = tmp_path / "tree"
    root.mkdir()
    return root


@pytest.fixture
def temp_dir(tmp_path):
    """A private TMPDIR for the run."""
    path = tmp_path / "tmpdir"
    path.mkdir()
    return path


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can reach (tmp_path cannot be)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vesk-launcher-e2e-"))
    os.chmod(path, 0o755)
    yield path
    subprocess.run(["rm", "-rf", "--", path], check=False)
