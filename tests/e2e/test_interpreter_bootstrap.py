"""The embedded interpreter as the launcher starts it: arguments, flags,
module entries, the archive hook, scripts, exit statuses and clean-up."""
import ast
import os
import signal
import subprocess

import pytest

from pack_helpers import (HANG_GUARD_SECONDS, KIND_ARCHIVE, archive, archived_script, binary, clean_env,
                          in_mount_namespace, module, pack, precompiled_script, read_only_mount, read_package, run,
                          script)

SHOW_ARGV = "import sys; print(repr((sys.argv, sys.flags.verbose)))"


def shown(result):
    assert result.status == 0, result
    return ast.literal_eval(result.out.decode())


@pytest.mark.parametrize("args, passed, verbose", [
    ([], [], 0),
    (["-r", "-v", "docs"], ["-r", "docs"], 1),
    (["-v", "-v"], ["-v"], 1),
    (["-V", "-vv", "--v"], ["-V", "-vv", "--v"], 0),
])
def test_sys_argv_and_verbose_flag(launcher_build, bin_dir, args, passed, verbose):
    exe = pack(bin_dir / "prog", [script("main", SHOW_ARGV)])
    result = run(exe, *args)
    assert shown(result) == ([str(exe)] + passed, verbose)
    if verbose:
        assert b"import 'encodings' # <_frozen_importlib_external.SourcelessFileLoader" in result.err
    else:
        assert result.err == b""


def test_argv0_alone_being_dash_v_turns_tracing_on(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [script("main", SHOW_ARGV)])
    completed = subprocess.run(["-v", "word"], executable=exe, capture_output=True, env=clean_env(),
                               timeout=HANG_GUARD_SECONDS)
    assert completed.returncode == 0
    assert ast.literal_eval(completed.stdout.decode()) == ([str(exe), "word"], 1)
    assert b"# code object from" in completed.stderr


def test_first_argument_is_the_executables_full_path(launcher_build, bin_dir, tmp_path):
    exe = pack(bin_dir / "prog", [script("main", SHOW_ARGV)])
    os.symlink(exe, tmp_path / "p")
    result = run("./p", cwd=tmp_path)
    assert shown(result) == ([str(exe)], 0)


TRACEBACK = b"Traceback (most recent call last):\n"


@pytest.mark.parametrize("source, status, out, err", [
    ("print('ran')", 0, b"ran\nafter\n", b""),
    ("import sys; print('ran'); sys.exit()", 0, b"ran\n", b""),
    ("import sys; sys.exit(3)", 3, b"", b""),
    ("import sys; sys.exit('a message')", 1, b"", b"a message\n"),
    ("print('ran'); raise ValueError('boom')", 1, b"ran\nafter\n", TRACEBACK + b"...ValueError: boom\n"),
])
def test_exit_status_and_later_scripts(launcher_build, bin_dir, source, status, out, err):
    # A second script runs after one that ends with an exception, not after sys.exit.
    exe = pack(bin_dir / "prog", [script("first", source), script("second", "print('after')")])
    result = run(exe)
    assert (result.status, result.out) == (status, out)
    if err.startswith(TRACEBACK):
        head, tail = err.split(b"...")
        assert result.err.startswith(head) and result.err.endswith(tail)
    else:
        assert result.err == err
    assert os.listdir(bin_dir) == ["prog"]


def test_script_that_cannot_be_inflated_stops_the_run_before_any_script(launcher_build, bin_dir):
    broken = script("broken", "print('never')", method="1")  # stored, but flagged as a zlib stream
    exe = pack(bin_dir / "prog", [script("before", "print('before')"), broken, script("after", "print('after')")])
    result = run(exe)
    # Every entry is checked before the interpreter starts: none runs.
    assert result.err == (b"Error -3 from inflate: incorrect header check\n"
                          b"Error decompressing broken\n")
    assert (result.status, result.out) == (255, b"")
    assert os.listdir(bin_dir) == ["prog"]


def test_dotted_module_is_bound_to_its_package(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [
        module("pkg", "NAME = 'pkg'"),
        module("pkg.mod", "NAME = 'mod'"),
        module("pkg.mod.deep", "NAME = 'deep'"),
        script("main", "import pkg.mod.deep; print(pkg.NAME, pkg.mod.NAME, pkg.mod.deep.NAME)"),
    ])
    result = run(exe)
    assert (result.status, result.out, result.err) == (0, b"pkg mod deep\n", b"")


def test_dotted_module_before_its_package_is_reported_and_the_run_goes_on(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [
        module("pkg.mod", "NAME = 'mod'"),
        module("pkg", "NAME = 'pkg'"),
        script("main", "import sys; print(sys.modules['pkg.mod'].NAME, hasattr(sys.modules['pkg'], 'mod'))"),
    ])
    result = run(exe)
    assert result.out == b"mod False\n"
    assert result.err.startswith(b"Traceback") and result.err.endswith(b"KeyError: 'pkg'\n")
    assert result.status == 1


def test_module_entries_are_read_back_to_back_through_the_shared_position(launcher_build, bin_dir):
    modules = [module("m%d" % i, "VALUE = %r" % ("x" * i * 100)) for i in range(6)]
    show = "import sys; print([len(sys.modules['m' + str(i)].VALUE) for i in range(6)])"
    exe = pack(bin_dir / "prog", modules + [script("main", show)])
    result = run(exe)
    assert (result.status, result.out, result.err) == (0, b"[0, 100, 200, 300, 400, 500]\n", b"")


@pytest.mark.parametrize("kept", [4, 8, "half"])
def test_module_entry_cut_short_is_reported_and_the_run_goes_on(launcher_build, bin_dir, kept):
    # The entry holds its header and part of a code object; the next entry's
    # bytes, a whole module, follow it in the file and must not be read as
    # its rest.
    cut = module("cut", "VALUE = %r" % ("x" * 1000))
    cut.data = cut.data[:len(cut.data) // 2 if kept == "half" else kept]
    exe = pack(bin_dir / "prog", [cut, module("whole", "VALUE = 'whole'"),
                                  script("main", "import sys; print('cut' in sys.modules, sys.modules['whole'].VALUE)")])
    result = run(exe)
    assert result.out == b"False whole\n"
    assert result.status == 1
    assert result.err == {
        4: b"Cannot read cut from the package\n",
        8: b"EOFError: EOF read where object expected\n",
        "half": b"EOFError: marshal data too short\n",
    }[kept]


def test_module_entry_that_raises_is_reported_and_the_run_goes_on(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [module("bad", "raise RuntimeError('in module')"),
                                  script("main", "print('script ran')")])
    result = run(exe)
    assert result.out == b"script ran\n"
    assert result.err.endswith(b"RuntimeError: in module\n")
    assert result.status == 1


# Stand-ins for the runtime modules: they record how the install statement
# called them, so the script can show it.
FAKE_IMPUTIL = """
calls = []
class FuncImporter:
    def __init__(self, func):
        calls.append(('FuncImporter', func))
    def install(self):
        calls.append(('install',))
"""
FAKE_ARCHIVE_RT = """
class ZlibArchive:
    def __init__(self, path, offset):
        self.path, self.offset = path, offset
    def get_code(self, parent, modname, fqname):
        return None
"""
SHOW_INSTALL = r"""
import os, sys
archive = imputil.calls[0][1].__self__
sys.stdout.buffer.write(repr((os.fsencode(archive.path), archive.offset, os.fsencode(sys.argv[0]),
                              [c[0] for c in imputil.calls])).encode() + b"\n")
"""


def install_package(path):
    # The archive record comes first: modules still load before the hook.
    return pack(path, [archive("lib.pyz", b"archive data"), module("imputil", FAKE_IMPUTIL),
                       module("archive_rt", FAKE_ARCHIVE_RT), script("main", SHOW_INSTALL)])


def archive_offset(exe):
    package = read_package(exe)
    record = next(r for r in package.records if r.kind == KIND_ARCHIVE)
    return package.start + record.data_offset


def test_archive_hook_is_installed_after_the_modules_with_path_and_offset(launcher_build, bin_dir):
    exe = install_package(bin_dir / "prog")
    result = run(exe)
    assert (result.status, result.err) == (0, b"")
    path, offset, argv0, calls = ast.literal_eval(result.out.decode())
    assert (path, offset, argv0, calls) == (bytes(exe), archive_offset(exe), bytes(exe), ["FuncImporter", "install"])


def test_directory_name_with_quotes_backslash_line_feed_and_invalid_text(launcher_build, tmp_path):
    directory = os.path.join(os.fsencode(tmp_path), b"q'u\"o\\te\nline \xff\xfe end")
    exe = install_package(os.fsdecode(os.path.join(directory, b"prog")))
    result = run(exe)
    assert (result.status, result.err) == (0, b"")
    path, offset, argv0, _ = ast.literal_eval(result.out.decode())
    assert path == argv0 == os.path.join(directory, b"prog")
    assert offset == archive_offset(exe)
    assert os.listdir(directory) == [b"prog"]


SHOW_ENVIRONMENT = "import os, sys; print(repr((os.environ.get('PYTHONHOME'), os.environ.get('PYTHONPATH'), sys.path)))"


@pytest.mark.parametrize("user_settings", [{}, {"PYTHONHOME": "/usr/local", "PYTHONPATH": "/somewhere/else"}])
def test_interpreter_sees_only_the_extraction_directory(launcher_build, bin_dir, temp_dir, user_settings):
    exe = pack(bin_dir / "prog", [script("main", SHOW_ENVIRONMENT)])
    home, path, sys_path = shown(run(exe, env=clean_env(TMPDIR=temp_dir, **user_settings)))
    # The interpreter's search path is set in its configuration, not through
    # the environment: the user's variables reach the run's children as they
    # were, and the run exports none of its own.
    assert (home, path) == (user_settings.get("PYTHONHOME"), user_settings.get("PYTHONPATH"))
    [directory] = sys_path
    assert os.path.dirname(directory) == str(temp_dir) and os.path.basename(directory).startswith(".vesk-")


LONG_RUN = "import sys, time; print('ready', flush=True); time.sleep(100); print('not reached')"


def start_and_signal(exe, signal_number, temp_dir, preexec_fn=None):
    """Start a run with `temp_dir` as its temporary directory, wait until its
    script is going, send the signal; the run's (status, out, err)."""
    process = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=clean_env(TMPDIR=temp_dir), preexec_fn=preexec_fn)
    assert process.stdout.readline() == b"ready\n"
    assert len(os.listdir(temp_dir)) == 1  # the run's private directory
    process.send_signal(signal_number)
    out, err = process.communicate(timeout=HANG_GUARD_SECONDS)
    return process.returncode, out, err


# Every signal that ends a process and can be caught (SIGPIPE and SIGXFSZ
# are the interpreter's to ignore once it runs; SIGINT becomes an exception).
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                  signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGIO,
                  signal.SIGSYS, signal.SIGTRAP, signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE,
                  signal.SIGABRT, signal.SIGRTMIN, signal.SIGRTMAX]


@pytest.mark.parametrize("signal_number", ENDING_SIGNALS, ids=[s.name for s in ENDING_SIGNALS])
def test_signal_ends_the_run_by_that_signal_without_leftovers(launcher_build, bin_dir, temp_dir, signal_number):
    exe = pack(bin_dir / "prog", [script("main", LONG_RUN)])
    assert start_and_signal(exe, signal_number, temp_dir) == (-signal_number, b"", b"")
    assert os.listdir(bin_dir) == ["prog"]
    assert os.listdir(temp_dir) == []


def test_interrupt_reaches_the_script_as_keyboard_interrupt(launcher_build, bin_dir, temp_dir):
    source = "try:\n    " + LONG_RUN.replace("; ", "\n    ") + "\nexcept KeyboardInterrupt:\n" \
             "    print('interrupted'); raise SystemExit(5)"
    exe = pack(bin_dir / "prog", [script("main", source)])
    assert start_and_signal(exe, signal.SIGINT, temp_dir) == (5, b"interrupted\n", b"")
    assert os.listdir(bin_dir) == ["prog"]
    assert os.listdir(temp_dir) == []


def test_unhandled_interrupt_is_a_failed_run_without_leftovers(launcher_build, bin_dir, temp_dir):
    exe = pack(bin_dir / "prog", [script("main", LONG_RUN)])
    status, out, err = start_and_signal(exe, signal.SIGINT, temp_dir)
    assert (status, out) == (1, b"")
    assert err.startswith(b"Traceback") and err.endswith(b"KeyboardInterrupt\n")
    assert os.listdir(bin_dir) == ["prog"]
    assert os.listdir(temp_dir) == []


# A script that stops on a signal and then hands it on: it raises it again
# held back, so that the process ends by it once the launcher has cleaned up.
HAND_ON = ("import _signal, sys\n"
           "_signal.pthread_sigmask(_signal.SIG_BLOCK, [{signum}])\n"
           "_signal.raise_signal({signum})\n"
           "print('stopped', flush=True)\n"
           "sys.exit(2)")
STOP_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


def no_core_file():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


@pytest.mark.parametrize("signal_number", STOP_SIGNALS, ids=[s.name for s in STOP_SIGNALS])
def test_a_stop_signal_held_at_the_end_ends_the_process_after_the_clean_up(launcher_build, bin_dir, signal_number):
    exe = pack(bin_dir / "prog", [script("main", HAND_ON.format(signum=int(signal_number)))])
    completed = subprocess.run([exe], capture_output=True, stdin=subprocess.DEVNULL, env=clean_env(),
                               preexec_fn=no_core_file, timeout=HANG_GUARD_SECONDS)
    assert (completed.returncode, completed.stdout, completed.stderr) == (-signal_number, b"stopped\n", b"")
    assert os.listdir(bin_dir) == ["prog"]


def test_interrupt_ignored_by_the_caller_stays_ignored(launcher_build, bin_dir):
    exe = pack(bin_dir / "prog", [script("main", "import _signal; print(_signal.getsignal(2) == _signal.SIG_IGN)")])
    completed = subprocess.run([exe], capture_output=True, env=clean_env(), timeout=HANG_GUARD_SECONDS,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert (completed.returncode, completed.stdout, completed.stderr) == (0, b"True\n", b"")


@pytest.mark.parametrize("source, status", [("print(1)", 0), ("import sys; sys.exit(4)", 4), ("raise KeyError", 1)])
def test_nothing_left_in_the_temporary_directory_after_any_end(launcher_build, bin_dir, temp_dir, source, status):
    # The executable's directory is read-only for the run, so the files go to TMPDIR.
    exe = pack(bin_dir / "prog", [script("main", "import sys; print(sys.path[0])\n" + source)])
    result = run(exe, env=clean_env(TMPDIR=temp_dir), prefix=in_mount_namespace(*read_only_mount(bin_dir)))
    assert result.status == status
    assert result.out.startswith(os.fsencode(temp_dir) + b"/.vesk-")
    assert os.listdir(temp_dir) == []


def test_closed_output_pipe_leaves_nothing_behind(launcher_build, bin_dir):
    # The reader goes away at once: the writes fail, either while the
    # interpreter starts (SIGPIPE) or later (a broken pipe error); in both
    # cases the run cleans up.
    exe = pack(bin_dir / "prog", [script("main", "import sys\nfor i in range(100000): print(i)")])
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        completed = subprocess.run([exe, "-v"], stdout=write_end, stderr=write_end, stdin=subprocess.DEVNULL,
                                   env=clean_env(), timeout=HANG_GUARD_SECONDS)
    finally:
        os.close(write_end)
    assert completed.returncode != 0
    assert os.listdir(bin_dir) == ["prog"]


def test_extension_module_carried_as_binary_entry_imports(launcher_build, bin_dir):
    # An extension module resolves the interpreter's symbols from the library
    # the launcher loaded: it links against no interpreter library itself.
    import sysconfig
    name = "_json" + sysconfig.get_config_var("EXT_SUFFIX")
    with open(os.path.join(sysconfig.get_path("platstdlib"), "lib-dynload", name), "rb") as f:
        extension = f.read()
    exe = pack(bin_dir / "prog", [binary(name, extension),
                                  script("main", "import _json; print(_json.__file__.rsplit('/', 1)[1])")])
    result = run(exe)
    assert (result.status, result.out, result.err) == (0, name.encode() + b"\n", b"")
    assert os.listdir(bin_dir) == ["prog"]


# The build carries the application compiled in advance, its code in the
# module archive (tools/pyentry.py archived); its code may also travel in the
# script's text (precompiled). Either must run as the program text itself
# would.
PRECOMPILED_CASES = {
    "output": "import sys\nprint(__name__, sys.argv[1:])\n",
    "exit status": "import sys\nprint('before')\nsys.exit(3)\n",
    "traceback": "x = 1\n\nraise ValueError('line 3')\n",
}


@pytest.mark.parametrize("form", ["precompiled", "archived"])
@pytest.mark.parametrize("case", PRECOMPILED_CASES)
def test_precompiled_script_runs_as_its_program_text(launcher_build, bin_dir, case, form):
    source = PRECOMPILED_CASES[case]
    as_text = run(pack(bin_dir / "text", [script("main", source)]), "word")
    entries = [precompiled_script("main", source)] if form == "precompiled" else archived_script("main", source)
    precompiled = run(pack(bin_dir / "precompiled", entries), "word")
    assert (precompiled.status, precompiled.out) == (as_text.status, as_text.out)
    # A traceback has the one line of the loader above the script's own lines.
    loader_frame = b'  File "<string>", line 1, in <module>\n'
    assert precompiled.err.replace(loader_frame, b"", 1) == as_text.err
    assert (as_text.status, as_text.out) == {
        "output": (0, b"__main__ ['word']\n"),
        "exit status": (3, b"before\n"),
        "traceback": (1, b""),
    }[case]
    if case == "traceback":
        assert as_text.err.endswith(b'  File "<string>", line 3, in <module>\nValueError: line 3\n')


# A script that has closed what it owns ends with this: the launcher then
# skips the interpreter's finalisation (which -v traces as "# destroy ...").
FINISHED_END = ("import sys\n"
                "print('buffered', end='')\n"     # still in the buffer: the end flushes it
                "__import__('atexit').register(print, 'exit function')\n"
                "end = SystemExit({status!r})\n"
                "end.finalise = {finalise!r}\n"
                "raise end\n")


@pytest.mark.parametrize("status, finalise, code, finalised", [
    (3, False, 3, False),           # finished: no finalisation
    (0, False, 0, False),
    (3, True, 3, True),             # not said: the interpreter's own end
    ("a message", False, 1, True),  # not a status the process can give as it is
    (256, False, 0, True),
])
def test_a_finished_script_ends_without_the_interpreters_finalisation(launcher_build, bin_dir, temp_dir, status,
                                                                       finalise, code, finalised):
    exe = pack(bin_dir / "prog", [script("main", FINISHED_END.format(status=status, finalise=finalise)),
                                  script("second", "print('after')")])
    result = run(exe, "-v", env=clean_env(TMPDIR=temp_dir))
    assert result.status == code
    # Flushed, the exit functions run, no later script; nothing left behind.
    assert result.out == b"bufferedexit function\n"
    assert (b"\n# destroy " in result.err) == finalised
    assert os.listdir(temp_dir) == []


def test_a_finished_script_hands_on_a_held_stop_signal(launcher_build, bin_dir, temp_dir):
    source = ("import _signal\n"
              "_signal.pthread_sigmask(_signal.SIG_BLOCK, [_signal.SIGTERM])\n"
              "_signal.raise_signal(_signal.SIGTERM)\n"
              "end = SystemExit(2)\n"
              "end.finalise = False\n"
              "raise end\n")
    exe = pack(bin_dir / "prog", [script("main", source)])
    result = run(exe, env=clean_env(TMPDIR=temp_dir))
    assert result.status == -signal.SIGTERM
    assert os.listdir(temp_dir) == []
