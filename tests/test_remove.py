"""Lazy removal by handle, the rebuilds it triggers, and the handles that outlive them."""

import math
import random

import numpy as np
import pytest

import _zelk
from helpers import (
    NO_NEIGHBOR,
    PARAMS,
    RecordingMetric,
    assert_knn_result,
    assert_radius_result,
    foreign_vector,
    manhattan,
    recorded_index,
)

DEFAULTS = PARAMS["defaults"]


def distinct_points(rng, n, dim=2):
    return [tuple(rng.uniform(0.0, 100.0) for _ in range(dim)) for _ in range(n)]


def listed(index):
    return [tuple(a) for a in index.list()]


@pytest.mark.parametrize("params", ["defaults", "tiny, rebuilding", "every removal rebuilds", "wide"])
def test_remove_takes_that_very_handle_among_identical_points(params):
    rng = random.Random(4)
    index, _ = recorded_index(PARAMS[params])
    points = [(1.0, 1.0)] * 80 + distinct_points(rng, 80)
    order = list(range(len(points)))
    rng.shuffle(order)
    handles = {i: index.add(list(points[i])) for i in order}
    number = {i: n for n, i in enumerate(order)}  # dataset indices follow the insertion order
    copies = list(range(80))
    rng.shuffle(copies)
    for step, i in enumerate(copies):
        assert index.remove(handles[i]) is True
        assert index.remove(handles[i]) is False
        assert index.size() == len(points) - step - 1
        left = sorted(number[j] for j in copies[step + 1 :])
        assert sorted(index.nearest_r([1.0, 1.0], 0.0)[0]) == left
    assert sorted(index.nearest_r([0.0, 0.0], math.inf)[0]) == sorted(number[j] for j in range(80, 160))


def _removed_before(index, handles):
    index.remove(handles[5])
    return handles[5]


def _stored_before_clear(index, handles):
    old = handles[5]
    coords = listed(index)
    index.clear()
    index.add_list(np.array(coords))
    return old


REFUSED = {  # what is passed to remove, given a populated index and its handles
    "a Vector with a stored point's coordinates": lambda index, handles: foreign_vector(handles[5]),
    "a handle removed before": _removed_before,
    "a handle stored before a clear": _stored_before_clear,
    "None": lambda index, handles: None,
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_remove_refuses_what_is_not_stored_and_changes_nothing(case, rng):
    index, recorder = recorded_index(DEFAULTS)
    handles = index.add_list(np.array(distinct_points(rng, 200)))
    argument = REFUSED[case](index, handles)
    before = listed(index)
    size = index.size()
    recorder.reset()
    assert index.remove(argument) is False
    assert listed(index) == before
    assert index.size() == size
    if argument is None:
        assert recorder.calls == []
    else:
        # Only the search ran, for the argument's coordinates: nothing was rebuilt.
        assert recorder.calls and all(a == tuple(argument) for a, _ in recorder.calls)


@pytest.mark.parametrize("cleared", [False, True])
def test_remove_on_an_empty_index_computes_nothing(index, recorder, cleared):
    handle = index.add([1.0, 2.0]) if cleared else foreign_vector([1.0, 2.0])
    if cleared:
        index.clear()
    recorder.reset()
    for argument in (handle, None, _zelk.Vector()):
        assert index.remove(argument) is False
    assert recorder.calls == []


def test_removing_the_only_point_empties_the_index(index, recorder):
    handle = index.add([1.0, 2.0])
    assert index.remove(handle) is True
    assert index.size() == 0
    assert index.list() == []
    with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
        index.nearest([1.0, 2.0])
    # The index numbering goes on: the removed point kept its number.
    index.add([3.0, 4.0])
    assert index.nearest([3.0, 4.0])[0] == 1


# ---------------------------------------------------------------------------
# What triggers a rebuild, and what a rebuild is


def sixty_point_tree(params):
    """60 distinct points bulk-loaded: a root with 8 leaf children."""
    index, recorder = recorded_index(params)
    handles = index.add_list(np.array(distinct_points(random.Random(8), 60)))
    return index, recorder, handles


def roles(index, recorder, handles):
    """The live handles of a root with 8 leaf children, by role: root pivot, child pivots, leaf points."""
    recorder.reset()
    index.nearest_k([50.0, 50.0], index.size())  # prunes nothing: the 8 child pivots follow the root's
    live = listed(index)
    children = {b for _, b in recorder.calls[1:9]}
    by_coords = {tuple(h): h for h in handles}
    leaves = [by_coords[c] for c in live[1:] if c not in children]
    assert len(children) == 8 and len(leaves) == len(live) - 9
    return {"root": [by_coords[live[0]]], "child": [by_coords[c] for c in sorted(children)], "leaf": leaves}


REBUILDS = [  # (removed_cache_size, handles removed in turn, whether each removal rebuilds)
    (500, ["leaf", "leaf", "leaf"], [False, False, False]),
    (500, ["root"], [True]),
    (500, ["child", "leaf"], [True, False]),
    (3, ["leaf", "leaf", "leaf", "leaf"], [False, False, True, False]),
    (2, ["leaf", "child", "leaf", "leaf"], [False, True, False, True]),
    (1, ["leaf", "leaf"], [True, True]),
    (0, ["leaf", "leaf"], [True, True]),
]


@pytest.mark.parametrize(("cache", "kinds", "rebuilds"), REBUILDS)
def test_a_removal_rebuilds_exactly_when_a_pivot_goes_or_the_cache_fills(cache, kinds, rebuilds):
    params = DEFAULTS[:4] + (cache, False)
    index, recorder, handles = sixty_point_tree(params)
    for n, (kind, rebuild) in enumerate(zip(kinds, rebuilds)):
        handle = roles(index, recorder, handles)[kind][0]
        coords = tuple(handle)
        before = listed(index)
        live = [p for p in before if p != coords]
        index.set_seed(100 + n)
        recorder.reset()
        assert index.remove(handle) is True

        # The search measures from the removed point; a rebuild measures from the stored ones.
        searched = 0
        while searched < len(recorder.calls) and recorder.calls[searched][0] == coords:
            searched += 1
        rebuilt = recorder.calls[searched:]
        assert bool(rebuilt) == rebuild
        if rebuild:
            # A rebuild is a bulk load of the live points in listing order, with the
            # generator where the index had it.
            fresh, fresh_recorder = recorded_index(params)
            fresh.set_seed(100 + n)
            fresh.add_list(np.array(live))
            assert rebuilt == fresh_recorder.calls
            assert listed(index) == listed(fresh)
            assert listed(index)[0] == live[0]  # a live root pivot stays the root's pivot
        else:
            assert listed(index) == live
        assert index.size() == len(live)
        assert coords not in {tuple(a) for a in index.nearest_k(list(coords), 60)[1]}


def test_a_leaf_that_overflows_while_removals_wait_rebuilds_instead_of_splitting():
    index, recorder, handles = sixty_point_tree(DEFAULTS)
    handles = roles(index, recorder, handles)
    pivot = tuple(handles["child"][0])
    children = {tuple(h) for h in handles["child"]}
    before = listed(index)
    start = before.index(pivot)
    end = next((i for i in range(start + 1, len(before)) if before[i] in children), len(before))
    # Removed points elsewhere, so that the growing leaf's live points are all it holds.
    elsewhere = [h for h in handles["leaf"] if tuple(h) not in before[start:end]]
    gone = [tuple(h) for h in elsewhere[:2]]
    for h in elsewhere[:2]:
        assert index.remove(h) is True

    index.set_seed(5)
    added = 0
    while True:
        p = (pivot[0] + 1e-9 * (added + 1), pivot[1])
        before = listed(index)
        start = before.index(pivot)
        end = next((i for i in range(start + 1, len(before)) if before[i] in children), len(before))
        recorder.reset()
        index.add(list(p))
        added += 1
        if any(a != p for a, _ in recorder.calls):
            break
        assert end - start < 51, "the leaf took more points than it holds without overflowing"
    # The overflowing point went to the end of its leaf; the tree was then bulk-loaded
    # from the listing, as a rebuild does, not split in place.
    assert end - start == 51
    expected = before[:end] + [p] + before[end:]
    fresh, fresh_recorder = recorded_index(DEFAULTS)
    fresh.set_seed(5)
    fresh.add_list(np.array(expected))
    assert recorder.calls[8:] == fresh_recorder.calls
    assert listed(index) == listed(fresh)
    assert index.size() == 58 + added
    assert not set(gone) & {tuple(a) for a in index.nearest_r([0.0, 0.0], math.inf)[1]}


def test_handles_outlive_rebuilds_with_their_dataset_indices():
    rng = random.Random(12)
    index, recorder = recorded_index(PARAMS["tiny, rebuilding"])
    points = distinct_points(rng, 240)
    handles = index.add_list(np.array(points[:120])) + [index.add(list(p)) for p in points[120:]]
    gone = set()
    for i in rng.sample(range(240), 120):
        assert index.remove(handles[i]) is True
        gone.add(i)
    for i in range(240):
        found = index.nearest(list(points[i]))
        if i in gone:
            assert found[0] != i
        else:
            assert found[0] == i and tuple(found[1]) == points[i]
    assert index.add([500.0, 500.0]) is not None
    assert index.nearest([500.0, 500.0])[0] == 240
    for i in rng.sample(range(240), 240):
        assert index.remove(handles[i]) is (i not in gone)
    assert index.size() == 1


def test_set_distance_function_rebuilds_a_populated_index_for_the_new_metric(rng):
    points = distinct_points(rng, 150, 3)
    index, _ = recorded_index(DEFAULTS)
    handles = index.add_list(np.array(points))
    for h in handles[::10]:
        index.remove(h)
    live = {i: p for i, p in enumerate(points) if i % 10}
    before = listed(index)

    index.set_seed(77)
    recorder = RecordingMetric(manhattan)
    index.set_distance_function(recorder)
    fresh, fresh_recorder = recorded_index(DEFAULTS, manhattan)
    fresh.set_seed(77)
    fresh.add_list(np.array(before))
    assert recorder.calls == fresh_recorder.calls != []
    assert listed(index) == listed(fresh)

    for q in rng.sample(points, 5) + distinct_points(rng, 5, 3):
        assert_knn_result(index.nearest_k(list(q), 9), live, q, 9, manhattan)
        assert_radius_result(index.nearest_r(list(q), 40.0), live, q, 40.0, manhattan)


def test_set_distance_function_on_an_empty_index_computes_nothing(recorder):
    index = _zelk.NearestNeighborsGNAT()
    index.add_list(np.array(distinct_points(random.Random(1), 40)))  # too few to split: no metric needed
    index.clear()
    index.set_distance_function(recorder)
    assert recorder.calls == []


# ---------------------------------------------------------------------------
# Leaves that outgrow their reserved room


@pytest.mark.parametrize("params", ["wide", "wide, uniform degree", "wide, rebalancing"])
@pytest.mark.parametrize("data", ["spread", "duplicates"])
def test_removed_points_stay_out_while_wide_leaves_keep_growing(params, data):
    rng = random.Random(f"{params}/{data}")
    index, recorder = recorded_index(PARAMS[params], manhattan)

    def point():
        if data == "duplicates":
            return (float(rng.randint(0, 3)), float(rng.randint(0, 3)))
        return (float(rng.randint(0, 1000)), float(rng.randint(0, 1000)))

    live, handles, removed = {}, {}, set()
    for _ in range(8):
        for _ in range(40):
            p = point()
            i = len(handles)
            handles[i] = index.add(list(p))
            live[i] = p
        for i in rng.sample(sorted(live), len(live) // 3):
            assert index.remove(handles[i]) is True
            removed.add(i)
            del live[i]
        assert index.size() == len(live)
        assert sorted(listed(index)) == sorted(live.values())
        for q in [point() for _ in range(4)]:
            assert_knn_result(index.nearest_k(list(q), 6), live, q, 6, manhattan)
            assert_radius_result(index.nearest_r(list(q), 300.0), live, q, 300.0, manhattan)
        everything = index.nearest_r([0.0, 0.0], math.inf)[0]
        assert not removed & set(everything)
