"""Shared fixtures: where the build and the sources are."""
import pytest

from build_paths import BUILD_DIR, PYTHON, SOURCE_DIR


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE_DIR


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def python():
    return PYTHON
