"""Nearest, k-nearest and radius searches: exact answers, few distances, the rotation of children."""

import math
import random
from collections import Counter
from fractions import Fraction

import numpy as np
import pytest

import _zelk
from helpers import (
    NO_NEIGHBOR,
    PARAMS,
    assert_knn_result,
    assert_radius_result,
    euclidean,
    foreign_vector,
    manhattan,
    recorded_index,
)

# Tree shapes searched while removals wait (none of them rebuilds before 500).
SEARCHED = ["defaults", "tiny", "small, rebalancing", "wide"]


def spread_points(rng, n, dim):
    return [tuple(rng.uniform(-10.0, 10.0) for _ in range(dim)) for _ in range(n)]


def grid_points(rng, n, dim):
    # Few distinct values: many duplicates, and distances that tie exactly.
    return [tuple(float(rng.randint(0, 3)) for _ in range(dim)) for _ in range(n)]


DATA = {  # name: (point maker, metric)
    "spread": (spread_points, euclidean),
    "grid": (grid_points, manhattan),
}


def build(params, points, how, metric):
    index, recorder = recorded_index(params, metric)
    if how == "add_list":
        handles = index.add_list(np.array(points))
    else:
        handles = [index.add(list(p)) for p in points]
    return index, recorder, handles


def assert_calls_within(recorder, query, live):
    """Every distance is query-first, and no live point is measured more often than it is stored."""
    assert all(a == tuple(query) for a, _ in recorder.calls)
    measured = Counter(b for _, b in recorder.calls)
    assert not measured - Counter(live.values()), "a point was measured twice or a removed one at all"


# ---------------------------------------------------------------------------
# Searches that need no distance


def _filled_then_cleared(index):
    index.add_list([[1.0, 2.0], [3.0, 4.0]])
    index.clear()


def _filled_then_all_removed(index):
    for handle in index.add_list([[float(i), 0.0] for i in range(60)]):
        index.remove(handle)


EMPTY = {
    "new": lambda index: None,
    "cleared": _filled_then_cleared,
    "all removed": _filled_then_all_removed,
}


@pytest.mark.parametrize("state", sorted(EMPTY))
def test_an_index_without_live_points_answers_without_a_distance(state, index, recorder):
    EMPTY[state](index)
    recorder.reset()
    with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
        index.nearest([1.0, 2.0])
    assert index.nearest_k([1.0, 2.0], 5) == ([], [])
    assert index.nearest_r([1.0, 2.0], 1e9) == ([], [])
    assert index.list() == []
    assert index.size() == 0
    assert recorder.calls == []


def test_k_zero_answers_without_a_distance(index, recorder, rng):
    index.add_list(np.array(spread_points(rng, 120, 3)))
    recorder.reset()
    assert index.nearest_k([0.0, 0.0, 0.0], 0) == ([], [])
    assert recorder.calls == []


def test_a_one_point_index_costs_one_distance_per_search(index, recorder):
    index.add([3.0, 4.0])
    searches = [
        (lambda: index.nearest([0.0, 0.0])[0], 0),
        (lambda: index.nearest_k([0.0, 0.0], 3)[0], [0]),
        (lambda: index.nearest_r([0.0, 0.0], 5.0)[0], [0]),  # at exactly the radius: inside
        (lambda: index.nearest_r([0.0, 0.0], 4.999)[0], []),
        (lambda: index.nearest_r([3.0, 4.0], -1.0)[0], []),
    ]
    for search, expected in searches:
        recorder.reset()
        assert search() == expected
        assert len(recorder.calls) == 1


# ---------------------------------------------------------------------------
# Exact answers


BUILDS = [  # (params, data, n, dim, how)
    ("defaults", "spread", 400, 3, "add_list"),
    ("defaults", "spread", 400, 3, "add"),
    ("defaults", "grid", 300, 3, "add_list"),
    ("tiny", "spread", 150, 2, "add"),
    ("tiny", "grid", 150, 2, "add_list"),
    ("small, rebalancing", "grid", 200, 2, "add"),
    ("wide", "spread", 200, 4, "add"),
    ("wide", "grid", 200, 2, "add"),
]


@pytest.mark.parametrize(("params", "data", "n", "dim", "how"), BUILDS)
def test_searches_match_brute_force(params, data, n, dim, how, rng):
    make, metric = DATA[data]
    points = make(rng, n, dim)
    index, recorder, handles = build(PARAMS[params], points, how, metric)
    gone = set(rng.sample(range(n), n // 4))
    for i in sorted(gone):
        assert index.remove(handles[i]) is True
    live = {i: p for i, p in enumerate(points) if i not in gone}
    assert index.size() == len(live)

    queries = rng.sample(points, 8) + make(rng, 8, dim)
    for q in queries:
        for k in (1, 2, 7, len(live), len(live) + 3):
            recorder.reset()
            assert_knn_result(index.nearest_k(list(q), k), live, q, k, metric)
            assert_calls_within(recorder, q, live)
        recorder.reset()
        i, coords = index.nearest(list(q))
        assert i in live and tuple(coords) == live[i]
        assert metric(q, coords) == min(metric(q, p) for p in live.values())
        assert_calls_within(recorder, q, live)
        # Radii equal to distances that occur put points exactly on the bounds the pruning tests.
        radii = sorted({metric(q, p) for p in live.values()})
        for r in radii[:: max(1, len(radii) // 30)] + [-1.0, 0.0]:
            recorder.reset()
            assert_radius_result(index.nearest_r(list(q), r), live, q, r, metric)
            assert_calls_within(recorder, q, live)


@pytest.mark.parametrize("params", ["degree 1", "binary", "tiny"])
def test_every_k_and_radius_on_many_small_trees(params):
    # A queue that is not yet full must prune nothing: that shows on small trees, with every k.
    for seed in range(40):
        rng = random.Random(seed)
        points = grid_points(rng, rng.randint(3, 30), 2)
        index, _, _ = build(PARAMS[params], points, "add_list" if seed % 2 else "add", manhattan)
        live = dict(enumerate(points))
        for q in points[:4] + grid_points(rng, 2, 2):
            for k in range(1, len(points) + 2):
                assert_knn_result(index.nearest_k(list(q), k), live, q, k, manhattan)
            for r in range(-1, 7):
                assert_radius_result(index.nearest_r(list(q), float(r)), live, q, r, manhattan)


@pytest.mark.parametrize("params", SEARCHED)
def test_a_search_that_cannot_prune_measures_every_live_point_once(params, rng):
    points = grid_points(rng, 150, 2) + spread_points(rng, 150, 2)
    index, recorder, handles = build(PARAMS[params], points, "add", euclidean)
    gone = set(rng.sample(range(len(points)), 60))
    for i in gone:
        index.remove(handles[i])
    live = Counter(p for i, p in enumerate(points) if i not in gone)
    q = (1.5, 1.5)
    searches = [
        lambda: index.nearest_k(list(q), index.size()),
        lambda: index.nearest_k(list(q), 2**32 - 1),
        lambda: index.nearest_r(list(q), math.inf),
    ]
    for search in searches:
        recorder.reset()
        indices, _ = search()
        assert len(indices) == index.size() == 240
        assert all(a == q for a, _ in recorder.calls)
        assert Counter(b for _, b in recorder.calls) == live


def test_equal_distances_come_in_the_order_the_leaf_stores_them(index):
    # One leaf: the root's pivot (index 0) and five alike leaf points, stored in order.
    for _ in range(6):
        index.add([1.0, 1.0])
    for indices in (index.nearest_k([1.0, 1.0], 6)[0], index.nearest_r([1.0, 1.0], 0.0)[0]):
        assert sorted(indices) == list(range(6))
        assert [i for i in indices if i != 0] == [1, 2, 3, 4, 5]
    # A full set keeps the candidates found first: a newcomer at the same distance stays out.
    assert sorted(index.nearest_k([1.0, 1.0], 3)[0]) == [0, 1, 2]
    assert [i for i in index.nearest_k([1.0, 1.0], 3)[0] if i != 0] == [1, 2]


# ---------------------------------------------------------------------------
# The rotation of children between searches


def test_successive_searches_start_one_root_child_later(rng):
    # 60 distinct points bulk-loaded with the defaults: a root with 8 leaf children,
    # so every search visits exactly one node that has children.
    index, recorder, _ = build(PARAMS["defaults"], spread_points(rng, 60, 2), "add_list", euclidean)
    q = [0.0, 0.0]
    orders = []
    for turn in range(11):
        recorder.reset()
        # Searches that prune nothing measure the root's 8 child pivots right after the root's.
        if turn % 2:
            index.nearest_r(q, math.inf)
        else:
            index.nearest_k(q, 60)
        assert len(recorder.calls) == 60
        orders.append([b for _, b in recorder.calls[1:9]])
    listed = [tuple(a) for a in index.list()]
    children = sorted(orders[0], key=listed.index)  # pre-order lists the children in child order
    assert len(set(children)) == 8
    for turn, order in enumerate(orders):
        start = turn % 8  # a fresh index starts at child 0
        assert order == children[start:] + children[:start]


NEAR_A = [0.5, 0.5]
NEAR_B = [1000.5, 0.5]
A_SPOTS = [(0.0, 0.0), (10.0, 0.0), (0.0, 10.0)]


def cluster(p):
    return "B" if p[0] > 500 else "C" if p[1] > 500 else "A"


def three_cluster_tree(rng):
    """A root with children A, B and C far apart; only A has children (A1 to A3, leaves).

    A holds copies of three coordinates, so a search near A always visits A, and one
    near B (with k = 1) visits no node with children but the root.
    """
    b = [(1000.0 + rng.random(), rng.random()) for _ in range(18)]
    c = [(rng.random(), 1000.0 + rng.random()) for _ in range(17)]
    a = [A_SPOTS[i % 3] for i in range(62)]
    index, recorder = recorded_index((3, 3, 3, 50, 500, False))
    # The root (a B point) splits in three; A then overflows and splits in three.
    handles = index.add_list(np.array(b + c + a[:17]))
    handles += [index.add(list(p)) for p in a[17:]]
    return index, recorder, handles


def first_root_child(index, recorder):
    """Position, in child order, of the root's child that a search measures first."""
    recorder.reset()
    index.nearest(NEAR_B)
    first = cluster(recorder.calls[1][1])
    order = []
    for p in index.list()[1:]:
        if not order or order[-1] != cluster(p):
            order.append(cluster(p))
    assert sorted(order) == ["A", "B", "C"]
    return order.index(first)


def _empty_then_refill(index, recorder, handles):
    points = index.list()
    index.clear()
    assert index.nearest_k(NEAR_A, 5) == ([], [])
    assert index.nearest_r(NEAR_A, 5.0) == ([], [])
    with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
        index.nearest(NEAR_A)
    index.add_list(points)


OPS = [  # (name, operation, nodes with children it visits)
    ("nearest near B", lambda ix, rec, hs: ix.nearest(NEAR_B), 1),
    ("nearest near A", lambda ix, rec, hs: ix.nearest(NEAR_A), 2),
    ("nearest_k near B, k = 1", lambda ix, rec, hs: ix.nearest_k(NEAR_B, 1), 1),
    ("nearest_k near A, k = 2", lambda ix, rec, hs: ix.nearest_k(NEAR_A, 2), 2),
    ("nearest_k of everything", lambda ix, rec, hs: ix.nearest_k(NEAR_B, 1000), 2),
    ("nearest_k, k = 0", lambda ix, rec, hs: ix.nearest_k(NEAR_A, 0), 0),
    ("nearest_r near B", lambda ix, rec, hs: ix.nearest_r(NEAR_B, 1.0), 1),
    ("nearest_r near A", lambda ix, rec, hs: ix.nearest_r(NEAR_A, 1.0), 2),
    ("nearest_r of everything", lambda ix, rec, hs: ix.nearest_r(NEAR_B, math.inf), 2),
    ("remove of a leaf point in A", lambda ix, rec, hs: ix.remove(hs[-1]), 2),
    ("remove of the root's pivot (rebuilds)", lambda ix, rec, hs: ix.remove(hs[0]), 1),
    ("remove that finds nothing", lambda ix, rec, hs: ix.remove(foreign_vector(NEAR_A)), 2),
    ("remove(None)", lambda ix, rec, hs: ix.remove(None), 0),
    ("list and size", lambda ix, rec, hs: (ix.list(), ix.size()), 0),
    ("add into A", lambda ix, rec, hs: ix.add([0.0, 0.0]), 0),
    ("set_distance_function (rebuilds)", lambda ix, rec, hs: ix.set_distance_function(rec), 0),
    ("clear, searches while empty, add_list", _empty_then_refill, 0),
]


@pytest.mark.parametrize(("operation", "visits"), [pytest.param(f, v, id=name) for name, f, v in OPS])
def test_the_rotation_advances_once_per_visited_node_with_children(operation, visits, rng):
    index, recorder, handles = three_cluster_tree(rng)
    before = first_root_child(index, recorder)  # this search visits one such node
    operation(index, recorder, handles)
    assert first_root_child(index, recorder) == (before + 1 + visits) % 3


# ---------------------------------------------------------------------------
# What Python receives


def assert_fresh_array(array, coords):
    assert type(array) is np.ndarray
    assert array.dtype == np.float64 and array.shape == (len(coords),)
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert array.tolist() == list(coords)


def test_results_are_dataset_indices_with_fresh_coordinate_arrays(index):
    index.add([9.0, 9.0])
    index.add_list(np.array([[1.0, 2.0], [1.5, 2.0], [30.0, 0.0]]))
    q = [1.0, 2.1]

    i, coords = index.nearest(q)
    assert type(i) is int and i == 1
    assert_fresh_array(coords, [1.0, 2.0])

    for result in (index.nearest_k(q, 3), index.nearest_r(q, 12.0)):
        assert type(result) is tuple and len(result) == 2
        indices, arrays = result
        assert type(indices) is list and type(arrays) is list
        assert indices == [1, 2, 0]
        assert all(type(i) is int for i in indices)
        for array, want in zip(arrays, ([1.0, 2.0], [1.5, 2.0], [9.0, 9.0])):
            assert_fresh_array(array, want)

    listed = index.list()
    assert type(listed) is list and len(listed) == 4
    for array in listed:
        assert_fresh_array(array, array.tolist())

    # Every result owns its copy: writing into one reaches neither the index nor the others.
    first, second = index.nearest(q)[1], index.nearest(q)[1]
    assert not np.shares_memory(first, second)
    coords[:] = -1.0
    arrays[0][:] = -1.0
    listed[0][:] = -1.0
    first[:] = -1.0
    assert index.nearest(q)[1].tolist() == [1.0, 2.0]
    assert sorted(a.tolist() for a in index.list()) == [[1.0, 2.0], [1.5, 2.0], [9.0, 9.0], [30.0, 0.0]]


def test_a_point_without_coordinates_comes_back_as_an_empty_array(index):
    index.add([])
    i, coords = index.nearest([])
    assert i == 0
    assert_fresh_array(coords, [])
    assert_fresh_array(index.nearest_k([], 1)[1][0], [])
    assert [a.shape for a in index.list()] == [(0,)]


K_ACCEPTED = [  # (k, points returned out of 5)
    (True, 1),
    (False, 0),
    (np.int64(2), 2),
    (np.uint32(3), 3),
    (2**32 - 1, 5),
]
K_REFUSED = [-1, 2**32, 2.0, np.float64(2.0), "3", None]
RADIUS_ACCEPTED = [  # (radius, points returned; the points lie at 0, 1, 2, 3, 4)
    (2, 3),
    (np.float32(1.5), 2),
    (Fraction(3, 2), 2),
    (True, 2),
    (np.int64(0), 1),
    (math.inf, 5),
    (-math.inf, 0),
]
RADIUS_REFUSED = ["1", None, 1j, [1.0]]


@pytest.fixture
def line(index, recorder):
    index.add_list([[float(x), 0.0] for x in range(5)])
    recorder.reset()
    return index


@pytest.mark.parametrize(("k", "count"), K_ACCEPTED)
def test_k_converts_like_an_unsigned_32_bit_int(line, k, count):
    assert line.nearest_k([0.0, 0.0], k)[0] == list(range(count))


@pytest.mark.parametrize(("radius", "count"), RADIUS_ACCEPTED)
def test_radius_converts_like_a_float(line, radius, count):
    assert line.nearest_r([0.0, 0.0], radius)[0] == list(range(count))


@pytest.mark.parametrize(
    ("method", "value"),
    [("nearest_k", k) for k in K_REFUSED] + [("nearest_r", r) for r in RADIUS_REFUSED],
)
def test_a_bad_k_or_radius_is_a_type_error_before_the_point_is_read(line, recorder, method, value):
    # The point is bad too: the argument check comes first, and nothing is measured.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(line, method)("not a point", value)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(line, method)([0.0, 0.0], value)
    assert recorder.calls == []


def test_rotation_at_the_end_of_the_counter_still_examines_every_child(tmp_path):
    # Only a loaded file reaches such an offset. With three children, an order taken
    # from a 32-bit sum would examine child 0 twice and child 2 never.
    index = _zelk.NearestNeighborsGNAT(degree=3, min_degree=3, max_degree=3, max_num_pts_per_leaf=4)
    index.set_distance_function(math.dist)
    points = [[0.0, 0.0], [100.0, 0.0], [0.0, 100.0], [1.0, 0.0], [101.0, 0.0], [0.0, 101.0]]
    index.add_list(points)
    path = tmp_path / "late.txt"
    index.save(str(path))
    text = path.read_text()
    assert "offset: 0\n" in text and text.count("N: ") == 4  # a root with three leaf children
    path.write_text(text.replace("offset: 0\n", "offset: 4294967295\n"))
    for i, p in enumerate(points):
        fresh = _zelk.NearestNeighborsGNAT()
        fresh.set_distance_function(math.dist)
        fresh.load(str(path))
        assert fresh.nearest(p)[0] == i
        fresh.load(str(path))
        assert sorted(fresh.nearest_r(p, 0.0)[0]) == [i]
