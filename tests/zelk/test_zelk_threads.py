"""One zelk.Index shared by threads: calls take turns, answers stay exact, the metric cannot call in."""

import math
import random
import sys
import threading
import time

import pytest
from zelk_helpers import brute_k

import zelk

REFUSED = "called from inside its own metric"


def yielding_dist(a, b):
    time.sleep(0)  # lets other threads run in the middle of an operation
    return math.dist(a, b)


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_eight_threads_querying_and_adding_get_exact_answers(fast_switching):
    rng = random.Random(5)
    base = [(rng.random(), rng.random()) for _ in range(300)]
    index = zelk.Index(yielding_dist, leaf_size=6, degree=4, min_degree=2, max_degree=6)
    index.add_many(base)
    added = {}  # id -> point, from every thread
    errors = []
    start = threading.Barrier(8)

    def work(seed):
        r = random.Random(seed)
        try:
            start.wait()
            for step in range(40):
                if step % 4 == 0:
                    p = (r.random() + 2.0, r.random())  # far from the base points
                    added[index.add(p)] = p
                else:
                    q = (r.random(), r.random())
                    distances, ids = index.query(q, k=3)
                    # New points lie beyond 1.0 from every base query, so the answers are base points.
                    assert distances.tolist() == [d for d in brute_k(dict(enumerate(base)), math.dist, q, 3)[0]]
                    assert all(i < len(base) for i in ids)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(s,), daemon=True) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(index) == len(base) + 80 and sorted(added) == list(range(len(base), len(base) + 80))
    everything = dict(enumerate(base)) | added
    for q in [(2.5, 0.5), (0.5, 0.5)]:
        distances, ids = index.query(q, k=7)
        assert (distances.tolist(), ids.tolist()) == brute_k(everything, math.dist, q, 7)


CALLS_FROM_THE_METRIC = {
    "query": lambda ix: ix.query((0.0, 0.0)),
    "add": lambda ix: ix.add((0.0, 0.0)),
    "remove": lambda ix: ix.remove(0),
    "len": len,
    "contains": lambda ix: 0 in ix,
    "save": lambda ix: ix.save("/nonexistent-dir/never.zelk"),
}


@pytest.mark.parametrize("inner", CALLS_FROM_THE_METRIC.values(), ids=CALLS_FROM_THE_METRIC.keys())
@pytest.mark.parametrize("outer", ["query", "add", "query_radius"])
def test_a_metric_that_calls_its_own_index_gets_a_runtime_error(inner, outer):
    armed = []
    refusals = []

    def metric(a, b):
        if armed and not refusals:
            try:
                inner(index)
            except RuntimeError as exc:
                refusals.append(str(exc))
                raise
        return math.dist(a, b)

    index = zelk.Index(metric, leaf_size=4)
    index.add_many([(float(i), 0.0) for i in range(20)])
    armed.append(True)
    call = {"query": lambda: index.query((1.0, 1.0)), "add": lambda: index.add((1.0, 1.0)),
            "query_radius": lambda: index.query_radius((1.0, 1.0), 2.0)}[outer]
    with pytest.raises(RuntimeError, match=REFUSED):
        call()
    assert len(refusals) == 1 and REFUSED in refusals[0]
    armed.clear()
    # Nothing stays locked, and the index answers as before.
    assert len(index) == 20 and index.query((3.1, 0.0), k=2)[1].tolist() == [3, 4]


def test_a_metric_that_swallows_the_refusal_lets_the_call_finish():
    refusals = []

    def metric(a, b):
        try:
            index.query(a)
        except RuntimeError:
            refusals.append(1)
        return math.dist(a, b)

    index = zelk.Index(metric)
    index.add_many([(float(i), 0.0) for i in range(5)])
    assert index.query((2.2, 0.0), k=1)[1].tolist() == [2]
    assert refusals
