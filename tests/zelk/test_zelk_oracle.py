"""zelk.Index answers exactly as brute force does, distances and tie order included, in every space."""

import random

import numpy as np
import pytest
from zelk_helpers import SPACES, assert_answer, brute_k, brute_r

import zelk

# (n, leaf_size, removed_cache_size): a single leaf, a split tree, and a tree rebuilt often.
SHAPES = [(1, 50, 500), (40, 50, 500), (300, 4, 500), (300, 6, 3)]
KS = [1, 3, 10, 400]


def build(metric, points, leaf_size, removed_cache_size, bulk):
    index = zelk.Index(
        metric, degree=4, min_degree=2, max_degree=6, leaf_size=leaf_size, removed_cache_size=removed_cache_size
    )
    if bulk:
        assert index.add_many(points).tolist() == list(range(len(points)))
    else:
        assert [index.add(p) for p in points] == list(range(len(points)))
    return index


def check_queries(index, live, metric, queries):
    for q in queries:
        for k in KS:
            assert_answer(index.query(q, k=k), brute_k(live, metric, q, k))
        # Radii at stored distances: the sphere passes exactly through points.
        distances = sorted({float(metric(q, p)) for p in live.values()})
        for r in distances[:: max(1, len(distances) // 3)] + [0.0]:
            assert_answer(index.query_radius(q, r), brute_r(live, metric, q, r))
    distances, ids = index.query_many(queries, k=3)
    for row, q in enumerate(queries):
        expected = brute_k(live, metric, q, 3)
        pad = 3 - len(expected[0])
        assert distances[row].tolist() == expected[0] + [np.inf] * pad
        assert ids[row].tolist() == expected[1] + [-1] * pad
    assert index.ids().tolist() == sorted(live)
    assert len(index) == len(live)


@pytest.mark.parametrize(("space", "metric", "make"), SPACES, ids=[s[0] for s in SPACES])
@pytest.mark.parametrize(("n", "leaf_size", "removed_cache_size"), SHAPES)
@pytest.mark.parametrize("bulk", [True, False], ids=["add_many", "add"])
def test_answers_match_brute_force_through_removals_and_a_reload(
    space, metric, make, n, leaf_size, removed_cache_size, bulk, tmp_path
):
    rng = random.Random(f"{space}-{n}-{leaf_size}-{bulk}")
    points = make(rng, n)
    queries = make(rng, 4) + points[:2]
    index = build(metric, points, leaf_size, removed_cache_size, bulk)
    live = dict(enumerate(points))
    check_queries(index, live, metric, queries)

    for i in rng.sample(sorted(live), len(live) // 3):
        assert index.remove(i) is True
        del live[i]
    check_queries(index, live, metric, queries)

    index.save(tmp_path / "index.zelk")
    loaded = zelk.Index.load(tmp_path / "index.zelk", metric)
    check_queries(loaded, live, metric, queries)

    # Removals of loaded points, past removed_cache_size, then new points among them.
    for i in rng.sample(sorted(live), len(live) // 2):
        assert loaded.remove(i) is True
        assert loaded.remove(i) is False
        del live[i]
    check_queries(loaded, live, metric, queries)
    extra = make(rng, 20)
    new_ids = loaded.add_many(extra).tolist()
    assert new_ids == list(range(n, n + 20))
    live.update(zip(new_ids, extra))
    check_queries(loaded, live, metric, queries)
