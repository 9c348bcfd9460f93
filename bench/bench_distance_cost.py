"""What one distance costs inside a query, and what a stored point costs in memory.

Three measurements, each a ratio taken within one process:

1. A distance inside a query against a bare call of the same metric: the time of 1-NN queries
   on 1,000 and 20,000 uniform points with `math.dist` as the metric, divided by the number of distance
   calls they make (counted in a separate pass), against `math.dist` called on two prebuilt
   lists through `map` (one vectorcall per item, the lists hot in cache).
2. A 1-NN query against the Python loop `min(points, key=lambda p: math.dist(q, p))` over lists
   built once, on the same points and queries.
3. Resident memory per stored point for 1,000,000 uniform points, beside the same points as a
   NumPy array and as a list of lists of floats; each in a fresh process.

Timings alternate between the contenders round after round and keep each one's fastest round,
since the machine may be shared.

    .venv/bin/python bench/bench_distance_cost.py            # all three
    .venv/bin/python bench/bench_distance_cost.py --no-memory
"""

import argparse
import collections
import itertools
import json
import math
import pathlib
import subprocess
import sys

import numpy as np

import _zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import CountingMetric, Race, add_out_option, emit, out_path, resident_bytes  # noqa: E402

QUERIES = 8


def built(points, metric):
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list(points)
    return index


def counted_calls(points, queries):
    """Calls the queries make on an index built like the timed one (the same tree)."""
    counter = CountingMetric(math.dist)
    index = built(points, counter.metric)
    start = counter.count()
    for q in queries:
        index.nearest(q)
    return counter.count() - start


def timing_row(dim, n, rounds, seed=1):
    rng = np.random.default_rng(seed)
    points = rng.random((n, dim))
    queries = rng.random((QUERIES, dim)).tolist()
    index = built(points, math.dist)
    calls = counted_calls(points, queries)
    lists = points.tolist()
    a, b = lists[0][:], lists[1][:]
    dist = math.dist

    def queried():
        for q in queries:
            index.nearest(q)

    def brute():
        for q in queries:
            min(lists, key=lambda p: dist(q, p))

    race = Race(f"{dim}-D, {n:,} points")
    race.add("bare", lambda: collections.deque(map(dist, itertools.repeat(a, calls), itertools.repeat(b, calls)),
                                               maxlen=0))
    race.add("query", queried)
    race.add("brute", brute)
    race.run(rounds)
    best = {name: race.best(name) for name in race.times}
    for q in queries:  # the queries must be right for the figures to mean anything
        got = math.dist(q, index.nearest(q)[1])
        assert got == min(dist(q, p) for p in lists)
    return {
        "dim": dim,
        "n": n,
        "fraction": calls / QUERIES / n,
        "bare_ns": best["bare"] / calls * 1e9,
        "in_query_ns": best["query"] / calls * 1e9,
        "query_ms": best["query"] / QUERIES * 1e3,
        "brute_ms": best["brute"] / QUERIES * 1e3,
    }


def memory_child(kind, dim, n):
    """Runs in a fresh process; prints the resident bytes per point that `kind` adds."""
    rng = np.random.default_rng(2)
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    before = resident_bytes()
    if kind == "index":
        index.add_list(rng.random((n, dim)))  # the array and the handles are dropped at once
    elif kind == "numpy":
        held = rng.random((n, dim))
    else:
        held = rng.random((n, dim)).tolist()
    print(json.dumps({"kind": kind, "dim": dim, "bytes": (resident_bytes() - before) / n}))


def memory_rows(n):
    rows = []
    for dim in (8, 20):
        row = {"dim": dim, "n": n}
        for kind in ("numpy", "lists", "index"):
            out = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(dim), str(n)],
                                 check=True, capture_output=True, text=True).stdout
            row[kind] = json.loads(out.strip().splitlines()[-1])["bytes"]
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", default="1000,20000",
                        help="index sizes, comma-separated (1,000 fits the processor's cache, 20,000 does not)")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--memory-points", type=int, default=1_000_000)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    add_out_option(parser, "distance_cost.md")
    args = parser.parse_args()
    if args.memory_child:
        kind, dim, n = args.memory_child
        memory_child(kind, int(dim), int(n))
        return
    out = out_path(parser, args.out, "distance_cost.md")

    lines = ["| dims | points | examined | math.dist on prebuilt lists | one distance in a query | ratio "
             "| 1-NN query | Python loop | ratio |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for dim, n in itertools.product((8, 20), (int(x) for x in args.points.split(","))):
        r = timing_row(dim, n, args.rounds)
        lines.append(f"| {dim} | {r['n']:,} | {r['fraction']:.1%} | {r['bare_ns']:.0f} ns | {r['in_query_ns']:.0f} ns "
                     f"| **{r['in_query_ns'] / r['bare_ns']:.2f}** | {r['query_ms']:.2f} ms | {r['brute_ms']:.2f} ms "
                     f"| **{r['query_ms'] / r['brute_ms']:.2f}** |")
    if not args.no_memory:
        lines += ["", "| dims | points | NumPy array | list of lists | index | index / list of lists |",
                  "|---:|---:|---:|---:|---:|---:|"]
        lines += [f"| {r['dim']} | {r['n']:,} | {r['numpy']:.0f} B | {r['lists']:.0f} B | {r['index']:.0f} B "
                  f"| **{r['index'] / r['lists']:.2f}** |" for r in memory_rows(args.memory_points)]
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
