"""The module archive writer: the layout it writes and the modules it picks."""
import _imp
import importlib.util
import marshal
import subprocess
import sys
import textwrap
import zlib

import pytest

from runtime_helpers import PYTHON, TOOLS_DIR, archive_rt, compile_modules, mkpyz, opened_archive

SOURCES = {
    "vkt_one": "value = 1",
    "vkt_pkg": (1, "value = 'pkg'"),
    "vkt_pkg.two": "value = 2",
}


def entries_in_position_order(toc):
    return sorted(toc.items(), key=lambda item: item[1][1])


def run_mkpyz(*args, cwd=None):
    """The writer's command line, as the build runs it."""
    return subprocess.run([PYTHON, str(TOOLS_DIR / "mkpyz.py"), *map(str, args)],
                          capture_output=True, text=True, cwd=cwd)


def test_zlib_archive_layout():
    data = mkpyz.archive_bytes(compile_modules(SOURCES))
    assert data[0:4] == b"PYZ\0"
    assert data[4:8] == importlib.util.MAGIC_NUMBER
    tocpos = int.from_bytes(data[8:12], sys.byteorder, signed=True)
    toc = marshal.loads(data[tocpos:])
    # The TOC is last: its final byte is the archive's final byte.
    assert len(marshal.dumps(toc)) == len(data) - tocpos
    assert sorted(toc) == sorted(SOURCES)
    expected = 12  # entries back to back from the header's end to the TOC
    for name, (ispkg, position, length) in entries_in_position_order(toc):
        assert position == expected
        stream = data[position:position + length]
        assert stream[:2] == b"\x78\xda"  # zlib header of level 9
        code = marshal.loads(zlib.decompress(stream))
        assert code.co_filename == name
        assert ispkg == (1 if name == "vkt_pkg" else 0)
        expected += length
    assert expected == tocpos


def test_plain_archive_layout():
    data = mkpyz.archive_bytes(compile_modules(SOURCES), archive_rt.Archive)
    assert data[0:4] == b"PYL\0"
    tocpos = int.from_bytes(data[8:12], sys.byteorder, signed=True)
    toc = marshal.loads(data[tocpos:])
    expected = 12
    for name, (ispkg, position) in entries_in_position_order(toc):
        assert position == expected
        code = marshal.loads(data[position:tocpos])  # stops at the entry's end
        expected += len(marshal.dumps(code))
    assert expected == tocpos


@pytest.fixture(scope="module")
def application(tmp_path_factory):
    """A script with a local package of its own and a few standard imports."""
    app = tmp_path_factory.mktemp("application") / "app"
    (app / "vktapp_pkg").mkdir(parents=True)
    (app / "vktapp_pkg" / "__init__.py").write_text("from . import helper\n")
    (app / "vktapp_pkg" / "helper.py").write_text("import getopt\n")
    script = app / "vktapp.py"
    script.write_text(textwrap.dedent("""\
        import sys, time, zlib
        import vktapp_pkg
        import pickle           # its self-test function imports doctest
        try:
            import pyentry      # a tool beside the writer, not the application's
        except ImportError:
            pass
        try:
            import _ssl         # an extension module: no code to carry
        except ImportError:
            pass
        """))
    return script


@pytest.fixture(scope="module")
def found(application):
    return {module.name: module for module in mkpyz.find_modules(str(application))}


def test_finds_the_scripts_imports_transitively(found):
    modules = found
    assert modules["vktapp_pkg"].ispkg == 1
    assert modules["vktapp_pkg.helper"].ispkg == 0
    # getopt through the package, os through getopt; the interpreter's frozen
    # modules are carried like any other.
    for name in ["getopt", "os", "posixpath", "stat", "gettext", "pickle"]:
        assert modules[name].ispkg == 0
    assert modules["vktapp_pkg"].code.co_filename == "vktapp_pkg/__init__.py"
    assert modules["os"].code.co_filename == "os.py"


def test_leaves_out_what_is_not_carried(found):
    names = set(found)
    for absent in ["__main__", "sys", "time", "zlib", "_ssl", "pyentry", "encodings", "json",
                   "doctest", "unittest", "pdb", "pydoc", "asyncio", "test"]:
        assert absent not in names
    assert not any(name.startswith("encodings.") for name in names)


def test_command_line_writes_a_readable_archive(application, tmp_path):
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--output", output, application)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert list(tmp_path.iterdir()) == [output]  # nothing left aside
    with opened_archive(output) as archive:
        ispkg, code = archive.extract("vktapp_pkg")
        assert ispkg == 1 and code.co_filename == "vktapp_pkg/__init__.py"
        assert "getopt" in archive.contents()


@pytest.mark.parametrize("args", [[], ["--output", "x.pyz"], ["script.py"]])
def test_command_line_usage_errors(args, tmp_path):
    result = run_mkpyz(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("level, header", [(0, b"\x78\x01"), (1, b"\x78\x01"), (9, b"\x78\xda")])
def test_chosen_level_makes_entries_the_reader_inflates(tmp_path, level, header):
    path = tmp_path / "level.pyz"
    path.write_bytes(mkpyz.archive_bytes(compile_modules(SOURCES), level=level))
    with opened_archive(path) as archive:
        for name, (ispkg, position, length) in archive.toc.items():
            archive.lib.seek(position)
            assert archive.lib.read(2) == header, name
        ispkg, code = archive.extract("vkt_pkg.two")
        namespace = {}
        exec(code, namespace)
        assert (ispkg, namespace["value"]) == (0, 2)


def test_level_zero_entries_are_stored_blocks(tmp_path):
    modules = compile_modules({"vkt_big": "text = %r" % ("abc" * 5000)})
    stored = mkpyz.archive_bytes(modules, level=0)
    packed = mkpyz.archive_bytes(modules)
    # Stored deflate blocks hold the marshalled code as it is.
    assert marshal.dumps(modules[0].code) in stored
    assert len(packed) < len(stored)


def test_command_line_level_option(application, tmp_path):
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--level", "0", "--output", output, application)
    assert result.returncode == 0, result.stderr
    with opened_archive(output) as archive:
        ispkg, pos, length = archive.toc["getopt"]
        archive.lib.seek(pos)
        assert archive.lib.read(2) == b"\x78\x01"
        assert archive.extract("getopt")[1].co_filename == "getopt.py"
    refused = run_mkpyz("--level", "10", "--output", output, application)
    assert refused.returncode == 2 and "--level" in refused.stderr


def test_excluded_modules_stay_out_with_what_only_they_import(application, found):
    kept = {module.name for module in mkpyz.find_modules(str(application), ["gettext", "pickle"])}
    assert kept < set(found)
    assert "gettext" not in kept and "pickle" not in kept
    # What only the excluded modules import goes too; what others import stays.
    assert "_compat_pickle" in found and "_compat_pickle" not in kept
    assert {"getopt", "os", "vktapp_pkg.helper"} <= kept


def test_command_line_exclude_option(application, tmp_path):
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--exclude", "gettext", "--exclude", "pickle", "--output", output, application)
    assert result.returncode == 0, result.stderr
    with opened_archive(output) as archive:
        names = set(archive.contents())
    assert "getopt" in names
    assert not names & {"gettext", "pickle", "_compat_pickle"}


def test_command_line_main_option_carries_the_scripts_code(application, tmp_path):
    code_file = tmp_path / "main.code"
    code_file.write_bytes(marshal.dumps(compile("ran = __name__", "<string>", "exec")))
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--main", code_file, "--output", output, application)
    assert result.returncode == 0, result.stderr
    with opened_archive(output) as archive:
        ispkg, code = archive.extract("__main__")
        assert "getopt" in archive.contents()
    namespace = {"__name__": "here"}
    exec(code, namespace)
    assert (ispkg, code.co_filename, namespace["ran"]) == (0, "<string>", "here")
    without = tmp_path / "without.pyz"
    assert run_mkpyz("--output", without, application).returncode == 0
    with opened_archive(without) as archive:
        assert "__main__" not in archive.contents()


def test_skip_frozen_leaves_the_interpreters_frozen_modules_out(application, found, tmp_path):
    kept = {module.name for module in mkpyz.find_modules(str(application), skip_frozen=True)}
    frozen = {name for name in found if _imp.is_frozen(name)}
    assert {"os", "posixpath", "stat", "genericpath", "_collections_abc"} <= frozen
    assert kept == set(found) - frozen
    # What only a frozen module imports stays: os.popen imports subprocess.
    assert "subprocess" in kept and "getopt" in kept
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--skip-frozen", "--output", output, application)
    assert result.returncode == 0, result.stderr
    with opened_archive(output) as archive:
        assert set(archive.contents()) == kept


@pytest.fixture(scope="module")
def lazy_application(tmp_path_factory):
    """A script whose own function imports a module, and which uses a
    standard module that imports others inside its functions."""
    app = tmp_path_factory.mktemp("lazy") / "app"
    (app / "vktlazy_pkg").mkdir(parents=True)
    (app / "vktlazy_pkg" / "__init__.py").write_text("")
    (app / "vktlazy_pkg" / "late.py").write_text(textwrap.dedent("""\
        def pattern():
            import fnmatch      # the application's own function import
            return fnmatch
        """))
    script = app / "vktlazy.py"
    script.write_text("import vktlazy_pkg.late\nimport shutil\n")
    return script


@pytest.mark.parametrize("functions_only, present, absent", [
    # Everything: shutil's functions import tarfile, zipfile, ...
    (False, {"vktlazy_pkg.late", "fnmatch", "shutil", "tarfile", "zipfile"}, set()),
    # Only the application's function imports: fnmatch stays, what shutil
    # imports only inside functions goes; its top-level imports stay.
    (True, {"vktlazy_pkg.late", "fnmatch", "shutil", "collections"}, {"tarfile", "zipfile"}),
])
def test_application_functions_only(lazy_application, functions_only, present, absent):
    names = {module.name for module in
             mkpyz.find_modules(str(lazy_application), application_functions_only=functions_only)}
    assert present <= names
    assert not absent & names


def test_included_modules_come_with_their_imports(lazy_application):
    names = {module.name for module in
             mkpyz.find_modules(str(lazy_application), application_functions_only=True, includes=["json"])}
    assert {"json", "json.decoder", "json.scanner", "re"} <= names


def test_command_line_application_functions_only_and_include(lazy_application, tmp_path):
    output = tmp_path / "out.pyz"
    result = run_mkpyz("--application-functions-only", "--include", "json", "--output", output, lazy_application)
    assert result.returncode == 0, result.stderr
    with opened_archive(output) as archive:
        names = set(archive.contents())
    assert {"json", "fnmatch", "shutil"} <= names
    assert "tarfile" not in names
