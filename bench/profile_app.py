#!/usr/bin/python3.11
"""Profiles one run of the application (app/vesk/) in this interpreter, with the build's
native CRC module, as the packaged tool would run it.

Usage: bench/profile_app.py [--module-dir DIR] [--sort KEY] [--top N] [--plain] -- VESK_ARGS...

Run it in the directory the run should start in. The run's own output goes
to /dev/null; the profile (by own time by default) goes to standard error.
--plain runs it without the profiler, for tools that count from outside
(valgrind --tool=callgrind, strace -c), so that the counts are the run's own.
Nothing in the application is changed for it: the same code runs as in the
package, only under cProfile.
"""
import argparse
import cProfile
import os
import pstats
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build", "package"))
    parser.add_argument("--sort", default="tottime")
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    args = options.args[1:] if options.args[:1] == ["--"] else options.args
    sys.path.insert(0, options.module_dir)
    sys.path.insert(0, os.path.join(REPO, "app"))
    from vesk import cli
    sys.argv = ["vesk"] + args
    null = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(null, 1)
    profile = cProfile.Profile()
    status = None
    try:
        if options.plain:
            cli.main()
        else:
            profile.runcall(cli.main)
    except SystemExit as end:
        status = end.code
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
    print("exit status: %s" % status, file=sys.stderr)
    if not options.plain:
        pstats.Stats(profile, stream=sys.stderr).sort_stats(options.sort).print_stats(options.top)


if __name__ == "__main__":
    main()
