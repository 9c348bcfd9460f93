"""Random sequences of every operation against a brute-force model of the live points."""

import os
import tempfile

import hypothesis.strategies as st
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import _zelk


def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def chebyshev(a, b):
    return float(max((abs(x - y) for x, y in zip(a, b)), default=0.0))


METRICS = {"manhattan": manhattan, "chebyshev": chebyshev}

PARAMS = [  # (degree, min_degree, max_degree, max_num_pts_per_leaf, removed_cache_size, rebalancing)
    (2, 1, 3, 1, 1, False),
    (3, 2, 4, 2, 3, True),
    (4, 2, 6, 5, 8, False),
    (8, 4, 12, 50, 500, False),
    (6, 2, 8, 3, 4, True),
]

# Small integer coordinates: distances are exact integers, so ties are exact.
coordinate = st.integers(min_value=-4, max_value=4).map(float)
point = st.lists(coordinate, min_size=2, max_size=2)


class IndexMachine(RuleBasedStateMachine):
    @initialize(params=st.sampled_from(PARAMS), seed=st.integers(0, 2**32 - 1))
    def start(self, params, seed):
        self.params = params
        self.metric_name = "manhattan"
        self.index = self.fresh_index()
        self.index.set_seed(seed)
        self.live = []  # [handle or None, coordinates, dataset index]
        self.next_index = 0
        self.dir = tempfile.mkdtemp()

    def fresh_index(self):
        index = _zelk.NearestNeighborsGNAT(*self.params)
        index.set_distance_function(METRICS[self.metric_name])
        return index

    @property
    def metric(self):
        return METRICS[self.metric_name]

    @rule(p=point)
    def add(self, p):
        handle = self.index.add(p)
        self.live.append([handle, tuple(p), self.next_index])
        self.next_index += 1

    @rule(ps=st.lists(point, max_size=12))
    def add_list(self, ps):
        handles = self.index.add_list(ps)
        for handle, p in zip(handles, ps):
            self.live.append([handle, tuple(p), self.next_index])
            self.next_index += 1

    @precondition(lambda self: any(entry[0] is not None for entry in self.live))
    @rule(data=st.data())
    def remove(self, data):
        removable = [e for e in self.live if e[0] is not None]
        entry = data.draw(st.sampled_from(removable))
        assert self.index.remove(entry[0]) is True
        assert self.index.remove(entry[0]) is False
        self.live.remove(entry)

    @rule()
    def clear(self):
        self.index.clear()
        self.live.clear()

    @rule(name=st.sampled_from(sorted(METRICS)))
    def set_distance_function(self, name):
        self.metric_name = name
        self.index.set_distance_function(self.metric)

    @rule(into_fresh=st.booleans())
    def save_and_load(self, into_fresh):
        path = os.path.join(self.dir, "index.txt")
        self.index.save(path)
        target = self.fresh_index() if into_fresh else self.index
        target.load(path)
        self.index = target
        # Loaded points are new objects: the old handles no longer name them.
        old = [e[0] for e in self.live if e[0] is not None]
        for entry in self.live:
            entry[0] = None
        for handle in old[:2]:
            assert self.index.remove(handle) is False

    @rule(q=point, k=st.integers(0, 12))
    def nearest_k(self, q, k):
        indices, arrays = self.index.nearest_k(q, k)
        got = [self.metric(q, a) for a in arrays]
        assert got == sorted(self.metric(q, e[1]) for e in self.live)[:k]
        by_index = {e[2]: e[1] for e in self.live}
        assert all(tuple(a) == by_index[i] for i, a in zip(indices, arrays))

    @rule(q=point, radius=st.integers(-1, 9).map(float))
    def nearest_r(self, q, radius):
        indices, arrays = self.index.nearest_r(q, radius)
        got = sorted(zip(indices, (tuple(a) for a in arrays)))
        want = sorted((e[2], e[1]) for e in self.live if self.metric(q, e[1]) <= radius)
        assert got == want
        distances = [self.metric(q, a) for a in arrays]
        assert distances == sorted(distances)

    @precondition(lambda self: self.live)
    @rule(q=point)
    def nearest(self, q):
        i, coords = self.index.nearest(q)
        assert self.metric(q, coords) == min(self.metric(q, e[1]) for e in self.live)
        assert (i, tuple(coords)) in {(e[2], e[1]) for e in self.live}

    @invariant()
    def counts_agree(self):
        if not hasattr(self, "index"):
            return
        assert self.index.size() == len(self.live)
        assert sorted(tuple(a) for a in self.index.list()) == sorted(e[1] for e in self.live)

    def teardown(self):
        if hasattr(self, "dir"):
            for name in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, name))
            os.rmdir(self.dir)


IndexMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=40, deadline=None)
test_index_against_model = IndexMachine.TestCase
