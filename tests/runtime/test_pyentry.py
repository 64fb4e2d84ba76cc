"""The entry tool: module entries carry this interpreter's bytecode, script
entries end with a NUL, and a build setting replaces exactly one line."""
import importlib.util
import marshal
import subprocess
import sys

import pytest

from runtime_helpers import PYTHON, TOOLS_DIR

import pyentry  # runtime_helpers puts tools/ on the path


def run_pyentry(*args):
    """The entry tool's command line, as the build runs it."""
    return subprocess.run([PYTHON, str(TOOLS_DIR / "pyentry.py"), *map(str, args)], capture_output=True, text=True)


def test_module_entry_is_header_and_code():
    entry = pyentry.module_entry(b"X = 6 * 7\n", "/somewhere/mod.py")
    assert entry[:4] == importlib.util.MAGIC_NUMBER
    assert entry[4:8] == b"\0\0\0\0"
    namespace = {}
    exec(marshal.loads(entry[8:]), namespace)
    assert namespace["X"] == 42


SOURCE = b'import sys\nDOWNLOAD_URL = "https://old.example/"\nprint(DOWNLOAD_URL)\n'


@pytest.mark.parametrize("value", ["https://new.example/", 'quote" back\\slash', "caf\u00e9 \u2603", ""])
def test_definition_replaces_the_one_line(value):
    entry = pyentry.script_entry(SOURCE, [("DOWNLOAD_URL", value)])
    assert entry.endswith(b"\0") and entry.count(b"\0") == 1
    namespace = {}
    exec(compile(entry[:-1], "s", "exec"), namespace)
    assert namespace["DOWNLOAD_URL"] == value
    assert entry.startswith(b"import sys\n") and entry.endswith(b"print(DOWNLOAD_URL)\n\0")


@pytest.mark.parametrize("source", [
    b"print(1)\n",                                         # no such line
    b'DOWNLOAD_URL = "a"\nDOWNLOAD_URL = "b"\n',           # two of them
    b'    DOWNLOAD_URL = "a"\n',                           # not at module level
])
def test_definition_needs_exactly_one_module_level_line(source):
    with pytest.raises(ValueError):
        pyentry.script_entry(source, [("DOWNLOAD_URL", "x")])


def test_script_with_nul_is_refused():
    with pytest.raises(ValueError):
        pyentry.script_entry(b"print(1)\0\n")


def test_command_line_reports_a_bad_definition(tmp_path):
    source = tmp_path / "s.py"
    source.write_bytes(SOURCE)
    result = run_pyentry("script", source, tmp_path / "out", "MISSING=1")
    assert result.returncode == 1
    assert "MISSING" in result.stderr
    assert not (tmp_path / "out").exists()


PRECOMPILED_SOURCE = b'''import sys
DOWNLOAD_URL = "https://old.example/"
seen = (__name__, DOWNLOAD_URL, "caf\\u00e9")
def fail():
    raise ValueError("from line 5")
'''


def run_precompiled(entry, namespace):
    """Runs the entry's text as the launcher does: program text in a namespace."""
    assert entry.endswith(b"\0") and entry.count(b"\0") == 1
    exec(compile(entry[:-1], "<string>", "exec"), namespace)


def test_precompiled_script_runs_in_the_namespace_of_its_text():
    entry = pyentry.precompiled_script_entry(PRECOMPILED_SOURCE, [("DOWNLOAD_URL", "https://new.example/")])
    assert entry.isascii() and entry.count(b"\n") == 1
    assert b"import sys" not in entry  # the source itself is not carried
    namespace = {"__name__": "__main__"}
    run_precompiled(entry, namespace)
    assert namespace["seen"] == ("__main__", "https://new.example/", "caf\u00e9")


def test_precompiled_script_tracebacks_name_the_program_text_and_its_lines():
    namespace = {"__name__": "__main__"}
    run_precompiled(pyentry.precompiled_script_entry(PRECOMPILED_SOURCE), namespace)
    with pytest.raises(ValueError) as raised:
        namespace["fail"]()
    frame = raised.traceback[-1]
    assert (frame.frame.code.raw.co_filename, frame.lineno + 1) == ("<string>", 5)


@pytest.mark.parametrize("source", [b"print(1\n", b"print(1)\0\n"])
def test_precompiled_script_refuses_what_cannot_compile(tmp_path, source):
    source_path = tmp_path / "s.py"
    source_path.write_bytes(source)
    result = run_pyentry("precompiled", source_path, tmp_path / "out")
    assert result.returncode == 1
    assert result.stderr.startswith("pyentry: ")
    assert not (tmp_path / "out").exists()


def test_script_code_is_what_the_precompiled_entry_runs():
    definitions = [("DOWNLOAD_URL", "https://new.example/")]
    code = marshal.loads(marshal.dumps(pyentry.script_code(PRECOMPILED_SOURCE, definitions)))
    namespace = {"__name__": "__main__"}
    exec(code, namespace)
    assert namespace["seen"] == ("__main__", "https://new.example/", "caf\u00e9")
    assert code.co_filename == "<string>"


def test_archived_entry_is_one_line_that_asks_the_hook_for_the_code(tmp_path):
    entry = pyentry.archived_script_entry()
    assert entry.endswith(b"\0") and entry.count(b"\0") == 1 and entry.count(b"\n") == 1
    assert len(entry) < 100  # the code is not in the text
    output = tmp_path / "entry"
    assert run_pyentry("archived", output).returncode == 0
    assert output.read_bytes() == entry
    # The text asks imputil for the archive's entry of this name.
    asked = []
    fake_imputil = type(sys)("imputil")
    fake_imputil.installed_code = lambda name: asked.append(name) or compile("here = 1", "<string>", "exec")
    namespace = {"__name__": "__main__", "__builtins__": {
        "exec": exec, "__import__": lambda name, *rest: fake_imputil}}
    run_precompiled(entry, namespace)
    assert asked == [pyentry.ARCHIVED_NAME] and namespace["here"] == 1


def test_command_line_writes_the_code(tmp_path):
    source = tmp_path / "s.py"
    source.write_bytes(PRECOMPILED_SOURCE)
    output = tmp_path / "out"
    result = run_pyentry("code", source, output, "DOWNLOAD_URL=https://set.example/")
    assert (result.returncode, result.stderr) == (0, "")
    namespace = {"__name__": "__main__"}
    exec(marshal.loads(output.read_bytes()), namespace)
    assert namespace["seen"][1] == "https://set.example/"
    refused = run_pyentry("code", source, tmp_path / "other", "MISSING=1")
    assert refused.returncode == 1 and not (tmp_path / "other").exists()
