"""The package as the launcher finds and checks it, and as vesk-pack writes it."""
import os
import subprocess
import zlib

import pytest

from pack_helpers import (INTERPRETER_LIBRARY_MANIFEST, KIND_BINARY, KIND_CHECK_VALUES, KIND_SCRIPT, LAUNCHER,
                          STARTUP_MANIFEST, Entry, archive, as_nobody, binary, clean_env, manifest_line, module, pack,
                          private_dirs, read_package, run, script, stored_method)

NO_PACKAGE = b"Archive has bad magic - quiting!Cannot read Table of Contents!\n"


def test_launcher_without_package_says_bad_magic(launcher_build, tmp_path):
    result = run(launcher_build / "vesk-launcher", env=clean_env(TMPDIR=tmp_path))
    assert (result.status, result.out, result.err) == (255, b"", NO_PACKAGE)
    assert list(tmp_path.iterdir()) == []


def test_executable_that_cannot_be_read_cannot_open_self(launcher_build, shared_dir):
    exe = pack(os.path.join(shared_dir, "prog"), [binary("data", b"x")], interpreter=False)
    os.chmod(exe, 0o711)  # may be run, not read
    result = run(exe, prefix=as_nobody(), env=clean_env(TMPDIR=shared_dir))
    assert result.err == b"Cannot open self: " + bytes(exe) + b"Cannot read Table of Contents!\n"
    assert (result.status, result.out) == (255, b"")
    assert os.listdir(shared_dir) == ["prog"]


def test_bytes_after_the_trailer_hide_the_package(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [binary("data", b"x")], interpreter=False)
    with open(exe, "ab") as f:
        f.write(b"\0")
    result = run(exe)
    assert (result.status, result.out, result.err) == (255, b"", NO_PACKAGE)
    assert os.listdir(bin_dir) == ["prog"]


@pytest.mark.parametrize("entry_length", [0, -1, 5, 18, 100000])
def test_malformed_record_stops_both_walks(launcher_build, bin_dir, entry_length):
    exe = pack(bin_dir / "prog", [binary("first", b"1"), binary("second", b"2")], interpreter=False)
    package = read_package(exe)
    second = package.records[1]
    data = bytearray(exe.read_bytes())
    position = package.start + package.toc_offset + second.offset
    data[position:position + 4] = entry_length.to_bytes(4, "little", signed=True)
    exe.write_bytes(bytes(data))
    result = run(exe)
    assert result.err == b"Cannot read Table of Contents.\nCannot read Table of Contents!\n"
    assert (result.status, result.out) == (255, b"")
    # "first" was extracted before the walk stopped, and deleted at exit.
    assert os.listdir(bin_dir) == ["prog"]


def test_same_package_behind_launchers_of_different_sizes(launcher_build, tmp_path):
    padded = tmp_path / "padded-launcher"
    padded.write_bytes(LAUNCHER.read_bytes() + b"\0" * 4097)
    entries = [script("main", "import sys; print('hello from', len(sys.argv))")]
    plain_exe = pack(tmp_path / "a" / "prog", entries)
    padded_exe = pack(tmp_path / "b" / "prog", entries, launcher=padded)
    plain, padded_bytes = plain_exe.read_bytes(), padded_exe.read_bytes()
    assert plain[LAUNCHER.stat().st_size:] == padded_bytes[padded.stat().st_size:]
    results = [run(exe) for exe in (plain_exe, padded_exe)]
    for result in results:
        assert (result.status, result.out, result.err) == (0, b"hello from 1\n", b"")


def test_writer_lays_out_entries_tables_and_trailer(launcher_build, tmp_path):
    content = bytes(range(256)) * 40
    entries = [
        binary("stored", content, "0"),
        binary("deflated", content, "zlib"),
        binary("flag two", b"two", "2"),
        module("a.module", "X = 1"),
        archive("lib.pyz", b"archive bytes"),
        Entry("?", "unknown kind", b"", "0"),
        script("main", "print(1)"),
    ]
    exe = pack(tmp_path / "prog", entries, interpreter=False)
    data = exe.read_bytes()
    assert data[:LAUNCHER.stat().st_size] == LAUNCHER.read_bytes()
    assert os.access(exe, os.X_OK)
    package = read_package(exe)
    assert package.start == LAUNCHER.stat().st_size
    assert package.length == len(data) - package.start
    assert [(r.kind, r.name) for r in package.records] == [(e.kind, e.name.encode()) for e in entries] + \
        [(KIND_CHECK_VALUES, b"crc32")]

    expected_offset = 0
    for record, entry in zip(package.records, entries):
        assert record.entry_length == 18 + len(record.name) + 1
        assert record.data_offset == expected_offset
        stored = data[package.start + record.data_offset:][:record.stored_length]
        if entry.method == "zlib":
            assert record.flag == 1
            assert zlib.decompress(stored) == entry.data
            assert stored[:2] == b"\x78\xda"  # level 9
        else:
            assert (record.flag, stored) == (int(entry.method), entry.data)
        assert record.uncompressed_length == len(entry.data)
        expected_offset += record.stored_length
    # Last, the check values: every other entry's CRC-32, in table order.
    checks = package.records[-1]
    assert (checks.flag, checks.data_offset) == (0, expected_offset)
    assert data[package.start + checks.data_offset:][:checks.stored_length] == b"".join(
        zlib.crc32(e.data).to_bytes(4, "little") for e in entries)
    expected_offset += checks.stored_length
    # The table follows the data directly and the trailer the table.
    assert package.toc_offset == expected_offset
    assert package.toc_length == sum(r.entry_length for r in package.records)
    assert package.toc_offset + package.toc_length + 20 == package.length


def test_writer_is_deterministic(launcher_build, tmp_path):
    entries = [binary("lib", b"library" * 1000), module("m", "Y = 2"), script("s", "print(2)")]
    first = pack(tmp_path / "one", entries).read_bytes()
    second = pack(tmp_path / "two", entries).read_bytes()
    assert first == second


@pytest.mark.parametrize("line, message", [
    ("b\tzlib\tname", b"expected KIND<tab>METHOD<tab>NAME<tab>SOURCE"),
    ("bb\t0\tname\t%(source)s", b"kind must be one character"),
    ("b\tgzip\tname\t%(source)s", b"method must be"),
    ("b\t256\tname\t%(source)s", b"method must be"),
    ("b\t0\t\t%(source)s", b"the name must be non-empty"),
    ("b\t0\tname\t%(missing)s", b"cannot read"),
])
def test_writer_refuses_a_bad_manifest_and_writes_nothing(launcher_build, tmp_path, line, message):
    source = tmp_path / "source"
    source.write_bytes(b"x")
    manifest = tmp_path / "bad.manifest"
    manifest.write_text("# a comment\n\n" + line % {"source": source, "missing": tmp_path / "missing"} + "\n")
    output = tmp_path / "out"
    completed = subprocess.run([launcher_build / "vesk-pack", LAUNCHER, output, manifest], capture_output=True)
    assert completed.returncode == 1
    assert completed.stderr.startswith(b"vesk-pack: ") and message in completed.stderr
    assert sorted(os.listdir(tmp_path)) == ["bad.manifest", "source"]


@pytest.mark.parametrize("name", ["../escaped", "ABSOLUTE", "sub/../../escaped2", "a//b", "."])
def test_hostile_names_write_nothing_outside_the_private_directory(launcher_build, tmp_path, bin_dir, name):
    name = name.replace("ABSOLUTE", str(tmp_path / "absolute-target"))
    exe = pack(bin_dir / "prog", [binary("fine", b"ok"), binary(name, b"hostile"), binary("later", b"ok")],
               interpreter=False)
    result = run(exe)
    # The run stops at the hostile entry: nothing is loaded, nothing stays.
    assert (result.status, result.out, result.err) == \
        (255, b"", b"Unsafe entry name, not extracted: %s\n" % os.fsencode(name))
    assert sorted(os.listdir(tmp_path)) == ["bin"]
    assert os.listdir(bin_dir) == ["prog"]


def test_package_without_interpreter_says_so_fails_and_cleans_up(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [binary("a", b"1"), binary("dir/b", b"2")], interpreter=False)
    result = run(exe)
    assert (result.status, result.out) == (255, b"")
    assert result.err.startswith(b"Cannot load the interpreter library libpython3.11.so.1.0: ")
    assert result.err.endswith(b"No such file or directory\n") and result.err.count(b"\n") == 1
    assert os.listdir(bin_dir) == ["prog"]
    assert private_dirs(bin_dir) == []


def pack_with(launcher_build, output, manifest_lines, *options):
    """vesk-pack with options: the interpreter's entries, then the lines."""
    manifest = output.parent / (output.name + ".manifest")
    manifest.write_text("".join(manifest_lines))
    return subprocess.run([launcher_build / "vesk-pack", *options, LAUNCHER, output, INTERPRETER_LIBRARY_MANIFEST,
                           STARTUP_MANIFEST, manifest], capture_output=True)


def main_script_line(source):
    """The manifest line of a stored script entry "main" read from `source`."""
    return manifest_line(KIND_SCRIPT, stored_method(KIND_SCRIPT), "main", source)


@pytest.mark.parametrize("alignment", [4096, 65536, 1])
def test_writer_aligns_the_package_start_when_asked(launcher_build, tmp_path, alignment):
    source = tmp_path / "main.entry"
    source.write_bytes(b"print('aligned')\n\0")
    lines = [main_script_line(source)]
    plain, aligned = tmp_path / "plain", tmp_path / "aligned"
    assert pack_with(launcher_build, plain, lines).returncode == 0
    assert pack_with(launcher_build, aligned, lines, "--align", str(alignment)).returncode == 0
    launcher = LAUNCHER.read_bytes()
    data = aligned.read_bytes()
    package = read_package(aligned)
    assert package.start % alignment == 0 and 0 <= package.start - len(launcher) < alignment
    assert data[:len(launcher)] == launcher
    assert data[len(launcher):package.start] == bytes(package.start - len(launcher))
    assert data[package.start:] == plain.read_bytes()[len(launcher):]
    result = run(aligned)
    assert (result.status, result.out, result.err) == (0, b"aligned\n", b"")


@pytest.mark.parametrize("options", [["--align"], ["--align", "0"], ["--align", "4k"], ["--align", "2097152"]])
def test_writer_refuses_a_bad_alignment_and_writes_nothing(launcher_build, tmp_path, options):
    source = tmp_path / "main.entry"
    source.write_bytes(b"print(1)\n\0")
    completed = pack_with(launcher_build, tmp_path / "out", [main_script_line(source)], *options)
    assert completed.returncode == 2 and completed.stderr.startswith(b"usage: vesk-pack [--align BYTES]")
    assert not (tmp_path / "out").exists()


def test_finished_tool_carries_its_interpreter_library_first_and_page_aligned(launcher_build):
    package = read_package(launcher_build / "vesk")
    first = package.records[0]
    assert first.name.startswith(b"libpython") and first.kind == KIND_BINARY
    # Stored, at the start of a package that starts on a page boundary:
    # copied out file to file.
    assert (first.flag, first.data_offset, package.start % 4096) == (0, 0, 0)
