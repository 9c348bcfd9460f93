"""The two lists the metric receives: new to it on every call, exact, and unaffected by what it does with them.

The recorders here copy values out with array("d", ...) and keep no reference to the lists or
their floats, so that the index may go on reusing objects nobody else holds; a recorder that kept
them would only ever see freshly built lists.
"""

import math
import random
import struct
import sys
from array import array

import numpy as np
import pytest

import _zelk

SPECIAL = [float("nan"), float("inf"), -float("inf"), -0.0, 0.0, 5e-324, -1.7976931348623157e308,
           1.0000000000000002]


def bits(values):
    """The exact doubles of a list, NaN and the sign of zero included."""
    return array("d", values).tobytes()


def bits_of(point):
    return struct.pack(f"{len(point)}d", *point)


class CopyingRecorder:
    """math.dist that records the exact contents of both lists, holding none of their objects."""

    def __init__(self, metric=math.dist):
        self.metric = metric
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((bits(a), bits(b)))
        return self.metric(a, b)


def cloud(n, dim, seed):
    rng = random.Random(seed)
    return [[rng.uniform(-1, 1) for _ in range(dim)] for _ in range(n)]


def small_tree(metric, points):
    """Small leaves, so that every operation walks several nodes and calls the metric many times."""
    index = _zelk.NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4)
    index.set_distance_function(metric)
    handles = index.add_list(points)
    return index, handles


def assert_calls_hold_real_points(calls, first, second):
    """Every first list holds exactly one of `first`, every second list one of `second`."""
    first_bits = {bits_of(p) for p in first}
    second_bits = {bits_of(p) for p in second}
    assert calls
    for a, b in calls:
        assert a in first_bits
        assert b in second_bits


def test_lists_that_the_metric_keeps_are_never_handed_to_it_again():
    kept = []

    def keeping(a, b):
        d = math.dist(a, b)
        if len(kept) % 3 == 0:  # keep one call in three, the others are left to the index
            a.append("mine")
            kept.append((a, b, bits(a[:-1]), bits(b)))
        else:
            kept.append((None, None, None, None))
        return d

    points = cloud(60, 3, seed=1)
    index, _ = small_tree(keeping, points)
    for q in cloud(5, 3, seed=2):
        index.nearest_k(q, 4)
    ids = [id(x) for a, b, *_ in kept if a is not None for x in (a, b)]
    assert len(set(ids)) == len(ids)
    for a, b, a_bits, b_bits in kept:
        if a is not None:
            assert a[-1] == "mine" and bits(a[:-1]) == a_bits and bits(b) == b_bits
            assert sys.getrefcount(a) == sys.getrefcount(b) == 3  # the tuple, the loop, the call


@pytest.mark.parametrize("dim", [0, 1, 8, 20])
def test_every_call_sees_the_exact_coordinates(dim):
    recorder = CopyingRecorder()
    points = cloud(80, dim, seed=dim)
    rng = random.Random(dim)
    for p in points[:: 3]:
        for i in range(dim):
            p[i] = rng.choice(SPECIAL + [p[i]])
    index, _ = small_tree(recorder, points)
    build_calls = list(recorder.calls)
    recorder.calls.clear()
    queries = [[SPECIAL[(i + j) % len(SPECIAL)] for j in range(dim)] for i in range(4)] + cloud(4, dim, seed=9)
    for q in queries:
        index.nearest_k(q, 3)
        index.nearest_r(q, 0.5)
    assert_calls_hold_real_points(build_calls, points, points)
    assert_calls_hold_real_points(recorder.calls, queries, points)


def test_values_change_exactly_from_call_to_call_in_both_positions():
    sequence = [[x, -x] for x in SPECIAL] + [[y, x] for x, y in zip(SPECIAL, reversed(SPECIAL))]
    fixed = [1.0, 2.0]
    recorder = CopyingRecorder()
    one = _zelk.NearestNeighborsGNAT()
    one.set_distance_function(recorder)
    one.add(fixed)
    for q in sequence:
        one.nearest(q)
    assert recorder.calls == [(bits_of(q), bits_of(fixed)) for q in sequence]

    recorder.calls.clear()
    leaf = _zelk.NearestNeighborsGNAT()  # a single leaf: a query measures every point in turn
    leaf.set_distance_function(recorder)
    leaf.add_list(sequence)
    leaf.nearest(fixed)
    assert sorted(recorder.calls) == sorted((bits_of(fixed), bits_of(p)) for p in sequence)


def _append(a, b): a.append(1.0)
def _clear(a, b): a.clear(); b.clear()
def _set_item(a, b): a[0] = 123.0; b[-1] = a[0]
def _same_float_twice(a, b): a[0] = a[-1]
def _int_item(a, b): a[0] = 7
def _float_subclass(a, b): b[0] = type("F", (float,), {})(b[0])
def _shrink_then_grow(a, b): del a[0]; a.insert(0, 0.5)
def _sort(a, b): a.sort(); b.reverse()
def _replace_all(a, b): a[:] = [9.0] * len(a)


VANDALS = [_append, _clear, _set_item, _same_float_twice, _int_item, _float_subclass, _shrink_then_grow,
           _sort, _replace_all]


@pytest.mark.parametrize("vandal", VANDALS)
def test_what_the_metric_does_to_its_lists_changes_nothing(vandal):
    calls = []
    kept = []

    def metric(a, b):
        values = array("d", a), array("d", b)
        calls.append((values[0].tobytes(), values[1].tobytes()))
        if len(calls) % 2:  # every other call, so that calls follow both changed and unchanged lists
            vandal(a, b)
        if len(calls) % 5 == 0 and a:
            kept.append((a[0], bits(a[:1])))  # a float of the list, held while the list stays as it was
        return math.dist(*values)

    points = cloud(50, 4, seed=3)
    queries = cloud(6, 4, seed=4)
    index, handles = small_tree(metric, points)
    assert_calls_hold_real_points(calls, points, points)
    calls.clear()
    for q in queries:
        _, arrays = index.nearest_k(q, 5)
        assert [math.dist(q, x) for x in arrays] == sorted(math.dist(q, p) for p in points)[:5]
    assert_calls_hold_real_points(calls, queries, points)
    assert [list(h) for h in handles] == points
    assert sorted(a.tolist() for a in index.list()) == sorted(points)
    assert kept and all(bits([x]) == value for x, value in kept)


@pytest.mark.parametrize("change", ["push_back", "clear"])
def test_a_changed_vector_is_seen_by_the_next_distance(change):
    recorder = CopyingRecorder(lambda a, b: math.dist(a[:2], b[:2]) if len(b) >= 2 else 1.0)
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(recorder)
    handles = index.add_list([[float(i), 0.0] for i in range(10)])
    index.nearest([3.0, 0.0])  # the lists of these points have been made and reused
    target = handles[4]
    if change == "push_back":
        target.push_back(-0.0)
        target.push_back(float("nan"))
        expected = [4.0, 0.0, -0.0, float("nan")]
    else:
        target.clear()
        expected = []
    recorder.calls.clear()
    index.nearest([3.0, 0.0])
    seen = {b for _, b in recorder.calls}
    assert bits_of(expected) in seen
    assert bits_of([4.0, 0.0]) not in seen


def test_reference_counts_balance_over_a_hundred_thousand_calls():
    counter = [0]
    kept_floats = []
    kept_lists = []

    def metric(a, b):
        counter[0] += 1
        if counter[0] % 1000 == 0:
            kept_floats.append(a[0])  # forces a new float in the next call
            kept_lists.append(b)  # forces a new list in the next call
        return math.dist(a, b)

    rng = np.random.default_rng(7)
    index, handles = small_tree(metric, rng.random((400, 8)))
    queries = rng.random((50, 8)).tolist()
    for q in queries[:5]:  # warm up the interpreter's caches
        index.nearest_k(q, 3)
    del kept_floats[:], kept_lists[:]
    before_blocks = sys.getallocatedblocks()
    before_handle = sys.getrefcount(handles[0])
    start = counter[0]
    while counter[0] - start < 100_000:
        for q in queries:
            index.nearest_k(q, 3)
    # Held by their list alone (the other two are the loop variable and the argument).
    assert {sys.getrefcount(x) for x in kept_floats} == {3}
    assert {sys.getrefcount(x) for x in kept_lists} == {3}
    assert all(len(x) == 8 for x in kept_lists)
    del kept_floats[:], kept_lists[:]
    after_handle = sys.getrefcount(handles[0])  # outside the assert, which holds its operands
    assert after_handle == before_handle
    assert abs(sys.getallocatedblocks() - before_blocks) < 1000  # a leak per call would be 100,000
