"""Runs app/vesk.py in a plain interpreter, with the native CRC module of the
build importable, as a stand-in for build/vesk while that cannot run.

Usage: python3.11 -I -S bench/standin.py REPO BUILD_DIR [vesk arguments]
"""
import runpy
import sys


def main():
    repo, build_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, build_dir + "/package")
    # The program text's directory, where its package lies: an isolated
    # interpreter (-I) does not put it on the path by itself.
    sys.path.insert(0, repo + "/app")
    script = repo + "/app/vesk.py"
    sys.argv = [script] + sys.argv[3:]
    runpy.run_path(script, run_name="__main__")


main()
