"""The compiled vector search: leaves measured in runs, against brute force with the same kernel, bit for bit."""

import numpy as np
import pytest

import zelk
from zelk import metrics
from zelk_helpers import brute_rows as brute

# Rows past eight coordinates stop their sums early against a search's bound; shorter ones never do.
DIMS = [3, 12, 21]
# Around the length of a run of leaf points measured in one call, and several runs.
LEAF_SIZES = [15, 16, 17, 60]
METRICS = ["euclidean", "manhattan", "chebyshev", "hamming", "angular", metrics.minkowski(3)]


def grid(rng, n, dim):
    # Few whole coordinates: duplicates and equal distances everywhere, so ties by id are tested.
    # Shifted off zero, which angular refuses.
    return rng.integers(1, 4, size=(n, dim)).astype(np.float64)


@pytest.mark.parametrize("leaf_size", LEAF_SIZES)
@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("metric", METRICS, ids=str)
def test_answers_are_brute_force_with_ties_and_removals(metric, dim, leaf_size):
    rng = np.random.default_rng([dim, leaf_size])
    points = grid(rng, 300, dim)
    index = zelk.Index(metric, degree=4, min_degree=2, max_degree=6, leaf_size=leaf_size)
    index.add_many(points[:200])
    for row in points[200:]:
        index.add(row)
    live = set(range(300))
    for i in rng.choice(300, 90, replace=False).tolist():
        index.remove(i)
        live.discard(i)
    queries = np.vstack([grid(rng, 6, dim), points[:2]])
    many = index.query_many(queries, 7)
    radius = float(np.median(metrics.get(metric).distances(queries[0], points)))
    within = index.query_radius_many(queries, radius)
    for row, query in enumerate(queries):
        expected = brute(metric, points, live, query, k=7)
        assert (many[0][row].tolist(), many[1][row].tolist()) == expected
        distances, ids = index.query(query, 7)
        assert (distances.tolist(), ids.tolist()) == expected
        expected = brute(metric, points, live, query, r=radius)
        assert (within[row][0].tolist(), within[row][1].tolist()) == expected


def measured_share(metric, points, queries, **params):
    """The share of the points the tree measures per query, counted through a Python metric of the same values."""
    calls = 0

    def counting(a, b):
        nonlocal calls
        calls += 1
        return metrics.get(metric)(a, b)

    index = zelk.Index(counting, **params)
    index.add_many(list(points))
    index.query_many(list(queries), 10)
    return calls / len(queries) / len(points)


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "angular", "chebyshev"])
def test_a_batch_the_tree_cannot_prune_scans_to_the_same_answers(metric):
    # Forty coordinates of three values: far too many dimensions to prune, and ties everywhere.
    rng = np.random.default_rng(7)
    points = grid(rng, 2600, 40)
    points[100:140] = points[0]
    params = metrics.get(metric).tree_defaults
    index = zelk.Index(metric, **params)
    index.add_many(points)
    removed = rng.choice(2600, 300, replace=False).tolist() + [0, 101]
    for i in removed:
        index.remove(i)
    queries = np.vstack([grid(rng, 70, 40), points[:3]])
    assert measured_share(metric, points[:600], queries[:8], **params) > 0.5  # the premise: a scan
    live = set(range(2600)) - set(removed)
    for k in (1, 10):
        batch = index.query_many(queries, k)
        for row in (0, 1, 40, 69, 70, 71, 72):
            single = index.query(queries[row], k)
            assert batch[0][row].tolist() == single[0].tolist()
            assert batch[1][row].tolist() == single[1].tolist()
            assert (single[0].tolist(), single[1].tolist()) == brute(metric, points, live, queries[row], k=k)
    assert index.query_many(queries, 10, workers=4)[1].tolist() == index.query_many(queries, 10)[1].tolist()
    radius = float(np.quantile(metrics.get(metric).distances(queries[0], points), 0.05))
    within = index.query_radius_many(queries, radius, workers=3)
    for row in (0, 40, 69, 72):
        single = index.query_radius(queries[row], radius)
        assert (within[row][0].tolist(), within[row][1].tolist()) == (single[0].tolist(), single[1].tolist())
        assert (single[0].tolist(), single[1].tolist()) == brute(metric, points, live, queries[row], r=radius)
