"""Compile the interpreter's start-up package `encodings` for the package.

    startup_modules.py OUTDIR MANIFEST

Writes OUTDIR/encodings/NAME.pyc (sourceless, compiled by the running
interpreter) and MANIFEST, the package writer's lines for them as binary
entries under "encodings/NAME.pyc". Only codecs whose imports the embedded
interpreter can satisfy on its own are carried: those that need an extension
module or another standard module are left out.
"""
import ast
import importlib._bootstrap_external as bootstrap_external
import os
import sys

import encodings

# What a carried codec may import: the interpreter's built-in and frozen
# modules, and the package itself.
AVAILABLE = set(sys.builtin_module_names) | {"codecs", "io", "abc", "encodings"}


def imported_modules(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module:
                yield node.module.split(".")[0]


# The package itself and its alias table: the interpreter imports them while it
# starts (the package's Windows-only branch imports a module we never need).
ALWAYS = {"__init__", "aliases"}


def carried(name, tree):
    return name in ALWAYS or all(n in AVAILABLE for n in imported_modules(tree))


def compile_module(path, name):
    with open(path, "rb") as f:
        source = f.read()
    tree = ast.parse(source, filename=path)
    if not carried(name, tree):
        return None
    code = compile(tree, "encodings/" + name + ".py", "exec", dont_inherit=True)
    # Timestamp 0 and size 0: sourceless files are never checked against a
    # source, and fixed values keep the build reproducible.
    return bootstrap_external._code_to_timestamp_pyc(code, 0, 0)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    outdir, manifest = argv[1], argv[2]
    package_dir = os.path.join(outdir, "encodings")
    os.makedirs(package_dir, exist_ok=True)
    source_dir = encodings.__path__[0]
    lines = []
    for filename in sorted(os.listdir(source_dir)):
        if not filename.endswith(".py"):
            continue
        name = filename[:-3]
        data = compile_module(os.path.join(source_dir, filename), name)
        if data is None:
            continue
        target = os.path.join(package_dir, name + ".pyc")
        with open(target, "wb") as f:
            f.write(data)
        lines.append("b\tzlib\tencodings/%s.pyc\t%s\n" % (name, os.path.abspath(target)))
    with open(manifest, "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
