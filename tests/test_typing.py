"""The types users see: the stub of the module agrees with it, and type checkers find it."""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _zelk

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "bindings" / "_zelk" / "_zelk-stubs" / "__init__.pyi"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest-allowlist.txt"
TYPED_USE = Path(__file__).resolve().parent / "typed_module_use.py"
TYPED_INDEX_USE = Path(__file__).resolve().parent / "typed_index_use.py"
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"

pytestmark = pytest.mark.slow


def run_checker(checker, *paths, cwd=ROOT):
    """Runs mypy (strict) or pyright from this environment; returns (exit code, output)."""
    if checker == "mypy":
        command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, paths)]
    else:
        if shutil.which("node") is None:
            # pyright would download a Node.js of its own, which cannot work here.
            message = "pyright needs Node.js on PATH (Debian package nodejs)"
            if os.environ.get("CI"):
                pytest.fail(message)
            pytest.skip(message)
        command = [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, *map(str, paths)]
    # No look-up of pyright's latest version on PyPI at every run.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=240)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("module", ["_zelk", "zelk._engine"])
def test_stubtest_finds_stub_and_module_in_agreement(module):
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", str(ALLOWLIST), "--ignore-unused-allowlist"],
        cwd=ROOT, capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def runtime_parameters(function):
    """(name, default) of each parameter after self, read from the rendered signature."""
    first_line = function.__doc__.splitlines()[0]
    inside = re.fullmatch(r"\w+\(self: [\w.]+(?:, (.*))?\) -> .+", first_line)
    assert inside, first_line
    parameters = []
    for text in filter(None, re.split(r", (?![^\[]*\])", inside.group(1) or "")):
        name, _, rest = text.partition(": ")
        _, _, default = rest.partition(" = ")
        parameters.append((name, default or None))
    return parameters


def stub_parameters(definition):
    """The same for a stub's def: positional-only parameters carry the module's generated names."""
    arguments = definition.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + [
        ast.unparse(d) for d in arguments.defaults
    ]
    names = [a.arg for a in positional]
    for i in range(1, len(arguments.posonlyargs)):
        names[i] = f"arg{i - 1}"
    return list(zip(names, defaults))[1:]


def stub_methods():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield node.name, item


@pytest.mark.parametrize(("cls", "definition"), stub_methods(), ids=lambda v: getattr(v, "name", v))
def test_stub_parameters_are_the_modules(cls, definition):
    # Names and defaults decide what a call by keyword does, and stubtest cannot see
    # them: the module's functions have no introspectable signature.
    function = getattr(getattr(_zelk, cls), definition.name)
    assert stub_parameters(definition) == runtime_parameters(function)


MISSPELT = """
    import _zelk

    index = _zelk.NearestNeighborsGNAT()
    index.nearest_kk([0.0], 1)
"""

CHECKERS = ["mypy", "pyright"]


@pytest.mark.parametrize("checker", CHECKERS)
def test_checkers_know_the_module(checker, tmp_path):
    good = tmp_path / TYPED_USE.name
    shutil.copy(TYPED_USE, good)
    code, output = run_checker(checker, good, cwd=tmp_path)
    assert code == 0, output

    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent(MISSPELT))
    code, output = run_checker(checker, bad, cwd=tmp_path)
    assert code != 0
    assert "nearest_kk" in output, output


@pytest.mark.parametrize("checker", CHECKERS)
def test_checkers_pass_the_package_and_the_examples(checker):
    code, output = run_checker(checker, "zelk", *sorted(EXAMPLES.glob("*.py")))
    assert code == 0, output


MISTYPED_POINT = """
    import zelk

    words = zelk.Index("levenshtein")
    words.add(3.5)
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_checkers_infer_the_point_type_from_the_metric(checker, tmp_path):
    # The README's quick start and the typed uses of zelk.Index need no annotation, and a point of
    # the wrong type for the metric is an error.
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks
    readme = tmp_path / "readme_quickstart.py"
    readme.write_text("\n\n".join(blocks))
    shutil.copy(TYPED_INDEX_USE, tmp_path / TYPED_INDEX_USE.name)
    code, output = run_checker(checker, readme, tmp_path / TYPED_INDEX_USE.name, cwd=tmp_path)
    assert code == 0, output

    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent(MISTYPED_POINT))
    code, output = run_checker(checker, bad, cwd=tmp_path)
    assert code != 0 and "bad.py:5" in output, output
