"""zelk.Index with compiled metrics: points held in C++, answers against brute force with the same metric."""

import copy
import ctypes
import math
import pickle
import random

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zelk
from helpers import PARAMS
from zelk import metrics


def grid(rng, n, dim=4, top=4):
    # Small whole coordinates: many equal distances, so ties by id are tested.
    return np.array([[rng.randint(0, top) for _ in range(dim)] for _ in range(n)], dtype=np.float64)


def floats(rng, n):
    return np.array([[rng.uniform(-1, 1) for _ in range(3)] for _ in range(n)])


def positive(rng, n):
    return np.array([[rng.uniform(0.1, 1) for _ in range(3)] for _ in range(n)])


def equal_length_words(rng, n):
    return ["".join(rng.choice("ab\U0001f600") for _ in range(5)) for _ in range(n)]


def words(rng, n):
    # Empty strings, strings past one machine word of the bit-parallel kernel, and both kinds of
    # characters its tables tell apart: code points up to 255 (\xff) and above (\u0100, astral).
    def word():
        length = rng.choice([0, 1, 3, 5, 8, 70])
        return "".join(rng.choice(rng.choice(["abc\xff", "ab\u0100\U0001f600"])) for _ in range(length))

    return [word() for _ in range(n)]


# (label, metric, point maker, radius)
SPACES = [
    ("euclidean", "euclidean", grid, 2.0),
    ("manhattan", metrics.manhattan, grid, 3.0),
    ("chebyshev", "chebyshev", grid, 1.0),
    ("minkowski-3", metrics.minkowski(3), floats, 0.8),
    ("angular", "angular", positive, 0.3),
    ("hamming-vectors", "hamming", lambda rng, n: grid(rng, n, 6, 2), 2.0),
    ("hamming-strings", "hamming", equal_length_words, 2.0),
    ("levenshtein", "levenshtein", words, 2.0),
]


def brute(metric, points, live, query, k=None, r=None):
    """(distances, ids) of the live points (ids into points) by (distance, id)."""
    ids = sorted(live)
    distances = metrics.get(metric).distances(query, [points[i] for i in ids] if isinstance(points, list) else points[ids])
    ranked = sorted(zip(distances.tolist(), ids))
    if r is not None:
        ranked = [(d, i) for d, i in ranked if d <= r]
    if k is not None:
        ranked = ranked[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


def make(metric, params):
    degree, min_degree, max_degree, leaf_size, removed_cache_size, rebalancing = PARAMS[params]
    return zelk.Index(
        metric,
        degree=degree,
        min_degree=min_degree,
        max_degree=max_degree,
        leaf_size=leaf_size,
        removed_cache_size=removed_cache_size,
        rebalancing=rebalancing,
    )


@pytest.mark.parametrize("params", sorted(PARAMS))
@pytest.mark.parametrize("label, metric, maker, radius", SPACES, ids=[s[0] for s in SPACES])
def test_answers_are_brute_force(label, metric, maker, radius, params):
    rng = random.Random(f"{label}/{params}")
    points = maker(rng, 120)
    index = make(metric, params)
    assert index.add_many(points[:80]).tolist() == list(range(80))
    for i in range(80, 120):
        assert index.add(points[i]) == i
    live = set(range(120))
    for i in rng.sample(range(120), 40):
        assert index.remove(i)
        live.discard(i)
    queries = maker(rng, 12)
    many = index.query_many(queries, 5)
    for row, query in enumerate(queries):
        expected = brute(metric, points, live, query, k=5)
        distances, ids = index.query(query, 5)
        assert (distances.tolist(), ids.tolist()) == expected
        assert (many[0][row].tolist(), many[1][row].tolist()) == expected
        for r in (0.0, 1.0, radius):
            distances, ids = index.query_radius(query, r)
            assert (distances.tolist(), ids.tolist()) == brute(metric, points, live, query, r=r)
    assert index.ids().tolist() == sorted(live)


# Few characters, so that many words lie within a bound or exactly at it; each side of 255.
EDITED = st.text(st.sampled_from("ab\xff\u0100\U0001f600"), max_size=70)


@settings(max_examples=60, deadline=None)
@given(st.lists(EDITED, min_size=1, max_size=60), st.lists(EDITED, min_size=1, max_size=4),
       st.sampled_from([1, 2, 5, 70]))
def test_levenshtein_answers_are_brute_force_on_awkward_words(points, queries, k):
    # Leaves of a few points: the scan of leaf points, which stops at the set's bound, meets
    # every bound from none (a set not full yet) to 0.
    index = zelk.Index("levenshtein", leaf_size=3, degree=3, min_degree=2, max_degree=4)
    index.add_many(points)
    live = range(len(points))
    for query in queries:
        assert [a.tolist() for a in index.query(query, k)] == list(brute("levenshtein", points, live, query, k=k))
        for r in (0.0, 1.0, 1.5, 2.0, 3.0, math.inf):
            got = index.query_radius(query, r)
            assert [a.tolist() for a in got] == list(brute("levenshtein", points, live, query, r=r))


@pytest.mark.parametrize("label, metric, maker, radius", SPACES, ids=[s[0] for s in SPACES])
def test_points_come_back_as_values(label, metric, maker, radius):
    points = maker(random.Random(label), 10)
    index = zelk.Index(metric)
    index.add_many(points)
    for i in (0, 9):
        got = index[i]
        if isinstance(points, list):
            assert type(got) is str and got == points[i]
        else:
            assert got.dtype == np.float64 and got.tolist() == points[i].tolist()
            got[0] = 99.0  # a copy: the index keeps its own
            assert index[i].tolist() == points[i].tolist()
    assert [p if isinstance(p, str) else p.tolist() for p in index[[1, 2]]] == [
        p if isinstance(p, str) else p.tolist() for p in points[1:3]
    ]


def test_names_and_objects_are_one_metric():
    points = grid(random.Random(1), 50)
    answers = []
    for metric in ("euclidean", metrics.euclidean, "l2", {"name": "euclidean"}):
        index = zelk.Index(metric)
        index.add_many(points.tolist())  # a list of sequences, as well as an array
        answers.append([a.tolist() for a in index.query_many(points[:5], 4)])
        assert "zelk.metrics.euclidean" in repr(index)
    assert all(a == answers[0] for a in answers)


def test_a_compiled_function_runs_in_the_index():
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)
    function = prototype(lambda a, b, n: math.fsum(abs(a[i] - b[i]) for i in range(n)))
    metric = metrics.compiled(function)
    points = grid(random.Random(2), 60)
    index = zelk.Index(metric)
    index.add_many(points)
    for query in points[:5]:
        assert index.query(query, 6)[1].tolist() == brute(metrics.manhattan, points, range(60), query, k=6)[1]


# (metric, points held, a bad point, the exception)
REFUSALS = [
    ("euclidean", [[0.0, 1.0], [2.0, 3.0]], [1.0, 2.0, 3.0], ValueError),
    ("euclidean", [[0.0, 1.0]], [math.nan, 1.0], ValueError),
    ("manhattan", [[0.0, 1.0]], [math.inf, 1.0], ValueError),
    ("euclidean", [[0.0, 1.0]], "ab", TypeError),
    ("euclidean", [[0.0, 1.0]], [[0.0, 1.0]], ValueError),
    ("angular", [[0.0, 1.0]], [0.0, 0.0], ValueError),
    ("hamming", [[0.0, 1.0]], [math.nan, 1.0], ValueError),
    ("hamming", ["abc"], "abcd", ValueError),
    ("hamming", ["abc"], [1.0, 2.0, 3.0], TypeError),
    ("levenshtein", ["abc"], 3, TypeError),
    ("levenshtein", ["abc"], b"abc", TypeError),
]


@pytest.mark.parametrize("metric, held, bad, error", REFUSALS)
def test_bad_points_are_refused_and_change_nothing(metric, held, bad, error, tmp_path):
    index = zelk.Index(metric)
    index.add_many(held)
    before = index.query(held[0], 5)
    with pytest.raises(error):
        index.add(bad)
    with pytest.raises((error, TypeError)):  # rows of several lengths in one batch are a TypeError
        index.add_many([*held, bad])
    with pytest.raises(error):
        index.query(bad, 1)
    with pytest.raises(error):
        index.query_radius(bad, 1.0)
    assert len(index) == len(held) and index.ids().tolist() == list(range(len(held)))
    assert [a.tolist() for a in index.query(held[0], 5)] == [a.tolist() for a in before]
    assert index.add(held[0]) == len(held)  # the refused ids are handed out again


def test_a_bad_row_of_an_array_refuses_the_whole_batch():
    index = zelk.Index("euclidean")
    batch = np.zeros((100, 8))
    batch[57, 3] = math.nan
    with pytest.raises(ValueError, match=r"points\[57\] has coordinate 3"):
        index.add_many(batch)
    assert len(index) == 0
    index.add_many(np.ones((3, 5)))  # the length is fixed by the first points taken
    with pytest.raises(ValueError, match="equal length"):
        index.add_many(np.ones((2, 8)))


@pytest.mark.parametrize("label, metric, maker, radius", SPACES, ids=[s[0] for s in SPACES])
def test_save_load_pickle_and_copy_keep_answers(label, metric, maker, radius, tmp_path):
    rng = random.Random(label)
    points = maker(rng, 200)
    index = zelk.Index(metric, leaf_size=4)
    index.add_many(points)
    for i in range(0, 200, 7):
        index.remove(i)
    queries = maker(rng, 10)
    path = tmp_path / "index.zelk"
    index.save(path)
    copies = [zelk.Index.load(path), zelk.Index.load(path, metric), pickle.loads(pickle.dumps(index)), copy.deepcopy(index)]
    expected = [a.tolist() for a in index.query_many(queries, 7)]
    for other in copies:
        assert [a.tolist() for a in other.query_many(queries, 7)] == expected
        assert other.ids().tolist() == index.ids().tolist()
        assert other.add(points[0]) == 200


def held_values(points, ids):
    return [points[i] if isinstance(points, list) else points[i].tolist() for i in ids]


def value(point):
    return point if isinstance(point, str) else point.tolist()


# A vector and a string space: entries of either kind, and points at one position (leaves that remember it).
MOVING = [SPACES[0], SPACES[-1]]


@pytest.mark.parametrize("label, metric, maker, radius", MOVING, ids=[s[0] for s in MOVING])
def test_points_and_answers_survive_entries_moving(label, metric, maker, radius, tmp_path):
    # The index moves its points into the tree's order after whole-tree builds (a first batch,
    # rebalancing, a purge of many, a load) and once most of its memory is of removed points.
    rng = random.Random(label)
    points = maker(rng, 500)
    index = zelk.Index(metric, leaf_size=4, degree=3, min_degree=2, max_degree=4, removed_cache_size=3,
                       rebalancing=True)
    index.add_many(points[:150])
    for i in range(150, 300):
        index.add(points[i])
    live = set(range(300))
    queries = maker(rng, 6)

    def check(index):
        ids = index.ids().tolist()
        assert ids == sorted(live)
        assert [value(p) for p in index[index.ids()]] == held_values(points, ids)
        for query in queries:
            assert [a.tolist() for a in index.query(query, 4)] == list(brute(metric, points, live, query, k=4))
            assert [a.tolist() for a in index.query_radius(query, radius)] == list(
                brute(metric, points, live, query, r=radius))

    for step, i in enumerate(rng.sample(range(300), 270)):
        assert index.remove(i)
        live.discard(i)
        if step % 45 == 0:
            check(index)
    assert index.add_many(points[300:]).tolist() == list(range(300, 500))
    live.update(range(300, 500))
    check(index)
    path = tmp_path / "index.zelk"
    index.save(path)
    check(zelk.Index.load(path))


def test_load_refuses_another_metric(tmp_path):
    index = zelk.Index("minkowski" and metrics.minkowski(3))
    index.add_many(np.eye(3))
    path = tmp_path / "index.zelk"
    index.save(path)
    for other in ("euclidean", metrics.minkowski(4), math.dist):
        with pytest.raises(ValueError, match="was saved with metric"):
            zelk.Index.load(path, other)
    python = zelk.Index(math.dist)
    python.add((0.0, 1.0))
    python.save(path)
    with pytest.raises(ValueError, match="Python metric"):
        zelk.Index.load(path, "euclidean")
    with pytest.raises(TypeError, match="which load needs"):
        zelk.Index.load(path)


def test_a_compiled_function_must_be_given_again_at_load(tmp_path):
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)
    function = prototype(lambda a, b, n: max(abs(a[i] - b[i]) for i in range(n)))
    index = zelk.Index(metrics.compiled(function))
    index.add_many(np.eye(4))
    path = tmp_path / "index.zelk"
    index.save(path)
    with pytest.raises(ValueError, match="pass it again"):
        zelk.Index.load(path)
    loaded = zelk.Index.load(path, metrics.compiled(function))
    assert loaded.query([1.0, 0, 0, 0], 1)[1].tolist() == [0]


@pytest.mark.parametrize("workers", [2, 3, -1])
@pytest.mark.parametrize("label, metric, maker, radius", SPACES, ids=[s[0] for s in SPACES])
def test_workers_give_the_answers_of_one(label, metric, maker, radius, workers):
    rng = random.Random(label)
    index = zelk.Index(metric, leaf_size=5)
    index.add_many(maker(rng, 300))
    queries = maker(rng, 40)
    one = [a.tolist() for a in index.query_many(queries, 6)]
    assert [a.tolist() for a in index.query_many(queries, 6, workers=workers)] == one
    single = [[a.tolist() for a in answer] for answer in index.query_radius_many(queries, radius)]
    assert single == [[a.tolist() for a in index.query_radius(q, radius)] for q in queries]
    assert [[a.tolist() for a in answer] for answer in index.query_radius_many(queries, radius, workers=workers)] == single


def test_a_python_metric_takes_one_worker():
    index = zelk.Index(math.dist)
    index.add_many([(0.0, 0.0), (1.0, 0.0), (3.0, 0.0)])
    assert [a.tolist() for a in index.query_radius_many([(0.0, 0.0), (3.0, 0.0)], 1.0)[0]] == [[0.0, 1.0], [0, 1]]
    for workers, error in ((2, ValueError), (-1, ValueError), (0, ValueError), (1.0, TypeError)):
        with pytest.raises(error, match="workers"):
            index.query_many([(0.0, 0.0)], 1, workers=workers)
        with pytest.raises(error, match="workers"):
            index.query_radius_many([(0.0, 0.0)], 1.0, workers=workers)


def test_threads_query_while_one_writes():
    import threading

    rng = np.random.default_rng(5)
    points = rng.random((6000, 4))
    index = zelk.Index("euclidean", leaf_size=8, removed_cache_size=50)
    index.add_many(points[:2000])
    failures = []
    done = threading.Event()

    def write():
        try:
            for start in range(2000, 6000, 200):
                index.add_many(points[start : start + 200])
                for i in range(start - 2000, start - 1900):
                    index.remove(i)
        except Exception as exc:  # pragma: no cover - reported below
            failures.append(exc)
        finally:
            done.set()

    def read(seed):
        local = np.random.default_rng(seed)
        try:
            while not done.is_set():
                queries = local.random((20, 4))
                distances, ids = index.query_many(queries, 3, workers=2)
                # Each answer is a point the index held, at the distance the metric gives.
                for q, row_d, row_i in zip(queries, distances, ids):
                    assert row_d.tolist() == metrics.euclidean.distances(q, points[row_i]).tolist()
                    assert row_d.tolist() == sorted(row_d.tolist())
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read, args=(s,)) for s in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    live = sorted(set(range(6000)) - {i for start in range(0, 4000, 200) for i in range(start, start + 100)})
    assert index.ids().tolist() == live
    for query in rng.random((5, 4)):
        assert index.query(query, 4)[1].tolist() == brute("euclidean", points, live, query, k=4)[1]


def test_queries_from_two_threads_run_side_by_side():
    import threading

    # A compiled function that, once armed, waits inside the index for the other thread's query: it
    # meets it only if both queries are in the index at once.
    meeting = threading.Barrier(2, timeout=20)
    local = threading.local()
    armed = threading.Event()
    met = []

    def l1(a, b, n):
        if armed.is_set() and not getattr(local, "waited", False):
            local.waited = True
            try:
                meeting.wait()
                met.append(True)
            except threading.BrokenBarrierError:
                met.append(False)
        return math.fsum(abs(a[i] - b[i]) for i in range(n))

    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)
    function = prototype(l1)
    points = grid(random.Random(3), 40)
    index = zelk.Index(metrics.compiled(function))
    index.add_many(points)
    armed.set()
    answers = {}

    def query(name, q):
        answers[name] = index.query(q, 3)[1].tolist()

    threads = [threading.Thread(target=query, args=(i, points[i])) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert met == [True, True]
    for i in range(2):
        assert answers[i] == brute(metrics.manhattan, points, range(40), points[i], k=3)[1]


def test_a_change_is_not_starved_by_queries_in_a_loop():
    import threading
    import time

    # Twelve threads that always have a query under way: a change waits only for the ones running
    # when it comes, which take milliseconds (bench/writer_wait.py measures it precisely).
    rng = np.random.default_rng(8)
    index = zelk.Index("euclidean")
    index.add_many(rng.random((20_000, 8)))
    stop = threading.Event()
    queries = rng.random((50, 8))

    def read():
        while not stop.is_set():
            index.query_many(queries, k=3)

    readers = [threading.Thread(target=read, daemon=True) for _ in range(12)]
    for reader in readers:
        reader.start()
    try:
        time.sleep(0.2)
        waits = []
        for _ in range(5):
            began = time.perf_counter()
            index.add(rng.random(8))
            waits.append(time.perf_counter() - began)
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=30)
    assert max(waits) < 2.0, waits
    assert len(index) == 20_005


class Raised(Exception):
    pass


def ctypes_raising(fail):
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)

    def l1(a, b, n):
        if fail and a[0] > 0.75:
            raise Raised("from the callback")
        return math.fsum(abs(a[i] - b[i]) for i in range(n))

    return prototype(l1)


def numba_raising(fail):
    numba = pytest.importorskip("numba")
    signature = numba.types.float64(numba.types.CPointer(numba.types.float64), numba.types.CPointer(numba.types.float64), numba.types.intp)

    @numba.cfunc(signature, error_model="python")
    def l1(a, b, n):
        total = 0.0
        for i in range(n):
            total += abs(a[i] - b[i])
        if fail and a[0] > 0.75:
            return total / 0.0  # ZeroDivisionError under Python's error model
        return total

    return l1


RAISING = {"ctypes": (ctypes_raising, Raised), "numba": (numba_raising, ZeroDivisionError)}
LOW = np.random.default_rng(4).random((200, 3)) * 0.5  # never raise, wherever they come
HIGH = LOW + 0.4  # some raise as the first argument
FAILING = np.array([0.9, 0.1, 0.1])

CALLS_OF_A_RAISING_FUNCTION = {
    "metric": lambda m, ix: m(FAILING, LOW[0]),
    "distances": lambda m, ix: m.distances(FAILING, LOW),
    "pairwise": lambda m, ix: m.pairwise(HIGH, LOW),
    "query": lambda m, ix: ix.query(FAILING, k=3),
    "query_many on 4 threads": lambda m, ix: ix.query_many(HIGH, k=3, workers=4),
    "query_radius": lambda m, ix: ix.query_radius(FAILING, 0.5),
    "add_many": lambda m, ix: ix.add_many(HIGH),
    "a build": lambda m, ix: zelk.Index(m).add_many(np.vstack([LOW, HIGH])),
}


@pytest.mark.parametrize("call", CALLS_OF_A_RAISING_FUNCTION.values(), ids=CALLS_OF_A_RAISING_FUNCTION.keys())
@pytest.mark.parametrize("kind", RAISING)
def test_a_compiled_function_that_raises_raises_in_the_call(kind, call, monkeypatch):
    make, error = RAISING[kind]
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    metric = metrics.compiled(make(True))
    index = zelk.Index(metric, leaf_size=8)
    index.add_many(LOW)
    before = index.query(LOW[0], k=5)
    with pytest.raises(error):
        call(metric, index)
    assert reports == [], "the exception was reported as well as raised"
    assert len(index) == len(LOW)
    assert [a.tolist() for a in index.query(LOW[0], k=5)] == [a.tolist() for a in before]


def test_another_hooks_reports_pass_on_while_a_compiled_function_runs(monkeypatch):
    # The hook claims only what is raised on a thread working for an index's call.
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    import sys

    metric = metrics.compiled(ctypes_raising(False))
    index = zelk.Index(metric)
    index.add_many(LOW)
    for _ in range(3):  # the index's extension and the metric's take turns
        assert metric(LOW[0], LOW[0]) == 0.0
        assert index.query(LOW[0])[1].tolist() == [0]
    assert sys.unraisablehook.previous == reports.append, "one hook in front, however often they alternate"

    class Failing:
        def __del__(self):
            raise Raised("outside any call")

    Failing()
    assert [type(r.exc_value) for r in reports] == [Raised]


def test_a_thread_hammer_of_readers_and_writers_gets_exact_answers():
    import threading

    # An interval oracle: a query's answer may hold any point added before it ended and not removed
    # before it began, must hold every nearer point that was there throughout, and gives each point
    # the metric's own distance.
    rng = np.random.default_rng(12)
    index = zelk.Index("euclidean", leaf_size=8, degree=4, min_degree=2, max_degree=6, removed_cache_size=20)
    points = {}  # id -> point, once its add returned
    confirmed, removing, removed = {}, {}, {}  # id -> moment
    asked = []  # (began, ended, queries, distances, ids)
    book = threading.Lock()
    clock = [0]
    failures = []

    def now():
        clock[0] += 1
        return clock[0]

    def write(seed):
        local = np.random.default_rng(seed)
        try:
            for step in range(150):
                if step % 3 == 2 and confirmed:
                    with book:
                        live = sorted(set(confirmed) - set(removing))
                        victim = int(local.choice(live)) if live else None
                        if victim is not None:
                            removing[victim] = now()
                    if victim is not None:
                        assert index.remove(victim)
                        with book:
                            removed[victim] = now()
                else:
                    batch = local.random((int(local.integers(1, 6)), 3))
                    ids = index.add_many(batch)
                    with book:
                        at = now()
                        for i, p in zip(ids.tolist(), batch):
                            points[i], confirmed[i] = p, at
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    def read(seed):
        local = np.random.default_rng(seed)
        try:
            for _ in range(150):
                queries = local.random((4, 3))
                with book:
                    began = now()
                distances, ids = index.query_many(queries, k=4, workers=2)
                with book:
                    asked.append((began, now(), queries, distances, ids))
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=write, args=(s,)) for s in range(3)]
    threads += [threading.Thread(target=read, args=(10 + s,)) for s in range(5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads) and failures == []
    for began, ended, queries, distances, ids in asked:
        for q, row_d, row_i in zip(queries, distances, ids):
            found = [(d, i) for d, i in zip(row_d.tolist(), row_i.tolist()) if i >= 0]
            for d, i in found:
                assert i in points and removed.get(i, ended + 1) > began
                assert d == metrics.euclidean(q, points[i])
            assert found == sorted(found)
            throughout = [i for i, at in confirmed.items() if at < began and removing.get(i, ended + 1) > ended]
            if len(found) == 4:
                worst = found[-1]
                missing = [i for i in throughout if (metrics.euclidean(q, points[i]), i) < worst and i not in row_i]
                assert missing == []
            else:
                assert set(throughout) <= set(row_i.tolist())


@pytest.mark.parametrize("workers", [1, 3])
def test_levenshtein_batches_answer_as_single_queries(workers):
    # A batch this large is answered by a scan of every point, one query per lane of the vector
    # registers; its answers must be the tree's, ties by id included.
    rng = random.Random(workers)
    points = [word for word in words(rng, 5000)]
    index = zelk.Index("levenshtein")
    index.add_many(points)
    for i in rng.sample(range(5000), 700):
        index.remove(i)
    live = sorted(set(index.ids().tolist()))
    queries = words(rng, 40) + ["", points[live[0]], "a" * 70]
    for k in (1, 7, 6000):
        distances, ids = index.query_many(queries, k, workers=workers)
        for row, query in enumerate(queries):
            single = index.query(query, k)
            expected = brute("levenshtein", points, live, query, k=k)
            assert (single[0].tolist(), single[1].tolist()) == expected
            found = ids[row] >= 0
            assert (distances[row][found].tolist(), ids[row][found].tolist()) == expected
    for r in (0.0, 1.0, 2.0):
        batch = index.query_radius_many(queries, r, workers=workers)
        for query, (distances, ids) in zip(queries, batch):
            assert (distances.tolist(), ids.tolist()) == brute("levenshtein", points, live, query, r=r)
