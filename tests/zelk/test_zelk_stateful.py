"""Random sequences of zelk.Index operations against a dict of live points, through saves and loads."""

import os
import pickle
import tempfile

import hypothesis.strategies as st
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule
from zelk_helpers import brute_k, brute_r

import zelk


# While armed, a distance to this point raises: a batch holding it fails at a random place.
POISON = (99, 99)
ARMED = []


class Poisoned(Exception):
    pass


def manhattan(a, b):
    if ARMED and POISON in (a, b):
        raise Poisoned
    return abs(a[0] - b[0]) + abs(a[1] - b[1])


# Small whole coordinates: many exact ties, and radii that meet points exactly.
point = st.tuples(st.integers(-3, 3), st.integers(-3, 3))


class IndexMachine(RuleBasedStateMachine):
    @initialize(
        leaf_size=st.sampled_from([1, 2, 5, 50]),
        removed_cache_size=st.sampled_from([0, 1, 3, 500]),
        seed=st.integers(0, 2**32 - 1),
    )
    def start(self, leaf_size, removed_cache_size, seed):
        self.index = zelk.Index(
            manhattan, degree=3, min_degree=2, max_degree=4, leaf_size=leaf_size,
            removed_cache_size=removed_cache_size, seed=seed,
        )
        self.live = {}
        self.dir = tempfile.mkdtemp()

    @rule(p=point)
    def add(self, p):
        point_id = self.index.add(p)
        assert point_id not in self.live and all(point_id > i for i in self.live)
        self.live[point_id] = p

    @rule(points=st.lists(point, max_size=12))
    def add_many(self, points):
        ids = self.index.add_many(points).tolist()
        assert len(ids) == len(points) and ids == sorted(ids)
        self.live.update(zip(ids, points))

    @rule(points=st.lists(point, min_size=1, max_size=12), data=st.data())
    def failing_batch(self, points, data):
        points.insert(data.draw(st.integers(0, len(points))), POISON)
        ARMED.append(True)
        try:
            ids = self.index.add_many(points).tolist()
        except Poisoned:
            return
        finally:
            ARMED.clear()
        # A small batch can go in without any distance; then it is in as a whole.
        self.live.update(zip(ids, points))

    @precondition(lambda self: self.live)
    @rule(data=st.data())
    def remove_live(self, data):
        point_id = data.draw(st.sampled_from(sorted(self.live)))
        assert self.index.remove(point_id) is True
        del self.live[point_id]
        assert self.index.remove(point_id) is False

    @rule(q=point, k=st.integers(0, 8))
    def query(self, q, k):
        distances, ids = self.index.query(q, k=k)
        assert (distances.tolist(), ids.tolist()) == brute_k(self.live, manhattan, q, k)

    @rule(q=point, r=st.integers(0, 6))
    def query_radius(self, q, r):
        distances, ids = self.index.query_radius(q, r)
        assert (distances.tolist(), ids.tolist()) == brute_r(self.live, manhattan, q, r)

    @rule(how=st.sampled_from(["file", "pickle"]))
    def reload(self, how):
        if how == "file":
            path = os.path.join(self.dir, "index.zelk")
            self.index.save(path)
            self.index = zelk.Index.load(path, manhattan)
        else:
            self.index = pickle.loads(pickle.dumps(self.index))

    @invariant()
    def contents(self):
        assert self.index.ids().tolist() == sorted(self.live)
        assert len(self.index) == len(self.live)


IndexMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=40, deadline=None)
test_random_sequences = IndexMachine.TestCase
