"""The module frame: what importing `_zelk` gives, the member tables, the constructor and its arguments."""

import ast
import math
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zelk

from helpers import RecordingMetric

VECTOR_MEMBERS = [  # (name, signature line of its __doc__)
    ("__init__", "__init__(self: _zelk.Vector) -> None"),
    ("__repr__", "__repr__(self: _zelk.Vector) -> str"),
    ("__getitem__", "__getitem__(self: _zelk.Vector, arg0: int) -> float"),
    ("__len__", "__len__(self: _zelk.Vector) -> int"),
    ("__iter__", "__iter__(self: _zelk.Vector) -> Iterator[float]"),
    ("push_back", "push_back(self: _zelk.Vector, arg0: float) -> None"),
    ("clear", "clear(self: _zelk.Vector) -> None"),
]

INDEX = "self: _zelk.NearestNeighborsGNAT"
INDEX_MEMBERS = [
    ("__init__", f"__init__({INDEX}, degree: int = 8, min_degree: int = 4, max_degree: int = 12, "
                 "max_num_pts_per_leaf: int = 50, removed_cache_size: int = 500, rebalancing: bool = False) -> None"),
    ("set_distance_function", f"set_distance_function({INDEX}, arg0: Callable) -> None"),
    ("set_seed", f"set_seed({INDEX}, arg0: int) -> None"),
    ("add", f"add({INDEX}, data: object) -> _zelk.Vector"),
    ("add_list", f"add_list({INDEX}, data_list: object) -> list[_zelk.Vector]"),
    ("remove", f"remove({INDEX}, point_ptr: _zelk.Vector) -> bool"),
    ("clear", f"clear({INDEX}) -> None"),
    ("size", f"size({INDEX}) -> int"),
    ("nearest", f"nearest({INDEX}, data: object) -> tuple"),
    ("nearest_k", f"nearest_k({INDEX}, data: object, k: int) -> tuple"),
    ("nearest_r", f"nearest_r({INDEX}, data: object, radius: float) -> tuple"),
    ("save", f"save({INDEX}, filename: str) -> None"),
    ("load", f"load({INDEX}, filename: str) -> None"),
    ("list", f"list({INDEX}) -> list"),
]

# What pybind11 puts into every bound class besides the members we define.
BINDING_EXTRAS = {"__doc__", "__module__", "_pybind11_conduit_v1_"}


def test_module_holds_exactly_the_two_classes_in_order():
    assert _zelk.__doc__ is None
    public = [name for name in vars(_zelk) if not name.startswith("_")]
    assert public == ["Vector", "NearestNeighborsGNAT"]


@pytest.mark.parametrize(("cls", "members"), [(_zelk.Vector, VECTOR_MEMBERS), (_zelk.NearestNeighborsGNAT, INDEX_MEMBERS)])
def test_members_are_registered_in_order_with_their_signatures(cls, members):
    assert cls.__doc__ is None
    assert [name for name in vars(cls) if name not in BINDING_EXTRAS] == [name for name, _ in members]
    for name, signature in members:
        doc = vars(cls)[name].__doc__
        if name == "remove":
            assert doc == signature + "\n\nRemove a point using its pointer/handle.\n"
        else:
            assert doc == signature + "\n", name


def test_vector_is_not_a_list_and_the_iterator_is_no_module_attribute():
    assert _zelk.Vector.__mro__[1:] == _zelk.NearestNeighborsGNAT.__mro__[1:]
    assert not issubclass(_zelk.Vector, list)
    it = iter(_zelk.Vector())
    assert type(it).__name__ == "iterator"
    assert not hasattr(_zelk, "iterator")


def run_python(code, python=sys.executable, env=None):
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, env=env)


def test_numpy_is_imported_by_the_first_point_not_by_the_import():
    result = run_python(
        """
        import sys
        import _zelk
        assert "numpy" not in sys.modules, "imported with _zelk"
        index = _zelk.NearestNeighborsGNAT()
        index.size()
        index.set_seed(3)
        assert "numpy" not in sys.modules, "imported by a call that converts no point"
        index.add([1.0, 2.0])
        assert "numpy" in sys.modules, "the first add must import it"
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def other_interpreter(version):
    """The path of a CPython `version` other than the running one, or None."""
    pyenv = shutil.which("pyenv")
    if pyenv:
        prefix = subprocess.run([pyenv, "prefix", version], capture_output=True, text=True).stdout.strip()
        candidate = os.path.join(prefix.splitlines()[0], "bin", f"python{version}") if prefix else ""
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return shutil.which(f"python{version}")


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_another_interpreter_refuses_the_module(version):
    python = other_interpreter(version)
    if python is None:
        pytest.skip(f"no CPython {version} found")
    # The extension is built against 3.12 and references symbols that other versions
    # lack (3.13 dropped some). Lazy binding defers resolving them until first use,
    # so the loader reaches the module's entry and its version check runs; with
    # immediate binding the dynamic loader would refuse the file before that.
    result = run_python(
        f"""
        import importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        spec = importlib.util.spec_from_file_location("_zelk", {_zelk.__file__!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as exc:
            print(repr(str(exc)))
        else:
            print(repr("loaded"))
        print(repr(sys.version))
        """,
        python=python,
    )
    assert result.returncode == 0, result.stderr
    message, running = map(ast.literal_eval, result.stdout.splitlines())
    assert running.startswith(version + ".")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {running}."
    )


def identical_points_trace(*args, adds=16, before=(), at=(0.25, 0.75), **kwargs):
    """Distance calls made by each of `adds` insertions of one and the same coordinates `at`,
    after the points `before` went in."""
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT(*args, **kwargs)
    index.set_distance_function(metric)
    for p in before:
        index.add(list(p))
    costs = []
    for _ in range(adds):
        metric.reset()
        index.add(list(at))
        costs.append(len(metric.calls))
    return costs


def spread_points_trace(*args, **kwargs):
    """The whole call sequence of inserting spread points one by one."""
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT(*args, **kwargs)
    index.set_distance_function(metric)
    for i in range(160):
        index.add([math.sin(i * 1.7) * 10, math.cos(i * 0.3) * i])
    return metric.calls


# A leaf of 9 at two positions: the root splits it into a child of 4 points at (0, 0) and one of 3.
TWO_POSITIONS = [(9.0, 9.0)] + [(0.0, 0.0)] * 5 + [(5.0, 0.0)] * 4


def test_a_split_of_alike_points_reveals_the_child_degree():
    # Leaf limit 1, degree 8: the child at (0, 0) gets degree min_degree 4 (4 * 2 / 9 = 0,
    # raised to the clamp), so it overflows at its 5th point: 2 calls down, a split that
    # finds one position (2 * 5) and keeps the leaf; then 2 calls down and 1 to see that
    # each newcomer coincides.
    assert identical_points_trace(max_num_pts_per_leaf=1, adds=6, before=TWO_POSITIONS, at=(0.0, 0.0)) == [12, 3, 3, 3, 3, 3]
    # Degree 1, leaf limit 1: every insertion from the third descends one level deeper
    # (one call per level) and splits a leaf of 2 points with one pass (k * n, k = 1).
    assert identical_points_trace(1, 1, 1, 1, adds=6) == [0, 0, 2, 3, 4, 5]
    # min_degree 20 clamped to the degree 8: the child overflows only at its 9th point
    # (2 * 9 to find one position). Taken as 20, it would not before its 21st.
    assert identical_points_trace(8, 20, 5, 1, adds=6, before=TWO_POSITIONS, at=(0.0, 0.0)) == [2, 2, 2, 2, 20, 3]


CLAMPED = [  # (degree, min_degree, max_degree) as given, and as the index must take them
    ((8, 20, 5), (8, 8, 8)),
    ((3, 4, 12), (3, 3, 12)),
    ((5, 2**32 - 1, 0), (5, 5, 5)),
    ((1, 4, 0), (1, 1, 1)),
]


@pytest.mark.parametrize(("given", "clamped"), CLAMPED)
def test_degree_limits_are_clamped_around_the_degree(given, clamped):
    for leaf in (1, 3):
        assert identical_points_trace(*given, leaf) == identical_points_trace(*clamped, leaf)
    assert spread_points_trace(*given, 4) == spread_points_trace(*clamped, 4)


def test_defaults_and_keywords_select_the_same_parameters():
    assert spread_points_trace() == spread_points_trace(8, 4, 12, 50, 500, False)
    keywords = dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4, removed_cache_size=7, rebalancing=True)
    assert spread_points_trace(**keywords) == spread_points_trace(3, 2, 5, 4, 7, True)
    # Rebalancing really changes the tree here, so the comparison above saw it.
    assert spread_points_trace(3, 2, 5, 4, 7, True) != spread_points_trace(3, 2, 5, 4, 7, False)
    assert spread_points_trace(degree=np.uint16(3), rebalancing=np.bool_(True)) == spread_points_trace(3, rebalancing=1)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (dict(degree=0), "degree must be at least 1, got 0"),
        (dict(degree=0, min_degree=0), "degree must be at least 1, got 0"),
        (dict(min_degree=0), "min_degree must be at least 1, got 0"),
        (dict(degree=1, min_degree=0, max_degree=0), "min_degree must be at least 1, got 0"),
    ],
)
def test_a_degree_of_zero_is_refused(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        _zelk.NearestNeighborsGNAT(**kwargs)


def test_the_smallest_valid_degrees_are_accepted():
    index = _zelk.NearestNeighborsGNAT(degree=1, min_degree=1, max_degree=0, max_num_pts_per_leaf=0)
    index.set_distance_function(math.dist)
    index.add_list([[float(i)] for i in range(30)])
    assert index.size() == 30
    assert index.nearest([7.2])[0] == 7


REFUSED_ARGUMENTS = {
    "degree=-1": lambda: _zelk.NearestNeighborsGNAT(degree=-1),
    "degree=2**32": lambda: _zelk.NearestNeighborsGNAT(degree=2**32),
    "degree=8.0": lambda: _zelk.NearestNeighborsGNAT(degree=8.0),
    "max_num_pts_per_leaf='50'": lambda: _zelk.NearestNeighborsGNAT(max_num_pts_per_leaf="50"),
    "rebalancing='yes'": lambda: _zelk.NearestNeighborsGNAT(rebalancing="yes"),
    "unknown keyword": lambda: _zelk.NearestNeighborsGNAT(leaf_size=5),
    "seven arguments": lambda: _zelk.NearestNeighborsGNAT(8, 4, 12, 50, 500, False, 1),
    "set_seed(-1)": lambda: _zelk.NearestNeighborsGNAT().set_seed(-1),
    "set_seed(2**32)": lambda: _zelk.NearestNeighborsGNAT().set_seed(2**32),
    "set_seed(1.0)": lambda: _zelk.NearestNeighborsGNAT().set_seed(1.0),
    "set_seed(seed=1)": lambda: _zelk.NearestNeighborsGNAT().set_seed(seed=1),
    "set_distance_function(f=...)": lambda: _zelk.NearestNeighborsGNAT().set_distance_function(f=math.dist),
    "size(1)": lambda: _zelk.NearestNeighborsGNAT().size(1),
}


@pytest.mark.parametrize("call", REFUSED_ARGUMENTS.values(), ids=REFUSED_ARGUMENTS.keys())
def test_arguments_that_do_not_convert_are_a_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


def test_accepted_argument_forms():
    index = _zelk.NearestNeighborsGNAT(degree=np.int64(8), rebalancing=None)
    index.set_seed(0)
    index.set_seed(2**32 - 1)
    index.set_distance_function(math.dist)
    index.add(data=[1.0])
    index.add(data=[3.0])
    assert index.nearest_k(data=[2.9], k=2)[0] == [1, 0]
    assert index.nearest_r(data=[2.9], radius=0.5)[0] == [1]
    index.clear()
    index.clear()
    assert index.size() == 0


def seeded_trace(seed):
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    if seed is not None:
        index.set_seed(seed)
    for i in range(200):
        index.add([math.sin(i), math.cos(i * 1.3)])
    return metric.calls


def test_set_seed_true_seeds_with_one():
    assert seeded_trace(True) == seeded_trace(1)
    assert seeded_trace(1) != seeded_trace(None)
    assert seeded_trace(5489) == seeded_trace(None)


def test_clear_and_reseed_make_the_index_behave_like_a_fresh_one():
    fresh = seeded_trace(7)
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list([[float(i), 0.0] for i in range(120)])
    index.clear()
    index.set_seed(7)
    metric.reset()
    for i in range(200):
        index.add([math.sin(i), math.cos(i * 1.3)])
    assert metric.calls == fresh


def test_the_index_is_a_plain_object_with_identity_semantics():
    a, b = _zelk.NearestNeighborsGNAT(), _zelk.NearestNeighborsGNAT()
    assert a == a and a != b and len({a, b}) == 2
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.metric = math.dist
    with pytest.raises(TypeError):
        pickle.dumps(a)


def test_parameters_too_large_for_memory_fail_cleanly():
    # Bounding the address space makes the outcome independent of the machine: a root
    # node with 2**32 - 1 range entries, or room for 2**32 - 1 leaf points, cannot exist.
    result = run_python(
        """
        import math, os, resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import _zelk
        for kwargs in (dict(degree=2**32 - 1), dict(max_num_pts_per_leaf=2**32 - 2)):
            index = _zelk.NearestNeighborsGNAT(**kwargs)
            index.set_distance_function(math.dist)
            for call in (lambda: index.add([1.0]), lambda: index.add_list([[1.0], [2.0]])):
                try:
                    call()
                except MemoryError:
                    pass
                else:
                    raise SystemExit(f"no MemoryError for {kwargs}")
                assert index.size() == 0 and index.list() == [], kwargs
        # 2**32 - 1 + 1 wraps to a reservation of nothing: such leaves just grow.
        index = _zelk.NearestNeighborsGNAT(max_num_pts_per_leaf=2**32 - 1)
        index.add_list([[float(i)] for i in range(100)])
        index.add([100.0])
        assert index.size() == 101
        print("ok")
        """,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout.strip() == "ok"
