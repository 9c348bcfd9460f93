"""Random sequences of every operation against a brute-force model of the live points.

Each search is checked by brute force, and its distance calls by the recording metric:
query first, no live point measured twice, no removed point measured at all, and every
live point measured once when nothing can be pruned.
"""

import math
import os
import random
import tempfile
from collections import Counter

import hypothesis.strategies as st
import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, run_state_machine_as_test

from helpers import (
    NO_NEIGHBOR,
    PARAMS,
    assert_knn_result,
    assert_radius_result,
    chebyshev,
    foreign_vector,
    manhattan,
    new_index,
    recorded_index,
)

MACHINE_PARAMS = [
    "defaults",
    "tiny, rebuilding",
    "chains",
    "every removal rebuilds",
    "medium, rebalancing",
    "wide",
]

# Integer coordinates: every distance is exact, so ties are true ties, and the points
# survive a save and load unchanged.
COORDINATES = {  # name: (lowest, highest)
    "duplicates": (0, 3),
    "spread": (-1000, 1000),
}

METRICS = {"manhattan": manhattan, "chebyshev": chebyshev}

SETTINGS = settings(
    max_examples=20,
    stateful_step_count=25,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)


class IndexMachine(RuleBasedStateMachine):
    def __init__(self, params, kind):
        super().__init__()
        self.params = PARAMS[params]
        self.bounds = COORDINATES[kind]
        self.coordinate = st.integers(*self.bounds).map(float)
        self.index, self.recorder = recorded_index(self.params, manhattan)
        self.live = {}  # dataset index -> coordinates
        self.handles = []  # every handle ever returned, at its dataset index
        self.stale = set()  # dataset indices whose handles no longer name the stored point
        self.dim = 2
        self.dir = tempfile.mkdtemp()

    @property
    def metric(self):
        return self.recorder.metric

    @initialize(dim=st.integers(1, 3), seed=st.integers(0, 2**32 - 1))
    def start(self, dim, seed):
        self.dim = dim
        self.index.set_seed(seed)

    def point(self):
        return st.lists(self.coordinate, min_size=self.dim, max_size=self.dim)

    def points(self, max_size):
        return st.lists(self.point(), max_size=max_size)

    def stored(self, handles, points):
        assert len(handles) == len(points)
        for handle, p in zip(handles, points):
            self.live[len(self.handles)] = tuple(p)
            self.handles.append(handle)

    def removable(self):
        return sorted(set(self.live) - self.stale)

    # -- changes ----------------------------------------------------------

    @rule(data=st.data())
    def add(self, data):
        p = data.draw(self.point())
        self.stored([self.index.add(p)], [p])

    @rule(data=st.data(), as_array=st.booleans())
    def add_list(self, data, as_array):
        points = data.draw(self.points(70))
        batch = np.array(points, dtype=float).reshape(len(points), self.dim) if as_array else points
        self.stored(self.index.add_list(batch), points)

    # Bounded: identical points chain into deep trees, and some shapes rebuild on every removal.
    @precondition(lambda self: len(self.live) < 160)
    @rule(n=st.integers(20, 120), seed=st.integers(0, 2**32 - 1), as_array=st.booleans())
    def add_many(self, n, seed, as_array):
        # Big batches from a seed: trees deep enough to split with the defaults.
        rng = random.Random(seed)
        points = [[float(rng.randint(*self.bounds)) for _ in range(self.dim)] for _ in range(n)]
        self.stored(self.index.add_list(np.array(points) if as_array else points), points)

    @rule(fraction=st.sampled_from([0.1, 0.5, 0.9]), seed=st.integers(0, 2**32 - 1))
    def remove_many(self, fraction, seed):
        rng = random.Random(seed)
        removable = self.removable()
        for i in rng.sample(removable, min(15, int(len(removable) * fraction))):
            assert self.index.remove(self.handles[i]) is True
            del self.live[i]

    @rule(data=st.data())
    def remove(self, data):
        which = data.draw(st.sampled_from(list(range(len(self.handles))) + ["foreign", None]))
        if which is None:
            self.recorder.reset()
            assert self.index.remove(None) is False
            assert self.recorder.calls == []
        elif which == "foreign":
            assert self.index.remove(foreign_vector(data.draw(self.point()))) is False
        else:
            removed = which in self.live and which not in self.stale
            assert self.index.remove(self.handles[which]) is removed
            assert self.index.remove(self.handles[which]) is False
            if removed:
                del self.live[which]

    @rule()
    def clear(self):
        self.index.clear()
        self.live.clear()

    @rule(name=st.sampled_from(sorted(METRICS)))
    def set_distance_function(self, name):
        # Rebuilds a populated index, also when the metric stays the same.
        self.recorder.metric = METRICS[name]
        self.index.set_distance_function(self.recorder)

    @rule(into_fresh=st.booleans())
    def save_and_load(self, into_fresh):
        path = os.path.join(self.dir, "index.txt")
        self.index.save(path)
        if into_fresh:
            self.index = new_index(self.recorder, *self.params)
        self.index.load(path)
        # Loaded points are new objects: the old handles no longer name them.
        self.stale.update(range(len(self.handles)))

    # -- searches ---------------------------------------------------------

    def query(self, data):
        if self.live and data.draw(st.booleans()):
            return list(data.draw(st.sampled_from(sorted(self.live.values()))))
        return data.draw(self.point())

    def check_calls(self, q, full):
        assert all(a == tuple(q) for a, _ in self.recorder.calls)
        measured = Counter(b for _, b in self.recorder.calls)
        live = Counter(self.live.values())
        if full:
            assert measured == live
        else:
            assert not measured - live, "a point was measured twice or a removed one at all"

    @rule(data=st.data(), k=st.sampled_from([0, 1, 2, 3, 8, "all", "more"]))
    def nearest_k(self, data, k):
        q = self.query(data)
        n = len(self.live)
        k = {"all": n, "more": n + 2}.get(k, k)
        self.recorder.reset()
        assert_knn_result(self.index.nearest_k(q, k), self.live, tuple(q), k, self.metric)
        # With room for every live point nothing can be pruned.
        self.check_calls(q, full=k >= n and k > 0)

    @rule(data=st.data(), radius=st.one_of(st.integers(-1, 12), st.just("at a point"), st.just(math.inf)))
    def nearest_r(self, data, radius):
        q = self.query(data)
        if radius == "at a point":
            # Exactly the distance of a live point: bounds are then met with equality.
            radius = self.metric(q, data.draw(st.sampled_from(sorted(self.live.values())))) if self.live else 0.0
        elif radius != math.inf:
            radius = float(radius * (self.bounds[1] - self.bounds[0]) // 12)
        self.recorder.reset()
        assert_radius_result(self.index.nearest_r(q, radius), self.live, tuple(q), radius, self.metric)
        self.check_calls(q, full=radius == math.inf)

    @rule(data=st.data())
    def nearest(self, data):
        q = self.query(data)
        self.recorder.reset()
        if not self.live:
            with pytest.raises(RuntimeError, match=NO_NEIGHBOR):
                self.index.nearest(q)
            assert self.recorder.calls == []
            return
        i, coords = self.index.nearest(q)
        assert self.live.get(i) == tuple(coords)
        assert self.metric(q, coords) == min(self.metric(q, p) for p in self.live.values())
        self.check_calls(q, full=False)

    @invariant()
    def counts(self):
        assert self.index.size() == len(self.live)
        listed = [tuple(a) for a in self.index.list()]
        assert len(listed) == len(self.live)
        assert Counter(listed) == Counter(self.live.values())

    def teardown(self):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)


@pytest.mark.parametrize("kind", sorted(COORDINATES))
@pytest.mark.parametrize("params", MACHINE_PARAMS)
def test_random_sequences_agree_with_brute_force(params, kind):
    run_state_machine_as_test(lambda: IndexMachine(params, kind), settings=SETTINGS)
