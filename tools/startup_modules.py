"""Compile the interpreter's start-up package `encodings` for the package.

    startup_modules.py OUTDIR MANIFEST

Writes the package writer's lines for it to MANIFEST, and what they name into
OUTDIR, everything compiled sourceless by the running interpreter:

- OUTDIR/encodings/NAME.pyc for the modules the interpreter imports while it
  starts (ON_DISK; it runs in UTF-8 mode whatever the locale): binary
  entries under "encodings/NAME.pyc";
- OUTDIR/encodings.zip holding every other carried codec: one binary entry,
  "encodings.zip", beside the package directory. The package's __init__ adds
  it to the package's search path, where the interpreter's own zip import
  finds the codecs that a run asks for (another locale's, a codec the
  program looks up). A start then writes and removes three small files and
  one archive instead of a hundred files.

Only codecs whose imports the embedded interpreter can satisfy on its own are
carried: those that need an extension module or another standard module are
left out.
"""
import ast
import importlib._bootstrap_external as bootstrap_external
import os
import sys
import zipfile

import encodings

from package_format import KIND_BINARY, manifest_line, stored_method

# What a carried codec may import: the interpreter's built-in and frozen
# modules, and the package itself.
AVAILABLE = set(sys.builtin_module_names) | {"codecs", "io", "abc", "encodings"}

# The package itself and its alias table: the interpreter imports them while it
# starts (the package's Windows-only branch imports a module we never need).
ALWAYS = {"__init__", "aliases"}

# Written as files: the package and the one codec every start needs (the
# interpreter runs in UTF-8 mode in every locale), so that a start never
# opens the zip.
ON_DISK = ALWAYS | {"utf_8"}

ZIP_NAME = "encodings.zip"

# Appended to the package's __init__: the zip beside the package directory,
# after the directory itself, on the package's search path.
ZIP_ON_PATH = (
    "\n\n# Added by the vesk package: the codecs a start does not need are\n"
    "# carried in one zip archive beside this directory.\n"
    "__path__.append(__path__[0] + '.zip')\n")

# A fixed time for every zip member: the build stays reproducible.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def imported_modules(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module:
                yield node.module.split(".")[0]


def carried(name, tree):
    return name in ALWAYS or all(n in AVAILABLE for n in imported_modules(tree))


def compile_module(path, name):
    with open(path, "rb") as f:
        source = f.read()
    if name == "__init__":
        source += ZIP_ON_PATH.encode("ascii")
    tree = ast.parse(source, filename=path)
    if not carried(name, tree):
        return None
    code = compile(tree, "encodings/" + name + ".py", "exec", dont_inherit=True)
    # Timestamp 0 and size 0: sourceless files are never checked against a
    # source, and fixed values keep the build reproducible.
    return bootstrap_external._code_to_timestamp_pyc(code, 0, 0)


def compiled_codecs(source_dir):
    """(name, pyc bytes) of every carried module of the package, by name."""
    for filename in sorted(os.listdir(source_dir)):
        if not filename.endswith(".py"):
            continue
        name = filename[:-3]
        data = compile_module(os.path.join(source_dir, filename), name)
        if data is not None:
            yield name, data


def write_zip(path, members):
    # Written aside and renamed: an interrupted build leaves no archive that
    # looks complete.
    temporary = path + ".tmp"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name + ".pyc", ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    outdir, manifest = argv[1], argv[2]
    package_dir = os.path.join(outdir, "encodings")
    os.makedirs(package_dir, exist_ok=True)
    lines = []
    zipped = []
    for name, data in compiled_codecs(encodings.__path__[0]):
        if name not in ON_DISK:
            zipped.append((name, data))
            continue
        target = os.path.join(package_dir, name + ".pyc")
        with open(target, "wb") as f:
            f.write(data)
        # Stored: inflating the three at every start took 640,000
        # instructions, for 12 KB less in the executable.
        lines.append(manifest_line(KIND_BINARY, stored_method(KIND_BINARY), "encodings/%s.pyc" % name,
                                   os.path.abspath(target)))
    zip_path = os.path.join(outdir, ZIP_NAME)
    write_zip(zip_path, zipped)
    # Stored: the launcher copies it as it is, and the zip import inflates
    # only the members a run reads.
    lines.append(manifest_line(KIND_BINARY, stored_method(KIND_BINARY), ZIP_NAME, os.path.abspath(zip_path)))
    with open(manifest, "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
