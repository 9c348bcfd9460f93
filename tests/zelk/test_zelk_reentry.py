"""A call that comes back into the index from inside one of its own calls is refused, never left waiting.

Under a compiled metric the index's calls run without the interpreter lock and queries share the index,
so the ways back in are the points themselves (their ``__array__`` runs while a call converts them),
a ctypes callback that is the metric (on the calling thread or on one of a batch's worker threads),
and a signal handler. Each case runs on a thread of its own with a time limit, so that a regression fails
here rather than hanging the suite.
"""

import ctypes
import math
import signal
import threading

import numpy as np
import pytest

import zelk

REFUSED = "called from inside its own metric"
PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                             ctypes.c_ssize_t)
POINTS = [(float(i % 7), float(i // 7)) for i in range(40)]
QUERY = (2.2, 3.1)

# What the call from inside does.
INNER = {
    "add": lambda ix, tmp: ix.add([9.0, 9.0]),
    "add_many": lambda ix, tmp: ix.add_many([[9.0, 9.0]]),
    "remove": lambda ix, tmp: ix.remove(0),
    "query": lambda ix, tmp: ix.query([0.0, 0.0]),
    "len": lambda ix, tmp: len(ix),
    "getitem": lambda ix, tmp: ix[0],
    "save": lambda ix, tmp: ix.save(tmp / "inner.zelk"),
}

# The call it comes from inside of, given the point or points to use.
OUTER = {
    "add": lambda ix, p: ix.add(p),
    "add_many": lambda ix, p: ix.add_many([p]),
    "query": lambda ix, p: ix.query(p, k=3),
    "query_many": lambda ix, p: ix.query_many([p, QUERY], k=3),
    "query_many on 4 threads": lambda ix, p: ix.query_many([p] + [QUERY] * 31, k=3, workers=4),
    "query_radius": lambda ix, p: ix.query_radius(p, 1.5),
    "query_radius_many on 4 threads": lambda ix, p: ix.query_radius_many([p] + [QUERY] * 31, 1.5, workers=4),
}


class Calling:
    """A 2-D point that NumPy makes an array of through its own method, which calls the index once armed."""

    def __init__(self, coordinates, call):
        self.coordinates, self.call = coordinates, call

    def __array__(self, dtype=None, copy=None):
        self.call()
        return np.array(self.coordinates, dtype=dtype)


def within_time(call, seconds=30):
    """call()'s result or exception, from a thread of its own; fails if it does not finish in time."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed back below
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call never finished"
    return outcome


def assert_unchanged(index, answer):
    assert len(index) == len(POINTS)
    distances, ids = index.query(QUERY, k=5)
    assert [distances.tolist(), ids.tolist()] == answer


@pytest.mark.parametrize("inner", INNER.values(), ids=INNER.keys())
@pytest.mark.parametrize("outer", OUTER.values(), ids=OUTER.keys())
@pytest.mark.parametrize("way", ["point", "ctypes callback"])
def test_a_call_from_inside_a_compiled_call_is_refused(way, outer, inner, tmp_path):
    armed = []
    refusals = []

    def call_in():
        if armed:
            armed.clear()  # once: the refusal is what is tested, not what the caller makes of it
            try:
                inner(index, tmp_path)
            except RuntimeError as error:
                refusals.append(str(error))
                raise

    def distance(a, b, n):
        call_in()
        return math.sqrt(sum((a[i] - b[i]) ** 2 for i in range(n)))

    function = PROTOTYPE(distance)
    metric = zelk.metrics.compiled(function) if way == "ctypes callback" else "euclidean"
    index = zelk.Index(metric, leaf_size=4, degree=3, min_degree=2, max_degree=4)
    index.add_many(POINTS)
    before = [x.tolist() for x in index.query(QUERY, k=5)]
    point = Calling((0.5, 0.5), call_in) if way == "point" else (0.5, 0.5)
    armed.append(True)
    outcome = within_time(lambda: outer(index, point))
    assert refusals and REFUSED in refusals[0]
    assert isinstance(outcome.get("error"), RuntimeError) and REFUSED in str(outcome["error"])
    armed.clear()
    assert_unchanged(index, before)
    assert not (tmp_path / "inner.zelk").exists()


def test_a_signal_handler_that_calls_the_index_during_a_long_call_is_refused():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread")
    rng = np.random.default_rng(5)
    index = zelk.Index("euclidean")
    index.add_many(rng.random((20_000, 8)))
    refusals = []

    def handler(signum, frame):
        try:
            index.add(np.zeros(8))
        except RuntimeError as error:
            refusals.append(str(error))
            raise

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(RuntimeError, match=REFUSED):
            for _ in range(200):  # each batch takes long enough for the timer to land inside one
                index.query_many(rng.random((8_000, 8)), k=5)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert refusals and len(index) == 20_000
