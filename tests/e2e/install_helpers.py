"""Shared helpers of the installation tests: what the build makes for an
installation, the one options list (read by the build's own reader), and the
files an installation holds."""
import os
import re
import subprocess
import sys

from build_paths import BUILD_DIR, SOURCE_DIR

if str(SOURCE_DIR / "tools") not in sys.path:
    sys.path.insert(0, str(SOURCE_DIR / "tools"))

import render_options  # noqa: E402


def project_version():
    """The build's version: the CMake project version, as CTest hands it
    on or as the build's cache holds it."""
    if "VESK_VERSION" in os.environ:
        return os.environ["VESK_VERSION"]
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


VERSION = project_version()
MAN_PAGE = BUILD_DIR / "dist" / "vesk.1"
COMPLETION = BUILD_DIR / "dist" / "vesk.bash-completion"

# Every file an installation holds, relative to its prefix.
INSTALLED_FILES = {
    "bin/vesk",
    "share/man/man1/vesk.1",
    "share/bash-completion/completions/vesk",
    "share/doc/vesk/README.md",
}


def options():
    """The entries of dist/options.txt."""
    return render_options.parse_options((SOURCE_DIR / "dist" / "options.txt").read_text())


def files_below(root):
    """The regular files and links below root, as paths relative to it."""
    found = set()
    for directory, _dirs, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def run_checked(command, **kwargs):
    """Run a command that must succeed; its output as text."""
    completed = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=600, **kwargs)
    assert completed.returncode == 0, completed
    return completed
