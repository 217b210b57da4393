"""The package's tests run against the library's built-in virtual camera.

KIROSDK_LIBRARY names the library under test and KIROTOOL the kirotool of
the same build (scripts/python-tests.sh sets both)."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
os.environ.setdefault("KIRO_SIM", "builtin")


@pytest.fixture(scope="session")
def kirotool():
    tool = os.environ.get("KIROTOOL")
    if not tool or not os.access(tool, os.X_OK):
        pytest.fail("KIROTOOL must name the kirotool of the build under test")
    return tool


@pytest.fixture(scope="session")
def include_dir():
    return os.environ.get("KIROSDK_INCLUDE", os.path.join(HERE, os.pardir, os.pardir, "include"))


@pytest.fixture
def cams(monkeypatch):
    import kirosdk
    monkeypatch.setenv("KIRO_SIM", "builtin")
    with kirosdk.DeviceList() as cams:
        yield cams
