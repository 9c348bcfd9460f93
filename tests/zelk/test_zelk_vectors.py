"""The compiled vector search: leaves measured in runs, against brute force with the same kernel, bit for bit."""

import numpy as np
import pytest

import zelk
from zelk import metrics

# Rows past eight coordinates stop their sums early against a search's bound; shorter ones never do.
DIMS = [3, 12, 21]
# Around the length of a run of leaf points measured in one call, and several runs.
LEAF_SIZES = [15, 16, 17, 60]
METRICS = ["euclidean", "manhattan", "chebyshev", "hamming", "angular", metrics.minkowski(3)]


def grid(rng, n, dim):
    # Few whole coordinates: duplicates and equal distances everywhere, so ties by id are tested.
    # Shifted off zero, which angular refuses.
    return rng.integers(1, 4, size=(n, dim)).astype(np.float64)


def brute(metric, points, live, query, k=None, r=None):
    ids = np.array(sorted(live))
    distances = metrics.get(metric).distances(query, points[ids])
    ranked = sorted(zip(distances.tolist(), ids.tolist()))
    if r is not None:
        ranked = [(d, i) for d, i in ranked if d <= r]
    if k is not None:
        ranked = ranked[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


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
