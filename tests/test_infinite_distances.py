"""Exact answers for extended metrics (+inf between clusters) and for distances at the largest doubles."""

import math
import sys

import hypothesis.strategies as st
import pytest
from hypothesis import HealthCheck, given, settings

from helpers import (
    CLUSTER_SPACES,
    PARAMS,
    ClusterMetric,
    assert_knn_result,
    assert_radius_result,
    new_index,
    radii_through,
)

QUERIES = [(0.0, 2.0, 2.0), (1.0, 0.0, 4.0), (2.0, 9.0, 9.0), (7.0, 1.0, 1.0)]  # the last in no cluster


def check_searches(index, live, metric, queries):
    """k-nearest for every k up to past the size, and radius searches through every distance."""
    for q in queries:
        for k in sorted({1, 2, 3, len(live), len(live) + 1}):
            assert_knn_result(index.nearest_k(list(q), k), live, q, k, metric)
        for r in radii_through(metric, live.values(), q):
            assert_radius_result(index.nearest_r(list(q), r), live, q, r, metric)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(CLUSTER_SPACES, st.sampled_from(sorted(PARAMS)), st.integers(0, 2**32 - 1), st.booleans(), st.randoms())
def test_searches_and_removals_match_brute_force(space, params, seed, bulk, rng):
    metric, points = space
    index = new_index(metric, *PARAMS[params])
    index.set_seed(seed)
    handles = index.add_list([list(p) for p in points]) if bulk else [index.add(list(p)) for p in points]
    live = dict(enumerate(points))
    check_searches(index, live, metric, QUERIES + points[:2])

    # Every removal must find its handle: a search that prunes wrongly misses it.
    for i in rng.sample(sorted(live), len(live) // 2 + 1):
        assert index.remove(handles[i]) is True
        assert index.remove(handles[i]) is False
        del live[i]
    assert index.size() == len(live)
    if live:
        check_searches(index, live, metric, QUERIES + points[:2])


# (points, query, search, metric): the reproductions of the fault, at degree 2 and leaf size 1.
FIXED = [
    # A split child whose points all lie at +inf from its pivot had its radii set to [0, 0].
    ([(1, 1), (1, 1), (-1, 1), (0, 1)], (0, 1), ("r", 0.0), ClusterMetric()),
    # A pivot whose distance overflowed to +inf ruled out a sibling that holds both answers.
    ([(0, 0, 1), (0, 0, 0), (0, 0, 0), (0, 0, 2)], (0, 0, -2), ("k", 2), ClusterMetric(2.0**1022)),
    ([(0, 0, 1), (0, 0, 0), (0, 0, 0), (0, 0, 2)], (0, 0, -2), ("r", 2.0**1023), ClusterMetric(2.0**1022)),
    ([(0, 0, 1), (0, 0, 0), (0, 0, 0), (0, 0, 2)], (0, 0, -2), ("r", sys.float_info.max), ClusterMetric(2.0**1022)),
]


@pytest.mark.parametrize(("points", "query", "search", "metric"), FIXED)
def test_fixed_cases(points, query, search, metric):
    index = new_index(metric, 2, 1, 2, 1, 0)
    index.set_seed(0)
    index.add(list(map(float, points[0])))
    index.add_list([list(map(float, p)) for p in points[1:]])
    live = {i: tuple(map(float, p)) for i, p in enumerate(points)}
    kind, value = search
    if kind == "k":
        assert_knn_result(index.nearest_k(list(query), value), live, query, value, metric)
    else:
        assert_radius_result(index.nearest_r(list(query), value), live, query, value, metric)
