"""Calls that reach an index while one of its operations is running: other threads wait, the metric is refused."""

import gc
import math
import random
import sys
import threading
import time
import weakref

import pytest

import _zelk

BUSY = "NearestNeighborsGNAT is busy"

# Every method, as a call made from inside the metric.
NESTED_CALLS = {
    "set_distance_function": lambda ix: ix.set_distance_function(math.dist),
    "set_seed": lambda ix: ix.set_seed(3),
    "add": lambda ix: ix.add([0.0, 0.0]),
    "add_list": lambda ix: ix.add_list([[0.0, 0.0]]),
    "remove": lambda ix: ix.remove(_zelk.Vector()),
    "clear": lambda ix: ix.clear(),
    "size": lambda ix: ix.size(),
    "nearest": lambda ix: ix.nearest([0.0, 0.0]),
    "nearest_k": lambda ix: ix.nearest_k([0.0, 0.0], 2),
    "nearest_r": lambda ix: ix.nearest_r([0.0, 0.0], 1.0),
    "save": lambda ix: ix.save("/nonexistent-dir/never-written"),
    "load": lambda ix: ix.load("/nonexistent-dir/never-read"),
    "list": lambda ix: ix.list(),
}

# Operations that need the metric, as the outer call.
OUTER_CALLS = {
    "add": lambda ix, handles, metric: ix.add([0.3, 0.3]),
    "nearest": lambda ix, handles, metric: ix.nearest([0.3, 0.3]),
    "nearest_k": lambda ix, handles, metric: ix.nearest_k([0.3, 0.3], 3),
    "nearest_r": lambda ix, handles, metric: ix.nearest_r([0.3, 0.3], 0.2),
    "remove": lambda ix, handles, metric: ix.remove(handles[5]),
    "set_distance_function": lambda ix, handles, metric: ix.set_distance_function(metric),
}


def populated():
    """120 points in a split tree, with Euclidean distance; and their handles."""
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    rng = random.Random(3)
    points = [[rng.random(), rng.random()] for _ in range(120)]
    return index, points, index.add_list(points)


@pytest.mark.parametrize("nested", sorted(NESTED_CALLS))
@pytest.mark.parametrize("outer", sorted(OUTER_CALLS))
def test_a_metric_that_calls_its_own_index_gets_a_runtime_error(outer, nested):
    index, _, handles = populated()
    seen = []
    armed = []

    def metric(a, b):
        if armed:
            try:
                NESTED_CALLS[nested](index)
            except RuntimeError as exc:
                seen.append(str(exc))
                raise
        return math.dist(a, b)

    index.set_distance_function(metric)
    armed.append(True)
    with pytest.raises(RuntimeError, match=f"^{BUSY}"):
        OUTER_CALLS[outer](index, handles, metric)
    armed.clear()
    # The first refusal ended the outer call, and the nested call changed nothing.
    assert len(seen) == 1 and seen[0].startswith(BUSY)

    # The failed operation left a working index behind, no longer busy.
    index.set_distance_function(math.dist)
    assert index.size() == len(index.list()) == 120
    assert len(index.nearest_k([0.5, 0.5], 120)[1]) == 120
    index.add_list([[50.0, 50.0]])
    assert index.nearest([50.0, 50.0])[0] == 120


def test_a_metric_that_swallows_the_refusal_lets_the_outer_call_finish():
    refusals = []

    def metric(a, b):
        try:
            index.add([0.0, 0.0])
        except RuntimeError as exc:
            refusals.append(str(exc))
        return math.dist(a, b)

    index, points, _ = populated()
    index.set_distance_function(metric)
    assert refusals and all(r.startswith(BUSY) for r in refusals)
    refusals.clear()
    assert index.nearest(points[33])[0] == 33
    assert refusals
    index.set_distance_function(math.dist)
    assert index.size() == 120


def test_a_metric_that_drops_the_last_reference_to_its_index():
    holder = []

    def metric(a, b):
        if holder:
            holder.clear()  # the running call still holds the index
            gc.collect()
        return math.dist(a, b)

    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[float(i), 0.0] for i in range(60)])
    index.set_distance_function(metric)
    alive = weakref.ref(index)
    holder.append(index)
    del index
    handle = holder[0].add([1.0, 1.0])
    assert holder == [] and alive() is None
    assert list(handle) == [1.0, 1.0]


def test_threads_take_turns_while_the_metric_yields():
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        def metric(a, b):
            time.sleep(0)
            return math.dist(a, b)

        index = _zelk.NearestNeighborsGNAT(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=4)
        index.set_distance_function(metric)
        rng = random.Random(8)
        handles = index.add_list([[rng.random(), rng.random()] for _ in range(200)])
        stop = threading.Event()
        errors = []

        def hammer():
            r = random.Random(9)
            while not stop.is_set():
                try:
                    op = r.randrange(5)
                    if op == 0:
                        index.add([r.random(), r.random()])
                    elif op == 1:
                        index.nearest_k([r.random(), r.random()], 3)
                    elif op == 2:
                        index.remove(r.choice(handles))
                    elif op == 3:
                        index.list()
                    else:
                        index.clear()
                except Exception as exc:  # noqa: BLE001 - every error is a fault here
                    errors.append(exc)

        # A daemon, and stopped in any case: a failing assertion must not leave it running.
        worker = threading.Thread(target=hammer, daemon=True)
        worker.start()
        try:
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                p = [rng.random(), rng.random()]
                index.add(p)
                try:
                    index.nearest(p)
                except RuntimeError as exc:
                    # The worker may have cleared the index between the two calls.
                    assert str(exc) == "No nearest neighbor found."
        finally:
            stop.set()
            worker.join(timeout=30)
        assert not worker.is_alive()
    finally:
        sys.setswitchinterval(old_interval)
    assert errors == []
    assert len(index.list()) == index.size()


def test_a_second_thread_waits_for_the_running_operation_without_the_interpreter_lock():
    entered = threading.Event()
    callers = []

    def metric(a, b):
        callers.append(threading.current_thread().name)
        if not entered.is_set():
            entered.set()
            # Python code that needs the interpreter lock while the other thread waits for its turn.
            until = time.monotonic() + 0.3
            while time.monotonic() < until:
                sum(range(100))
        return math.dist(a, b)

    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[float(i), 0.0] for i in range(60)])
    index.set_distance_function(metric)
    entered.clear()
    callers.clear()
    results = {}

    def run(name, query):
        results[name] = index.nearest_k(query, 2)[0]

    first = threading.Thread(target=run, args=("first", [3.2, 0.0]), name="first", daemon=True)
    second = threading.Thread(target=run, args=("second", [40.1, 0.0]), name="second", daemon=True)
    first.start()
    assert entered.wait(timeout=30)
    second.start()
    first.join(timeout=30)
    second.join(timeout=30)
    assert not first.is_alive() and not second.is_alive()
    assert results == {"first": [3, 4], "second": [40, 41]}
    # One operation at a time: all calls of the first search come before any of the second.
    assert callers == sorted(callers) and set(callers) == {"first", "second"}
