import math
import operator
import random
import re

import pytest

import _zelk


def euclidean(a, b):
    return math.dist(a, b)


class RecordingMetric:
    """A Euclidean metric that logs every pair it is called with."""

    def __init__(self, metric=euclidean):
        self.metric = metric
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((tuple(a), tuple(b)))
        return self.metric(a, b)

    def reset(self):
        self.calls.clear()


def brute_force_k(points, query, k, metric=euclidean):
    """Distances of the k nearest of points (a list of coordinate tuples), ascending."""
    return sorted(metric(query, p) for p in points)[:k]


def brute_force_r(points, query, radius, metric=euclidean):
    return sorted(d for d in (metric(query, p) for p in points) if d <= radius)


@pytest.fixture
def rng():
    return random.Random(20261218)


@pytest.fixture
def recorder():
    return RecordingMetric()


@pytest.fixture
def index(recorder):
    idx = _zelk.NearestNeighborsGNAT()
    idx.set_distance_function(recorder)
    return idx


NO_NEIGHBOR = "^" + re.escape("No nearest neighbor found.") + "$"


def manhattan(a, b):
    """Exact on small integer coordinates, so ties and bounds are met exactly."""
    return sum(map(abs, map(operator.sub, a, b)))


def assert_knn_result(result, live, query, k, metric=euclidean):
    """Checks a nearest_k result against the live points (a dict: dataset index -> coordinates).

    Distances must match brute force in order; identities are checked modulo ties:
    every point closer than the last distance returned must be there.
    """
    indices, arrays = result
    assert len(indices) == len(arrays) == min(k, len(live))
    assert len(set(indices)) == len(indices)
    for i, array in zip(indices, arrays):
        assert i in live, f"dataset index {i} is not a live point"
        assert tuple(array) == live[i]
    got = [metric(query, live[i]) for i in indices]
    assert got == brute_force_k(live.values(), query, k, metric)
    if got:
        closer = {i for i, p in live.items() if metric(query, p) < got[-1]}
        assert closer <= set(indices)


def assert_radius_result(result, live, query, radius, metric=euclidean):
    """Checks a nearest_r result from both sides: all inside are returned, nothing outside is."""
    indices, arrays = result
    assert len(indices) == len(arrays)
    for i, array in zip(indices, arrays):
        assert i in live, f"dataset index {i} is not a live point"
        assert tuple(array) == live[i]
    assert sorted(indices) == sorted(i for i, p in live.items() if metric(query, p) <= radius)
    got = [metric(query, live[i]) for i in indices]
    assert got == sorted(got)


def foreign_vector(coords):
    """A Vector built in Python: remove never finds it, since add stores only converted copies."""
    v = _zelk.Vector()
    for x in coords:
        v.push_back(x)
    return v
