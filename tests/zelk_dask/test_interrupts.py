"""KeyboardInterrupt from a signal handler at any point of any ShardedIndex call: the client's records and
the copies of the shards stay in agreement.

Each call gets a one-shot timer at a random moment, from within its first steps to beyond its end, so
that the interrupts land everywhere from the checks of the arguments to the last record, and in the
settling of the change an earlier interrupt cut short. What is checked is the
state afterwards: the index answers like brute force over the points it holds, each once, its lock is
free, it saves and loads whole, and restore() rebuilds every copy from the save and the log to the same
answers.
"""

import math
import random
import signal
import threading

import pytest
from dask_helpers import WAIT
from distributed import Client
from helpers import INTERRUPTED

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


@pytest.mark.parametrize("replicas", [1, 2])
def test_interrupts_at_any_point_leave_records_and_copies_agreeing(cluster, alarm, tmp_path, replicas):
    rng = random.Random(replicas)
    attempted, confirmed, maybe_removed = set(), {}, set()
    with Client(cluster, timeout=WAIT, set_as_default=False) as client:
        sharded = ShardedIndex(client, math.dist, shards=2, replicas=replicas, leaf_size=4)
        first = [(rng.random(), rng.random()) for _ in range(40)]
        attempted.update(first)
        confirmed.update(zip(sharded.add_many(first).tolist(), first))

        def attempt(call):
            signal.setitimer(signal.ITIMER_REAL, math.exp(rng.uniform(*map(math.log, DELAYS))))
            try:
                return alarm.attempt(call)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)

        for step in range(160):
            kind = step % 8
            if kind in (0, 1):
                p = (rng.random(), rng.random())
                attempted.add(p)
                got = attempt(lambda: sharded.add(p))
                if got is not INTERRUPTED:
                    assert got not in confirmed, "an id handed out twice"
                    confirmed[got] = p
            elif kind == 2:
                batch = [(rng.random(), rng.random()) for _ in range(rng.randint(0, 12))]
                attempted.update(batch)
                got = attempt(lambda: sharded.add_many(batch))
                if got is not INTERRUPTED:
                    assert not set(got.tolist()) & confirmed.keys(), "an id handed out twice"
                    confirmed.update(zip(got.tolist(), batch))
            elif kind == 3:
                victim = rng.choice(sorted(confirmed))
                maybe_removed.add(victim)
                attempt(lambda: sharded.remove(victim))
            elif kind == 4:
                q = (rng.random(), rng.random())
                attempt(lambda: sharded.query_many([q, q], k=3))
                attempt(lambda: sharded.query_radius(q, 0.2))
            elif kind == 5:
                attempt(lambda: len(sharded))
            elif kind == 6 and step % 48 == 6:
                attempt(lambda: sharded.save(tmp_path / "saved"))
            elif kind == 7 and step % 24 == 7:
                attempt(sharded.restore)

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
