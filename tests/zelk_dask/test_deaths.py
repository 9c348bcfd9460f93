"""A worker dies at every moment of a call: the call names the lost shards in bounded time, and restore()
brings back exactly what one zelk.Index holding the same points answers."""

import os
import time

import numpy as np
import pytest

import zelk.dask._shard
import zelk.dask._worker
from zelk.dask import ShardsLostError

from distributed import Client, LocalCluster

from dask_helpers import (  # noqa: I001
    WAIT, assert_same_answers, both, change_both, kill_worker_of, levenshtein, words, worker_of,
)

LOST_TIMEOUT = 2.0
# A loaded machine is slow to start the call and to see a process die, never this slow.
BOUND = LOST_TIMEOUT + 10.0


@pytest.fixture
def client():
    """A cluster of its own for each death, which no earlier death can have disturbed."""
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster, timeout=WAIT) as client:
        yield client


def die_in(method):
    """On its next call of this Shard method, the worker process exits."""
    shard = zelk.dask._shard.Shard
    shard.trapped = getattr(shard, "trapped", {})
    shard.trapped.setdefault(method, getattr(shard, method))
    setattr(shard, method, lambda *args: os._exit(1))


def disarm():
    shard = zelk.dask._shard.Shard
    for method, real in getattr(shard, "trapped", {}).items():
        setattr(shard, method, real)


def kill_at_once(client, sharded, numbers):
    """Kills the workers of these shards and returns at once, before the scheduler has seen them die."""
    lost = set()
    for number in numbers:
        lost.update(kill_worker_of(client, sharded, number, wait=False))
    return lost


def dying_inside(method):
    def arm(client, sharded, numbers):
        address, held = worker_of(sharded, numbers[0])
        client.run(die_in, method, workers=[address])
        return set(held)
    return arm


def on_shard(sharded, number):
    return int(np.flatnonzero(sharded._shard_of == number)[0])


MOMENTS = {  # name: (the death, the shards it dies with, the call)
    "killed, then a query at once": (kill_at_once, [1], lambda s, rng, d: s.query_many(words(rng, 20), 5)),
    "killed, then a batch at once": (kill_at_once, [1], lambda s, rng, d: s.add_many(words(rng, 40))),
    "killed, then a removal at once": (kill_at_once, [2], lambda s, rng, d: s.remove(on_shard(s, 2))),
    "two killed, then a query at once": (kill_at_once, [0, 2], lambda s, rng, d: s.query_many(words(rng, 20), 5)),
    "while a batch is placed": (dying_inside("place"), [1], lambda s, rng, d: s.add_many(words(rng, 60))),
    "while a batch is added": (dying_inside("add_pieces"), [1], lambda s, rng, d: s.add_many(words(rng, 60))),
    "during a query round": (dying_inside("query_rows"), [1], lambda s, rng, d: s.query_many(words(rng, 30), 5)),
    "during a save": (dying_inside("save"), [3], lambda s, rng, d: s.save(d / "second")),
}


@pytest.mark.parametrize("moment", MOMENTS)
def test_a_death_at_any_moment_is_named_and_restored(client, rng, tmp_path, moment):
    death, numbers, call = MOMENTS[moment]
    sharded, single = both(client, levenshtein, words(rng, 200), shards=4, lost_timeout=LOST_TIMEOUT)
    sharded.save(tmp_path / "first")
    change_both(sharded, single, words(rng, 5), [3, 8, 13])
    lost = death(client, sharded, numbers)
    began = time.monotonic()
    with pytest.raises(ShardsLostError) as caught:
        call(sharded, rng, tmp_path)
    assert time.monotonic() - began < BOUND
    # Named as soon as one is seen lost: of two workers killed at once, maybe only the first.
    assert set(caught.value.shards) & lost and set(caught.value.shards) <= set(range(4))
    assert len(sharded) == len(single)
    # Until restored, every call names them, and none answers from the survivors.
    with pytest.raises(ShardsLostError):
        sharded.query("abc", 3)
    client.wait_for_workers(3, timeout=WAIT)
    assert set(sharded.restore()) == lost
    assert_same_answers(sharded, single, words(rng, 10), 7)
    change_both(sharded, single, words(rng, 20), [0, 201])
    assert_same_answers(sharded, single, words(rng, 10), 7)
    sharded.save(tmp_path / "first")
    sharded.close()


def test_a_death_while_restoring_is_named_and_restored_again(client, rng, tmp_path):
    sharded, single = both(client, levenshtein, words(rng, 150), shards=3, lost_timeout=LOST_TIMEOUT)
    sharded.save(tmp_path)
    change_both(sharded, single, words(rng, 5), [1, 2])
    lost = kill_worker_of(client, sharded, 0)
    # Whichever live worker gets a lost shard dies building it.
    client.run(die_in, "replay")
    with pytest.raises(ShardsLostError) as caught:
        sharded.restore()
    assert set(caught.value.shards) >= set(lost)
    client.wait_for_workers(3, timeout=WAIT)
    client.run(disarm)  # on the survivors that never used their trap
    sharded.restore()
    assert_same_answers(sharded, single, words(rng, 10), 7)
    sharded.close()


def sizes_of_copies(client, sharded):
    """The number of points of each copy, by copy number."""
    held = {}
    for sizes in client.run(lambda: {key: len(shard) for key, shard in zelk.dask._worker._shards.items()}).values():
        held.update(sizes)
    return [held[placement.key] for placement in sharded._cluster.placements]


CHANGES = {  # name: (the Shard method whose worker dies, the change)
    "add": ("add", lambda sharded: sharded.add("abcab")),
    "remove": ("remove", lambda sharded: sharded.remove(7)),
}


@pytest.mark.parametrize("change", CHANGES)
def test_copies_agree_after_a_death_during_a_change(client, rng, tmp_path, change):
    method, call = CHANGES[change]
    sharded, single = both(client, levenshtein, words(rng, 200), shards=2, replicas=2, lost_timeout=LOST_TIMEOUT)
    sharded.save(tmp_path)
    change_both(sharded, single, words(rng, 4), [3])
    # The worker of copy 0 holds a copy of each shard (three workers, four copies).
    address, held = worker_of(sharded, 0)
    assert held == [0, 1]
    client.run(die_in, method, workers=[address])
    with pytest.raises(ShardsLostError):
        call(sharded)
    assert len(sharded) == len(single)
    client.wait_for_workers(3, timeout=WAIT)
    sharded.restore()
    sizes = sizes_of_copies(client, sharded)
    assert sizes[:2] == sizes[2:] and sum(sizes[:2]) == len(single)
    for _ in range(2):  # the queries take turns among the copies
        assert_same_answers(sharded, single, words(rng, 10), 7)
    change_both(sharded, single, words(rng, 3), [7, 9])
    assert_same_answers(sharded, single, words(rng, 10), 7)
    sharded.close()
