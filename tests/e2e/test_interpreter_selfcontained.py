"""The executable needs nothing of the system's Python: run where the
standard library and the system's interpreter library are hidden, it does
exactly what it does elsewhere, in UTF-8 and in other locales."""
import os
import pathlib
import subprocess

import pytest

from pack_helpers import BUILD_DIR, INTERPRETER_LIBRARY_MANIFEST, clean_env, hide_path, in_mount_namespace, pack, \
    run, script

STANDARD_LIBRARY = "/usr/lib/python3.11"

# Uses the start-up codecs the way a user's run does: the file-system and
# terminal encodings of the locale, arguments and output that are not ASCII.
CODEC_SCRIPT = r"""
import codecs, os, sys
print(sys.getfilesystemencoding(), sys.stdout.encoding, flush=True)
sys.stdout.buffer.write(os.fsencode(sys.argv[1]) + b"\n")
sys.stdout.buffer.flush()
print(codecs.lookup("latin-1").name, codecs.lookup("cp437").name, "caf\xe9".encode("utf-16-le").hex())
print(sorted(m for m in sys.modules if m.startswith("encodings.")))
"""


@pytest.fixture(scope="session")
def system_python_hidden(tmp_path_factory):
    """Command prefix: a mount namespace in which the standard library and
    the system's interpreter library are covered by empty ones."""
    empty = tmp_path_factory.mktemp("empty")
    empty_dir, empty_file = empty / "dir", empty / "file"
    empty_dir.mkdir()
    empty_file.write_bytes(b"")
    library = INTERPRETER_LIBRARY_MANIFEST.read_text().split("\t")[3].strip()
    prefix = in_mount_namespace(hide_path(STANDARD_LIBRARY, empty_dir),
                                hide_path(os.path.realpath(library), empty_file))
    # The hiding must really be in force, or this whole test proves nothing.
    check = subprocess.run(list(prefix) + ["sh", "-c", 'ls -A "$1"; wc -c < "$2"', "sh", STANDARD_LIBRARY,
                                           library], capture_output=True)
    assert (check.returncode, check.stdout) == (0, b"0\n"), check
    return prefix


@pytest.fixture(scope="session")
def latin1_locale(tmp_path_factory):
    """LOCPATH and LC_ALL of an ISO-8859-1 locale made for the test."""
    directory = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1", directory / "en_US.ISO-8859-1"], check=True)
    return {"LOCPATH": str(directory), "LC_ALL": "en_US.ISO-8859-1"}


LOCALES = {
    "utf-8": ({"LC_ALL": "C.UTF-8"}, b"utf-8 utf-8\ncaf\xc3\xa9\n", "caf\xe9".encode()),
    "posix": ({"LC_ALL": "C"}, b"ascii ascii\ncaf\xe9\n", b"caf\xe9"),
    "latin-1": (None, b"iso8859-1 iso8859-1\ncaf\xe9\n", b"caf\xe9"),
}


@pytest.mark.parametrize("locale_name", LOCALES)
def test_runs_alike_with_the_system_python_hidden(launcher_build, bin_dir, system_python_hidden, latin1_locale,
                                                  locale_name):
    settings, expected_head, argument = LOCALES[locale_name]
    env = clean_env(**(settings or latin1_locale))
    exe = pack(bin_dir / "prog", [script("main", CODEC_SCRIPT)], compress_interpreter=True)
    normal = run(exe, argument, env=env)
    hidden = run(exe, argument, env=env, prefix=system_python_hidden)
    assert (hidden.status, hidden.out, hidden.err) == (normal.status, normal.out, normal.err)
    assert (hidden.status, hidden.err) == (0, b"")
    lines = hidden.out.split(b"\n")
    assert b"\n".join(lines[:2]) + b"\n" == expected_head
    assert lines[2] == b"iso8859-1 cp437 " + "caf\xe9".encode("utf-16-le").hex().encode()
    assert os.listdir(bin_dir) == ["prog"]


def test_the_finished_tool_runs_alike_with_the_system_python_hidden(launcher_build, tmp_path, system_python_hidden):
    vesk = BUILD_DIR / "vesk"
    assert vesk.exists(), "%s is not built" % vesk
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"alpha")
    (tree / "sub" / "b.txt").write_bytes(b"beta")
    env = clean_env(TZ="UTC")
    normal_help = run(vesk, "-h", cwd=tree, env=env)
    hidden_help = run(vesk, "-h", cwd=tree, env=env, prefix=system_python_hidden)
    assert (hidden_help.status, hidden_help.out, hidden_help.err) == (normal_help.status, normal_help.out, b"")
    assert normal_help.err == b""
    created = run(vesk, "-c", "-r", cwd=tree, env=env, prefix=system_python_hidden)
    assert (created.status, created.err) == (0, b"")
    verified = run(vesk, "-t", "-r", cwd=tree, env=env, prefix=system_python_hidden)
    normal_verified = run(vesk, "-t", "-r", cwd=tree, env=env)
    assert (verified.status, verified.err) == (normal_verified.status, b"")
    assert not any(line.startswith(b"! ") for line in verified.out.splitlines())
    assert pathlib.Path(tree / "vsk-crc.txt").exists()
