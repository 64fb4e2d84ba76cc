"""The names the tool gives its own files are defined once (the
application's vesk.ownfiles, which the build hands to the launcher): the
folder the launcher really makes is one the application recognises as the
tool's own, and a user's look-alike is not."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from build_paths import SOURCE_DIR
from pack_helpers import BUILD_DIR, clean_env

if str(SOURCE_DIR / "app") not in sys.path:
    sys.path.insert(0, str(SOURCE_DIR / "app"))
from vesk import ownfiles  # noqa: E402


def test_the_launcher_s_folder_is_one_the_application_calls_its_own(tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is needed")
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-e", "trace=mkdir,mkdirat", "-o", str(trace), str(BUILD_DIR / "vesk"), "-h"],
                   env=clean_env(), capture_output=True, check=True, timeout=120, cwd=tmp_path)
    made = re.findall(r'mkdirat?\((?:\d+|AT_FDCWD), "([^"]+)"', trace.read_text())
    folders = [os.path.basename(path).encode() for path in made
               if os.path.basename(path).encode().startswith(ownfiles.PRIVATE_FOLDER_PREFIX)]
    assert folders, made
    for name in folders:
        assert ownfiles.own_temporary(name), name
        # One digit more or less is a user's name.
        assert not ownfiles.own_temporary(name[:-1]) and not ownfiles.own_temporary(name + b"0")
