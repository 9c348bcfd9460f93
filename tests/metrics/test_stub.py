"""The stub of zelk._metrics agrees with the module."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.slow
def test_stubtest_finds_the_stub_and_the_module_in_agreement():
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zelk._metrics", "--allowlist",
         str(Path(__file__).resolve().parent / "stubtest-allowlist.txt")],
        cwd=ROOT, capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, done.stdout + done.stderr
