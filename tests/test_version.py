"""The version users see is the one the distribution was built with."""

import subprocess
import sys
import tomllib
from pathlib import Path

import zelk

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_version_is_the_projects():
    assert zelk.__version__ == tomllib.loads(PYPROJECT.read_text())["project"]["version"]


def test_module_prints_its_version():
    done = subprocess.run([sys.executable, "-m", "zelk", "--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"zelk {zelk.__version__}\n"
