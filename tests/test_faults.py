"""A metric that fails at any moment, or returns nonsense, never leaves a broken index."""

import math
import random

import numpy as np
import pytest

import _zelk
from helpers import NO_NEIGHBOR, FaultyMetric, MetricFault


def small_params():
    # Tiny leaves and degrees: splits, cascades and rebuilds happen within a few calls.
    return dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=3, removed_cache_size=3)


def workload(index, metric, points, path):
    """Adds, a bulk load, splits, rebuilds (pivot and cache), removals, queries, a metric change, a load."""
    rng = random.Random(5)
    handles = []
    steps = [
        lambda: handles.extend(index.add_list(np.array(points[:12]))),
        lambda: [handles.append(index.add(p)) for p in points[12:24]],
        lambda: index.nearest(points[3]),
        lambda: index.nearest_k(points[7], 4),
        lambda: index.nearest_r(points[9], 0.4),
        lambda: [index.remove(h) for h in rng.sample(handles, 6)],
        lambda: index.set_distance_function(metric),
        lambda: [index.remove(h) for h in handles[1:3]],
        lambda: index.save(path),
        # Re-marking the removed points of the file needs the metric.
        lambda: index.load(path),
        lambda: [handles.append(index.add(p)) for p in points[24:30]],
        lambda: index.clear(),
        lambda: handles.extend(index.add_list(points[30:40])),
    ]
    failures = 0
    for step in steps:
        try:
            step()
        except MetricFault:
            failures += 1
    return failures


def assert_consistent(index, path, metric=math.dist):
    """Every held point is counted, listed, indexed, found by exact queries and survives a save and load."""
    listed = [tuple(a) for a in index.list()]
    assert len(listed) == index.size()
    index.save(path)
    reloaded = _zelk.NearestNeighborsGNAT()
    reloaded.set_distance_function(metric)
    reloaded.load(path)
    assert sorted(tuple(a) for a in reloaded.list()) == sorted(listed)
    if not listed:
        with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
            index.nearest([0.0, 0.0])
        return
    indices, arrays = index.nearest_k([0.0, 0.0], index.size())
    assert sorted(tuple(a) for a in arrays) == sorted(listed)
    assert all(isinstance(i, int) for i in indices)
    for point in set(listed):
        found, coords = index.nearest(list(point))
        assert metric(tuple(coords), point) == 0.0
        within = index.nearest_r(list(point), 0.0)[1]
        assert len(within) == listed.count(point) + sum(
            1 for q in set(listed) if q != point and metric(q, point) == 0.0
        )


@pytest.fixture(scope="module")
def points():
    rng = random.Random(11)
    # A few exact duplicates among spread points: ties and zero distances matter here.
    pts = [[round(rng.random(), 3), round(rng.random(), 3)] for _ in range(34)]
    return pts + pts[:6]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "index.txt")


def total_calls(points, path):
    metric = FaultyMetric()
    index = _zelk.NearestNeighborsGNAT(**small_params())
    index.set_distance_function(metric)
    workload(index, metric, points, path)
    return metric.calls


def test_a_metric_failing_at_any_call_leaves_a_consistent_index(points, path):
    calls = total_calls(points, path)
    assert calls > 100
    for fail_at in range(1, calls + 1):
        metric = FaultyMetric(fail_at)
        index = _zelk.NearestNeighborsGNAT(**small_params())
        index.set_distance_function(metric)
        assert workload(index, metric, points, path) == 1, fail_at
        assert_consistent(index, path)


@pytest.mark.parametrize("fail_at", range(1, 40))
def test_a_failed_add_leaves_the_point_out(points, path, fail_at):
    metric = FaultyMetric()
    index = _zelk.NearestNeighborsGNAT(**small_params())
    index.set_distance_function(metric)
    for p in points[:20]:
        index.add(p)
    before = sorted(tuple(a) for a in index.list())
    metric.arm(fail_at)
    try:
        for p in points[20:]:
            index.add(p)
    except MetricFault:
        pass
    after = [tuple(a) for a in index.list()]
    assert len(after) == index.size()
    # Whatever was added before the failure is there, the failed point is not.
    added = sorted(after)
    for p in before:
        assert p in added
    assert_consistent(index, path)
    # The next index handed out follows the last successful insertion.
    handle = index.add([5.0, 5.0])
    assert index.nearest([5.0, 5.0])[0] == len(after)
    assert index.nearest([5.0, 5.0])[1].tolist() == list(handle)


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float for you")


class Answer:
    """A metric whose answer for one chosen call is replaced by `bad`."""

    def __init__(self, bad, at):
        self.bad, self.at, self.calls = bad, at, 0

    def __call__(self, a, b):
        self.calls += 1
        if self.at is None or self.calls == self.at:
            return self.bad
        return math.dist(a, b)


NONSENSE = [  # (answer, exception type when it cannot be a number)
    (float("nan"), None),
    (float("inf"), None),
    (-1.0, None),
    (-0.0, None),
    (None, RuntimeError),
    ("0.5", RuntimeError),
    (RaisingFloat(), RuntimeError),
    (2**2000, RuntimeError),
    (1j, RuntimeError),
]


@pytest.mark.parametrize(("answer", "error"), NONSENSE)
@pytest.mark.parametrize("at", [None, 1, 7, 30, 75])
def test_nonsense_distances_never_break_the_index(points, path, answer, error, at):
    metric = Answer(answer, at)
    index = _zelk.NearestNeighborsGNAT(**small_params())
    index.set_distance_function(metric)
    handles = []
    for step in (
        lambda: handles.extend(index.add_list(np.array(points[:10]))),
        lambda: [handles.append(index.add(p)) for p in points[10:30]],
        lambda: [index.remove(h) for h in handles[::3]],
        lambda: index.nearest_k(points[0], 5),
        lambda: index.nearest_r(points[0], 0.5),
        lambda: index.nearest(points[1]),
    ):
        try:
            step()
        except Exception as exc:  # noqa: BLE001 - only the documented conversion failure may appear
            assert error is not None and isinstance(exc, error), exc
    # Structure holds whatever the numbers were: counted, listed and indexed alike.
    listed = index.list()
    assert len(listed) == index.size()
    index.set_distance_function(math.dist)
    assert_consistent(index, path)
