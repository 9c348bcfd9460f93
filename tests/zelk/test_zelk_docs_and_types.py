"""The package and a typed user script pass mypy --strict; the examples in the docstrings run."""

import doctest
import importlib
import pathlib
import subprocess
import sys

import pytest

from helpers import SCRIPT_ENV

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_mypy_strict_passes_on_the_package_and_a_user_script():
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "zelk", "tests/zelk/typed_usage.py",
         "tests/metrics/typed_metrics_usage.py"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("script", ["tests/zelk/typed_usage.py", "tests/metrics/typed_metrics_usage.py"])
def test_the_typed_scripts_run(script):
    subprocess.run([sys.executable, str(ROOT / script)], cwd=ROOT, env=SCRIPT_ENV, check=True,
                   capture_output=True, timeout=120)


@pytest.mark.parametrize("name", ["zelk._index", "zelk.metrics", "zelk.sklearn"])
def test_the_docstring_examples_hold(name):
    module = importlib.import_module(name)
    failures, tried = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0
