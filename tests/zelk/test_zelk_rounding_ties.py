"""A computed metric keeps the triangle inequality only up to its rounding. On a grid scaled by a number
that is not a power of two, sums of distances that tie exactly come out an ulp apart, and a pruning test
that trusted them bit for bit dropped a point tying the k-th answer, whose lower id should have won the
tie. The answers, ids included, must be brute force's."""

import numpy as np
import pytest

import zelk
from zelk import metrics
from zelk_helpers import brute_k, brute_rows

# A deep tree of small leaves: many pruning tests per query.
SHAPE = {"degree": 3, "min_degree": 2, "max_degree": 5, "leaf_size": 4}
SCALES = [7.7, 1e-5, 1e-150, 1e-300]


def grid(seed, n, scale, low=-2, high=3):
    rng = np.random.default_rng(seed)
    return rng.integers(low, high, size=(n, 3)).astype(np.float64) * scale


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "chebyshev", {"name": "minkowski", "p": 3}])
def test_ties_on_scaled_grids_go_to_the_lowest_id(metric, scale):
    spec = metrics.get(metric) if isinstance(metric, dict) else metric
    for seed in range(4):
        points, queries = grid(seed, 300, scale), grid(seed + 100, 20, scale)
        index = zelk.Index(metric, seed=seed, **SHAPE)
        index.add_many(points)
        live = set(range(len(points)))
        many = index.query_many(queries, 7)
        for row, query in enumerate(queries):
            expected = brute_rows(spec, points, live, query, k=7)
            assert (many[0][row].tolist(), many[1][row].tolist()) == expected
            radius = expected[0][-1]
            assert [a.tolist() for a in index.query_radius(query, radius)] == list(
                brute_rows(spec, points, live, query, r=radius))


def test_ties_under_angular_go_to_the_lowest_id():
    # Directions on a grid away from the origin: many equal angles, none of them exact in doubles.
    for seed in range(4):
        points, queries = grid(seed, 300, 0.3, 1, 5), grid(seed + 100, 20, 0.3, 1, 5)
        index = zelk.Index("angular", seed=seed, **SHAPE)
        index.add_many(points)
        many = index.query_many(queries, 7)
        for row, query in enumerate(queries):
            assert (many[0][row].tolist(), many[1][row].tolist()) == brute_rows(
                "angular", points, set(range(len(points))), query, k=7)


def test_ties_under_a_python_metric_go_to_the_lowest_id():
    def chebyshev(a, b):
        return float(np.max(np.abs(a - b)))

    points, queries = grid(1, 300, 7.7), grid(101, 20, 7.7)
    index = zelk.Index(chebyshev, seed=1, **SHAPE)
    ids = index.add_many(list(points))
    live = dict(zip(ids.tolist(), points))
    for query in queries:
        distances, found = index.query(query, 7)
        assert (distances.tolist(), found.tolist()) == tuple(brute_k(live, chebyshev, query, 7))
