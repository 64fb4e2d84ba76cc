"""What a run of the application loads, by the kind of run.

A start pays for every module it imports. Help, a create and the
verification of a list as vesk writes it leave out the regular-expression
machinery (re and what it pulls in), which only a list line of another
shape (written by hand or by another tool) or a -b number needs, and the
native CRC module is loaded at the first CRC. gettext is not carried at all: getopt then uses its English messages.

The application's own entries, as the build made them, are packed with one
script entry before the application's: it registers an exit function that
writes the names of the loaded modules to the error stream.
"""
import ast
import zlib

import pytest

from pack_helpers import BUILD_DIR, KIND_SCRIPT, manifest_entries, pack, run, script

REPORT = "loaded modules:"
PROBE = script("probe", """
import atexit, sys
atexit.register(lambda: sys.stderr.write(%r + " " + " ".join(sorted(sys.modules)) + "\\n"))
""" % REPORT)
HEAVY = {"re", "enum", "functools", "collections"}


@pytest.fixture(scope="module")
def probed_tool(tmp_path_factory):
    package = BUILD_DIR / "package"
    entries = manifest_entries(package / "native.manifest") + manifest_entries(package / "tail.manifest")
    scripts = [entry for entry in entries if entry.kind == KIND_SCRIPT]
    assert [entry.name for entry in scripts] == ["vesk"]
    entries.insert(entries.index(scripts[0]), PROBE)
    return pack(tmp_path_factory.mktemp("bin") / "vesk", entries)


def loaded_modules(result):
    lines = [line for line in result.err.decode().splitlines() if line.startswith(REPORT)]
    assert len(lines) == 1, result
    return set(lines[0].split()[2:])


@pytest.mark.parametrize("files, words, heavy, native", [
    ({}, ["-h"], False, False),
    ({}, ["-c"], False, False),
    ({"a": b"alpha"}, ["-c"], False, True),
    ({"a": b"alpha", "b": b"beta"}, ["-c"], False, True),
    # The list it replaces is recognised by its header, without parsing.
    ({"a": b"alpha", "vsk-crc.txt": b"# vesk CRC data - 2000-01-05 09:07:03 (Wednesday)\r\n"}, ["-c"], False, True),
    ({}, ["-b", "4096", "-c"], True, False),
    ({"a": b"alpha"}, ["-t"], False, True),
    # A line of the list's general form, as a hand would write it.
    ({"a": b"alpha", "vsk-crc.txt": b"%08x 2000-01-05 09:07:03  5  a\r\n" % zlib.crc32(b"alpha")}, ["-t"], True, True),
], ids=["help", "create-empty", "create-one", "create-two", "create-over-a-list", "block-size", "verify",
        "verify-a-hand-written-line"])
def test_a_run_loads_only_what_it_uses(probed_tool, tmp_path, files, words, heavy, native):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    if words == ["-t"] and "vsk-crc.txt" not in files:
        assert run(probed_tool, "-c", cwd=tmp_path).status == 0
    result = run(probed_tool, *words, cwd=tmp_path)
    assert result.status == 0, result
    modules = loaded_modules(result)
    assert {"getopt", "os"} <= modules
    assert (HEAVY & modules == HEAVY) if heavy else not (HEAVY & modules)
    assert ("vesk_crc" in modules) == native
    assert "gettext" not in modules


def test_getopt_messages_stand_without_gettext(probed_tool, tmp_path):
    for words, message in [(["-q"], b"ABORT: option -q not recognized\n"),
                           (["-f"], b"ABORT: option -f requires argument\n"),
                           (["--long=1"], b"ABORT: option --long not recognized\n")]:
        result = run(probed_tool, *words, cwd=tmp_path)
        assert result.status == 2
        assert result.err.startswith(message), result
        assert "gettext" not in loaded_modules(result)


def test_modules_loaded_late_never_come_from_the_tree(probed_tool, tmp_path):
    # The late imports happen after the run has entered the directory being
    # checked: modules planted there, under the names imported late, must
    # never run, and the real ones must be the package's.
    marker = tmp_path.parent / (tmp_path.name + ".imported")
    planted = "open(%r, 'a').write(__name__ + '\\n')\n" % str(marker)
    for name in ("re", "vesk_crc", "gettext", "functools"):
        (tmp_path / (name + ".py")).write_text(planted)
    for words, late in [(["-c"], {"vesk_crc"}), (["-t"], {"vesk_crc"}),
                        (["-b", "512", "-c"], {"re", "vesk_crc"})]:
        result = run(probed_tool, *words, cwd=tmp_path)
        assert result.status == 0, result
        assert late <= loaded_modules(result)
    assert not marker.exists(), marker.read_text()


ORIGINS = "module origins:"
ORIGIN_PROBE = script("origins", """
import atexit, sys
def report():
    origins = {name: "frozen" if getattr(getattr(module, "__spec__", None), "origin", None) == "frozen"
               else "archive" if hasattr(module, "__importer__") else "other"
               for name, module in sys.modules.items()}
    sys.stderr.write(%r + " " + repr(origins) + "\\n")
atexit.register(report)
""" % ORIGINS)


def test_the_interpreters_frozen_modules_come_from_it(tmp_path):
    # The archive leaves out the modules the interpreter library holds frozen:
    # they are its own, whatever lies in the directory being checked or on
    # the interpreter's search path; the rest the archive serves.
    package = BUILD_DIR / "package"
    entries = manifest_entries(package / "native.manifest") + manifest_entries(package / "tail.manifest")
    entries.insert(len(entries) - 1, ORIGIN_PROBE)
    tool = pack(tmp_path / "bin" / "vesk", entries)
    work = tmp_path / "work"
    work.mkdir()
    for name in ("os", "stat", "posixpath", "getopt"):
        (work / (name + ".py")).write_text("raise SystemExit('planted %s ran')\n" % name)
    result = run(tool, "-h", cwd=work)
    assert result.status == 0, result
    [line] = [line for line in result.err.decode().splitlines() if line.startswith(ORIGINS)]
    origins = ast.literal_eval(line[len(ORIGINS):].strip())
    for name in ("os", "posixpath", "stat", "genericpath", "_collections_abc", "abc", "codecs", "io"):
        assert origins[name] == "frozen", name
    assert origins["getopt"] == "archive"
