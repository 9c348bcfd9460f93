"""scripts/find_python.sh finds a CPython of a given version as bootstrap.sh and wheel.sh need it."""

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# Made-up versions, so that no interpreter of the machine can answer.
VERSION = "3.98"


def executable(path, text="#!/bin/sh\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def fake_pyenv(tmp_path, prefix_answer, installed):
    """A pyenv whose `prefix VERSION` prints prefix_answer (or fails), listing the versions installed."""
    root = tmp_path / "pyenv-root"
    for name in installed:
        executable(root / "versions" / name / "bin" / f"python{VERSION}")
    prefix = f"echo {root / 'versions' / prefix_answer}" if prefix_answer else "exit 1"
    executable(tmp_path / "bin" / "pyenv", textwrap.dedent(f"""\
        #!/bin/sh
        case "$1" in
            prefix) {prefix} ;;
            versions) printf '%s\\n' {' '.join(installed) or "''"} ;;
            root) echo {root} ;;
        esac
        """))
    return root


def find(tmp_path, version=VERSION):
    # Only the fake directory and the system's tools: no real pyenv, no real interpreter of VERSION.
    tools = os.pathsep.join(str(Path(shutil.which(t)).parent) for t in ("sort", "grep", "head"))
    done = subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/find_python.sh"; find_python {version}'],
                          env={"PATH": f"{tmp_path / 'bin'}{os.pathsep}{tools}"}, capture_output=True, text=True)
    return done.returncode, done.stdout.strip()


def test_pyenv_answers_first(tmp_path):
    root = fake_pyenv(tmp_path, VERSION, [VERSION])
    executable(tmp_path / "bin" / f"python{VERSION}")
    assert find(tmp_path) == (0, str(root / "versions" / VERSION / "bin" / f"python{VERSION}"))


@pytest.mark.parametrize(("installed", "found"), [
    ([f"{VERSION}.1", f"{VERSION}.10", f"{VERSION}.2"], f"{VERSION}.10"),  # the newest
    (["3.9.1", f"{VERSION}-dev", f"{VERSION}.0"], f"{VERSION}.0"),         # only VERSION or VERSION.x
])
def test_pyenv_versions_under_other_names(tmp_path, installed, found):
    root = fake_pyenv(tmp_path, None, installed)
    assert find(tmp_path) == (0, str(root / "versions" / found / "bin" / f"python{VERSION}"))


def test_path_when_pyenv_has_none(tmp_path):
    fake_pyenv(tmp_path, None, [])
    python = executable(tmp_path / "bin" / f"python{VERSION}")
    assert find(tmp_path) == (0, str(python))


def test_nothing_found(tmp_path):
    fake_pyenv(tmp_path, None, ["3.9.1"])
    assert find(tmp_path) == (1, "")


def test_wheel_check_skips_a_version_that_is_absent():
    done = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), "3.99"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "skipping the wheel check on CPython 3.99: not found (tried pyenv and python3.99 on PATH)\n"
