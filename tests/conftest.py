"""Shared fixtures: where the build and the sources are."""
import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
BUILD_DIR = pathlib.Path(os.environ.get("VESK_BUILD_DIR", SOURCE_DIR / "build"))
PYTHON = os.environ.get("VESK_PYTHON", "/usr/bin/python3.11")


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE_DIR


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def python():
    return PYTHON
