"""`cpack -G DEB`: vesk_<version>_<arch>.deb, inspected with dpkg-deb, and
installed with dpkg into a private root, run there, and removed again."""
import os
import re
import subprocess

import pytest

from build_paths import BUILD_DIR
from install_helpers import INSTALLED_FILES, VERSION, files_below, run_checked
from pack_helpers import private_dirs, run

# What the executable and the native code it carries need at run time.
RUNTIME_PACKAGES = {"libc6", "libstdc++6", "libgcc-s1", "zlib1g", "libexpat1"}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The package, made from the build into a folder of its own."""
    output = tmp_path_factory.mktemp("deb")
    run_checked(["cpack", "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", output])
    arch = run_checked(["dpkg", "--print-architecture"]).stdout.strip()
    made = sorted(name for name in os.listdir(output) if name.endswith(".deb"))
    assert made == ["vesk_%s_%s.deb" % (VERSION, arch)]
    return output / made[0]


def control(package):
    """The control fields of the package: {name: value}."""
    text = run_checked(["dpkg-deb", "-f", package]).stdout
    return dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", text, re.M))


def test_control_fields(package):
    fields = control(package)
    assert fields["Package"] == "vesk"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == run_checked(["dpkg", "--print-architecture"]).stdout.strip()
    assert fields["Section"] == "utils" and fields["Maintainer"]
    summary, _, long_text = fields["Description"].partition("\n")
    assert summary == "record and verify the CRC-32 of every file in a directory tree"
    assert "verifies the files against that list" in long_text
    assert int(fields["Installed-Size"]) * 1024 >= (BUILD_DIR / "vesk").stat().st_size
    # dpkg-deb -I shows the same.
    info = run_checked(["dpkg-deb", "-I", package]).stdout
    assert " Package: vesk\n" in info and " Version: %s\n" % VERSION in info


def test_depends_are_computed_and_hold_here(package):
    relations = [relation.strip() for relation in control(package)["Depends"].split(",")]
    names = {re.match(r"[a-z0-9.+-]+", relation).group(0) for relation in relations}
    # The carried interpreter needs libexpat1, which the launcher alone does not.
    assert names == RUNTIME_PACKAGES
    for relation in relations:
        match = re.fullmatch(r"([a-z0-9.+-]+) \((>=) (\S+)\)", relation)
        assert match, relation
        name, _op, version = match.groups()
        installed = run_checked(["dpkg-query", "-W", "-f=${Version}", name]).stdout
        assert subprocess.run(["dpkg", "--compare-versions", installed, "ge", version]).returncode == 0, relation


def test_contents(package):
    listing = run_checked(["dpkg-deb", "-c", package]).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path] = mode
    expected = {"./usr/" + name: "-rw-r--r--" for name in INSTALLED_FILES}
    expected["./usr/bin/vesk"] = "-rwxr-xr-x"
    assert files == expected


def test_installs_runs_and_removes_in_a_private_root(package, tmp_path):
    root = tmp_path / "root"
    (root / "var/lib/dpkg/info").mkdir(parents=True)
    (root / "var/lib/dpkg/updates").mkdir()
    (root / "var/lib/dpkg/status").write_text("")
    # The private root holds no other package, so the dependencies cannot be
    # there (test_depends_are_computed_and_hold_here checks them).
    run_checked(["dpkg", "--root", root, "--force-depends", "-i", package])
    assert files_below(root / "usr") == INSTALLED_FILES
    vesk = root / "usr/bin/vesk"
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.txt").write_bytes(b"data\n")
    assert run(vesk, "-c", cwd=tree).status == 0
    (tree / "a.txt").write_bytes(b"Data\n")
    damaged = run(vesk, cwd=tree)
    assert damaged.status == 1 and b"! Bad CRC: " in damaged.out
    assert private_dirs(root / "usr/bin") == []
    run_checked(["dpkg", "--root", root, "-r", "vesk"])
    assert files_below(root / "usr") == set()
    assert not (root / "usr").exists() or list((root / "usr").rglob("*")) == []
