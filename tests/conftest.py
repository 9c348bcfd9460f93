import math
import random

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
