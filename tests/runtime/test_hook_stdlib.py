"""The standard library through the hook, in fresh interpreters.

An archive written by the writer for a script with the application's kind of
imports serves re (a package with relative imports), os, enum, functools and
the rest; each test runs in its own /usr/bin/python3.11 -I -S so nothing
here touches the test process's imports.
"""
import ast
import pathlib
import sys

import pytest

from runtime_helpers import SUPPORT_DIR, mkpyz, opened_archive

APPLICATION_IMPORTS = "import fnmatch, getopt, glob, os, re, string, sys, tempfile, time, zlib\n"
PREFIX = b"\x7fELF launcher bytes " * 100  # the archive lies inside a larger file

# Narrows the search path to one directory as the launcher does, loads the
# runtime modules the launcher's way (code run in a new module registered
# under its name) and runs the launcher's install statement.
LOAD_AND_INSTALL = """
import sys, _frozen_importlib
sys.path[:] = [{extraction!r}]
{cut_imports}
for name in ("imputil", "archive_rt"):
    with open({support!r} + "/" + name + ".py", "rb") as f:
        code = compile(f.read(), name + ".py", "exec")
    module = type(sys)(name)
    sys.modules[name] = module
    exec(code, module.__dict__)
loaded_before = set(sys.modules)
import imputil, archive_rt; imputil.FuncImporter(archive_rt.ZlibArchive({path!r}, {offset}).get_code).install()
"""

CUT_TO_BUILTINS = "sys.meta_path[:] = [_frozen_importlib.BuiltinImporter]"

EXERCISE = APPLICATION_IMPORTS + """
results = {
    "re": re.compile(r"(\\w+)-(\\d+)", re.I).match("Abc-12").groups(),
    "fnmatch": fnmatch.fnmatch("x.txt", "*.txt"),
    "getopt": getopt.getopt(["-r", "-f", "list", "dir"], "rf:"),
    "path": os.path.join("a", "b"),
    "glob": sorted(glob.glob("*.py")),
    "template": string.Template("$who").substitute(who="vesk"),
    "tempdir": bool(tempfile.gettempdir()),
}
not_archived = sorted(
    name for name in set(sys.modules) - loaded_before
    if name not in sys.builtin_module_names
    and getattr(sys.modules[name], "__importer__", None) is None)
print(repr({"results": results, "not_archived": not_archived}))
"""


@pytest.fixture(scope="module")
def stdlib_archive(tmp_path_factory):
    directory = tmp_path_factory.mktemp("stdlib")
    script = directory / "app.py"
    script.write_text(APPLICATION_IMPORTS)
    archive = directory / "app.pyz"
    archive.write_bytes(PREFIX + mkpyz.archive_bytes(mkpyz.find_modules(str(script))))
    with opened_archive(archive, len(PREFIX)) as reader:
        names = reader.contents()
    return str(archive), names


def install_script(stdlib_archive, cut_imports=""):
    path, _ = stdlib_archive
    extraction = pathlib.Path(path).parent / "extraction"
    extraction.mkdir(exist_ok=True)
    return LOAD_AND_INSTALL.format(extraction=str(extraction), cut_imports=cut_imports,
                                   support=str(SUPPORT_DIR), path=path, offset=len(PREFIX))


def test_application_imports_run_with_nothing_but_the_archive(stdlib_archive, run_python, tmp_path):
    # No import from disk, no frozen module: only the archive and the
    # interpreter's built-in modules.
    (tmp_path / "one.py").write_text("")
    result = run_python(install_script(stdlib_archive, CUT_TO_BUILTINS) + EXERCISE)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    report = ast.literal_eval(result.stdout)
    assert report["results"] == {
        "re": ("Abc", "12"), "fnmatch": True,
        "getopt": ([("-r", ""), ("-f", "list")], ["dir"]),
        "path": "a/b", "glob": ["one.py", "script.py"], "template": "vesk", "tempdir": True,
    }
    assert report["not_archived"] == []


def test_verbose_traces_only_the_interpreters_own_loads(stdlib_archive, run_python):
    _, archived = stdlib_archive
    script = install_script(stdlib_archive) + "sys.stderr.write('vkt-marker\\n')\n" + EXERCISE
    result = run_python(script, flags=("-v",))
    assert result.returncode == 0, result.stderr
    report = ast.literal_eval(result.stdout)  # the hook itself printed nothing
    assert report["not_archived"] == []
    after_install = result.stderr.split("vkt-marker\n", 1)[1]
    traced = [line.split("'")[1] for line in after_install.splitlines() if line.startswith("import '")]
    assert "_sre" in traced  # the interpreter's own load of a built-in module
    assert not set(traced) & set(archived)
    assert set(traced) <= set(sys.builtin_module_names)
    assert "/python3.11/" not in after_install.split("# cleanup")[0]


def test_codecs_the_start_up_did_not_load_still_resolve(stdlib_archive, run_python):
    script = install_script(stdlib_archive) + """
import codecs
assert "encodings.latin_1" not in sys.modules and "encodings.cp1252" not in sys.modules
print(codecs.lookup("latin-1").name, codecs.lookup("cp1252").name)
print("\\u00e9\\u20ac".encode("cp1252").hex(), b"\\xe9".decode("latin-1") == "\\u00e9")
import encodings.cp437
from encodings import cp850
print(encodings.cp437.__name__, cp850.__name__)
try:
    codecs.lookup("vkt-no-such-codec")
except LookupError as error:
    print("LookupError", error)
"""
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "iso8859-1 cp1252",
        "e980 True",
        "encodings.cp437 encodings.cp850",
        "LookupError unknown encoding: vkt-no-such-codec",
    ]


def test_reload_outside_the_archive_uses_the_standard_library(stdlib_archive, run_python):
    script = install_script(stdlib_archive) + """
import re, time
try:
    reload(re)
except SystemError as error:
    print("SystemError", error)
print(reload(time) is time)
"""
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["SystemError reload not yet implemented", "True"]
