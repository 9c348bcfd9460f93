"""KeyboardInterrupt from a signal handler at any point of any ShardedIndex call: the client's records and
the copies of the shards stay in agreement.

Each call gets a one-shot timer at a random moment, from within its first steps to beyond its end, so
that the interrupts land everywhere from the checks of the arguments to the last record, and in the
settling of the change an earlier interrupt cut short. A timer often misses a short call; so a second
run cuts nearly every call by design, at a line of zelk's own code drawn from those its kind ran last. What is checked is the
state afterwards: the index answers like brute force over the points it holds, each once, its lock is
free, it saves and loads whole, and restore() rebuilds every copy from the save and the log to the same
answers.
"""

import math
import random
import signal
import sys
import threading

import pytest
from dask_helpers import WAIT
from distributed import Client
from helpers import INTERRUPTED, ZELK

import zelk.dask._worker
from zelk.dask import ShardedIndex, ShardsLostError

# The timer's delays, spread evenly in their logarithm: from well inside the client's first steps to
# beyond the time a call takes on a small local cluster (such a timer misses the call).
DELAYS = (5e-5, 0.2)


def brute_k(live, query, k):
    ranked = sorted((math.dist(query, point), i) for i, point in live.items())[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


def held_points(sharded, attempted):
    """The id of each point the index holds: every point it may hold is one attempted, found at distance 0."""
    points = sorted(attempted)
    distances, ids = sharded.query_many(points, k=1)
    return {int(i[0]): point for point, d, i in zip(points, distances, ids) if d[0] == 0.0}


def assert_answers(sharded, live, rng):
    everything = sharded.query_radius((0.5, 0.5), math.inf)[1].tolist()
    assert sorted(everything) == sorted(live) and len(sharded) == len(live)
    queries = [(rng.random(), rng.random()) for _ in range(6)]
    for k in (1, 5):
        distances, ids = sharded.query_many(queries, k=k)
        for query, d, i in zip(queries, distances, ids):
            kept = i >= 0
            assert (d[kept].tolist(), i[kept].tolist()) == brute_k(live, query, k)


class Tripwire:
    """Raises KeyboardInterrupt at the n-th line of zelk's own code that a call runs on this thread, as a
    signal handler's exception raised there would: an interrupt that lands inside the call by design.

    The lines of each kind of call are counted on its last run that went through, and the next one is
    cut at a line drawn from them; lines of the standard library and of Dask are never chosen (see
    Alarm: their locks cannot survive one).
    """

    def __init__(self, rng):
        self.rng = rng
        self.lines = {}
        self.left = None
        self.seen = 0
        self.landed = 0
        self.tried = 0

    def _global(self, frame, event, arg):
        return self._local if frame.f_code.co_filename.startswith(ZELK) else None

    def _local(self, frame, event, arg):
        if event == "line":
            self.seen += 1
            if self.seen == self.left:
                self.left = None
                # Python stops tracing once a trace function raises: one interrupt per call.
                raise KeyboardInterrupt
        return self._local

    def attempt(self, kind, call):
        """call(), or INTERRUPTED if the tripwire fired in it."""
        self.seen = 0
        known = self.lines.get(kind)
        self.left = self.rng.randint(1, known) if known else None
        self.tried += known is not None
        sys.settrace(self._global)
        try:
            result = call()
        except KeyboardInterrupt:
            self.landed += 1
            return INTERRUPTED
        finally:
            sys.settrace(None)
        self.lines[kind] = self.seen
        return result


def trials(sharded, rng, attempt, steps, tmp_path):
    """Calls of every kind, each through attempt(kind, call); returns (attempted, confirmed, maybe_removed)."""
    attempted, confirmed, maybe_removed = set(), {}, set()
    first = [(rng.random(), rng.random()) for _ in range(40)]
    attempted.update(first)
    confirmed.update(zip(sharded.add_many(first).tolist(), first))
    for step in range(steps):
        kind = step % 8
        if kind in (0, 1):
            p = (rng.random(), rng.random())
            attempted.add(p)
            got = attempt("add", lambda: sharded.add(p))
            if got is not INTERRUPTED:
                assert got not in confirmed, "an id handed out twice"
                confirmed[got] = p
        elif kind == 2:
            batch = [(rng.random(), rng.random()) for _ in range(rng.randint(0, 12))]
            attempted.update(batch)
            got = attempt("add_many", lambda: sharded.add_many(batch))
            if got is not INTERRUPTED:
                assert not set(got.tolist()) & confirmed.keys(), "an id handed out twice"
                confirmed.update(zip(got.tolist(), batch))
        elif kind == 3:
            victim = rng.choice(sorted(confirmed))
            maybe_removed.add(victim)
            attempt("remove", lambda: sharded.remove(victim))
        elif kind == 4:
            q = (rng.random(), rng.random())
            attempt("query_many", lambda: sharded.query_many([q, q], k=3))
            attempt("query_radius", lambda: sharded.query_radius(q, 0.2))
        elif kind == 5:
            attempt("len", lambda: len(sharded))
        elif kind == 6 and step % 48 == 6:
            attempt("save", lambda: sharded.save(tmp_path / "saved"))
        elif kind == 7 and step % 24 == 7:
            attempt("restore", sharded.restore)
    return attempted, confirmed, maybe_removed


def check_after(client, sharded, rng, tmp_path, replicas, attempted, confirmed, maybe_removed):
    """The index answers like brute force over what it holds, its lock is free, it changes, restores,
    saves and loads whole."""
    # Its lock is free for another thread.
    answered = []
    other = threading.Thread(target=lambda: answered.append(len(sharded)), daemon=True)
    other.start()
    other.join(timeout=WAIT)
    assert answered, "another thread could not take the index's turn"

    live = held_points(sharded, attempted)
    assert all(live.get(i) == p for i, p in confirmed.items() if i not in maybe_removed)
    assert_answers(sharded, live, rng)
    # Still usable: a new point gets an id no point had, a removal takes effect.
    p = (rng.random(), rng.random())
    new = sharded.add(p)
    assert new not in live and new not in confirmed
    live[new] = p
    gone = min(live)
    assert sharded.remove(gone)
    del live[gone]
    assert_answers(sharded, live, rng)

    # Every copy rebuilt from the last save and the log answers the same.
    client.run(lambda: zelk.dask._worker._shards.clear())
    for _ in range(2 * sharded.shards * replicas):
        try:
            assert_answers(sharded, live, rng)
            break
        except ShardsLostError:
            sharded.restore()
    else:
        pytest.fail("restore() did not bring every copy back")

    sharded.save(tmp_path / "again")
    loaded = ShardedIndex.load(client, tmp_path / "again", math.dist, replicas=replicas)
    assert_answers(loaded, live, rng)
    loaded.close()
    sharded.close()
    assert sum(client.run(zelk.dask._worker.held).values()) == 0


@pytest.mark.parametrize("replicas", [1, 2])
def test_interrupts_at_any_point_leave_records_and_copies_agreeing(cluster, alarm, tmp_path, replicas):
    rng = random.Random(replicas)
    with Client(cluster, timeout=WAIT, set_as_default=False) as client:
        sharded = ShardedIndex(client, math.dist, shards=2, replicas=replicas, leaf_size=4)

        def attempt(kind, call):
            signal.setitimer(signal.ITIMER_REAL, math.exp(rng.uniform(*map(math.log, DELAYS))))
            try:
                return alarm.attempt(call)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)

        found = trials(sharded, rng, attempt, 160, tmp_path)
        check_after(client, sharded, rng, tmp_path, replicas, *found)


@pytest.mark.parametrize("replicas", [1, 2])
def test_interrupts_inside_every_kind_of_call(cluster, alarm, tmp_path, replicas):
    # alarm, for its rule on what Python reports of objects an interrupt left behind (never armed here).
    rng = random.Random(10 + replicas)
    tripwire = Tripwire(rng)
    with Client(cluster, timeout=WAIT, set_as_default=False) as client:
        sharded = ShardedIndex(client, math.dist, shards=2, replicas=replicas, leaf_size=4)
        found = trials(sharded, rng, tripwire.attempt, 120, tmp_path)
        # Every call after the first of its kind is cut somewhere inside (a settling of an earlier
        # cut may run longer, and let the wire fall past the end of a shorter call).
        assert tripwire.landed >= 0.75 * tripwire.tried, (tripwire.landed, tripwire.tried)
        check_after(client, sharded, rng, tmp_path, replicas, *found)
