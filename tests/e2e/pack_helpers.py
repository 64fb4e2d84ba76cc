"""Build small executables around test entries, and run them.

    from pack_helpers import binary, module, script, pack, run

    exe = pack(tmp_path / "bin" / "prog", [
        module("helper", "VALUE = 42"),
        script("main", "import helper; print(helper.VALUE)"),
    ])
    result = run(exe)                  # Result(status, out, err)
    assert result.out == b"42\\n"

pack() appends a package to a copy of build/vesk-launcher with build/vesk-pack.
By default the embedded interpreter's own entries (its library and its
start-up modules, as the build prepared them) come first, so the test
entries run in the real interpreter. Module and script entries are made from
Python source by tools/pyentry.py, exactly as the build makes them.

A missing build output fails the test: nothing here ever skips.
"""
import marshal
import os
import pathlib
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import pytest

from build_paths import BUILD_DIR, PYTHON, SOURCE_DIR

# The package's letters and manifest lines, as the build's tools write them.
if str(SOURCE_DIR / "tools") not in sys.path:
    sys.path.insert(0, str(SOURCE_DIR / "tools"))
from package_format import (KIND_ARCHIVE, KIND_BINARY, KIND_CHECK_VALUES, KIND_MODULE, KIND_SCRIPT,  # noqa: E402,F401
                            METHOD_ZLIB, manifest_line, read_manifest, stored_method)

LAUNCHER = BUILD_DIR / "vesk-launcher"
PACKER = BUILD_DIR / "vesk-pack"
# The interpreter's entries, as manifests the build writes.
INTERPRETER_LIBRARY_MANIFEST = BUILD_DIR / "package" / "head.manifest"
STARTUP_MANIFEST = BUILD_DIR / "package" / "startup.manifest"
# The runtime modules, the module archive and the script, as the build made them.
RUNTIME_MANIFEST = BUILD_DIR / "package" / "tail.manifest"

# A run that takes longer than this is a hang, not a slow run.
HANG_GUARD_SECONDS = 120

# What the launcher names its private extraction directories.
PRIVATE_DIR_PREFIX = ".vesk-"


@dataclass
class Entry:
    """One package entry: METHOD is "zlib" or a decimal compressionFlag."""
    kind: str
    name: str
    data: bytes
    method: str = "0"


def require_build():
    """Fail (never skip) when the launcher's build outputs are missing."""
    for path in (LAUNCHER, PACKER, INTERPRETER_LIBRARY_MANIFEST, STARTUP_MANIFEST):
        if not path.exists():
            pytest.fail("%s is not built: run cmake --build build" % path)


def _pyentry(kind, source):
    with tempfile.TemporaryDirectory() as scratch:
        source_path = os.path.join(scratch, "source.py")
        output_path = os.path.join(scratch, "entry")
        with open(source_path, "wb") as f:
            f.write(source.encode() if isinstance(source, str) else source)
        subprocess.run([PYTHON, str(SOURCE_DIR / "tools" / "pyentry.py"), kind, source_path, output_path],
                       check=True)
        with open(output_path, "rb") as f:
            return f.read()


def binary(name, data, method=METHOD_ZLIB):
    """A file the launcher writes into its extraction directory."""
    return Entry(KIND_BINARY, name, data, method)


def module(name, source, method=stored_method(KIND_MODULE)):
    """A module entry: the source compiled by the embedded interpreter's release."""
    return Entry(KIND_MODULE, name, _pyentry("module", source), method)


def script(name, source, method=stored_method(KIND_SCRIPT)):
    """A script entry: the program text followed by its NUL."""
    return Entry(KIND_SCRIPT, name, _pyentry("script", source), method)


def precompiled_script(name, source, method=stored_method(KIND_SCRIPT)):
    """A script entry as the build carries the application: program text
    that runs the source's code, compiled in advance."""
    return Entry(KIND_SCRIPT, name, _pyentry("precompiled", source), method)


def archive(name, data):
    """A module archive entry (always stored)."""
    return Entry(KIND_ARCHIVE, name, data, stored_method(KIND_ARCHIVE))


def archived_script(name, source):
    """A script as the build carries the application: its code, compiled in
    advance, in a module archive (with the runtime modules that serve it, as
    the build made them), and a script entry that runs it."""
    import mkpyz  # noqa: E402 (tools/ is on the path; it defines the archive)
    code = marshal.loads(_pyentry("code", source))
    runtime = [entry for entry in manifest_entries(RUNTIME_MANIFEST) if entry.kind == KIND_MODULE]
    data = mkpyz.archive_bytes([mkpyz.Module(mkpyz.ARCHIVED_NAME, 0, code)], level=0)
    return runtime + [archive(name + ".pyz", data),
                      Entry(KIND_SCRIPT, name, _pyentry_archived(), stored_method(KIND_SCRIPT))]


def _pyentry_archived():
    with tempfile.TemporaryDirectory() as scratch:
        output_path = os.path.join(scratch, "entry")
        subprocess.run([PYTHON, str(SOURCE_DIR / "tools" / "pyentry.py"), "archived", output_path], check=True)
        with open(output_path, "rb") as f:
            return f.read()


def manifest_entries(manifest):
    """The entries a manifest the build wrote names, with their contents."""
    return [Entry(kind, name, pathlib.Path(source).read_bytes(), method)
            for kind, method, name, source in read_manifest(manifest)]


def _interpreter_manifests(scratch, compress):
    """The interpreter's manifests; its library stored unless `compress`.

    Storing keeps packing fast (deflating the library at level 9 takes over
    a second) and is what the build's own package does; `compress` carries
    the library as a zlib stream, which the launcher inflates.
    """
    [(kind, _method, name, source)] = read_manifest(INTERPRETER_LIBRARY_MANIFEST)
    library_manifest = pathlib.Path(scratch) / "library.manifest"
    library_manifest.write_text(manifest_line(kind, METHOD_ZLIB if compress else stored_method(kind), name, source))
    return [library_manifest, STARTUP_MANIFEST]


def pack(output, entries, interpreter=True, compress_interpreter=False, launcher=LAUNCHER):
    """Write the executable `output` (directories made as needed) and return its path."""
    require_build()
    output = pathlib.Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        manifests = _interpreter_manifests(scratch, compress_interpreter) if interpreter else []
        lines = []
        for number, entry in enumerate(entries):
            source = os.path.join(scratch, "entry-%d" % number)
            with open(source, "wb") as f:
                f.write(entry.data)
            lines.append(manifest_line(entry.kind, entry.method, entry.name, source))
        manifest = pathlib.Path(scratch) / "entries.manifest"
        manifest.write_text("".join(lines))
        manifests.append(manifest)
        subprocess.run([str(PACKER), str(launcher), str(output)] + [str(m) for m in manifests], check=True)
    return output


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr

    def __repr__(self):
        return "Result(status=%r, out=%r, err=%r)" % (self.status, self.out, self.err)


def clean_env(**extra):
    """The caller's environment without the variables that steer a Python
    interpreter (the embedded one reads them too), plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update({k: os.fspath(v) for k, v in extra.items()})
    return env


def run(exe, *args, cwd=None, env=None, prefix=()):
    """Run an executable (args str or bytes) and collect its outputs; `prefix`
    is a command line the executable runs under (see in_mount_namespace)."""
    command = [os.fsencode(p) for p in prefix] + [os.fsencode(exe)]
    command += [os.fsencode(a) if isinstance(a, str) else a for a in args]
    completed = subprocess.run(command, cwd=cwd, env=env if env is not None else clean_env(),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD_SECONDS)
    return Result(completed)


def require_mount_namespace():
    """Skip, saying why, where a private mount namespace cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("mount namespaces need root")
    if not shutil.which("unshare"):
        pytest.skip("unshare(1) is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this system refuses a mount namespace: %s" % probe.stderr.decode(errors="replace").strip())


def in_mount_namespace(*mount_commands):
    """Command prefix: run in a private mount namespace after the given shell
    commands (bind mounts) have succeeded there. Nothing leaks out of it."""
    require_mount_namespace()
    setup = " && ".join(list(mount_commands) + ['exec "$@"'])
    return ("unshare", "-m", "--propagation", "private", "sh", "-c", setup, "sh")


def as_nobody():
    """Command prefix: run as the unprivileged user nobody, so that file
    permissions hold (root passes them). Skips, saying why, without root or
    setpriv(1)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv(1) to run as an unprivileged user")
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")


def read_only_mount(directory):
    """Mount commands that make `directory` read-only inside the namespace."""
    quoted = shlex.quote(os.fspath(directory))
    return ("mount --bind %s %s" % (quoted, quoted), "mount -o remount,bind,ro %s" % quoted)


def hide_path(path, empty):
    """A mount command that covers `path` with `empty` (an empty file or directory)."""
    return "mount --bind %s %s" % (shlex.quote(os.fspath(empty)), shlex.quote(os.fspath(path)))


def private_dirs(directory):
    """The launcher's extraction directories left in `directory`."""
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name.startswith(PRIVATE_DIR_PREFIX))


# An independent reader of the package layout, so that the tests check the
# writer and the launcher against the format rather than against each other.
TRAILER = struct.Struct("<8siii")
RECORD = struct.Struct("<iiiiBc")
MAGIC = b"KRO\x0c\x0b\x0a\x0b\x0d"


@dataclass
class Record:
    offset: int          # of the record in the table
    entry_length: int
    data_offset: int
    stored_length: int
    uncompressed_length: int
    flag: int
    kind: str
    name: bytes


@dataclass
class Package:
    start: int
    length: int
    toc_offset: int
    toc_length: int
    records: list


def read_package(path):
    data = pathlib.Path(path).read_bytes()
    magic, length, toc_offset, toc_length = TRAILER.unpack_from(data, len(data) - TRAILER.size)
    assert magic == MAGIC
    start = len(data) - length
    table = data[start + toc_offset:start + toc_offset + toc_length]
    records, position = [], 0
    while position < len(table):
        fields = RECORD.unpack_from(table, position)
        name_end = table.index(b"\0", position + RECORD.size)
        records.append(Record(position, *fields[:5], fields[5].decode("latin-1"),
                              table[position + RECORD.size:name_end]))
        position += fields[0]
    return Package(start, length, toc_offset, toc_length, records)
