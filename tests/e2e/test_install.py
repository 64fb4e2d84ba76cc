"""`cmake --install`: the executable (whole, with its package), the manual
page, the bash completion and the README, under the prefix and below
DESTDIR; and the tool alone configures without any test tool installed."""
import glob
import os
import stat
import subprocess

from build_paths import BUILD_DIR, SOURCE_DIR
from install_helpers import COMPLETION, INSTALLED_FILES, MAN_PAGE, files_below, run_checked
from pack_helpers import clean_env, hide_path, in_mount_namespace, private_dirs, run


def install(prefix, destdir=None):
    env = clean_env()
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    run_checked(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env)


def test_install_puts_each_file_in_its_place(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    assert files_below(prefix) == INSTALLED_FILES
    executable = prefix / "bin" / "vesk"
    # Never stripped: the package appended to the executable is all there.
    assert executable.read_bytes() == (BUILD_DIR / "vesk").read_bytes()
    assert stat.S_IMODE(executable.stat().st_mode) == 0o755
    assert (prefix / "share/man/man1/vesk.1").read_bytes() == MAN_PAGE.read_bytes()
    assert (prefix / "share/bash-completion/completions/vesk").read_bytes() == COMPLETION.read_bytes()
    assert (prefix / "share/doc/vesk/README.md").read_bytes() == (SOURCE_DIR / "README.md").read_bytes()
    for name in INSTALLED_FILES - {"bin/vesk"}:
        assert stat.S_IMODE((prefix / name).stat().st_mode) == 0o644, name


def test_the_installed_tool_creates_and_verifies(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.txt").write_bytes(b"some data\n")
    created = run(prefix / "bin" / "vesk", "-c", cwd=tree)
    assert created.status == 0, created
    verified = run(prefix / "bin" / "vesk", cwd=tree)
    assert (verified.status, verified.out) == (0, b"Out of 1 files all appear correct.\n")
    assert private_dirs(prefix / "bin") == []


def test_destdir_stages_the_files_below_it(tmp_path):
    stage = tmp_path / "stage"
    install("/opt/vesk-staged", destdir=stage)
    assert files_below(stage) == {"opt/vesk-staged/" + name for name in INSTALLED_FILES}
    assert not os.path.exists("/opt/vesk-staged")


def configure(build, testing, prefix=()):
    """Configure a build of the sources in `build` (under `prefix`)."""
    return subprocess.run([*prefix, "cmake", "-S", str(SOURCE_DIR), "-B", str(build),
                           "-DBUILD_TESTING=" + testing],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)


def test_the_tool_alone_configures_without_googletest(tmp_path):
    # GoogleTest's headers and CMake package hidden, as on a machine that ran
    # only the first README command.
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = glob.glob("/usr/include/gtest") + glob.glob("/usr/lib/*/cmake/GTest") + glob.glob("/usr/lib/cmake/GTest")
    assert hidden, "GoogleTest is not installed where this test looks for it"
    prefix = in_mount_namespace(*(hide_path(path, empty) for path in hidden))
    without = configure(tmp_path / "tool", "OFF", prefix)
    assert without.returncode == 0, without.stderr
    targets = subprocess.run(["cmake", "--build", str(tmp_path / "tool"), "--target", "help"],
                             capture_output=True, text=True, check=True).stdout
    assert "vesk_package" in targets and "vesk_dist" in targets
    # Neither a test nor what only the tests use is built.
    for test_only in ("launcher_unit_tests", "vesk_crc_tsan"):
        assert test_only not in targets
    assert not (tmp_path / "tool" / "CTestTestfile.cmake").exists()
    # The hiding works: the tests do need GoogleTest.
    with_tests = configure(tmp_path / "all", "ON", prefix)
    assert with_tests.returncode != 0 and "GTest" in with_tests.stderr
