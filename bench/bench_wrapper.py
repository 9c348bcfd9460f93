"""What zelk.Index adds to each distance call, beside the user's metric and beside a _zelk call.

zelk stores each point in _zelk as one coordinate, the number of its slot; the distance function
that _zelk calls reads both slot numbers, looks the two objects up and calls the user's metric on them.
Measured in one run, best of several rounds, as time per distance call during 10-NN queries:

- the wrapper's own cost: two _zelk indexes of the points 0, 1, 2, ... (1 coordinate each) answer the
  same 10-NN queries, one with math.dist as its metric, the other with zelk's wrapper around math.dist,
  whose objects are the 1-tuples (0.0,), (1.0,), ... in the slots of the same numbers (a dict, as
  in zelk.Index). Same distances,
  so both build the same tree and make the same calls (checked); the difference per call is what the
  wrapper adds;
- the metric: math.dist on two 1-tuples and on two 8-tuples, called directly, and on the stored
  8-tuples in random order (as a search meets them, mostly not in the processor's cache);
- _zelk on 8 coordinates: a _zelk index of 8-coordinate points under math.dist (the baseline the
  wrapper must stay below), and a zelk.Index of the same points as 8-tuples, whole queries included.

    .venv/bin/python bench/bench_wrapper.py
"""

import argparse
import math
import platform
import time

import numpy as np

import _zelk
import zelk
from zelk._index import _make_distance


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


def best(rounds, run):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def core_index(rows):
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list(rows)
    return index


def calls_of(build, query):
    counter = Counter()
    index = build(counter)
    counter.calls = 0
    query(index)
    return counter.calls


def per_call(rounds, index, queries, ask, calls):
    def run():
        for q in queries:
            ask(index, q)

    return best(rounds, run) / calls


def core_ask(index, q):
    index.nearest_k(q, 10)


def zelk_ask(index, q):
    index.query(q, k=10)


def wrapper_cost(args):
    """Per-call time of a _zelk query with math.dist, and with zelk's wrapper around it."""
    n = args.points
    line = np.arange(n, dtype=np.float64).reshape(-1, 1)
    queries = (np.random.default_rng(3).random(args.queries) * n).tolist()
    objects = {i: (float(i),) for i in range(n)}
    objects[-1] = None
    log = []
    wrapper, _ = _make_distance(math.dist, objects, log)
    counted = Counter()
    seen = [0]

    def counting_wrapper(a, b):
        seen[0] += 1
        return wrapper(a, b)

    plain = core_index(line)
    wrapped = _zelk.NearestNeighborsGNAT()
    wrapped.set_distance_function(wrapper)
    wrapped.add_list(line)

    def plain_queries(index=plain):
        for q in queries:
            index.nearest_k([q], 10)

    def wrapped_queries(index=wrapped):
        for q in queries:
            objects[-1] = (q,)
            index.nearest_k([-1.0], 10)
            log.clear()

    plain.set_distance_function(counted)
    plain_queries()
    plain.set_distance_function(math.dist)
    wrapped.set_distance_function(counting_wrapper)
    wrapped_queries()
    wrapped.set_distance_function(wrapper)
    if counted.calls != seen[0]:
        print(f"warning: the two trees differ ({counted.calls} and {seen[0]} calls)")
    return (
        best(args.rounds, plain_queries) / counted.calls,
        best(args.rounds, wrapped_queries) / seen[0],
        counted.calls / args.queries,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=2_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    plain, wrapped, line_calls = wrapper_cost(args)

    rng = np.random.default_rng(1)
    data = rng.random((args.points, 8))
    queries = rng.random((args.queries // 10, 8))
    tuples = [tuple(r) for r in data.tolist()]
    query_lists = queries.tolist()
    query_tuples = [tuple(q) for q in query_lists]

    def build_core(metric):
        index = _zelk.NearestNeighborsGNAT()
        index.set_distance_function(metric)
        index.add_list(data)
        return index

    def build_zelk(metric):
        index = zelk.Index(metric)
        index.add_many(tuples)
        return index

    core_calls = calls_of(build_core, lambda ix: [core_ask(ix, q) for q in query_lists])
    zelk_calls = calls_of(build_zelk, lambda ix: [zelk_ask(ix, q) for q in query_tuples])
    core8 = per_call(args.rounds, build_core(math.dist), query_lists, core_ask, core_calls)
    zelk8 = per_call(args.rounds, build_zelk(math.dist), query_tuples, zelk_ask, zelk_calls)

    def direct(pairs):
        dist = math.dist
        for a, b in pairs:
            dist(a, b)

    ones = [(float(i),) for i in range(args.points)]
    pairs1 = list(zip(ones, ones[1:]))
    pairs8 = list(zip(tuples, tuples[1:]))
    metric1 = best(args.rounds, lambda: direct(pairs1)) / len(pairs1)
    metric8 = best(args.rounds, lambda: direct(pairs8)) / len(pairs8)
    # As a search meets them: stored objects in no particular order, mostly not in the cache.
    order = np.random.default_rng(4).permutation(args.points).tolist()
    scattered = [(tuples[i], tuples[j]) for i, j in zip(order, order[1:])]
    metric8_scattered = best(args.rounds, lambda: direct(scattered)) / len(scattered)

    ns = 1e9
    own = wrapped - plain
    print(f"machine: {platform.machine()}, Python {platform.python_version()}, NumPy {np.__version__}")
    print(f"{args.points} points, 10-NN queries, best of {args.rounds}")
    print(f"math.dist on two 1-tuples, direct                  {metric1 * ns:6.0f} ns per call")
    print(f"math.dist on two 8-tuples, direct                  {metric8 * ns:6.0f} ns per call")
    print(f"  on stored 8-tuples in random order               {metric8_scattered * ns:6.0f} ns per call")
    print(f"_zelk, 1 coordinate, math.dist ({line_calls:.0f} calls/query)   {plain * ns:6.0f} ns per call")
    print(f"_zelk, 1 coordinate, zelk's wrapper around it        {wrapped * ns:6.0f} ns per call")
    print(f"  the wrapper's own cost                             {own * ns:6.0f} ns per call")
    print(f"_zelk, 8 coordinates ({core_calls / len(queries):.0f} calls/query)          {core8 * ns:6.0f} ns per call")
    print(f"zelk.Index, 8-tuples ({zelk_calls / len(queries):.0f} calls/query)          {zelk8 * ns:6.0f} ns per call")
    print(f"wrapper's own cost / _zelk call on 8 coordinates: {own / core8:.2f}")


if __name__ == "__main__":
    main()
