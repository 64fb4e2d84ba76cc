"""Where the sources, the build and the interpreter are, for every test.

The test files and helpers import these names from here; the fixtures in
conftest.py hand the same values to tests. (This directory is on sys.path
because pytest puts the directory of tests/conftest.py there.)
"""
import os
import pathlib

SOURCE_DIR = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
BUILD_DIR = pathlib.Path(os.environ.get("VESK_BUILD_DIR", SOURCE_DIR / "build"))
PYTHON = os.environ.get("VESK_PYTHON", "/usr/bin/python3.11")
