"""Random sequences of insertions, removals, clears and searches, each search checked by brute force."""

import math
import random
from collections import Counter

import hypothesis.strategies as st
import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, run_state_machine_as_test

import _zelk
from conftest import NO_NEIGHBOR, RecordingMetric, assert_knn_result, assert_radius_result, foreign_vector, manhattan

PARAMS = [  # (degree, min_degree, max_degree, max_num_pts_per_leaf, removed_cache_size, rebalancing)
    (8, 4, 12, 50, 500, False),  # the defaults
    (2, 2, 3, 1, 2, False),  # deep trees, a rebuild every second removal
    (3, 1, 4, 2, 1, True),  # every removal rebuilds; size-triggered rebuilds too
    (6, 5, 8, 2, 500, False),  # leaves outgrow their reserved room while removals wait
    (4, 2, 6, 4, 6, True),
]

# Integer coordinates under the Manhattan metric: every distance is exact, so ties are true ties.
COORDINATES = {  # name: (lowest, highest)
    "duplicates": (0, 3),
    "spread": (-1000, 1000),
}

SETTINGS = settings(
    max_examples=20,
    stateful_step_count=25,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)


class SearchMachine(RuleBasedStateMachine):
    def __init__(self, params, kind):
        super().__init__()
        self.params = params
        self.bounds = COORDINATES[kind]
        self.coordinate = st.integers(*self.bounds).map(float)
        self.recorder = RecordingMetric(manhattan)
        self.index = _zelk.NearestNeighborsGNAT(*params)
        self.index.set_distance_function(self.recorder)
        self.live = {}  # dataset index -> coordinates
        self.handles = []  # every handle ever returned, at its dataset index
        self.dim = 2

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

    # Bounded: identical points chain into deep trees, and some configurations rebuild on every removal.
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
        for i in rng.sample(sorted(self.live), min(15, int(len(self.live) * fraction))):
            assert self.index.remove(self.handles[i]) is True
            del self.live[i]

    @rule(data=st.data())
    def remove(self, data):
        choices = list(range(len(self.handles))) + ["foreign", None]
        which = data.draw(st.sampled_from(choices))
        if which is None:
            self.recorder.reset()
            assert self.index.remove(None) is False
            assert self.recorder.calls == []
        elif which == "foreign":
            assert self.index.remove(foreign_vector(data.draw(self.point()))) is False
        else:
            assert self.index.remove(self.handles[which]) is (which in self.live)
            self.live.pop(which, None)

    @rule()
    def clear(self):
        self.index.clear()
        self.live.clear()

    @rule()
    def reinstall_metric(self):
        # Rebuilds a populated index.
        self.index.set_distance_function(self.recorder)

    # -- searches ---------------------------------------------------------

    def query(self, data):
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
        assert_knn_result(self.index.nearest_k(q, k), self.live, tuple(q), k, manhattan)
        # With room for every live point nothing can be pruned.
        self.check_calls(q, full=k >= n and k > 0)

    @rule(data=st.data(), radius=st.one_of(st.integers(-1, 12).map(float), st.just(math.inf)))
    def nearest_r(self, data, radius):
        q = self.query(data)
        self.recorder.reset()
        assert_radius_result(self.index.nearest_r(q, radius), self.live, tuple(q), radius, manhattan)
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
        assert manhattan(q, coords) == min(manhattan(q, p) for p in self.live.values())
        self.check_calls(q, full=False)

    @invariant()
    def counts(self):
        assert self.index.size() == len(self.live)
        listed = [tuple(a) for a in self.index.list()]
        assert len(listed) == len(self.live)
        assert Counter(listed) == Counter(self.live.values())


@pytest.mark.parametrize("kind", sorted(COORDINATES))
@pytest.mark.parametrize("params", PARAMS, ids=[",".join(map(str, p)) for p in PARAMS])
def test_random_sequences_agree_with_brute_force(params, kind):
    run_state_machine_as_test(lambda: SearchMachine(params, kind), settings=SETTINGS)
