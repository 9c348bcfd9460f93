"""The layers import only downwards, and no module reaches into another's private names."""

import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "zelk"

# (files, what none of them may include or import)
FORBIDDEN = [
    # The core, the kernels and _zelk's file hold only C++: no Python, and nothing of the layers above.
    ("src/core/**/*.?pp", ["persistence/", "bindings/", "metrics/", "pybind11", "Python.h"]),
    ("src/metrics/**/*.?pp", ["core/", "persistence/", "bindings/", "pybind11", "Python.h"]),
    ("src/persistence/**/*.?pp", ["bindings/", "metrics/", "pybind11", "Python.h"]),
    # Each extension's bindings depend on the layers below and what the bindings share, never on
    # another extension's.
    ("src/bindings/_zelk/**/*.?pp", ["bindings/engine/", "bindings/metrics/", "bindings/common/", "metrics/"]),
    ("src/bindings/engine/**/*.?pp", ["persistence/", "bindings/_zelk/", "bindings/metrics/"]),
    ("src/bindings/metrics/**/*.?pp", ["core/", "persistence/", "bindings/_zelk/", "bindings/engine/"]),
    ("src/bindings/common/**/*.?pp", ["core/", "persistence/", "bindings/_zelk/", "bindings/engine/",
                                       "bindings/metrics/"]),
    # zelk.Index and what it uses work without Dask.
    ("zelk/_*.py", ["zelk.dask", "distributed", "dask", "_zelk"]),
    ("zelk/metrics.py", ["zelk.dask", "zelk.sklearn", "distributed", "dask", "sklearn", "_zelk", "zelk._engine"]),
    # The extras use zelk through its public API only.
    ("zelk/sklearn.py", ["zelk.dask", "distributed", "dask", "_zelk", "zelk._engine", "zelk._metrics"]),
    ("zelk/dask/*.py", ["_zelk", "zelk._engine", "zelk._metrics", "zelk.sklearn"]),
    ("zelk/dask/_shard.py", ["zelk.dask._cluster", "zelk.dask._sharded"]),
    ("zelk/dask/_worker.py", ["zelk.dask._cluster", "zelk.dask._sharded"]),
    ("zelk/dask/_save.py", ["zelk.dask._cluster", "zelk.dask._sharded", "distributed"]),
    ("zelk/dask/_cluster.py", ["zelk.dask._sharded", "zelk.dask._records", "zelk.dask._queries",
                               "zelk.dask._changes"]),
    # The sharded index's roles: its records under its queries and changes, which know nothing of each other.
    ("zelk/dask/_records.py", ["zelk.dask._sharded", "zelk.dask._queries", "zelk.dask._changes"]),
    ("zelk/dask/_queries.py", ["zelk.dask._sharded", "zelk.dask._changes"]),
    ("zelk/dask/_changes.py", ["zelk.dask._sharded", "zelk.dask._queries"]),
]


def included(path):
    """What a C++ file includes, or the modules a Python file imports."""
    if path.suffix != ".py":
        return re.findall(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', path.read_text(), re.MULTILINE)
    names = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module:
            names += [node.module] + [f"{node.module}.{alias.name}" for alias in node.names]
    return names


@pytest.mark.parametrize(("pattern", "forbidden"), FORBIDDEN)
def test_layers_import_only_downwards(pattern, forbidden):
    files = sorted(ROOT.glob(pattern))
    assert files, f"no file matches {pattern}"
    found = [
        (str(path.relative_to(ROOT)), name) for path in files for name in included(path)
        if any(name.startswith(bad) if path.suffix != ".py" else name == bad or name.startswith(bad + ".")
               for bad in forbidden)
    ]
    assert found == []


def is_module(dotted):
    """Whether a dotted name of the package is a module of it (private modules may be imported)."""
    path = ROOT.joinpath(*dotted.split("."))
    # A compiled module of the package is known by its stub.
    return any(path.with_suffix(suffix).exists() for suffix in (".py", ".pyi")) or (path / "__init__.py").exists()


def private_uses(source):
    """The private names of other modules of the package that a module's source imports or reads."""
    tree = ast.parse(source)
    modules = {}  # local name -> dotted name of a module of the package
    uses = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "zelk":
            for alias in node.names:
                dotted = f"{node.module}.{alias.name}"
                if is_module(dotted):
                    modules[alias.asname or alias.name] = dotted
                elif alias.name.startswith("_") and not alias.name.startswith("__"):
                    uses.append(dotted)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "zelk" and alias.asname:
                    modules[alias.asname] = alias.name
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in modules
                and node.attr.startswith("_") and not node.attr.startswith("__")
                and not is_module(f"{modules[node.value.id]}.{node.attr}")):
            uses.append(f"{modules[node.value.id]}.{node.attr}")
    return uses


@pytest.mark.parametrize("module", sorted(str(p.relative_to(ROOT)) for p in PACKAGE.rglob("*.py")))
def test_no_module_reads_another_modules_private_names(module):
    assert private_uses((ROOT / module).read_text()) == []


def test_the_private_name_check_sees_both_forms():
    source = "from zelk._index import _as_id\nfrom zelk import _file\nimport zelk.dask._save as save\n" \
             "_file._check_path(1)\nsave._sha256('x')\n_file.replace_atomically\n"
    assert sorted(private_uses(source)) == ["zelk._file._check_path", "zelk._index._as_id", "zelk.dask._save._sha256"]
