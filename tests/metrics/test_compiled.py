"""A user's compiled function as a metric: from numba and from ctypes, checked on every answer."""

import ctypes
import gc
import math
import pickle

import numba
import numpy as np
import pytest

from zelk import metrics

PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                             ctypes.c_ssize_t)


@numba.cfunc("float64(CPointer(float64), CPointer(float64), intp)")
def numba_l1(a, b, n):
    total = 0.0
    for i in range(n):
        total += abs(a[i] - b[i])
    return total


def python_chebyshev(a, b, n):
    return max((abs(a[i] - b[i]) for i in range(n)), default=0.0)


def from_ctypes(function, prototype=PROTOTYPE):
    return prototype(function)


def test_a_numba_cfunc_runs_as_the_metric():
    metric = metrics.compiled(numba_l1)
    rng = np.random.default_rng(5)
    rows = rng.normal(size=(30, 6))
    expected = [math.fsum(abs(x - y) for x, y in zip(rows[0], row)) for row in rows]
    assert metric.distances(rows[0], rows) == pytest.approx(expected, rel=1e-14)
    assert metric(rows[0], rows[1]) == metric.distances(rows[0], rows[1:2])[0]
    assert metric.pairwise(rows[:2], rows).shape == (2, 30)
    assert metric.name == "compiled" and metric.kinds == ("vector",) and "numba_l1" in repr(metric)


def test_a_ctypes_function_pointer_runs_as_the_metric():
    metric = metrics.compiled(from_ctypes(python_chebyshev))
    assert metric([0.0, 1.0, 5.0], [2.0, 1.0, -1.0]) == 6.0
    # Its coordinates are passed as they are: the user's function decides what NaN means.
    assert metric.distances([0.0, 0.0], [[3.0, -4.0], [0.5, 0.25]]).tolist() == [4.0, 0.5]


def test_the_metric_keeps_its_function_alive():
    metric = metrics.compiled(from_ctypes(python_chebyshev))  # the pointer object has no other owner
    gc.collect()
    assert metric([0.0], [2.5]) == 2.5


@pytest.mark.parametrize(("answer", "text"), [(-1.0, "-1"), (-0.5, "-0.5"), (math.nan, "nan"), (math.inf, "inf")])
def test_an_answer_that_is_no_distance_is_refused(answer, text):
    metric = metrics.compiled(from_ctypes(lambda a, b, n: answer))
    with pytest.raises(ValueError, match=f"the compiled metric returned {text}; a distance must be a finite number"):
        metric([0.0], [1.0])
    with pytest.raises(ValueError, match="the compiled metric returned"):
        metric.distances([0.0], [[1.0]])


@pytest.mark.parametrize(("function", "kind", "error", "message"), [
    (math.dist, "vector", TypeError, "compiled needs a numba cfunc or a ctypes function pointer, got builtin"),
    (from_ctypes(python_chebyshev, ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_double),
                                                     ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)),
     "vector", TypeError, "declared to return c_int"),
    (from_ctypes(python_chebyshev, ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)),
     "vector", TypeError, r"from \(c_double, c_double\)"),
    (ctypes.CDLL(None).labs, "vector", TypeError, "undeclared"),
    (PROTOTYPE(), "vector", ValueError, "null pointer"),
    (numba_l1, "text", ValueError, "compiled takes kind='vector' or kind='string', got 'text'"),
    (numba_l1, "string", TypeError, r"compiled needs a function double f\(const uint32_t\* a, intptr_t m"),
])
def test_what_is_not_such_a_function_is_refused(function, kind, error, message):
    with pytest.raises(error, match=message):
        metrics.compiled(function, kind=kind)


def test_a_compiled_metric_cannot_be_pickled_or_recreated_by_name():
    metric = metrics.compiled(numba_l1)
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(metric)
    assert metric.description == {"name": "compiled"}
    with pytest.raises(ValueError, match="cannot be made from its name"):
        metrics.get(metric.description)
    assert metrics.compiled(numba_l1) == metric and metrics.compiled(from_ctypes(python_chebyshev)) != metric
