"""Distance calls per 1-NN and 10-NN query, as a fraction of the index size.

Uniform random points in the unit cube, default tree parameters, a Euclidean metric
(math.dist) that counts its calls. Each index is built the way most users build it,
with one bulk load on an empty index: `zelk.Index.add_many` of the array's rows, and
`_zelk`'s add_list of the array; with --one-by-one (the default) the 10,000-point
indexes are also built with one add per point, which grows a different tree. Query
points are drawn from the same distribution and are not stored points. Every answer
of the first queries is checked against NumPy.

    .venv/bin/python bench/bench_queries.py --out bench/results   # the table of docs/benchmarks.md
    .venv/bin/python bench/bench_queries.py --sizes 10000 --queries 50
"""

import argparse
import os
import pathlib
import platform
import sys
import time

import numpy as np

import _zelk
import zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import CountingMetric, add_out_option, cpu_model, emit, euclidean_to, out_path, timed  # noqa: E402


BUILDS = {  # label: (API, one point at a time)
    "zelk.Index add_many": ("zelk", False),
    "zelk.Index add": ("zelk", True),
    "_zelk add_list": ("_zelk", False),
    "_zelk add": ("_zelk", True),
}


def build(points, how, counter):
    api, one_by_one = BUILDS[how]
    if api == "zelk":
        index = zelk.Index(counter.metric)
        add, add_all = index.add, index.add_many
    else:
        index = _zelk.NearestNeighborsGNAT()
        index.set_distance_function(counter.metric)
        add, add_all = index.add, index.add_list
    start = counter.count()

    def run():
        if one_by_one:
            for row in points:
                add(row)
        else:
            add_all(points)

    seconds = timed(run)[1]
    return index, seconds, counter.count() - start


def nearest(index, q, k):
    """The row numbers of the k nearest (for both APIs, a point's number is its row)."""
    if isinstance(index, zelk.Index):
        return index.query(q, k=k)[1]
    if k == 1:
        return [index.nearest(q)[0]]
    return index.nearest_k(q, k)[0]


def calls_per_query(index, counter, queries, k):
    start = counter.count()
    for q in queries:
        nearest(index, q, k)
    return (counter.count() - start) / len(queries)


def check_exact(index, points, queries, checks):
    for q in queries[:checks]:
        d = euclidean_to(points, q)
        assert d[nearest(index, q, 1)[0]] == d.min(), "1-NN answer is not the nearest point"
        indices = nearest(index, q, 10)
        assert np.allclose(np.sort(d)[:10], d[indices], rtol=0, atol=1e-12), "10-NN answer is not exact"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dims", type=int, nargs="+", default=[4, 8, 16])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--checks", type=int, default=20, help="queries checked against NumPy brute force")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--one-by-one", action=argparse.BooleanOptionalAction, default=True,
                        help="also build the 10,000-point indexes with one add per point")
    add_out_option(parser, "queries.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "queries.md")

    began = time.perf_counter()
    rows = []
    for dim in args.dims:
        for n in args.sizes:
            rng = np.random.default_rng([args.seed, dim, n])
            points = rng.random((n, dim))
            queries = rng.random((args.queries, dim))
            builds = [how for how, (_, one_by_one) in BUILDS.items()
                      if not one_by_one or (args.one_by_one and n == 10_000)]
            for how in builds:
                counter = CountingMetric()
                index, seconds, build_calls = build(points, how, counter)
                one = calls_per_query(index, counter, queries, 1)
                ten = calls_per_query(index, counter, queries, 10)
                check_exact(index, points, queries, args.checks)
                rows.append((dim, n, how, seconds, build_calls, one, ten))
                print(f"# done: {dim} dims, {n} points, {how}: {seconds:.1f} s to build", flush=True)

    total = time.perf_counter() - began
    print()
    lines = [f"Machine: {os.cpu_count()} CPUs ({cpu_model()}), Python {platform.python_version()}, "
             f"NumPy {np.__version__}; {args.queries} queries per row; {total:.0f} s in all.", "",
             "| dims | points | built with | build (s) | build distance calls | "
             "calls per 1-NN query | fraction of n | calls per 10-NN query | fraction of n |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    lines += [f"| {dim} | {n:,} | {how} | {seconds:.1f} | {build_calls:,} | "
              f"{one:,.0f} | {one / n:.2%} | {ten:,.0f} | {ten / n:.2%} |"
              for dim, n, how, seconds, build_calls, one, ten in rows]
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
