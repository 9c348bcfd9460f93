"""zelk.Index answers exactly, ties by id, for extended metrics and for distances at the largest doubles."""

import math
import pickle
import random

import hypothesis.strategies as st
import pytest
from helpers import CLUSTER_SPACES, PARAMS, radii_through
from hypothesis import HealthCheck, given, settings
from zelk_helpers import assert_answer, brute_k, brute_r

import zelk

QUERIES = [(0.0, 2.0, 2.0), (1.0, 0.0, 4.0), (2.0, 9.0, 9.0), (7.0, 1.0, 1.0)]  # the last in no cluster


def make_index(metric, params, seed):
    degree, min_degree, max_degree, leaf_size, removed_cache_size, rebalancing = PARAMS[params]
    return zelk.Index(metric, degree=degree, min_degree=min_degree, max_degree=max_degree, leaf_size=leaf_size,
                      removed_cache_size=removed_cache_size, rebalancing=rebalancing, seed=seed)


def check_queries(index, live, metric, queries):
    for q in queries:
        for k in sorted({1, 2, 3, len(live), len(live) + 1}):
            assert_answer(index.query(q, k=k), brute_k(live, metric, q, k))
        for r in radii_through(metric, live.values(), q):
            assert_answer(index.query_radius(q, r), brute_r(live, metric, q, r))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(CLUSTER_SPACES, st.sampled_from(sorted(PARAMS)), st.integers(0, 2**32 - 1), st.booleans(), st.randoms())
def test_answers_and_removals_match_brute_force(space, params, seed, bulk, rng):
    metric, points = space
    index = make_index(metric, params, seed)
    ids = index.add_many(points).tolist() if bulk else [index.add(p) for p in points]
    live = dict(zip(ids, points))
    check_queries(index, live, metric, QUERIES + points[:2])

    for i in rng.sample(sorted(live), len(live) // 2 + 1):
        assert index.remove(i) is True
        del live[i]
    assert len(index) == len(live)
    check_queries(index, live, metric, QUERIES + points[:2])
    # Through the index file: bounds of +inf and near the largest double are kept exactly.
    check_queries(pickle.loads(pickle.dumps(index)), live, metric, QUERIES + points[:2])


def clusters(a, b):
    """|x - y| inside a cluster (the second coordinate), +inf between clusters."""
    return abs(a[0] - b[0]) if a[1] == b[1] else math.inf


def huge(a, b):
    """A metric whose values reach 1e308; those of four units overflow to +inf."""
    return 5e307 * (abs(a[0] - b[0]) + abs(a[1] - b[1]))


def test_many_clusters_at_infinite_distance():
    rng = random.Random(1000)
    points = [(rng.randrange(10), rng.randrange(1000)) for _ in range(2000)]
    index = zelk.Index(clusters)
    index.add_many(points)
    live = dict(enumerate(points))
    for _ in range(200):
        q = (rng.randrange(10), rng.randrange(1000))
        assert_answer(index.query_radius(q, 1), brute_r(live, clusters, q, 1))
        assert_answer(index.query(q, k=1), brute_k(live, clusters, q, 1))


# (metric, points, query, keywords, how the points are added, search): the reproductions of the fault.
FIXED = [
    (clusters, [(1, 1), (1, 1), (1, -1), (1, 0)], (1, 0), {}, "add_many", ("radius", 0)),
    (huge, [(0, 1), (0, 0), (0, 0), (0, 2)], (0, -2), {"removed_cache_size": 0}, "add, add_many", ("k", 1)),
    (huge, [(0, 1), (0, 0), (0, 0), (0, 2)], (0, -2), {"removed_cache_size": 0}, "add, add_many", ("radius", 1e308)),
]


@pytest.mark.parametrize(("metric", "points", "query", "keywords", "how", "search"), FIXED)
def test_fixed_cases_at_degree_two_and_leaf_size_one(metric, points, query, keywords, how, search):
    index = zelk.Index(metric, degree=2, min_degree=1, max_degree=2, leaf_size=1, seed=0, **keywords)
    if how == "add_many":
        index.add_many(points)
    else:
        index.add(points[0])
        index.add_many(points[1:])
    live = dict(enumerate(points))
    kind, value = search
    if kind == "k":
        assert_answer(index.query(query, k=value), brute_k(live, metric, query, value))
    else:
        assert_answer(index.query_radius(query, value), brute_r(live, metric, query, value))
