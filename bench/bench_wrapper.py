"""What zelk.Index adds to each distance call, beside the user's metric and beside a _zelk call.

zelk stores each point in _zelk as one coordinate, the number of its slot; the distance function
that _zelk calls looks both slots up and calls the user's metric on the objects. This script measures, in one
run:

- metric: math.dist on two 8-tuples, called from a Python loop;
- wrapper: zelk's distance function called the same way on two fresh one-element slot lists, minus
  the metric alone: the wrapper's own cost per call, with the making of the lists;
- _zelk per call: k-NN queries of a _zelk index of 8-coordinate points under math.dist, time per
  distance call (two 8-float lists built, the metric, the search around it);
- zelk per call: the same queries on a zelk.Index of the same points as 8-tuples, time per call.

Best of several rounds. Uniform points in the unit cube of dimension 8, 20,000 points, 10-NN.

    .venv/bin/python bench/bench_wrapper.py
"""

import argparse
import math
import platform
import random
import time

import numpy as np

import _zelk
import zelk
from zelk._index import _make_distance


def best(rounds, run):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


class Counter:
    def __init__(self, metric):
        self.metric = metric
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return self.metric(a, b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--pairs", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    data = rng.random((args.points, 8))
    queries = rng.random((args.queries, 8))
    tuples = [tuple(row) for row in data.tolist()]
    query_tuples = [tuple(row) for row in queries.tolist()]

    # Direct calls on the same pairs of stored objects. The wrapper gets fresh one-element lists, as
    # _zelk makes them; the metric alone gets the objects themselves.
    r = random.Random(2)
    pairs = [(r.randrange(args.points), r.randrange(args.points)) for _ in range(args.pairs)]
    wrapper = _make_distance(math.dist, [*tuples, None], [])

    def metric_loop():
        dist = math.dist
        for i, j in pairs:
            dist(tuples[i], tuples[j])

    def wrapper_loop():
        for i, j in pairs:
            wrapper([float(i)], [float(j)])

    t_metric = best(args.rounds, metric_loop) / args.pairs
    t_wrapper = best(args.rounds, wrapper_loop) / args.pairs

    # In place: the same queries through _zelk on 8 coordinates and through zelk on 8-tuples.
    core = _zelk.NearestNeighborsGNAT()
    core.set_distance_function(math.dist)
    core.add_list(data)
    index = zelk.Index(math.dist)
    index.add_many(tuples)
    query_lists = queries.tolist()

    core_counter = Counter(math.dist)
    core.set_distance_function(core_counter)
    for q in query_lists:
        core.nearest_k(q, 10)
    core.set_distance_function(math.dist)
    zelk_counter = Counter(math.dist)
    counted = zelk.Index(zelk_counter)
    counted.add_many(tuples)
    zelk_counter.calls = 0
    for q in query_tuples:
        counted.query(q, k=10)

    def core_queries():
        for q in query_lists:
            core.nearest_k(q, 10)

    def zelk_queries():
        for q in query_tuples:
            index.query(q, k=10)

    t_core = best(args.rounds, core_queries) / core_counter.calls
    t_zelk = best(args.rounds, zelk_queries) / zelk_counter.calls

    ns = 1e9
    print(f"machine: {platform.machine()}, Python {platform.python_version()}, NumPy {np.__version__}")
    print(f"{args.points} points of dimension 8, {args.queries} 10-NN queries, best of {args.rounds}")
    print(f"calls per query: _zelk {core_counter.calls / args.queries:.0f}, zelk {zelk_counter.calls / args.queries:.0f}")
    print(f"metric (math.dist on 8-tuples), direct:        {t_metric * ns:7.0f} ns per call")
    print(f"zelk wrapper around it, direct:                 {t_wrapper * ns:7.0f} ns per call")
    print(f"  wrapper's own cost:                           {(t_wrapper - t_metric) * ns:7.0f} ns per call")
    print(f"_zelk query on 8 coordinates, per call:         {t_core * ns:7.0f} ns per call")
    print(f"zelk query on 8-tuples, per call:               {t_zelk * ns:7.0f} ns per call")
    print(f"wrapper's own cost / _zelk call on 8 coordinates: {(t_wrapper - t_metric) / t_core:.2f}")
    print(f"zelk call / _zelk call:                           {t_zelk / t_core:.2f}")


if __name__ == "__main__":
    main()
