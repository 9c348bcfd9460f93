"""Coordinate metrics skip whole nodes, and runs of a leaf's points, by the box of their points: the answers stay
brute force's, bit for bit, however the boxes had to follow the points (adds outside every box, removals, purges,
a save and a load)."""

import numpy as np
import pytest

import zelk
from zelk_helpers import brute_rows as brute

BOXED = ["euclidean", "manhattan", "chebyshev"]
# Small enough that a tree of a few hundred points has many leaves and levels, and so many boxes.
SHAPE = {"degree": 4, "min_degree": 2, "max_degree": 6, "leaf_size": 8}


def check(index, metric, points, live, queries, k=5):
    """Every query's k nearest and its points within the k-th distance (ties on the sphere), single and batched."""
    many = index.query_many(queries, k)
    for row, query in enumerate(queries):
        expected = brute(metric, points, live, query, k=k)
        assert (many[0][row].tolist(), many[1][row].tolist()) == expected
        assert [a.tolist() for a in index.query(query, k)] == list(expected)
        radius = expected[0][-1]
        assert [a.tolist() for a in index.query_radius(query, radius)] == list(
            brute(metric, points, live, query, r=radius))


def whole(rng, n, dim, top=4):
    # Whole coordinates: duplicates, and points on the faces of boxes at the very distance of an answer.
    return rng.integers(0, top, size=(n, dim)).astype(np.float64)


@pytest.mark.parametrize("dim", [1, 4, 9, 16])
@pytest.mark.parametrize("metric", BOXED)
def test_boxes_follow_adds_removals_purges_and_a_load(metric, dim, tmp_path):
    rng = np.random.default_rng(dim)
    # Each later point lies outside every box built so far: the boxes must widen on the way down.
    points = np.vstack([whole(rng, 150, dim), whole(rng, 150, dim) * 3 - 4, whole(rng, 100, dim, 2) + 8])
    index = zelk.Index(metric, **SHAPE)
    index.add_many(points[:150])
    live = set(range(150))
    queries = np.vstack([whole(rng, 4, dim, 12) - 4, points[[0, 200, 350]], points[:2] + 0.5])
    for i in range(150, 400):
        index.add(points[i])
        live.add(i)
    check(index, metric, points, live, queries)
    for i in rng.choice(400, 250, replace=False).tolist():
        index.remove(i)
        live.discard(i)
    check(index, metric, points, live, queries)
    index.save(tmp_path / "boxes.zelk")
    loaded = zelk.Index.load(tmp_path / "boxes.zelk", metric)
    check(loaded, metric, points, live, queries)
    # Points again past the loaded boxes.
    extra = whole(rng, 60, dim, 3) * 5 - 9
    for j, row in enumerate(extra):
        assert loaded.add(row) == 400 + j
    check(loaded, metric, np.vstack([points, extra]), live | set(range(400, 460)), queries)


# Powers of two keep the grid's differences exact, so the metric's triangle inequality holds to the bit.
@pytest.mark.parametrize("scale", [2.0**-530, 2.0**-1000, 2.0**500, 2.0**1000])
@pytest.mark.parametrize("metric", BOXED)
def test_boxes_hold_where_the_kernel_rescales_its_sums(metric, scale):
    # Sums below 2**-900 or past the largest double: the euclidean kernel recomputes them scaled.
    rng = np.random.default_rng(7)
    points = whole(rng, 300, 4, 6) * scale
    index = zelk.Index(metric, **SHAPE)
    index.add_many(points)
    queries = np.vstack([whole(rng, 4, 4, 8) * scale, points[:2]])
    check(index, metric, points, set(range(300)), queries)


# Leaves of several runs of 16 points, so that runs inside a leaf, not only nodes, are skipped by their boxes.
RUNS_SHAPE = {"degree": 4, "min_degree": 2, "max_degree": 6, "leaf_size": 70}


@pytest.mark.parametrize("dim", [1, 4, 8, 16])
@pytest.mark.parametrize("metric", BOXED)
def test_leaf_runs_follow_a_build_adds_removals_purges_and_a_load(metric, dim, tmp_path):
    rng = np.random.default_rng(100 + dim)
    points = np.vstack([whole(rng, 600, dim, 5), whole(rng, 300, dim, 3) * 4 - 6, whole(rng, 100, dim, 2) + 9])
    index = zelk.Index(metric, **RUNS_SHAPE)
    index.add_many(points[:600])
    live = set(range(600))
    queries = np.vstack([whole(rng, 5, dim, 14) - 5, points[[0, 650, 950]], points[:2] + 0.5])
    check(index, metric, points, live, queries, k=12)
    # Appended points land past their run's box, start runs of their own, and split leaves.
    for i in range(600, 1000):
        index.add(points[i])
        live.add(i)
    check(index, metric, points, live, queries, k=12)
    # Enough removals for purges: leaves closed up where they lie, subtrees rebuilt.
    for i in rng.choice(1000, 700, replace=False).tolist():
        index.remove(i)
        live.discard(i)
    check(index, metric, points, live, queries, k=12)
    index.save(tmp_path / "runs.zelk")
    loaded = zelk.Index.load(tmp_path / "runs.zelk", metric)
    check(loaded, metric, points, live, queries, k=12)
    extra = whole(rng, 90, dim, 3) * 6 - 11
    for j, row in enumerate(extra):
        assert loaded.add(row) == 1000 + j
    check(loaded, metric, np.vstack([points, extra]), live | set(range(1000, 1090)), queries, k=12)


@pytest.mark.parametrize("metric", BOXED)
def test_leaf_runs_of_points_at_one_position(metric):
    # A leaf that cannot be cut (every point alike) beside one that can, and ties across both.
    points = np.vstack([np.full((300, 4), 2.0), np.full((40, 4), 3.0), np.eye(4)])
    index = zelk.Index(metric, **RUNS_SHAPE)
    index.add_many(points)
    for row in np.full((30, 4), 2.0):
        index.add(row)
    points = np.vstack([points, np.full((30, 4), 2.0)])
    queries = np.array([[2.0, 2.0, 2.0, 2.0], [2.5, 2.5, 2.5, 2.5], [0.0, 0.0, 0.0, 0.0]])
    check(index, metric, points, set(range(len(points))), queries, k=40)
