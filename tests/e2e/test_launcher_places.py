"""Where the private folder goes: only where no other user can rename or
replace it, where programs may be mapped or else with the contents in memory;
and folders of killed runs are removed by a later run of the same user."""
import os
import signal
import subprocess
import zlib

import pytest

from pack_helpers import (BUILD_DIR, HANG_GUARD_SECONDS, binary, clean_env, in_mount_namespace, pack,
                          private_dirs, read_only_mount, run, script)

# Where the run's modules come from, and whether its library is a file of the
# folder or a link to a memory file.
SHOW_PLACE = r"""
import os, sys
folder = sys.path[0]
library = os.path.join(folder, "libpython3.11.so.1.0")
print(folder)
print(os.readlink(library) if os.path.islink(library) else "file")
"""


def place(result):
    assert (result.status, result.err) == (0, b""), result
    folder, library = result.out.decode().splitlines()
    return folder, library


@pytest.mark.parametrize("layout", ["world-writable", "group-writable", "world-writable parent", "another user's"])
def test_a_folder_others_may_change_is_passed_over(launcher_build, tmp_path, temp_dir, layout):
    parent = tmp_path / "parent"
    bin_dir = parent / "bin"
    bin_dir.mkdir(parents=True)
    exe = pack(bin_dir / "prog", [script("main", SHOW_PLACE)])
    if layout == "world-writable":
        os.chmod(bin_dir, 0o777)
    elif layout == "group-writable":
        os.chmod(bin_dir, 0o775)
    elif layout == "world-writable parent":
        os.chmod(parent, 0o777)
    else:
        os.chown(bin_dir, 65534, 65534)
    folder, library = place(run(exe, env=clean_env(TMPDIR=temp_dir)))
    # Beside the executable another user could rename the folder and plant
    # a library in its place: the run goes to the temporary directory.
    assert os.path.dirname(folder) == str(temp_dir)
    assert library == "file"
    assert os.listdir(bin_dir) == ["prog"]
    assert os.listdir(temp_dir) == []


def test_a_sticky_shared_folder_is_used(launcher_build, tmp_path, bin_dir):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    exe = pack(bin_dir / "prog", [script("main", SHOW_PLACE)])
    folder, _library = place(run(exe, env=clean_env(TMPDIR=shared)))
    assert os.path.dirname(folder) == str(shared)
    assert os.listdir(shared) == []
    assert os.listdir(bin_dir) == ["prog"]


def test_a_temporary_directory_others_may_change_gives_way_to_tmp(launcher_build, tmp_path, bin_dir):
    exe = pack(bin_dir / "prog", [script("main", SHOW_PLACE)])
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    mounts = read_only_mount(bin_dir) + ("mount -t tmpfs -o mode=1777 none /mnt",)
    result = run(exe, env=clean_env(TMPDIR=shared), prefix=in_mount_namespace(*mounts))
    folder, _library = place(result)
    assert os.path.dirname(folder) == "/tmp"
    assert os.listdir(shared) == []


def noexec_everywhere(bin_dir, runtime=None):
    """Mount commands: the executable's folder read-only at /mnt (the run
    starts /mnt/prog), `runtime` at /srv, then /tmp a fresh memory file system
    that allows no programs (it hides the test's own folders)."""
    commands = ["mount --bind %s /mnt" % bin_dir, "mount -o remount,bind,ro /mnt"]
    if runtime is not None:
        commands.append("mount --bind %s /srv" % runtime)
    return tuple(commands) + ("mount -t tmpfs -o noexec,mode=1777 none /tmp",)


def test_the_runtime_directory_is_tried_after_the_temporary_directory(launcher_build, bin_dir, tmp_path):
    exe = pack(bin_dir / "prog", [script("main", SHOW_PLACE)])
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    result = run("/mnt/prog", env=clean_env(XDG_RUNTIME_DIR="/srv", TMPDIR="/tmp"),
                 prefix=in_mount_namespace(*noexec_everywhere(bin_dir, runtime)))
    folder, library = place(result)
    assert (os.path.dirname(folder), library) == ("/srv", "file")
    assert os.listdir(runtime) == []


# The native extension module comes from the folder too: it must load from
# memory as well.
SHOW_MEMORY_RUN = SHOW_PLACE + r"""
import _json
print(os.readlink(_json.__file__).startswith("/proc/self/fd/"), _json.scanstring('"x"', 1))
"""


def test_with_no_place_for_programs_the_contents_load_from_memory(launcher_build, bin_dir):
    import sysconfig
    name = "_json" + sysconfig.get_config_var("EXT_SUFFIX")
    with open(os.path.join(sysconfig.get_path("platstdlib"), "lib-dynload", name), "rb") as f:
        extension = f.read()
    exe = pack(bin_dir / "prog", [binary(name, extension), script("main", SHOW_MEMORY_RUN)])
    # The listing runs in the same namespace, after the run.
    result = run("sh", "-c", '"$0" && ls -A /tmp', "/mnt/prog", env=clean_env(TMPDIR="/tmp"),
                 prefix=in_mount_namespace(*noexec_everywhere(bin_dir)))
    assert (result.status, result.err) == (0, b"")
    folder, library, loaded = result.out.decode().splitlines()
    assert os.path.dirname(folder) == "/tmp"
    assert library.startswith("/proc/self/fd/")
    assert loaded == "True ('x', 3)"
    assert os.listdir(bin_dir) == ["prog"]


def test_the_finished_tool_works_from_memory(launcher_build, tmp_path):
    tool_dir = tmp_path / "tool"
    tool_dir.mkdir()
    exe = tool_dir / "vesk"
    exe.write_bytes((BUILD_DIR / "vesk").read_bytes())
    os.chmod(exe, 0o755)
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.txt").write_bytes(b"alpha")
    prefix = in_mount_namespace(*noexec_everywhere(tool_dir))
    created = run("/mnt/vesk", "-c", cwd=tree, env=clean_env(TMPDIR="/tmp"), prefix=prefix)
    assert (created.status, created.err) == (0, b"")
    assert b"%08X  " % zlib.crc32(b"alpha") in created.out
    verified = run("/mnt/vesk", "-t", cwd=tree, env=clean_env(TMPDIR="/tmp"), prefix=prefix)
    assert (verified.status, verified.out) == (0, b"Out of 1 files all appear correct.\n")


def test_a_library_that_cannot_be_loaded_says_why(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [binary("libpython3.11.so.1.0", b"no library at all", "0"),
                                  script("main", "print('ran')")], interpreter=False)
    result = run(exe)
    assert result.status == 255 and result.out == b""
    assert result.err.startswith(b"Cannot load the interpreter library libpython3.11.so.1.0: ")
    assert result.err.count(b"\n") == 1
    assert os.listdir(bin_dir) == ["prog"]


LONG_RUN = "import sys, time; print(sys.path[0], flush=True); time.sleep(100)"


def start(exe, env=None):
    """A run that waits; its private folder once it is going."""
    process = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=env or clean_env())
    return process, process.stdout.readline().decode().strip()


def test_a_later_run_removes_the_folders_of_killed_runs_only(launcher_build, bin_dir, temp_dir):
    exe = pack(bin_dir / "prog", [script("main", LONG_RUN)])
    env = clean_env(TMPDIR=temp_dir)
    live, live_folder = start(exe, env)
    killed, killed_folder = start(exe, env)
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=HANG_GUARD_SECONDS)
    assert sorted(private_dirs(temp_dir)) == sorted(os.path.basename(f) for f in (live_folder, killed_folder))
    # A folder that is no run's and a name of another program stay too.
    (temp_dir / ".vesk-ABC").mkdir()
    other_user = temp_dir / ".vesk-0123456789ab"
    other_user.mkdir()
    os.chown(other_user, 65534, 65534)
    later = pack(bin_dir / "later", [script("main", "print('later')")])
    result = run(later, env=env)
    assert (result.status, result.out, result.err) == (0, b"later\n", b"")
    assert sorted(private_dirs(temp_dir)) == sorted([os.path.basename(live_folder), ".vesk-ABC",
                                                    ".vesk-0123456789ab"])
    live.send_signal(signal.SIGTERM)
    assert live.communicate(timeout=HANG_GUARD_SECONDS)[1] == b""
    assert live.returncode == -signal.SIGTERM
    assert sorted(private_dirs(temp_dir)) == [".vesk-0123456789ab", ".vesk-ABC"]


def test_an_installed_tool_never_writes_beside_itself(launcher_build, tmp_path, temp_dir):
    # Installed the way a system installs it: a folder of root's, mode 755,
    # run by root, who could write there.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "vesk"
    exe.write_bytes((BUILD_DIR / "vesk").read_bytes())
    os.chown(bin_dir, 0, 0)
    os.chmod(bin_dir, 0o755)
    os.chmod(exe, 0o755)
    trace = tmp_path / "trace"
    result = run("strace", "-f", "-qq", "-y", "-e", "trace=mkdir,mkdirat,openat,open,creat,symlinkat,linkat",
                 "-o", str(trace), str(exe), "-h", env=clean_env(TMPDIR=temp_dir))
    assert result.status == 0, result
    calls = trace.read_text().splitlines()
    # -y shows the folder behind each descriptor a call is relative to.
    beside = [c for c in calls if str(bin_dir) in c and ("mkdir" in c or "O_CREAT" in c or "O_WRONLY" in c
                                                               or "O_RDWR" in c or "link" in c)]
    assert beside == []
    made = [c for c in calls if "mkdir" in c and str(temp_dir) in c]
    assert made, calls  # the trace sees where the run does unpack
    assert os.listdir(bin_dir) == ["vesk"]
    assert os.listdir(temp_dir) == []
