"""What the tests of the sharded index share: data, the comparison with one zelk.Index, worker kills."""

import os
import pathlib
import signal
import sys
import time

import cloudpickle
import numpy as np

import zelk
import zelk.dask._worker
from zelk.dask import ShardedIndex

sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "examples"))
from sharded_words import levenshtein  # noqa: E402

# The workers cannot import these modules: their metrics travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])
cloudpickle.register_pickle_by_value(sys.modules["sharded_words"])

WAIT = 60  # seconds; no wait in these tests is longer

__all__ = ["WAIT", "levenshtein", "words", "shards_on_workers", "both", "change_both", "assert_same_answers",
           "worker_of", "kill_worker_of"]


def words(rng, n):
    return ["".join(rng.choice("abcde") for _ in range(rng.randint(1, 7))) for _ in range(n)]


def shards_on_workers(client):
    return sum(client.run(zelk.dask._worker.held).values())


def both(client, metric, points, *, shards=4, replicas=1, placement="pivots", **params):
    """A sharded index on 3 workers and one zelk.Index, given the same additions."""
    sharded = ShardedIndex(client, metric, shards=shards, replicas=replicas, placement=placement, **params)
    single = zelk.Index(metric, **{key: value for key, value in params.items() if key != "lost_timeout"})
    assert np.array_equal(sharded.add_many(points), single.add_many(points))
    return sharded, single


def change_both(sharded, single, extra, removed):
    for point in extra:
        assert sharded.add(point) == single.add(point)
    for i in removed:
        assert sharded.remove(i) == single.remove(i)
    assert len(sharded) == len(single)


def assert_same_answers(sharded, single, queries, k):
    got, want = sharded.query_many(queries, k), single.query_many(queries, k)
    assert got[0].shape == want[0].shape
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    for query in list(queries)[:2]:
        nearest = single.query(query, k)
        for got, want in zip(sharded.query(query, k), nearest):
            np.testing.assert_array_equal(got, want)
        # A radius met exactly by the k-th distance.
        r = float(nearest[0][-1]) if len(nearest[0]) else 1.0
        for got, want in zip(sharded.query_radius(query, r), single.query_radius(query, r)):
            np.testing.assert_array_equal(got, want)


def worker_of(sharded, number):
    """The worker holding the first copy of a shard, and the shards it holds a copy of."""
    address = sharded._cluster.placements[number].address
    held = sorted({n % sharded.shards for n, p in enumerate(sharded._cluster.placements) if p.address == address})
    return address, held


def kill_worker_of(client, sharded, number, *, wait=True):
    """Kills the worker process holding a shard; returns the shards it held a copy of."""
    address, held = worker_of(sharded, number)
    os.kill(client.run(os.getpid, workers=[address])[address], signal.SIGKILL)
    deadline = time.monotonic() + WAIT
    while wait and address in client.nthreads():
        assert time.monotonic() < deadline, "the scheduler never saw the worker die"
        time.sleep(0.05)
    return held
