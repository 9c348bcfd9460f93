"""The exact sequence of distance calls of a fixed mixed workload, pinned as a digest.

The order of distance calls is part of the contract: it fixes the trees that a given
sequence of insertions builds and what every search measures. The other tests check its
rules one at a time; this one catches any change to it at all, including those that keep
every answer right (a search that visits nodes in another order, or prunes less).
Among candidates at equal distances the slot address decides, which varies from run to
run, so k-nearest and radius answers enter the digest as counts. A deliberate change of the
order updates the digests here and says why in its commit.
"""

import hashlib
import math
import random

import numpy as np
import pytest

from helpers import PARAMS, new_index

# Odd seeds draw alike points, even ones spread points. Seed 14 is one of the few workloads
# in which a pending node is skipped by its inner radius because a better answer was found
# after it was queued.
SEEDS = (1, 14)

WORKLOADS = {  # parameter set: (digest of the calls, answers and final listing of both seeds, calls)
    "defaults": ("2d37dbc10da351f4386b22ad39d8f236f94b1dece5243eccdd6371c8cd054fc0", 36080),
    "small, rebalancing": ("d9d8a9de74020891ed89759bda5f3616635c484e17e558d8fcca765ae70c075d", 76696),
    "tiny, rebuilding": ("bdb1a21810232bca78b93e315a5ecac80ff22365622070e676aafac69ff8731e", 69773),
    "wide": ("1471539f047560e1c6061b13b22f1abe7bcb16fe1b1a00e3508746c911045e2f", 68162),
}


def workload(params, seed):
    """Insertions, searches of every kind, removals and rebuilds; the calls they make and what they answer."""
    rng = random.Random(seed)
    calls = []
    results = []

    def metric(a, b):
        calls.append((tuple(a), tuple(b)))
        return math.dist(a, b)

    def point():
        if seed % 2:
            return [float(rng.randint(0, 3)), float(rng.randint(0, 3))]  # many alike points, exact ties
        return [rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)]

    index = new_index(metric, *params)
    index.set_seed(seed)
    handles = index.add_list(np.array([point() for _ in range(90)]))
    handles += [index.add(point()) for _ in range(60)]
    for _ in range(80):
        op = rng.randrange(6)
        q = point() if rng.random() < 0.6 else list(rng.choice(handles))
        if op == 0:
            results.append(index.nearest(q)[0] if index.size() else None)
        elif op == 1:
            results.append(len(index.nearest_k(q, rng.choice([1, 2, 5, 17, 400]))[0]))
        elif op == 2:
            results.append(len(index.nearest_r(q, rng.choice([0.0, 0.5, 1.0, 3.0, 1e9, -1.0]))[0]))
        elif op == 3:
            results.append(index.remove(rng.choice(handles)))
        elif op == 4:
            handles.append(index.add(point()))
        else:
            index.set_distance_function(metric)
    return calls, results, [a.tolist() for a in index.list()]


@pytest.mark.parametrize("params", sorted(WORKLOADS))
def test_the_sequence_of_distance_calls_is_the_one_pinned(params):
    digest = hashlib.sha256()
    count = 0
    for seed in SEEDS:
        calls, results, listed = workload(PARAMS[params], seed)
        digest.update(repr((calls, results, listed)).encode())
        count += len(calls)
    assert (digest.hexdigest(), count) == WORKLOADS[params]


class Stop(Exception):
    pass


# parameter set: digest of the calls of searches that raise half-way and of those after them
FAILING = {
    "defaults": "ebf33bdea4f184f8dca7659a55e9fbf9462df0a1dd860bb180101704a030a016",
    "wide": "b4ebbe40b918648da0beda51d5deff96dca5d6096da18401bedf598b37f5e11c",
}


@pytest.mark.parametrize("params", sorted(FAILING))
def test_a_search_that_raises_leaves_the_rotation_as_far_as_it_got(params):
    # Which child a visit examines first turns with every visit made; a search stopped by its
    # metric has made some, and the searches after it start from there.
    rng = random.Random(3)
    calls = []
    budget = [math.inf]

    def metric(a, b):
        budget[0] -= 1
        if budget[0] < 0:
            raise Stop
        calls.append((tuple(a), tuple(b)))
        return math.dist(a, b)

    index = new_index(metric, *PARAMS[params])
    index.set_seed(5)
    index.add_list(np.array([[rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)] for _ in range(400)]))
    stopped = 0
    for _ in range(40):
        q = [rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)]
        budget[0] = rng.randrange(1, 60)
        try:
            index.nearest_k(q, 5)
        except Stop:
            stopped += 1
        budget[0] = math.inf
        index.nearest(q)
    assert stopped >= 20
    assert hashlib.sha256(repr(calls).encode()).hexdigest() == FAILING[params]
