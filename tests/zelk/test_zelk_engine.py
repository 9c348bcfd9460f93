"""The engine under zelk.Index: one search per query with no pair measured twice, removal by marking
with removed pivots kept for routing, the metric's values checked, the metric recorded in the file."""

import gc
import json
import math
import pathlib
import random
import weakref
import zipfile
from fractions import Fraction

import numpy as np
import pytest
from zelk_helpers import SPACES, assert_answer, brute_k, brute_r, levenshtein

import zelk


class Box:
    """A point told apart by identity, however equal its value, so that a recording metric can name it."""

    def __init__(self, value):
        self.value = value


class Recording:
    """The space's metric on boxes, logging every pair it is called on."""

    def __init__(self, metric):
        self.metric = metric
        self.pairs = []

    def __call__(self, a, b):
        self.pairs.append((id(a), id(b)))
        return self.metric(a.value, b.value)


@pytest.mark.parametrize(("space", "metric", "make"), SPACES, ids=[s[0] for s in SPACES])
def test_each_query_is_one_search_measuring_no_point_twice(space, metric, make):
    rng = random.Random(space)
    values = make(rng, 400) + make(rng, 1) * 30  # duplicates: ties at every place
    boxes = [Box(v) for v in values]
    recording = Recording(metric)
    index = zelk.Index(recording, degree=4, min_degree=2, max_degree=6, leaf_size=8)
    index.add_many(boxes)
    live = dict(enumerate(values))
    for i in rng.sample(sorted(live), 100):
        index.remove(i)
        del live[i]
    for q in [Box(v) for v in make(rng, 5)] + boxes[:2] + boxes[-1:]:
        for k in (1, 5, 31, 500):
            recording.pairs.clear()
            assert_answer(index.query(q, k=k), brute_k(live, metric, q.value, k))
            stored = [b for a, b in recording.pairs]
            assert all(a == id(q) for a, _ in recording.pairs)
            assert len(stored) == len(set(stored)) <= len(boxes)
        r = sorted(metric(q.value, v) for v in live.values())[len(live) // 4]
        recording.pairs.clear()
        assert_answer(index.query_radius(q, r), brute_r(live, metric, q.value, r))
        assert len(recording.pairs) == len(set(recording.pairs))


class Counting:
    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


@pytest.mark.parametrize("reload", [False, True], ids=["built", "loaded"])
def test_removal_marks_without_a_search_and_removed_pivots_still_route(reload, tmp_path):
    rng = random.Random(5)
    points = [(rng.random(), rng.random()) for _ in range(600)]
    metric = Counting()
    index = zelk.Index(metric, leaf_size=6, degree=4, min_degree=2, max_degree=6, removed_cache_size=10**6)
    index.add_many(points)
    if reload:
        index.save(tmp_path / "i.zelk")
        index = zelk.Index.load(tmp_path / "i.zelk", metric)
    live = dict(enumerate(points))
    queries = [(rng.random(), rng.random()) for _ in range(10)]
    # Every point goes, pivots included, in random order; no removal calls the metric.
    for n, i in enumerate(rng.sample(sorted(live), len(live))):
        before = metric.calls
        assert index.remove(i) is True and index.remove(i) is False
        assert metric.calls == before
        del live[i]
        if n % 97 == 0:
            for q in queries:
                assert_answer(index.query(q, k=3), brute_k(live, math.dist, q, 3))
    assert len(index) == 0 and index.query((0.5, 0.5), k=2)[1].tolist() == []
    assert index.add((0.5, 0.5)) == 600 and index.query((0.5, 0.5))[1].tolist() == [600]


class Tracked:
    """A point whose release is seen: the index must let go of removed points."""

    alive = 0

    def __init__(self, x):
        self.x = x
        Tracked.alive += 1
        weakref.finalize(self, Tracked.released)

    @staticmethod
    def released():
        Tracked.alive -= 1


def tracked_dist(a, b):
    return abs(a.x - b.x)


@pytest.mark.parametrize("removed_cache_size", [0, 5, 500])
def test_a_stream_through_the_index_keeps_memory_bounded(removed_cache_size):
    rng = random.Random(removed_cache_size)
    Tracked.alive = 0
    index = zelk.Index(tracked_dist, leaf_size=8, degree=4, min_degree=2, max_degree=6,
                       removed_cache_size=removed_cache_size)
    window = 300
    index.add_many([Tracked(rng.random()) for _ in range(window)])
    for oldest in range(3000):
        index.add(Tracked(rng.random()))
        assert index.remove(oldest)
        if oldest % 500 == 0:
            q = Tracked(rng.random())
            live = {i: index[i] for i in index}
            assert_answer(index.query(q, k=4), brute_k(live, tracked_dist, q, 4))
            del q, live
    gc.collect()
    # The live points, their routing pivots (fewer than the live points) and the removals not yet purged.
    assert Tracked.alive <= 2 * window + max(removed_cache_size, window // 16)


def test_a_point_the_metric_cannot_handle_is_refused_at_add_and_nothing_changes():
    index = zelk.Index(math.dist)
    index.add_many([(float(i), 0.0) for i in range(20)])
    with pytest.raises(TypeError):
        index.add(None)
    with pytest.raises(TypeError):
        index.add_many([(1.0, 1.0), None])
    assert len(index) == 20 and index.query((3.2, 0.0))[1].tolist() == [3]
    assert index.remove(5) and index.add((9.0, 9.0)) == 20


class Returning:
    """math.dist, except that the pairs this picks get ``value`` instead."""

    def __init__(self, value, when):
        self.value = value
        self.when = when

    def __call__(self, a, b):
        return self.value if self.when(a, b) else math.dist(a, b)


BAD_VALUES = [  # (value, exception, message)
    (None, TypeError, "returned NoneType, not a real number"),
    ("1.0", TypeError, "returned str, not a real number"),
    (1j, TypeError, "returned complex, not a real number"),
    ([1.0], TypeError, "returned list, not a real number"),
    (np.array([1.0, 2.0]), TypeError, "returned numpy.ndarray, not a real number"),
    (-1, ValueError, "returned -1, a negative distance"),
    (-0.5, ValueError, "returned -0.5, a negative distance"),
    (-math.inf, ValueError, "returned -inf, a negative distance"),
    (math.nan, ValueError, "returned NaN"),
    (np.float32("nan"), ValueError, "returned NaN"),
]


@pytest.mark.parametrize(("value", "error", "message"), BAD_VALUES, ids=[repr(v[0]) for v in BAD_VALUES])
@pytest.mark.parametrize("moment", ["add", "add_many", "query", "query_radius"])
def test_bad_metric_values_raise_naming_the_metric_and_change_nothing(value, error, message, moment):
    odd = (7.5, 7.5)
    metric = Returning(value, lambda a, b: a == odd or b == odd)
    index = zelk.Index(metric, leaf_size=4)
    points = [(float(i % 5), float(i // 5)) for i in range(40)]
    index.add_many(points)
    before = index.query_many(points, k=3)
    calls = {
        "add": lambda: index.add(odd),
        "add_many": lambda: index.add_many([(0.5, 0.5), odd]),
        "query": lambda: index.query(odd, k=2),
        "query_radius": lambda: index.query_radius(odd, 2.0),
    }
    with pytest.raises(error, match=f"^metric test_zelk_engine.Returning {message}"):
        calls[moment]()
    after = index.query_many(points, k=3)
    assert len(index) == 40 and (after[0] == before[0]).all() and (after[1] == before[1]).all()
    assert index.add((0.5, 0.5)) == 40


def test_a_metric_must_give_zero_between_a_point_and_itself():
    index = zelk.Index(lambda a, b: 1.0)
    with pytest.raises(ValueError, match="gives 1.0 between a point and itself, not 0"):
        index.add("x")
    assert len(index) == 0


@pytest.mark.parametrize("kind", [int, np.float32, np.int64, Fraction, float], ids=lambda t: t.__name__)
def test_real_numbers_of_any_type_are_distances(kind):
    index = zelk.Index(lambda a, b: kind(abs(a - b)))
    index.add_many([0, 3, 10])
    distances, ids = index.query(4, k=3)
    assert distances.tolist() == [1.0, 4.0, 6.0] and ids.tolist() == [1, 0, 2]


def other_levenshtein(a, b):
    return levenshtein(a, b)


def test_load_with_a_metric_of_another_name_warns_naming_both(tmp_path):
    index = zelk.Index(levenshtein)
    index.add_many(["cat", "cart", "dog"])
    index.save(tmp_path / "w.zelk")
    with pytest.warns(UserWarning, match="'zelk_helpers.levenshtein'.*'test_zelk_engine.other_levenshtein'"):
        loaded = zelk.Index.load(tmp_path / "w.zelk", other_levenshtein)
    assert loaded.query("cot", k=1)[1].tolist() == [0]
    zelk.Index.load(tmp_path / "w.zelk", levenshtein)  # the same name: no warning (warnings are errors)


def test_files_of_the_first_version_load_with_their_live_points():
    path = pathlib.Path(__file__).parent / "data" / "format1.zelk"
    index = zelk.Index.load(path, levenshtein)
    removed = {0, 7, 3, 10, 50, 101, 119}
    assert index.ids().tolist() == [i for i in range(120) if i not in removed]
    live = {i: index[i] for i in index}
    for q in ["abc", "", "eda", "bbbbb"]:
        assert_answer(index.query(q, k=5), brute_k(live, levenshtein, q, 5))
    assert index.add("new") == 120
    with pytest.warns(UserWarning, match="saved with metric 'zelk_helpers.levenshtein'"):
        zelk.Index.load(path, other_levenshtein)


def test_an_array_of_ids_gives_a_list_of_points():
    index = zelk.Index(levenshtein)
    index.add_many(["a", "b", "c", "d"])
    index.remove(2)
    assert index[np.array([3, 0])] == ["d", "a"] and index[[1]] == ["b"] and index[np.array([], int)] == []
    for missing in (np.array([0, 2]), [0, 9], np.array([0.0])):
        with pytest.raises(KeyError):
            index[missing]


class Owner:
    """Keeps an index whose metric is its own method, and whose points refer back to it."""

    def __init__(self):
        self.index = zelk.Index(self.metric)
        self.index.add_many([Box(0.0), Box(1.0), Box(self)])

    def metric(self, a, b):
        return 0.0 if a is b else 1.0


def test_cycles_through_the_metric_and_the_points_are_collected():
    owner = Owner()
    assert owner.index.query(Box(2.0), k=1)[0].tolist() == [1.0]
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_removing_most_of_a_region_rebuilds_only_that_part():
    rng = random.Random(4)
    points = [(rng.random(), rng.random()) for _ in range(3000)]
    metric = Counting()
    index = zelk.Index(metric, leaf_size=8, degree=4, min_degree=2, max_degree=6, removed_cache_size=20)
    index.add_many(points)
    build = metric.calls
    live = dict(enumerate(points))
    spent = []
    for i, p in enumerate(points):
        if p[0] < 0.5 and i % 10:
            before = metric.calls
            index.remove(i)
            spent.append(metric.calls - before)
            del live[i]
    # Subtrees whose routing pivots came to outnumber their live points were rebuilt, each alone.
    assert sum(spent) > 0 and max(spent) < build / 20
    for q in [(rng.random(), rng.random()) for _ in range(20)]:
        assert_answer(index.query(q, k=5), brute_k(live, math.dist, q, 5))


def test_ids_run_to_the_last_int64_and_no_further(tmp_path):
    index = zelk.Index(levenshtein)
    index.add("a")
    index.save(tmp_path / "i.zelk")
    rewrite_next_id(tmp_path / "i.zelk", 2**63 - 2)
    index = zelk.Index.load(tmp_path / "i.zelk", levenshtein)
    assert index.add("b") == 2**63 - 2 and index[2**63 - 2] == "b" and 2**63 - 2 in index
    with pytest.raises(OverflowError, match="at most"):
        index.add_many(["c", "d"])
    assert index.remove(2**63 - 2) and not index.remove(2**63) and 2**64 not in index
    assert index.ids().tolist() == [0]


def rewrite_next_id(path, next_id):
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    header = json.loads(members["zelk.json"])
    header["next_id"] = next_id
    members["zelk.json"] = json.dumps(header).encode()
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
