"""The Python metric: what it receives, what it may return, how long it is held, and its errors."""

import functools
import math
import sys
import traceback

import numpy as np
import pytest

import _zelk
from helpers import FaultyMetric, MetricFault

CAST = "Unable to cast Python instance of type"


def spread(n):
    return [[math.cos(i * 0.9) * i, math.sin(i * 0.4)] for i in range(n)]


def populated(metric, n=60):
    """An index with a split tree (more than one leaf's worth of points)."""
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list(spread(n))
    index.set_distance_function(metric)
    return index


def test_the_metric_receives_two_fresh_lists_of_floats():
    seen = []

    def metric(a, b):
        seen.append((type(a), type(b), [type(x) for x in a + b], len(a) + len(b), a, b))
        d = math.dist(a, b)
        # Vandalise the arguments: the index must not care.
        a.append(99.0)
        b.clear()
        return d

    index = _zelk.NearestNeighborsGNAT(max_num_pts_per_leaf=3, degree=2, min_degree=2)
    index.set_distance_function(metric)
    index.add_list(np.arange(12, dtype=np.int64).reshape(6, 2))
    index.add(np.array([7, 7], dtype=np.int16))
    index.nearest(np.array([1.0, 1.0], dtype=np.float32))
    assert len(seen) > 10
    for ta, tb, items, length, a, b in seen:
        assert ta is list and tb is list
        assert set(items) == {float} and length == 4
    lists = [a for *_, a, _ in seen] + [b for *_, b in seen]
    assert len({id(x) for x in lists}) == len(lists)
    assert sorted(a.tolist() for a in index.list()) == sorted(
        [[float(2 * i), float(2 * i + 1)] for i in range(6)] + [[7.0, 7.0]]
    )
    assert index.nearest([7.2, 7.0])[1].tolist() == [7.0, 7.0]


def test_coordinates_reach_the_metric_exactly():
    received = []
    special = [float("nan"), float("inf"), -float("inf"), -0.0, 5e-324, 1.0000000000000002]

    def metric(a, b):
        received.extend([a, b])
        return 0.0

    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add([])
    index.add(special)
    index.nearest([0.1])
    assert [] in received and [0.1] in received
    got = next(r for r in received if len(r) == len(special))
    assert [math.copysign(1, x) for x in got] == [math.copysign(1, x) for x in special]
    assert math.isnan(got[0]) and got[1:] == special[1:]


class FloatClass(float):
    """A class used as the metric: calling it builds a float subclass."""

    def __new__(cls, a, b):
        return super().__new__(cls, math.dist(a, b))


class Constant:
    def __init__(self, value):
        self.value = value

    def __call__(self, a, b):
        return self.value


ACCEPTED_RESULTS = [  # (metric result, the double the index uses)
    (3, 3.0),
    (True, 1.0),
    (np.float64(2.5), 2.5),
    (np.float32(0.5), 0.5),
    (np.int64(4), 4.0),
    (FloatClass([0.0], [1.5]), 1.5),
]


@pytest.mark.parametrize(("result", "value"), ACCEPTED_RESULTS)
def test_results_that_convert_to_a_double(result, value):
    index = populated(Constant(result))
    # Every point lies at exactly `value` from the query, so a radius search sees it.
    assert len(index.nearest_r([0.0, 0.0], value)[0]) == 60
    assert index.nearest_r([0.0, 0.0], math.nextafter(value, 0.0))[0] == []


@pytest.mark.parametrize("result", ["1.0", None, [1.0], 1j, 2**2000], ids=["str", "None", "list", "complex", "huge int"])
def test_results_that_do_not_convert_are_a_runtime_error(result):
    metric = Constant(1.0)
    index = populated(metric)
    metric.value = result
    with pytest.raises(RuntimeError, match=CAST):
        index.nearest([0.0, 0.0])
    index.set_distance_function(math.dist)
    assert index.nearest(spread(60)[17])[0] == 17


CALLABLES = {
    "function": lambda a, b: math.dist(a, b),
    "builtin": math.dist,
    "class": FloatClass,
    "instance": Constant(0.0),
    "partial": functools.partial(lambda scale, a, b: scale * math.dist(a, b), 2.0),
    "bound method": Constant(0.0).__call__,
}


@pytest.mark.parametrize("metric", CALLABLES.values(), ids=CALLABLES.keys())
def test_any_callable_is_accepted(metric):
    index = populated(metric)
    assert index.size() == 60
    assert index.nearest([0.0, 0.0])[1].shape == (2,)


@pytest.mark.parametrize("bad", [None, 5, "math.dist", [math.dist]])
def test_a_non_callable_is_refused_and_the_previous_metric_stays(recorder, bad):
    index = populated(recorder)
    recorder.reset()
    with pytest.raises(TypeError, match="incompatible"):
        index.set_distance_function(bad)
    assert recorder.calls == []
    index.nearest([0.0, 0.0])
    assert recorder.calls


def test_the_index_holds_one_reference_to_its_metric():
    def f(a, b):
        return math.dist(a, b)

    def g(a, b):
        return math.dist(a, b)

    base_f, base_g = sys.getrefcount(f), sys.getrefcount(g)
    index = populated(f, 120)
    assert sys.getrefcount(f) == base_f + 1
    index.set_distance_function(f)
    assert sys.getrefcount(f) == base_f + 1
    index.add_list(spread(30))
    index.nearest_k([0.0, 0.0], 5)
    assert sys.getrefcount(f) == base_f + 1
    index.set_distance_function(g)
    assert (sys.getrefcount(f), sys.getrefcount(g)) == (base_f, base_g + 1)
    del index
    assert sys.getrefcount(g) == base_g


@pytest.mark.parametrize("n", [0, 1, 51])
def test_installing_on_a_tree_that_needs_no_split_calls_nothing(recorder, n):
    index = _zelk.NearestNeighborsGNAT()
    index.add_list(spread(n))
    index.set_distance_function(recorder)
    assert recorder.calls == []
    index.clear()
    index.set_distance_function(recorder)
    assert recorder.calls == []


def test_installing_on_a_populated_index_rebuilds_with_the_new_metric(recorder):
    index = populated(math.dist)
    index.set_distance_function(recorder)
    assert len(recorder.calls) >= 8 * 59
    recorder.reset()
    index.clear()
    index.set_distance_function(recorder)
    assert recorder.calls == []


OPERATIONS = {  # name: (call, the point the first distance is asked for)
    "add": (lambda index, handle: index.add([0.5, 0.5]), (0.5, 0.5)),
    "add_list": (lambda index, handle: index.add_list([[0.5, 0.5]]), (0.5, 0.5)),
    "nearest": (lambda index, handle: index.nearest([0.5, 0.5]), (0.5, 0.5)),
    "nearest_k": (lambda index, handle: index.nearest_k([0.5, 0.5], 4), (0.5, 0.5)),
    "nearest_r": (lambda index, handle: index.nearest_r([0.5, 0.5], 0.1), (0.5, 0.5)),
    "remove": (lambda index, handle: index.remove(handle), (9.0, 9.0)),
}


@pytest.mark.parametrize(("operation", "first"), OPERATIONS.values(), ids=OPERATIONS.keys())
def test_an_exception_from_the_metric_passes_through_unchanged(operation, first):
    metric = FaultyMetric()
    index = populated(metric)
    handle = index.add([9.0, 9.0])
    metric.failing = True
    with pytest.raises(MetricFault) as excinfo:
        operation(index, handle)
    assert excinfo.value is metric.raised[0]
    assert excinfo.value.args == ("no distance for", first)
    # The traceback still reaches into the metric that raised.
    frames = [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]
    assert frames[-1] == "__call__"
    metric.failing = False
    assert index.size() == 61
    assert index.nearest([9.0, 9.0])[0] == 60


def test_a_metric_that_fails_in_the_rebuild_of_its_installation_is_not_installed():
    metric = FaultyMetric()
    metric.failing = True
    index = populated(math.dist)
    before = sorted(a.tolist() for a in index.list())
    with pytest.raises(MetricFault):
        index.set_distance_function(metric)
    assert index.size() == 60
    assert sorted(a.tolist() for a in index.list()) == before
    # The old metric and its tree still answer; the failed one is never called again.
    metric.raised.clear()
    assert index.nearest(before[7])[1].tolist() == before[7]
    assert not metric.raised


def test_points_of_different_lengths_reach_the_metric_as_they_are():
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add([1.0])
    index.add([1.0, 2.0])
    with pytest.raises(ValueError, match="same number of dimensions"):
        index.nearest([1.0])
