"""The executable needs nothing of the system's Python: run where the
standard library and the system's interpreter library are hidden, it does
exactly what it does elsewhere, in UTF-8 and in other locales."""
import os
import pathlib
import subprocess

import pytest

from pack_helpers import BUILD_DIR, INTERPRETER_LIBRARY_MANIFEST, clean_env, hide_path, in_mount_namespace, pack, \
    read_manifest, run, script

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
    [(_kind, _method, _name, library)] = read_manifest(INTERPRETER_LIBRARY_MANIFEST)
    prefix = in_mount_namespace(hide_path(STANDARD_LIBRARY, empty_dir),
                                hide_path(os.path.realpath(library), empty_file))
    # The hiding must really be in force, or this whole test proves nothing.
    check = subprocess.run(list(prefix) + ["sh", "-c", 'ls -A "$1"; wc -c < "$2"', "sh", STANDARD_LIBRARY,
                                           library], capture_output=True)
    assert (check.returncode, check.stdout) == (0, b"0\n"), check
    return prefix


def make_locale(directory, language, charset):
    """LOCPATH and LC_ALL of the locale language.charset, made for the test."""
    name = "%s.%s" % (language, charset)
    # -c: some charsets lack a few characters the language's definition
    # names; localedef warns and still writes the locale.
    subprocess.run(["localedef", "-c", "-i", language, "-f", charset, directory / name], capture_output=True)
    assert (directory / name / "LC_CTYPE").exists(), "localedef could not make %s" % name
    return {"LOCPATH": str(directory), "LC_ALL": name}


# Locales made for the tests: a one-byte one, and multibyte ones whose codecs
# the package does not carry (they need extension modules).
MADE_LOCALES = {"latin-1": ("en_US", "ISO-8859-1"), "euc-jp": ("ja_JP", "EUC-JP"),
                "gb18030": ("zh_CN", "GB18030"), "big5": ("zh_TW", "BIG5")}


@pytest.fixture(scope="session")
def made_locales(tmp_path_factory):
    directory = tmp_path_factory.mktemp("locales")
    return {key: make_locale(directory, *spec) for key, spec in MADE_LOCALES.items()}


# The interpreter runs in UTF-8 mode whatever the locale: names and
# arguments are bytes to the application and come back exactly as given.
LOCALES = {
    "utf-8": ({"LC_ALL": "C.UTF-8"}, "caf\xe9".encode()),
    "posix": ({"LC_ALL": "C"}, b"caf\xe9"),
    "latin-1": (None, b"caf\xe9"),
    "euc-jp": (None, "\u65e5\u672c".encode("euc-jp")),
    "gb18030": (None, "\u4e2d\u6587".encode("gb18030")),
    "big5": (None, "\u4e2d\u6587".encode("big5")),
}


@pytest.mark.parametrize("locale_name", LOCALES)
def test_runs_alike_with_the_system_python_hidden(launcher_build, bin_dir, system_python_hidden, made_locales,
                                                  locale_name):
    settings, argument = LOCALES[locale_name]
    env = clean_env(**(settings or made_locales[locale_name]))
    exe = pack(bin_dir / "prog", [script("main", CODEC_SCRIPT)], compress_interpreter=True)
    normal = run(exe, argument, env=env)
    hidden = run(exe, argument, env=env, prefix=system_python_hidden)
    assert (hidden.status, hidden.out, hidden.err) == (normal.status, normal.out, normal.err)
    assert (hidden.status, hidden.err) == (0, b"")
    lines = hidden.out.split(b"\n")
    assert lines[:2] == [b"utf-8 utf-8", argument]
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


# A start in a locale whose codec is carried only in the codec archive: the
# start needs no codec of the locale (UTF-8 mode), and a codec the program
# looks up still comes from the archive.
ZIPPED_CODEC_SCRIPT = r"""
import codecs, os, sys
print(sys.getfilesystemencoding(), sys.stdout.encoding, "encodings.koi8_r" in sys.modules)
codecs.lookup("koi8-r")
codec_file = sys.modules["encodings.koi8_r"].__file__
print(os.path.relpath(codec_file, sys.path[0]))
print(repr((sorted(os.listdir(sys.path[0])), sorted(os.listdir(os.path.join(sys.path[0], "encodings"))))))
sys.stdout.flush()
sys.stdout.buffer.write(os.fsencode(sys.argv[1]) + b"\n")
"""


@pytest.fixture(scope="session")
def koi8_locale(tmp_path_factory):
    """LOCPATH and LC_ALL of a KOI8-R locale made for the test."""
    return make_locale(tmp_path_factory.mktemp("koi8-locales"), "ru_RU", "KOI8-R")


def test_a_locale_whose_codec_is_archived_starts_with_few_files(launcher_build, bin_dir, system_python_hidden,
                                                               koi8_locale):
    exe = pack(bin_dir / "prog", [script("main", ZIPPED_CODEC_SCRIPT)])
    argument = "\u0436\u0443\u043a".encode("koi8-r")
    result = run(exe, argument, env=clean_env(**koi8_locale), prefix=system_python_hidden)
    assert (result.status, result.err) == (0, b"")
    [(_kind, _method, library, _source)] = read_manifest(INTERPRETER_LIBRARY_MANIFEST)
    assert result.out.split(b"\n") == [
        b"utf-8 utf-8 False",
        b"encodings.zip/koi8_r.pyc",
        repr((["encodings", "encodings.zip", library],
              ["__init__.pyc", "aliases.pyc", "utf_8.pyc"])).encode(),
        argument,
        b"",
    ]
    assert os.listdir(bin_dir) == ["prog"]
