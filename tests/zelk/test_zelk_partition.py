"""Where the sharded index puts points, and which shards a query asks: never fewer than it needs."""

import math
import random

import numpy as np
import pytest
from helpers import ClusterMetric
from zelk_helpers import SPACES, ints, tuples, words

from zelk import metrics
from zelk._partition import Partition, distances


def absolute(a, b):
    return abs(a - b)


def holey(a, b):
    """Not a number for every pair with a 3 in it."""
    return math.nan if 3 in (a, b) else abs(a - b)


def clustered(rng, n):
    """(cluster, x, y) points for a ClusterMetric: +inf between clusters."""
    return [(rng.randrange(3), rng.randrange(5), rng.randrange(5)) for _ in range(n)]


# Distances at +inf, and near the largest double with sums (and some distances) past it.
EXTENDED = [("clusters-inf", ClusterMetric(), clustered), ("clusters-huge", ClusterMetric(2.0**1021), clustered)]
# The client measures in one call of the kernel under a compiled metric.
COMPILED = [("tuples-euclidean", metrics.euclidean, tuples), ("strings-compiled-levenshtein", metrics.levenshtein, words)]

def grow(metric, batches, shards):
    """A partition that placed the batches in turn, and (point, shard) for every point."""
    partition, first, placed = Partition(shards), 0, []
    for batch in batches:
        partition = partition.with_pivots_from(batch, first)
        homes, partition = partition.placed(distances(metric, batch, partition.pivots), first)
        placed += zip(batch, homes.tolist())
        first += len(batch)
    return partition, placed


@pytest.mark.parametrize(
    ("metric", "make"),
    [row[1:] for row in SPACES + EXTENDED + COMPILED] + [(holey, ints)],
    ids=[row[0] for row in SPACES + EXTENDED + COMPILED] + ["ints-nan"],
)
def test_a_query_asks_every_shard_holding_a_point_within_its_radius(metric, make):
    rng = random.Random(7)
    # Batches smaller than the shards first: some pivots come after points were placed.
    partition, placed = grow(metric, [make(rng, 2), make(rng, 1), make(rng, 300), make(rng, 40)], shards=5)
    assert np.isfinite(partition.weights).all()  # as a saved partition must hold them
    queries = make(rng, 12)
    d = distances(metric, queries, partition.pivots)
    # Radii met exactly by some distance, where rounding matters most.
    radii = sorted({float(metric(q, p)) for q in queries[:2] for p, _ in placed[::9]} - {math.nan})[::3]
    for radius in [0.0, *radii]:
        asked = [partition.may_hold(d, np.full(len(queries), radius), shard) for shard in range(5)]
        for row, query in enumerate(queries):
            for point, home in placed:
                if float(metric(query, point)) <= radius:
                    assert asked[home][row], (query, point, radius)


@pytest.mark.parametrize(("metric", "make"), [row[1:] for row in COMPILED])
def test_compiled_distances_are_the_metrics_values_in_one_call(metric, make):
    rng = random.Random(5)
    points, pivots = make(rng, 30), make(rng, 4)
    want = np.array([[metric(point, pivot) for pivot in pivots] for point in points])
    np.testing.assert_array_equal(distances(metric, points, pivots), want)
    assert distances(metric, points, []).shape == (30, 0)
    assert distances(metric, [], pivots).shape == (0, 4)


@pytest.mark.parametrize(("metric", "make"), [(math.dist, tuples), (SPACES[0][1], words), (absolute, ints)],
                         ids=["tuples", "words", "ints-with-ties"])
def test_a_large_batch_splits_evenly(metric, make):
    partition, placed = grow(metric, [make(random.Random(3), 2000)], shards=4)
    counts = np.bincount([home for _, home in placed], minlength=4)
    assert counts.min() >= 0.8 * 500 and counts.max() <= 1.2 * 500, counts


def test_far_clusters_keep_to_their_shards():
    centres = [0, 1000, 2000, 3000]
    batch = [c + x for c in centres for x in range(-5, 6)]
    homes, partition = Partition(4, centres).placed(distances(absolute, batch, centres), 0)
    assert homes.tolist() == [shard for shard in range(4) for _ in range(11)]
    d = distances(absolute, [1002], centres)
    asked = {r: [bool(partition.may_hold(d, np.array([r]), shard)[0]) for shard in range(4)] for r in (10.0, 1000.0)}
    assert asked == {10.0: [False, True, False, False], 1000.0: [True, True, True, False]}
    assert partition.homes(d).tolist() == [1]


def late_pivots():
    """Point 0 alone makes the first pivot; the others come from a later batch, far away."""
    partition, _ = grow(absolute, [[0.0], [1000.0 + i for i in range(10)] + [2000.0 + i for i in range(10)]], 3)
    return partition, 5.0, 10.0


def rounding():
    """abs() in floating point breaks the triangle inequality: |2.8 - 0.4| - |2.8 - 0.5| > |0.5 - 0.4|."""
    partition, _ = grow(absolute, [[0.4, 100.0], [0.5]], 2)
    return partition, 2.8, abs(2.8 - 0.5)


def tiny_radius():
    """The same with a radius of one unit in the last place, far below the rounding of the distances."""
    x, q = 1.5067156753004491, 1.5067156753004494
    partition, _ = grow(absolute, [[0.17034919685568128, 100.0], [x]], 2)
    return partition, q, abs(q - x)


@pytest.mark.parametrize("case", [late_pivots, rounding, tiny_radius])
def test_a_shard_is_asked_for_points_never_measured_or_met_only_through_rounding(case):
    partition, query, radius = case()
    d = distances(absolute, [query], partition.pivots)
    assert partition.may_hold(d, np.array([radius]), 0)[0]


def huge(a, b):
    return 5e307 * (abs(a[0] - b[0]) + abs(a[1] - b[1]))


def clusters(a, b):
    return abs(a[0] - b[0]) if a[1] == b[1] else math.inf


# (metric, pivots, points, query, radius): the last point lies within the radius of the query.
BEYOND_THE_LARGEST = [
    # The query's distance to the point's pivot overflows; the point is 1e308 from both.
    (huge, [(0, 100), (0, 2)], [(0, 100), (0, 0)], (0, -2), 1e308),
    # The query and the point lie at +inf from every pivot, at distance 0 from each other.
    (clusters, [(0, 1), (0, 3)], [(0, 3), (0, 1), (0, 2)], (0, 2), 0.0),
]


@pytest.mark.parametrize(("metric", "pivots", "points", "query", "radius"), BEYOND_THE_LARGEST)
def test_a_shard_is_asked_where_distances_are_infinite_or_overflow(metric, pivots, points, query, radius):
    homes, partition = Partition(2, pivots).placed(distances(metric, points, pivots), 0)
    assert partition.may_hold(distances(metric, [query], pivots), np.array([radius]), homes[-1])[0]


def test_round_robin_places_point_i_on_shard_i_mod_shards_and_asks_every_shard_holding_points():
    partition = Partition(3, round_robin=True)
    homes = []
    for first, batch in [(0, [5.0]), (1, [1.0, 2.0, 3.0, 4.0])]:
        partition = partition.with_pivots_from(batch, first)
        placed, partition = partition.placed(distances(absolute, batch, partition.pivots), first)
        homes += placed.tolist()
    assert (homes, partition.pivots) == ([0, 1, 2, 0, 1], [])
    d = distances(absolute, [2.5], partition.pivots)
    assert all(partition.may_hold(d, np.array([0.0]), shard)[0] for shard in range(3))
    assert partition.homes(np.zeros((4, 0))).tolist() == [0, 1, 2, 0]


def test_empty_shards_are_never_asked():
    partition, _ = grow(absolute, [[1, 2]], shards=4)
    d = distances(absolute, [1.5], partition.pivots)
    assert [bool(partition.may_hold(d, np.array([math.inf]), shard)[0]) for shard in range(4)].count(True) <= 2


def test_the_arrays_round_trip_and_refuse_what_does_not_fit():
    partition, _ = grow(math.dist, [tuples(random.Random(5), 200)], shards=5)
    data = partition.arrays()
    back = Partition.from_arrays(5, partition.pivots, data, "p.npz")
    for field in ("weights", "low", "high"):
        np.testing.assert_array_equal(getattr(back, field), getattr(partition, field))
    assert back.spread == partition.spread
    for shards, damaged in [(4, data), (5, b"junk"), (5, data[: len(data) // 2])]:
        with pytest.raises(ValueError, match="p.npz"):
            Partition.from_arrays(shards, partition.pivots, damaged, "p.npz")
