"""Throughput of the sharded index on a LocalCluster, against one zelk.Index in this process.

Two data sets: 200,000 points of 8 coordinates (tuples, uniform in the unit cube)
under math.dist, and 20,000 pseudo-words (the example's) under a pure-Python edit
distance. For each: the build (one add_many on an empty index) and one batch 10-NN
query (query_many) of the given number of queries, first on one zelk.Index in this
process, then on a ShardedIndex over LocalCluster(n_workers=w, threads_per_worker=1)
for each w: one shard per worker (the default), and for w >= 2 also w/2 shards with
two copies each and one shard per worker placed round-robin. Cluster start-up is not timed; shipping the points and the queries
is. Every sharded answer is checked against the single index's.
Prints a table and the machine's load; with --out DIR, writes it to DIR/dask.md, the raw figures to
DIR/dask.json and the plot to DIR/dask_speedup.png (or wherever --plot says).

    .venv/bin/python bench/bench_dask.py --out bench/results               # the figures of docs/benchmarks.md
    .venv/bin/python bench/bench_dask.py --points 20000 --words 2000 --workers 1 2
"""

import argparse
import json
import math
import os
import pathlib
import platform
import random
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

import zelk
from zelk.dask import ShardedIndex

HERE = pathlib.Path(__file__).resolve().parent
# The example's words (the workers inherit the path; they import the installed zelk, as this process does).
sys.path[:0] = [str(HERE), str(HERE.parent / "examples")]
from _common import add_out_option, cpu_model, emit, load_average, out_path, timed  # noqa: E402
from sharded_words import levenshtein, pseudo_words  # noqa: E402


def point_data(n, queries, seed):
    rng = random.Random(seed)
    make = lambda count: [tuple(rng.random() for _ in range(8)) for _ in range(count)]  # noqa: E731
    return make(n), make(queries)


def word_data(n, queries, seed):
    return pseudo_words(n, seed), pseudo_words(queries, seed + 1)


def run(name, metric, points, queries, workers, k):
    rows = []
    single = zelk.Index(metric)
    _, build = timed(lambda: single.add_many(points))
    want, query = timed(lambda: single.query_many(queries, k))
    rows.append({"data": name, "workers": 0, "shards": 0, "replicas": 0, "build_s": build, "query_s": query,
                 "load": load_average()})
    print(f"# {name}: one index: build {build:.1f} s, query {query:.1f} s", flush=True)
    for w in workers:
        with LocalCluster(n_workers=w, threads_per_worker=1, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            layouts = [(1, "pivots"), (2, "pivots"), (1, "round-robin")] if w >= 2 else [(1, "pivots")]
            for replicas, placement in layouts:
                sharded = ShardedIndex(client, metric, shards=w // replicas, replicas=replicas, placement=placement)
                _, build = timed(lambda: sharded.add_many(points))
                got, query = timed(lambda: sharded.query_many(queries, k))
                assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]), \
                    f"{name}, {w} workers: the sharded answers differ from the single index's"
                sharded.close()
                rows.append({"data": name, "workers": w, "shards": w // replicas, "replicas": replicas,
                             "placement": placement, "build_s": build, "query_s": query, "load": load_average()})
                print(f"# {name}: {w} workers, {w // replicas} shards x {replicas}, {placement}: "
                      f"build {build:.1f} s, query {query:.1f} s", flush=True)
    return rows


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(r["data"] for r in rows))
    fig, axes = plt.subplots(1, len(names), figsize=(5.2 * len(names), 4.4), squeeze=False)
    workers = sorted({r["workers"] for r in rows if r["workers"]})
    for ax, name in zip(axes[0], names):
        base = next(r for r in rows if r["data"] == name and r["workers"] == 0)
        ax.plot(workers, workers, color="0.75", linestyle=":", label="linear")
        for replicas, placement, marker in ((1, "pivots", "o"), (2, "pivots", "s"), (1, "round-robin", "^")):
            sharded = [r for r in rows if r["data"] == name and r["replicas"] == replicas
                       and r.get("placement") == placement]
            layout = {(1, "pivots"): "one shard per worker", (2, "pivots"): "half as many shards, 2 copies",
                      (1, "round-robin"): "one shard per worker, round-robin"}[replicas, placement]
            for what, style in (("build", "-"), ("query", "--")):
                ax.plot([r["workers"] for r in sharded], [base[f"{what}_s"] / r[f"{what}_s"] for r in sharded],
                        style + marker, label=f"{what}, {layout}")
        ax.set_title(name)
        ax.set_xlabel("workers (one thread each)")
        ax.set_ylabel("speed-up over one zelk.Index")
        ax.set_xticks(workers)
        ax.grid(alpha=0.3)
        ax.legend(fontsize="small")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--point-queries", type=int, default=2_000)
    parser.add_argument("--words", type=int, default=20_000)
    parser.add_argument("--word-queries", type=int, default=200)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--plot", type=pathlib.Path, help="the speed-up plot (default: dask_speedup.png under --out)")
    add_out_option(parser, "dask.md, dask.json, dask_speedup.png")
    args = parser.parse_args()
    out = out_path(parser, args.out, "dask.md")
    plot_path = args.plot or (out.parent / "dask_speedup.png" if out else None)
    if args.plot:
        out_path(parser, args.plot, args.plot.name)

    began = time.perf_counter()
    load_before = load_average()
    rows = []
    if args.points:
        points, queries = point_data(args.points, args.point_queries, args.seed)
        rows += run(f"{args.points:,} points, 8 coordinates", math.dist, points, queries, args.workers, args.k)
    if args.words:
        words, queries = word_data(args.words, args.word_queries, args.seed)
        rows += run(f"{args.words:,} words", levenshtein, words, queries, args.workers, args.k)
    total = time.perf_counter() - began

    if out is not None:
        (out.parent / "dask.json").write_text(json.dumps(rows, indent=1))
    if plot_path is not None:
        plot(rows, plot_path)

    lines = [
        f"Machine: {os.cpu_count()} CPUs ({cpu_model()}), Python {platform.python_version()}; "
        f"{args.point_queries:,} point queries, {args.word_queries:,} word queries, k = {args.k}; "
        f"{total:.0f} s in all; load average {load_before:.1f} before, {load_average():.1f} after.",
        "",
        "| data | index | build (s) | build speed-up | batch query (s) | query speed-up | load (1 min) |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        base = next(r for r in rows if r["data"] == row["data"] and r["workers"] == 0)
        index = "one zelk.Index" if row["workers"] == 0 else \
            f"{row['workers']} workers: {row['shards']} shards x {row['replicas']}, {row['placement']}"
        lines.append(
            f"| {row['data']} | {index} | {row['build_s']:.2f} | {base['build_s'] / row['build_s']:.1f}x | "
            f"{row['query_s']:.2f} | {base['query_s'] / row['query_s']:.1f}x | {row['load']:.1f} |"
        )
    print()
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
