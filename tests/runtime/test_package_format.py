"""The package's letters, sizes and manifest syntax are defined once per
language: common/package_format.h for the launcher and vesk-pack,
tools/package_format.py for the build's Python tools and the tests, and
vesk_manifest_line in cmake/VeskPackage.cmake. These tests hold the other two
to the header."""
import ast
import re

import pytest

from runtime_helpers import SOURCE_DIR

import package_format  # runtime_helpers puts tools/ on the path

HEADER = SOURCE_DIR / "common" / "package_format.h"
CMAKE_PACKAGE = SOURCE_DIR / "cmake" / "VeskPackage.cmake"


def header_constants():
    """{name: value} of the header's one-line constants, literals read as Python reads them."""
    pattern = re.compile(r"^inline constexpr [\w:* ]+? (k\w+) = (.+);$", re.M)
    constants = {}
    for name, literal in pattern.findall(HEADER.read_text()):
        try:
            constants[name] = ast.literal_eval(literal)
        except (ValueError, SyntaxError):
            pass  # an expression, not a plain literal
    return constants


def cmake_letters():
    """{kind word: letter} of the CMake function."""
    return dict(re.findall(r"^\s*set\(letter_(\w+) (\w)\)$", CMAKE_PACKAGE.read_text(), re.M))


@pytest.mark.parametrize("python_name, header_name", [
    ("KIND_BINARY", "kKindBinary"),
    ("KIND_MODULE", "kKindModule"),
    ("KIND_ARCHIVE", "kKindArchive"),
    ("KIND_SCRIPT", "kKindScript"),
    ("KIND_CHECK_VALUES", "kKindCheckValues"),
    ("MODULE_HEADER_SIZE", "kModuleHeaderSize"),
    ("FLAG_STORED", "kFlagStored"),
    ("MANIFEST_SEPARATOR", "kManifestSeparator"),
    ("MANIFEST_COMMENT", "kManifestComment"),
    ("METHOD_ZLIB", "kManifestMethodZlib"),
])
def test_python_definition_is_the_headers(python_name, header_name):
    assert getattr(package_format, python_name) == header_constants()[header_name]


def test_script_end_is_the_headers():
    assert package_format.SCRIPT_END == header_constants()["kScriptEnd"].encode("latin-1")


@pytest.mark.parametrize("word, python_name", [
    ("binary", "KIND_BINARY"), ("module", "KIND_MODULE"), ("archive", "KIND_ARCHIVE"), ("script", "KIND_SCRIPT"),
])
def test_cmake_letters_are_the_pythons(word, python_name):
    assert cmake_letters()[word] == getattr(package_format, python_name)


@pytest.mark.parametrize("kind, method, name, source", [
    ("b", "zlib", "encodings/utf_8.pyc", "/build/package/startup/encodings/utf_8.pyc"),
    ("s", "2", "vesk", "/build dir/with blanks/vesk.entry"),
    ("m", "0", "a.module", "relative/source"),
], ids=["deflated binary", "stored script", "module"])
def test_manifest_line_reads_back(kind, method, name, source):
    line = package_format.manifest_line(kind, method, name, source)
    assert line.endswith("\n") and line.count("\t") == 3
    assert package_format.parse_manifest_line(line) == (kind, method, name, source)


def test_read_manifest_passes_over_comments_and_empty_lines(tmp_path):
    manifest = tmp_path / "m.manifest"
    manifest.write_text("# the library\n\n" + package_format.manifest_line("b", "0", "lib.so", "/x/lib.so"))
    assert package_format.read_manifest(manifest) == [("b", "0", "lib.so", "/x/lib.so")]


@pytest.mark.parametrize("kind, method", [("b", "0"), ("m", "0"), ("z", "0"), ("s", "2")])
def test_stored_method_marks_the_script_with_two(kind, method):
    assert package_format.stored_method(kind) == method
