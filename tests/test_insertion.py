"""Building the tree: where points go, how a leaf splits, which pivots it picks, and failed insertions.

The recording metric shows what the index really does: every split computes all of its
distances while choosing centres, as (leaf point, centre) pairs, one pass over the leaf
per centre; a descent computes one distance per child of every node on the way down, as
(new point, child pivot). `list()` walks the tree in pre-order (a node's pivot, its leaf
points, then its children in order), so it shows where each point went.
"""

import math
import random

import numpy as np
import pytest

import _zelk
from helpers import NO_NEIGHBOR, FaultyMetric, MetricFault, RecordingMetric

EPSILON = 2.0**-52


def spread(n, seed):
    r = random.Random(seed)
    return [(r.uniform(-10, 10), r.uniform(-10, 10)) for _ in range(n)]


def near_origin_with_a_farthest_tie():
    # With the default seed the first centre of a 51-point leaf is position 41. Positions
    # 10 and 30 are both farthest from it; the lower one must become the second centre.
    r = random.Random(3)
    leaf = [(r.uniform(-0.5, 0.5), r.uniform(-0.5, 0.5)) for _ in range(51)]
    leaf[41], leaf[10], leaf[30] = (0.0, 0.0), (3.0, 0.0), (-3.0, 0.0)
    return leaf


LEAVES = {  # name: (constructor arguments, first centre, the leaf's points)
    "spread": ({}, 41, spread(51, 1)),
    "identical": ({}, 41, [(0.5, 0.5)] * 51),
    "three locations": ({}, 41, [[(0.0, 0.0), (4.0, 0.0), (0.0, 1.0)][i % 3] for i in range(51)]),
    "farthest tie": ({}, 41, near_origin_with_a_farthest_tie()),
    # 3 points, degree 2: the first centre is position 2, the second position 0, and (0, 0.5)
    # lies at the same distance from both, so it belongs to the first child.
    "assignment tie": (dict(degree=2, min_degree=2, max_num_pts_per_leaf=2), 2, [(-1.0, 0.0), (0.0, 0.5), (1.0, 0.0)]),
    "degree 12": (dict(degree=12), 41, spread(51, 2)),
    "degree 60": (dict(degree=60), 49, spread(61, 3)),
}


def farthest_first(points, first, k):
    """Centres in the order chosen: farthest from all earlier ones, lowest position on ties."""
    centres, nearest = [first], [math.inf] * len(points)
    for _ in range(1, k):
        last = points[centres[-1]]
        best, far = -math.inf, 0
        for j, p in enumerate(points):
            nearest[j] = min(nearest[j], math.dist(p, last))
            if nearest[j] > best:
                best, far = nearest[j], j
        if best < EPSILON:
            break
        centres.append(far)
    return centres


def split_calls(points, centres, k):
    """The calls of a split: one pass per centre; the last again when fewer than k were found."""
    passes = centres + centres[-1:] if len(centres) < k else centres
    return [(tuple(p), tuple(points[c])) for c in passes for p in points]


def tree_after_split(root, points, centres):
    """`list()` of a root whose leaf was just split into leaf children."""
    children = [[points[c]] for c in centres]
    for j, p in enumerate(points):
        if j not in centres:
            d = [math.dist(p, points[c]) for c in centres]
            children[d.index(min(d))].append(p)
    return [list(root)] + [list(p) for child in children for p in child]


def fill(index, points):
    for p in points:
        index.add(list(p))


@pytest.mark.parametrize(("params", "first", "leaf"), LEAVES.values(), ids=LEAVES.keys())
def test_a_split_chooses_centres_farthest_first_and_shares_out_the_points(params, first, leaf):
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT(**params)
    index.set_distance_function(metric)
    root = (100.0, 100.0)
    fill(index, [root] + leaf[:-1])
    assert metric.calls == []  # filling a leaf computes nothing
    index.add(list(leaf[-1]))
    k = params.get("degree", 8)
    centres = farthest_first(leaf, first, k)
    assert metric.calls == split_calls(leaf, centres, k)
    assert [a.tolist() for a in index.list()] == tree_after_split(root, leaf, centres)
    assert index.size() == len(leaf) + 1


def test_the_split_examples_cost_what_their_centres_say():
    # Spelled out, so that the oracle above is held to the known figures: k * n calls when
    # k centres are found, (m + 1) * n when the choice stops early with m.
    costs = {"spread": 8 * 51, "identical": 2 * 51, "three locations": 4 * 51, "degree 12": 12 * 51, "degree 60": 60 * 61}
    for name, calls in costs.items():
        params, first, leaf = LEAVES[name]
        k = params.get("degree", 8)
        assert len(split_calls(leaf, farthest_first(leaf, first, k), k)) == calls
    _, first, leaf = LEAVES["farthest tie"]
    assert farthest_first(leaf, first, 8)[:3] == [41, 10, 30]
    _, first, leaf = LEAVES["three locations"]
    assert farthest_first(leaf, first, 8) == [41, 1, 0]


FIRST_CENTRES = [  # (seed, how the points arrive, number of points added, position of the first centre in the leaf)
    (None, "add", 52, 41),
    (42, "add", 52, 19),
    (1, "add", 52, 21),
    (True, "add", 52, 21),
    (None, "add_list", 52, 41),
    (None, "add_list", 100, 80),  # the root takes the first point: a leaf of 99
    (None, "add_list", 101, 81),  # a leaf of 100
]


@pytest.mark.parametrize(("seed", "how", "count", "first"), FIRST_CENTRES)
def test_the_first_centre_comes_from_the_seeded_generator(seed, how, count, first):
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    if seed is not None:
        index.set_seed(seed)
    points = spread(count, 7)
    if how == "add":
        fill(index, points)
    else:
        index.add_list(np.array(points))
    leaf = points[1:]
    n = len(leaf)
    assert metric.calls[:n] == [(p, leaf[first]) for p in leaf]


def test_a_function_that_is_no_metric_never_makes_a_point_a_centre_twice():
    # Every distance is 1: after the random first centre (41), position 0 is farthest;
    # then position 0 is farthest again, but it already is a centre, so the choice stops
    # with two. Three passes: both centres, and the last one repeated.
    calls = []
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(lambda a, b: calls.append((tuple(a), tuple(b))) or 1.0)
    leaf = spread(51, 10)
    fill(index, [(100.0, 100.0)] + leaf)
    assert calls == split_calls(leaf, [41, 0], 8)
    # Each point is stored once; every tie goes to the first child.
    rest = [list(p) for j, p in enumerate(leaf) if j not in (0, 41)]
    assert [a.tolist() for a in index.list()] == [[100.0, 100.0], list(leaf[41]), *rest, list(leaf[0])]


def test_a_descent_asks_every_child_and_follows_the_nearest():
    metric = RecordingMetric()
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    points = spread(52, 1)
    fill(index, points)
    pivots = [points[1:][c] for c in farthest_first(points[1:], 41, 8)]
    for p in spread(20, 9):
        metric.reset()
        index.add(list(p))
        # Children in order, new point first. No split: no child reaches 51 points here.
        assert metric.calls == [(p, c) for c in pivots]
    listed = [tuple(a) for a in index.list()]
    for p in spread(20, 9):
        d = [math.dist(p, c) for c in pivots]
        child = d.index(min(d))
        # The point sits in its child's run of the pre-order list, between that child's
        # pivot and the next child's.
        end = listed.index(pivots[child + 1]) if child + 1 < len(pivots) else len(listed)
        assert listed.index(pivots[child]) < listed.index(p) < end


def test_a_descent_tie_goes_to_the_first_child():
    index = _zelk.NearestNeighborsGNAT(**LEAVES["assignment tie"][0])
    index.set_distance_function(math.dist)
    fill(index, [(100.0, 100.0)] + LEAVES["assignment tie"][2])
    index.add([0.0, -0.5])  # as far from (1, 0) as from (-1, 0)
    assert [a.tolist() for a in index.list()] == [[100.0, 100.0], [1.0, 0.0], [0.0, 0.5], [0.0, -0.5], [-1.0, 0.0]]


CASCADE = [(9.0, 9.0)] + [(0.0, 0.0)] * 5 + [(5.0, 0.0)] * 4


def test_a_split_cascades_into_overfull_children_and_stops_at_alike_points(recorder):
    # Degree 8, min_degree 2, leaf limit 2: the root's leaf of 9 points at two positions
    # splits into two children (3 passes of 9), each overfull with degree 2. Each child's
    # points all lie at one position: its split finds a single centre (2 passes over its
    # 4 or 3 points) and it stays a leaf instead of hanging them in a one-child chain.
    index = _zelk.NearestNeighborsGNAT(degree=8, min_degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(recorder)
    fill(index, CASCADE)
    assert len(recorder.calls) == 3 * 9 + 2 * 4 + 2 * 3
    assert sorted(map(tuple, index.list())) == sorted(CASCADE)
    # A newcomer at such a position costs the descent and one call: it coincides.
    recorder.reset()
    index.add([5.0, 0.0])
    assert len(recorder.calls) == 2 + 1


def test_adding_without_a_metric_works_until_a_distance_is_needed():
    index = _zelk.NearestNeighborsGNAT()
    points = spread(52, 4)
    fill(index, points[:51])
    assert index.size() == 51
    with pytest.raises(RuntimeError, match="bad_function_call"):
        index.add(list(points[51]))
    assert index.size() == 51
    assert [tuple(a) for a in index.list()] == points[:51]
    # Installing a metric on one unsplit leaf computes nothing; the next add splits.
    metric = RecordingMetric()
    index.set_distance_function(metric)
    assert metric.calls == []
    index.add(list(points[51]))
    assert index.size() == 52
    assert index.nearest(list(points[51]))[0] == 51
    # The failed split's draw was put back with the rest: this one used the first output.
    leaf = points[1:]
    assert metric.calls[0] == (leaf[0], leaf[41])
    assert sorted(index.nearest_k([0.0, 0.0], 52)[0]) == list(range(52))


def dataset_indices(index, point):
    return sorted(index.nearest_r(list(point), 0.0)[0])


def test_dataset_indices_follow_insertion_order(index):
    a, b, c, d, e, f, g = [(float(i), float(i * i)) for i in range(7)]
    index.add(list(a))
    index.add(np.array(b))
    handles = index.add_list([list(c), list(d)])  # one by one into the existing tree
    index.add(list(a))  # equal coordinates, another point
    assert [dataset_indices(index, p) for p in (a, b, c, d)] == [[0, 4], [1], [2], [3]]
    assert [list(h) for h in handles] == [list(c), list(d)]
    with pytest.raises(ValueError):
        index.add((1.0, 2.0))
    with pytest.raises(ValueError):
        index.add_list([list(e), (1.0,)])
    index.clear()
    assert index.size() == 0
    index.add_list([list(e), list(f), list(e)])  # bulk load of an empty tree
    index.add(list(g))
    assert [dataset_indices(index, p) for p in (e, f, g)] == [[5, 7], [6], [8]]
    assert dataset_indices(index, a) == []


def test_a_bulk_load_numbers_its_points_in_batch_order(index):
    index.add([0.0, 0.0])
    index.clear()
    batch = spread(200, 5) + spread(20, 5)  # the last 20 repeat the first 20
    index.add_list(np.array(batch))
    found_indices, arrays = index.nearest_k([0.0, 0.0], 500)
    assert sorted(found_indices) == list(range(1, 221))
    for i, array in zip(found_indices, arrays):
        assert tuple(array) == batch[i - 1]
    index.add([50.0, 50.0])
    assert index.nearest([50.0, 50.0])[0] == 221


AFTER_SPLIT = spread(80, 6)
REBALANCING = spread(8, 6)  # with degree 2, leaf limit 3 and rebalancing, the 8th add rebuilds

SCENARIOS = {  # name: (constructor arguments, points already in, failing batch, calls before the failure)
    "split, first call": ({}, AFTER_SPLIT[:51], [(0.5, 0.5)], 1),
    "split, last call": ({}, AFTER_SPLIT[:51], [(0.5, 0.5)], 8 * 51),
    "descent": ({}, AFTER_SPLIT, [(0.5, 0.5)], 3),
    # Degree 1 makes a chain of 40 alike points 38 levels deep: 38 calls down, then a split of 2.
    "split after a long descent": (dict(degree=1, min_degree=1, max_degree=1, max_num_pts_per_leaf=1),
                                   [(0.0, 0.0)] * 40, [(0.0, 0.0)], 40),
    # The last point of CASCADE splits the root (27 calls), then tries its first child
    # (8): the failure hits the second split of the cascade.
    "split cascade": (dict(min_degree=2, max_num_pts_per_leaf=2), CASCADE[:-1], CASCADE[-1:], 30),
    "rebuild": (dict(degree=2, max_num_pts_per_leaf=3, rebalancing=True), REBALANCING[:7], REBALANCING[7:], 5),
    "add_list into a tree": ({}, AFTER_SPLIT[:60], [(0.1, 0.1), (0.2, 0.2), (0.5, 0.5)], 17),
}


@pytest.mark.parametrize(("params", "existing", "batch", "fail_at"), SCENARIOS.values(), ids=SCENARIOS.keys())
def test_a_failed_insertion_leaves_the_point_out(params, existing, batch, fail_at):
    metric = FaultyMetric()
    index = _zelk.NearestNeighborsGNAT(**params)
    index.set_distance_function(metric)
    fill(index, existing)
    before = [a.tolist() for a in index.list()]
    metric.arm(fail_at)
    with pytest.raises(MetricFault) as excinfo:
        if len(batch) == 1:
            index.add(list(batch[0]))
        else:
            index.add_list([list(p) for p in batch])
    assert excinfo.value is metric.raised[-1]
    assert excinfo.traceback[-1].name == "__call__"
    # The tree is the one from before: a batch goes in whole or not at all.
    assert [a.tolist() for a in index.list()] == before
    assert index.size() == len(existing)
    # Nothing was numbered for the failed batch: the next point gets the next index.
    index.add([500.0, 500.0])
    assert index.nearest([500.0, 500.0])[0] == len(existing)
    assert sorted(index.nearest_k([0.0, 0.0], 10**6)[0]) == list(range(len(existing) + 1))
    # And the batch goes in when tried again.
    index.add_list([list(p) for p in batch])
    assert index.size() == len(existing) + len(batch) + 1


def test_a_failed_bulk_load_leaves_the_index_empty():
    metric = FaultyMetric()
    index = _zelk.NearestNeighborsGNAT(max_num_pts_per_leaf=5, degree=3)
    index.set_distance_function(metric)
    index.add([9.0, 9.0])
    index.clear()
    for fail_at in (1, 20, 200):
        metric.arm(fail_at)
        with pytest.raises(MetricFault) as excinfo:
            index.add_list(np.array(spread(100, 8)))
        assert excinfo.value is metric.raised[-1]
        assert index.size() == 0 and index.list() == []
        with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
            index.nearest([0.0, 0.0])
    index.add_list(np.array(spread(100, 8)))
    assert sorted(index.nearest_k([0.0, 0.0], 200)[0]) == list(range(1, 101))
