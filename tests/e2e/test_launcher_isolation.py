"""Nothing beside the tool and nothing in the environment changes what the
embedded interpreter runs, and every locale starts."""
import os
import re
import shutil

import pytest

from pack_helpers import BUILD_DIR, clean_env, pack, run, script
from test_interpreter_selfcontained import made_locales  # noqa: F401  (fixture)

VESK = BUILD_DIR / "vesk"

# Planted code leaves this file behind if it ever runs (through the built-in
# posix module: it may run before the interpreter has its open()).
MARKER = "planted-code-ran"
PLANTED_MODULE = "p = __import__('posix'); p.close(p.open(%r, 0o101))\n"


def plant(directory, marker):
    """Everything an interpreter start may look for near its program:
    path configuration files, a standard-library tree, a start-up package."""
    code = PLANTED_MODULE % str(marker)
    for relative in ("encodings/__init__.py", "lib/python3.11/encodings/__init__.py", "lib/python3.11/os.py",
                     "planted/encodings/__init__.py", "planted/sitecustomize.py", "planted/re.py"):
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(code)
    planted = directory / "planted"
    # A ._pth file (beside the executable and beside the library's name),
    # a virtual environment's configuration, a build directory's marker.
    for name in ("vesk._pth", "libpython3.11.so.1.0._pth", "python311._pth"):
        (directory / name).write_text("%s\nimport sitecustomize\n" % planted)
    (directory / "pyvenv.cfg").write_text("home = %s\ninclude-system-site-packages = true\n" % planted)
    (directory / "pybuilddir.txt").write_text("planted\n")
    shutil.make_archive(str(directory / "lib" / "python311"), "zip", planted)


def normalized(output):
    """Output without the run's own dates and durations."""
    output = re.sub(rb"(# vesk CRC data - )[^\r\n]*", rb"\1DATE", output)
    return re.sub(rb"in [0-9.]+ seconds", b"in N seconds", output)


def tool_runs(exe, tree, env):
    """-h, a create and a verify of `tree` by `exe`: (status, out, err) each."""
    results = []
    for args in (["-h"], ["-c", "-r"], ["-t", "-r"]):
        result = run(exe, *args, cwd=tree, env=env)
        results.append((result.status, normalized(result.out), result.err))
    return results


def make_tree(root, names=(b"plain.txt", b"caf\xc3\xa9", b"caf\xe9", b"\xff\xfe")):
    """A directory of small files, each with the same fixed time."""
    root.mkdir()
    for number, name in enumerate(names):
        path = os.path.join(os.fsencode(root), name)
        with open(path, "wb") as f:
            f.write(b"content %d" % number)
        os.utime(path, (1000000000, 1000000000))
    return root


def test_files_planted_beside_the_tool_are_never_read(launcher_build, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    exe = home / "vesk"
    shutil.copy(VESK, exe)
    marker = tmp_path / MARKER
    plant(home, marker)
    reference = tool_runs(VESK, make_tree(tmp_path / "reference"), clean_env())
    planted = tool_runs(exe, make_tree(tmp_path / "tree"), clean_env())
    assert planted == reference
    assert [status for status, _out, _err in planted] == [0, 0, 0]
    assert not marker.exists()
    # Nothing of the run is left beside the tool either.
    assert sorted(p.name for p in home.iterdir() if p.name.startswith(".vesk-")) == []


# Each of these changes what a plain interpreter does (or makes it fail).
def user_variables(tmp_path):
    planted = tmp_path / "planted"
    plant(planted, tmp_path / MARKER)
    startup = tmp_path / "startup.py"
    startup.write_text(PLANTED_MODULE % str(tmp_path / MARKER))
    return {
        "PYTHONINSPECT": "1", "PYTHONWARNINGS": "error", "PYTHONDEVMODE": "1", "PYTHONVERBOSE": "1",
        "PYTHONPATH": str(planted / "planted"), "PYTHONHOME": str(planted), "PYTHONSTARTUP": str(startup),
        "PYTHONIOENCODING": "latin-1:strict", "PYTHONUTF8": "0", "PYTHONMALLOC": "debug", "PYTHONOPTIMIZE": "2",
        "PYTHONFAULTHANDLER": "1", "PYTHONTRACEMALLOC": "5", "PYTHONPROFILEIMPORTTIME": "1",
        "PYTHONINTMAXSTRDIGITS": "640", "PYTHONCOERCECLOCALE": "warn", "PYTHONUNBUFFERED": "1",
        "PYTHONDONTWRITEBYTECODE": "1", "PYTHONHASHSEED": "7", "PYTHONBREAKPOINT": "os.abort",
        "PYTHONPLATLIBDIR": "planted", "PYTHONPYCACHEPREFIX": str(planted), "PYTHONNOUSERSITE": "",
    }


# What a script sees of the interpreter's configuration.
PROBE = r"""
import sys, _warnings, faulthandler, _tracemalloc
print(tuple(sys.flags), sys.stdout.encoding, sys.stdout.errors, sys.warnoptions, __debug__)
print(sys.path == [sys.prefix], sys.get_int_max_str_digits(), faulthandler.is_enabled(), _tracemalloc.is_tracing())
print(sys.flags.isolated, sys.flags.ignore_environment, sys.flags.utf8_mode, sys.flags.no_site, sys.flags.verbose)
_warnings.warn("probe")
"""


def test_the_users_python_variables_change_nothing(launcher_build, tmp_path, bin_dir):
    probe = pack(bin_dir / "probe", [script("main", PROBE)])
    variables = user_variables(tmp_path)
    plain = run(probe)
    assert plain.status == 0 and plain.out.splitlines()[2] == b"1 1 1 1 0", plain
    assert plain.out.splitlines()[1] == b"True 4300 False False"
    steered = run(probe, env=clean_env(**variables))
    assert (steered.status, steered.out, steered.err) == (plain.status, plain.out, plain.err)
    # Each variable alone, on the finished tool.
    reference = tool_runs(VESK, make_tree(tmp_path / "reference"), clean_env())
    tree = make_tree(tmp_path / "tree")
    for name, value in variables.items():
        assert tool_runs(VESK, tree, clean_env(**{name: value})) == reference, name
    assert not (tmp_path / MARKER).exists()


def test_dash_v_is_the_one_import_trace(launcher_build, bin_dir, tmp_path):
    probe = pack(bin_dir / "probe", [script("main", PROBE)])
    traced = run(probe, "-v")
    assert traced.status == 0
    assert traced.out.splitlines()[2] == b"1 1 1 1 1"
    assert b"import 'encodings' # <_frozen_importlib_external.SourcelessFileLoader" in traced.err
    quiet = run(probe, env=clean_env(PYTHONVERBOSE="2"))
    assert b"import 'encodings'" not in quiet.err


@pytest.mark.parametrize("locale_name", ["latin-1", "euc-jp", "gb18030", "big5"])
def test_the_tool_runs_byte_exact_in_every_locale(launcher_build, tmp_path, made_locales, locale_name):  # noqa: F811
    names = (b"plain.txt", "\u65e5\u672c".encode("euc-jp"), "\u4e2d\u6587".encode("gb18030"),
             "\u4e2d\u6587".encode("big5"), b"caf\xe9", b"\xff\xfe", "caf\xe9".encode())
    reference = tool_runs(VESK, make_tree(tmp_path / "reference", names), clean_env(LC_ALL="C.UTF-8"))
    in_locale = tool_runs(VESK, make_tree(tmp_path / "tree", names), clean_env(**made_locales[locale_name]))
    assert in_locale == reference
    assert [status for status, _out, _err in in_locale] == [0, 0, 0]
    for name in names:
        assert b"  " + name + b"\r\n" in (tmp_path / "tree" / "vsk-crc.txt").read_bytes()
