"""Oracles, metrics and tables shared by the tests. Fixtures live in conftest.py."""

import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import traceback as tb
from concurrent.futures import _base as futures_base

import hypothesis.strategies as st

import _zelk
import zelk

# A script run by a test finds the modules beside it, as a user's run does; the test run itself keeps the
# source tree off the path (scripts/test.sh), so that zelk is the installed build.
SCRIPT_ENV = {name: value for name, value in os.environ.items() if name != "PYTHONSAFEPATH"}

NO_NEIGHBOR = "^" + re.escape("No nearest neighbor found.") + "$"

PARAMS = {  # name: (degree, min_degree, max_degree, max_num_pts_per_leaf, removed_cache_size, rebalancing)
    "defaults": (8, 4, 12, 50, 500, False),
    # Deep trees of one-point leaves; removals wait for a rebuild.
    "tiny": (2, 2, 3, 1, 500, False),
    # The same, rebuilt at every third removal.
    "tiny, rebuilding": (2, 2, 3, 1, 3, False),
    # Children of degree 1 make chains; every removal rebuilds.
    "chains": (2, 1, 3, 1, 1, False),
    "degree 1": (1, 1, 1, 2, 500, False),
    "binary": (2, 1, 2, 1, 500, False),
    "small, rebalancing": (3, 2, 4, 3, 500, True),
    # Every removal rebuilds; size-triggered rebuilds too.
    "every removal rebuilds": (3, 1, 4, 2, 1, True),
    "medium, rebalancing": (4, 2, 6, 4, 6, True),
    # Degrees above the leaf size: leaves outgrow their reserved room while removals wait.
    "wide": (8, 6, 10, 2, 500, False),
    "wide, uniform degree": (12, 12, 12, 3, 1000, False),
    "wide, rebalancing": (5, 5, 7, 1, 40, True),
}


def euclidean(a, b):
    return math.dist(a, b)


def manhattan(a, b):
    """Exact on small integer coordinates, so ties and bounds are met exactly."""
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def chebyshev(a, b):
    return float(max((abs(x - y) for x, y in zip(a, b)), default=0.0))


def new_index(metric=euclidean, *params, **keywords):
    """An index made with the constructor's arguments and `metric` installed (None installs none)."""
    index = _zelk.NearestNeighborsGNAT(*params, **keywords)
    if metric is not None:
        index.set_distance_function(metric)
    return index


def recorded_index(params=(), metric=euclidean):
    """An index made with the positional constructor arguments `params`, recording its metric's calls."""
    recorder = RecordingMetric(metric)
    return new_index(recorder, *params), recorder


class RecordingMetric:
    """A metric (Euclidean unless told otherwise) that logs every pair it is called with."""

    def __init__(self, metric=euclidean):
        self.metric = metric
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((tuple(a), tuple(b)))
        return self.metric(a, b)

    def reset(self):
        self.calls.clear()


class MetricFault(KeyError):
    """Raised by FaultyMetric. A KeyError, so that one translated on the way out (into a fresh
    KeyError, IndexError or RuntimeError) is told apart from the very object the metric raised."""


class FaultyMetric:
    """Euclidean until it fails: on its `fail_at`-th call (counted from 1; `arm(n)` sets it n calls
    ahead) or, while `failing` is set, on every call. Each failure is a fresh MetricFault naming
    the call's first point, kept in `raised`."""

    def __init__(self, fail_at=None, error=None):
        self.fail_at = fail_at
        self.failing = False
        self.calls = 0
        self.raised = []
        self.error = error  # another exception type to raise instead, such as KeyboardInterrupt

    def arm(self, after):
        self.fail_at = self.calls + after

    def __call__(self, a, b):
        self.calls += 1
        if self.failing or self.calls == self.fail_at:
            self.raised.append((self.error or MetricFault)("no distance for", tuple(a)))
            raise self.raised[-1]
        return math.dist(a, b)


def brute_force_k(points, query, k, metric=euclidean):
    """Distances of the k nearest of points (a list of coordinate tuples), ascending."""
    return sorted(metric(query, p) for p in points)[:k]


def brute_force_r(points, query, radius, metric=euclidean):
    return sorted(d for d in (metric(query, p) for p in points) if d <= radius)


def assert_knn_result(result, live, query, k, metric=euclidean):
    """Checks a nearest_k result against the live points (a dict: dataset index -> coordinates).

    Distances must match brute force in order; identities are checked modulo ties:
    every point closer than the last distance returned must be there.
    """
    indices, arrays = result
    assert len(indices) == len(arrays) == min(k, len(live))
    assert len(set(indices)) == len(indices)
    for i, array in zip(indices, arrays):
        assert i in live, f"dataset index {i} is not a live point"
        assert tuple(array) == live[i]
    got = [metric(query, live[i]) for i in indices]
    assert got == brute_force_k(live.values(), query, k, metric)
    if got:
        closer = {i for i, p in live.items() if metric(query, p) < got[-1]}
        assert closer <= set(indices)


def assert_radius_result(result, live, query, radius, metric=euclidean):
    """Checks a nearest_r result from both sides: all inside are returned, nothing outside is."""
    indices, arrays = result
    assert len(indices) == len(arrays)
    for i, array in zip(indices, arrays):
        assert i in live, f"dataset index {i} is not a live point"
        assert tuple(array) == live[i]
    assert sorted(indices) == sorted(i for i, p in live.items() if metric(query, p) <= radius)
    got = [metric(query, live[i]) for i in indices]
    assert got == sorted(got)


def foreign_vector(coords):
    """A Vector built in Python: remove never finds it, since add stores only converted copies."""
    v = _zelk.Vector()
    for x in coords:
        v.push_back(x)
    return v


def saved_by_two_processes(script, tmp_path):
    """The bytes two fresh interpreters write to sys.argv[1] running ``script``, with other string hashes
    and heap layouts (the second allocates first), so nothing of either process can pass for the data."""
    saved = []
    for run, (hash_seed, padding) in enumerate([("1", 0), ("2", 3000)]):
        path = tmp_path / f"saved-by-process-{run}"
        prelude = f"_padding = [bytearray(4096 + i) for i in range({padding})]\n"
        env = dict(os.environ, PYTHONHASHSEED=hash_seed)
        subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script), str(path)], check=True, env=env)
        saved.append(path.read_bytes())
    return saved


class ClusterMetric:
    """Manhattan distance times `scale` within a cluster (coordinate 0 names it), +inf between clusters.

    An extended metric; with a large power-of-two scale, every value is exact until it overflows to
    +inf, as do the sums of values near the largest double.
    """

    def __init__(self, scale=1.0):
        self.scale = scale

    def __call__(self, a, b):
        if a[0] != b[0]:
            return math.inf
        return self.scale * manhattan(a[1:], b[1:])

    def __repr__(self):
        return f"ClusterMetric(2.0**{math.log2(self.scale):g})"


# (metric, points): (cluster, x, y) float tuples on a small grid, so that duplicates and ties abound, in
# one to three clusters. Scaled by 1, near the largest double, past it in sums (2**1020: 16 * 2**1020
# overflows), or past it in the distances themselves.
CLUSTER_SPACES = st.tuples(
    st.sampled_from([0, 1016, 1020, 1021, 1022]).map(lambda e: ClusterMetric(2.0**e)),
    st.lists(
        st.tuples(st.integers(0, 2), st.integers(0, 4), st.integers(0, 4)).map(lambda p: tuple(map(float, p))),
        min_size=1,
        max_size=40,
    ),
)


def radii_through(metric, points, query):
    """Radii that meet the points' distances from query exactly, with 0, the largest double and +inf."""
    return sorted({0.0, sys.float_info.max, math.inf} | {metric(query, p) for p in points})


# -- interrupts from a signal handler ------------------------------------------------------------

INTERRUPTED = object()
ZELK = os.path.dirname(zelk.__file__)


_UNINTERRUPTIBLE = frozenset({threading.__file__, futures_base.__file__})


class Alarm:
    """A repeating SIGALRM timer whose handler raises KeyboardInterrupt while armed."""

    def __init__(self) -> None:
        self.armed = False

    def handle(self, signum, frame):
        if not self.armed:
            return
        if frame is not None and frame.f_code.co_filename in _UNINTERRUPTIBLE:
            # The standard library's conditions and events cannot survive an exception between the
            # steps of their locks: a lock left held blocks for good the thread that would wake them
            # (Dask's event loop, whose every blocking call waits on one). What is tested is zelk's
            # own code, so such an interrupt comes a moment later, once the wait is over.
            if signal.getitimer(signal.ITIMER_REAL)[1] == 0:
                signal.setitimer(signal.ITIMER_REAL, 1e-3)
            return
        raise KeyboardInterrupt

    def attempt(self, call):
        """call(), or INTERRUPTED if an interrupt landed in it."""
        try:
            self.armed = True
            return call()
        except BaseException as error:
            self.armed = False  # before any call, which checks for signals
            # The standard library's own locks may turn an interrupt into another error (a Condition's
            # lock released when an interrupt kept it from being taken again); it follows the interrupt.
            if not _follows_an_interrupt(error):
                raise
            return INTERRUPTED
        finally:
            # No bytecode between the handler's raise and this store checks for signals.
            self.armed = False


def _follows_an_interrupt(error):
    while error is not None:
        if isinstance(error, KeyboardInterrupt):
            return True
        error = error.__context__
    return False


def from_zelk(traceback):
    return any(frame.filename.startswith(ZELK + os.sep) for frame in tb.extract_tb(traceback))


def start(interval):
    signal.setitimer(signal.ITIMER_REAL, interval, interval)


def stop():
    signal.setitimer(signal.ITIMER_REAL, 0)
