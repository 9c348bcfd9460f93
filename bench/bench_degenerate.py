"""Distance calls on degenerate data, against ordinary data in the same run.

Counts calls of math.dist (wrapped with a counter) for: identical points (bulk load,
further additions, removals), uniform random points in the unit cube scaled by tiny
and huge factors (build and 3-NN queries, against scale 1), and one-by-one insertion
with a leaf limit of 0 and rebalancing (against the same without rebalancing).
Default tree parameters unless stated. Prints a Markdown table.

    .venv/bin/python bench/bench_degenerate.py
    .venv/bin/python bench/bench_degenerate.py --points 10000
"""

import argparse
import pathlib
import sys

import numpy as np

import _zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import CountingMetric, add_out_option, emit, out_path, table  # noqa: E402


def index_with(counter, **params):
    index = _zelk.NearestNeighborsGNAT(**params)
    index.set_distance_function(counter.metric)
    return index


def identical(n, extra):
    metric = CountingMetric()
    index = index_with(metric)
    handles = index.add_list([[0.5, 0.5]] * n)
    bulk = metric.count() / n
    worst_add = 0
    for _ in range(extra):
        before = metric.count()
        handles.append(index.add([0.5, 0.5]))
        worst_add = max(worst_add, metric.count() - before)
    worst_remove = 0.0
    for h in (handles[0], handles[n // 2], handles[-1]):
        size, before = index.size(), metric.count()
        index.remove(h)
        worst_remove = max(worst_remove, (metric.count() - before) / size)
    return [
        (f"{n:,} identical points, one add_list", "calls per point", f"{bulk:.1f}"),
        (f"{extra} more identical points, one add each", "calls for the worst add", f"{worst_add:,}"),
        ("removing one (the root's pivot, a leaf point, the last added)", "calls per point held, worst",
         f"{worst_remove:.2f}"),
    ]


def scaled(n, queries, scale):
    metric = CountingMetric()
    index = index_with(metric)
    cloud = np.random.default_rng(4).random((n, 3)) * scale
    index.add_list(cloud)
    build = metric.count()
    for q in cloud[:queries]:
        index.nearest_k(q, 3)
    return build, (metric.count() - build) / queries


def rebalancing(n):
    counts = []
    points = np.random.default_rng(4).random((n, 3)).tolist()
    for flag in (False, True):
        metric = CountingMetric()
        index = index_with(metric, max_num_pts_per_leaf=0, rebalancing=flag)
        for p in points:
            index.add(p)
        counts.append(metric.count())
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=3000)
    parser.add_argument("--queries", type=int, default=200)
    add_out_option(parser, "degenerate.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "degenerate.md")
    n = args.points

    rows = identical(n, 100)
    build1, query1 = scaled(n, args.queries, 1.0)
    rows.append((f"{n:,} uniform points in the unit cube, one add_list", "build calls; calls per 3-NN query",
                 f"{build1:,}; {query1:.0f}"))
    for scale in (1e-17, 1e-200, 1e200):
        build, query = scaled(n, args.queries, scale)
        rows.append((f"the same scaled by {scale:g}", "build calls; calls per 3-NN query (ratio to scale 1)",
                     f"{build:,}; {query:.0f} ({build / build1:.2f}; {query / query1:.2f})"))
    plain, rebalanced = rebalancing(2000)
    rows.append(("2,000 points one by one, leaf limit 0", "calls without; with rebalancing (ratio)",
                 f"{plain:,}; {rebalanced:,} ({rebalanced / plain:.2f})"))

    emit("\n".join(table(["data", "measure", "calls"], rows, right=[2])), out)


if __name__ == "__main__":
    main()
