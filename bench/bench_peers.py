"""The index beside the tools a user would pick instead, on the same data, in one process.

Contenders: `zelk.Index`, the public index, which every ratio is taken against; the `_zelk`
module underneath it, points as float vectors (words as numbers into a lookup list, which is
what `zelk.Index` does with any point); scikit-learn's BallTree with a Python callable (vectors only: it needs
arrays); the pure-Python `vptree` and `pybktree` packages (the BK-tree needs whole-number
distances, so words only; it has no k-nearest search, so k nearest is its radius search with
radius 0, 1, 2, ... until k points are found, the way its users do it); and brute force, a
Python loop over the points.

Workloads, each run in this one process with every contender in turn:

- uniform points in 4, 8 and 20 dimensions (10,000 and 100,000), `math.dist`: 1-NN, 10-NN and
  a radius that returns about ten points (the median tenth-nearest distance of sample queries);
- words under a pure-Python Levenshtein distance: radius 1 and 2, 1-NN, 10-NN; the words are the
  distinct lower-case words of three or more letters in the Python standard library's sources
  (about 9,400: a fixed vocabulary that needs no download), queries held out from the stored ones;
- dynamic: insert one point, run a 1-NN query, repeat; against brute force and against a VP-tree
  rebuilt for each insertion, the only way that package takes new points;
- the tree parameters on the word workload: fraction examined by `zelk.Index` for each `degree`
  and `leaf_size`.

Every contender's metric counts its calls (the same Python-level counter for all, so times
include it). Every answer is checked against brute force in the same run: the distances of
k-nearest and radius answers must be equal, in order. Peak memory is the rise of the process's
resident high-water mark over the build and the queries (reset before each contender), so it is
approximate: memory freed by one contender may be reused by the next.

    .venv/bin/python bench/bench_peers.py --out bench/results   # full run: peers.md and the two plots
    .venv/bin/python bench/bench_peers.py --quick                 # small sizes: proves it runs and is exact
"""

import argparse
import heapq
import math
import pathlib
import random
import sys
import time

import numpy as np
import pybktree
import vptree
from sklearn.neighbors import BallTree

import _zelk
import zelk

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "examples")]
from _common import (CountingMetric, add_out_option, emit, euclidean_to, format_kib, format_time,  # noqa: E402
                     machine, out_path, reset_peak, status_kib, stdlib_words)
from words import levenshtein  # noqa: E402  (the pure-Python one of the word example)

# ---------------------------------------------------------------- contenders
#
# Each contender: build(points, metric) -> structure; knn(s, q, k) -> distances ascending;
# radius(s, q, r) -> distances ascending. Distances are recomputed with the bare metric where a
# tool returns only the points, so that every tool is compared on the same numbers.

def tree_parameters(degree):
    """The defaults' proportions: min_degree = degree / 2, max_degree = 2 * degree - 4."""
    return {"degree": degree, "min_degree": max(1, degree // 2), "max_degree": max(degree, 2 * degree - 4)}


class ZelkIndex:
    """The public index, on the points as they are (lists of floats, strings); its answers carry
    their distances."""

    name = "zelk"

    def __init__(self, degree=8, leaf=50):
        self.degree, self.leaf = degree, leaf

    def build(self, points, metric, bare):
        index = zelk.Index(metric, leaf_size=self.leaf, **tree_parameters(self.degree))
        index.add_many(points)
        return index

    def knn(self, index, q, k):
        return index.query(q, k=k)[0].tolist()

    def radius(self, index, q, r):
        return index.query_radius(q, r)[0].tolist()


class CoreIndex:
    """The module underneath: vectors go in as they are; any other point goes in as [i], its number
    in a lookup list that the metric reads (what `zelk.Index` does with every point)."""

    name = "_zelk"

    def __init__(self, degree=8, leaf=50):
        self.degree, self.leaf = degree, leaf

    def build(self, points, metric, bare):
        index = _zelk.NearestNeighborsGNAT(max_num_pts_per_leaf=self.leaf, **tree_parameters(self.degree))
        self.bare = bare
        if isinstance(points[0], str):
            lookup = self.lookup = list(points)
            self.ids = {p: i for i, p in enumerate(points)}
            index.set_distance_function(lambda a, b: metric(lookup[int(a[0])], lookup[int(b[0])]))
            index.add_list([[float(i)] for i in range(len(points))])
        else:
            self.lookup = None
            index.set_distance_function(metric)
            index.add_list(points)
        return index

    def knn(self, index, q, k):
        if k == 1:
            return [index.nearest(self._point(q))[1]]
        return index.nearest_k(self._point(q), k)[1]

    def radius(self, index, q, r):
        return index.nearest_r(self._point(q), r)[1]

    def distances(self, q, arrays):
        """The answer's distances, worked out after the timing."""
        return [self._distance(q, a) for a in arrays]

    def _point(self, q):
        if self.lookup is None:
            return q
        if q not in self.ids:
            self.ids[q] = len(self.lookup)
            self.lookup.append(q)
        return [float(self.ids[q])]

    def _distance(self, q, array):
        if self.lookup is None:
            return self.bare(q, array.tolist())
        return self.bare(q, self.lookup[int(array[0])])


class BallTreeTool:
    name = "BallTree"

    def build(self, points, metric, bare):
        return BallTree(np.asarray(points), metric=lambda a, b: metric(a.tolist(), b.tolist()))

    def knn(self, tree, q, k):
        d, _ = tree.query([q], k=k)
        return sorted(d[0].tolist())

    def radius(self, tree, q, r):
        _, d = tree.query_radius([q], r=r, return_distance=True, sort_results=True)
        return d[0].tolist()


class VPTreeTool:
    name = "vptree"

    def build(self, points, metric, bare):
        return vptree.VPTree(points, metric)

    def knn(self, tree, q, k):
        if k == 1:
            return [tree.get_nearest_neighbor(q)[0]]
        return sorted(d for d, _ in tree.get_n_nearest_neighbors(q, k))

    def radius(self, tree, q, r):
        # Its range is open (distance < r); the next double up makes it the closed one of the others.
        return sorted(d for d, _ in tree.get_all_in_range(q, math.nextafter(r, math.inf)))


class BKTreeTool:
    name = "pybktree"

    def build(self, points, metric, bare):
        return pybktree.BKTree(metric, points)

    def knn(self, tree, q, k):
        r = 0
        while True:
            found = tree.find(q, r)
            if len(found) >= k:
                return sorted(d for d, _ in found)[:k]
            r += 1

    def radius(self, tree, q, r):
        return sorted(d for d, _ in tree.find(q, r))


class BruteForce:
    name = "brute force"

    def build(self, points, metric, bare):
        self.metric = metric
        return points

    def knn(self, points, q, k):
        metric = self.metric
        if k == 1:
            return [min(metric(q, p) for p in points)]
        return heapq.nsmallest(k, (metric(q, p) for p in points))

    def radius(self, points, q, r):
        metric = self.metric
        return sorted(d for d in (metric(q, p) for p in points) if d <= r)


# ---------------------------------------------------------------- running

def answer_distances(tool, q, answer):
    return tool.distances(q, answer) if hasattr(tool, "distances") else answer


def run_contender(tool, points, bare, queries, kinds):
    """Builds `tool` on `points` and runs each query kind; returns its figures and answers."""
    counter = CountingMetric(bare)
    base = reset_peak()
    counter.since()
    start = time.perf_counter()
    structure = tool.build(points, counter.metric, bare)
    build_time = time.perf_counter() - start
    build_calls = counter.since()
    results = {}
    for label, kind, arg in kinds:
        answers = []
        tool.knn(structure, queries[0], arg) if kind == "knn" else tool.radius(structure, queries[0], arg)  # warm-up
        counter.since()
        start = time.perf_counter()
        for q in queries:
            answers.append(tool.knn(structure, q, arg) if kind == "knn" else tool.radius(structure, q, arg))
        elapsed = time.perf_counter() - start
        calls = counter.since()
        answers = [answer_distances(tool, q, a) for q, a in zip(queries, answers)]
        results[label] = {"time": elapsed / len(queries), "calls": calls / len(queries), "answers": answers}
    peak = max(0, status_kib("VmHWM") - base)
    del structure
    return {"build": build_time, "build_calls": build_calls, "peak_kib": peak, "kinds": results}


def check_exact(workload, figures, reference):
    """Counts the answers that differ from brute force; this index must have none."""
    for name, f in figures.items():
        for label, r in f["kinds"].items():
            expected = reference["kinds"][label]["answers"]
            r["wrong"] = sum(got != want for got, want in zip(r["answers"], expected))
            if r["wrong"] and name in ("zelk", "_zelk"):
                raise AssertionError(f"{workload}, {label}: {r['wrong']} answers differ from brute force")


def run_workload(name, points, bare, queries, kinds, tools):
    figures = {}
    for tool in tools:
        figures[tool.name] = run_contender(tool, points, bare, queries, kinds)
    check_exact(name, figures, figures["brute force"])
    return {"name": name, "n": len(points), "queries": len(queries), "figures": figures}


def radius_for_ten(points, queries):
    tenth = [np.partition(euclidean_to(points, q), 9)[9] for q in queries]
    # Rounded, so that no distance falls on it: the tools differ on whether the bound is included.
    return float(f"{np.median(tenth):.3g}")


def uniform_workloads(sizes, dims, n_queries, seed):
    rows = []
    for dim in dims:
        for n in sizes:
            rng = np.random.default_rng(seed + dim)
            points = rng.random((n, dim)).tolist()
            queries = rng.random((n_queries, dim)).tolist()
            r = radius_for_ten(points, queries)
            kinds = [("1-NN", "knn", 1), ("10-NN", "knn", 10), (f"radius {r:g}", "radius", r)]
            tools = [ZelkIndex(), CoreIndex(), BallTreeTool(), VPTreeTool(), BruteForce()]
            rows.append(run_workload(f"uniform {dim}-D", points, math.dist, queries, kinds, tools))
            print(f"  done: uniform {dim}-D, {n:,} points", file=sys.stderr)
    return rows


def word_workload(n_words, n_queries, seed):
    vocabulary = stdlib_words()
    rng = random.Random(seed)
    rng.shuffle(vocabulary)
    queries = vocabulary[:n_queries]  # held out: no query is a stored word
    chosen = vocabulary[n_queries:n_queries + n_words]
    kinds = [("radius 1", "radius", 1), ("radius 2", "radius", 2), ("1-NN", "knn", 1), ("10-NN", "knn", 10)]
    tools = [ZelkIndex(), CoreIndex(), VPTreeTool(), BKTreeTool(), BruteForce()]
    row = run_workload("words, Levenshtein", chosen, levenshtein, queries, kinds, tools)
    print(f"  done: words, {len(chosen):,}", file=sys.stderr)
    return row, chosen, queries


def parameter_sweep(words, queries, degrees, leaves):
    """Fraction of the words examined per query, for each degree and leaf size."""
    rows = []
    for degree in degrees:
        for leaf in leaves:
            tool = ZelkIndex(degree=degree, leaf=leaf)
            f = run_contender(tool, words, levenshtein, queries,
                              [("radius 1", "radius", 1), ("radius 2", "radius", 2), ("1-NN", "knn", 1),
                               ("10-NN", "knn", 10)])
            rows.append({"degree": degree, "leaf": leaf, "build_calls": f["build_calls"] / len(words),
                         **{k: v["calls"] / len(words) for k, v in f["kinds"].items()}})
    print("  done: parameter sweep", file=sys.stderr)
    return rows


def dynamic_workload(n0, steps, dim, seed):
    """Insert one point, ask for the nearest, repeat; total time and calls per step."""
    rng = np.random.default_rng(seed)
    start_points = rng.random((n0, dim)).tolist()
    inserts = rng.random((steps, dim)).tolist()
    queries = rng.random((steps, dim)).tolist()
    out = {}

    counter = CountingMetric(math.dist)
    index = zelk.Index(counter.metric)
    index.add_many(start_points)
    counter.since()
    ours, t = [], time.perf_counter()
    for p, q in zip(inserts, queries):
        index.add(p)
        ours.append(float(index.query(q, k=1)[0][0]))
    out["zelk"] = {"time": (time.perf_counter() - t) / steps, "calls": counter.since() / steps}

    counter = CountingMetric(math.dist)
    core = _zelk.NearestNeighborsGNAT()
    core.set_distance_function(counter.metric)
    core.add_list(start_points)
    counter.since()
    found, t = [], time.perf_counter()
    for p, q in zip(inserts, queries):
        core.add(p)
        found.append(core.nearest(q)[1])
    out["_zelk"] = {"time": (time.perf_counter() - t) / steps, "calls": counter.since() / steps}
    core_answers = [math.dist(q, a.tolist()) for q, a in zip(queries, found)]

    counter = CountingMetric(math.dist)
    points = list(start_points)
    metric = counter.metric
    brute, t = [], time.perf_counter()
    for p, q in zip(inserts, queries):
        points.append(p)
        brute.append(min(metric(q, x) for x in points))
    out["brute force"] = {"time": (time.perf_counter() - t) / steps, "calls": counter.since() / steps}

    counter = CountingMetric(math.dist)
    points = list(start_points)
    rebuilt, t = [], time.perf_counter()
    for p, q in zip(inserts, queries):
        points.append(p)
        tree = vptree.VPTree(points, counter.metric)
        rebuilt.append(tree.get_nearest_neighbor(q)[0])
    out["vptree, rebuilt"] = {"time": (time.perf_counter() - t) / steps, "calls": counter.since() / steps}

    if ours != brute or core_answers != brute:
        raise AssertionError("dynamic workload: an answer differs from brute force")
    out["vptree, rebuilt"]["wrong"] = sum(a != b for a, b in zip(rebuilt, brute))
    print("  done: dynamic", file=sys.stderr)
    return {"n0": n0, "steps": steps, "dim": dim, "figures": out}


# ---------------------------------------------------------------- output

def summary(rows, words_row):
    """One line per workload and query: what this index examines and takes, and each peer's ratio."""
    names = ["zelk", "_zelk", "BallTree", "vptree", "pybktree", "brute force"]
    lines = ["| workload | n | query | zelk: examined, time | " + " | ".join(names[1:]) + " |",
             "|---|---:|---|---:|" + "---:|" * (len(names) - 1)]
    for row in rows + [words_row]:
        figures = row["figures"]
        for label, ours in figures["zelk"]["kinds"].items():
            cells = [f"{ours['calls'] / row['n']:.1%}, {format_time(ours['time'])}"]
            for name in names[1:]:
                if name not in figures:
                    cells.append("")
                    continue
                r = figures[name]["kinds"][label]
                wrong = f", {r['wrong']} wrong" if r["wrong"] else ""
                cells.append(f"{r['calls'] / row['n']:.1%}, **{r['time'] / ours['time']:.2f}×**{wrong}")
            lines.append(f"| {row['name']} | {row['n']:,} | {label} | " + " | ".join(cells) + " |")
    return lines


def markdown(rows, words_row, sweep, dynamic, machine):
    lines = [f"Machine: {machine}", "", "zelk is `zelk.Index`, _zelk the module underneath it. Each other: "
             "fraction of n examined per query, time per query as a multiple of `zelk.Index`'s.", ""]
    lines += summary(rows, words_row) + ["", "In full:", ""]
    lines += ["| workload | points | query | tool | examined (calls / n) | time per query | ratio to zelk "
              "| build | peak memory |", "|---|---:|---|---|---:|---:|---:|---:|---:|"]
    for row in rows + [words_row]:
        figures = row["figures"]
        ours = figures["zelk"]
        for label in ours["kinds"]:
            for name, f in figures.items():
                r = f["kinds"][label]
                ratio = r["time"] / ours["kinds"][label]["time"]
                wrong = f" ({r['wrong']} of {row['queries']} answers wrong)" if r["wrong"] else ""
                lines.append(f"| {row['name']} | {row['n']:,} | {label} | {name}{wrong} | {r['calls'] / row['n']:.1%} "
                             f"| {format_time(r['time'])} | {ratio:.2f} | {format_time(f['build'])} "
                             f"| {format_kib(f['peak_kib'])} |")
    lines += ["", f"Dynamic: {dynamic['n0']:,} uniform {dynamic['dim']}-D points, then {dynamic['steps']} "
              "times: insert one point, ask for the nearest to a new query point.", "",
              "| tool | calls per step | time per step | ratio to zelk |", "|---|---:|---:|---:|"]
    ours = dynamic["figures"]["zelk"]["time"]
    for name, f in dynamic["figures"].items():
        lines.append(f"| {name} | {f['calls']:,.0f} | {format_time(f['time'])} | {f['time'] / ours:.2f} |")
    if sweep:
        lines += ["", f"Tree parameters on the word workload ({words_row['n']:,} words): fraction of the words "
                  "examined per query, and distance calls per word to build.", "",
                  "| degree | leaf_size | radius 1 | radius 2 | 1-NN | 10-NN | build calls per word |",
                  "|---:|---:|---:|---:|---:|---:|---:|"]
        for s in sweep:
            lines.append(f"| {s['degree']} | {s['leaf']} | {s['radius 1']:.1%} | {s['radius 2']:.1%} "
                         f"| {s['1-NN']:.1%} | {s['10-NN']:.1%} | {s['build_calls']:.1f} |")
    return "\n".join(lines) + "\n"


COLOURS = {"zelk": "tab:blue", "_zelk": "tab:cyan", "BallTree": "tab:orange", "vptree": "tab:green",
           "pybktree": "tab:purple", "brute force": "tab:red"}
# Legends leave out labels that begin with an underscore.
LEGEND = {"zelk": "zelk.Index", "_zelk": "the _zelk module"}


def bar_panels(groups, value, ylabel, log, path):
    """One panel per workload, one group of bars per query kind, one bar per tool."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(groups), figsize=(3.2 * len(groups), 4), sharey=True, squeeze=False)
    for ax, row in zip(axes[0], groups):
        labels = list(row["figures"]["zelk"]["kinds"])
        names = list(row["figures"])
        width = 0.8 / len(names)
        for i, name in enumerate(names):
            heights = [value(row, row["figures"][name]["kinds"][label]) for label in labels]
            ax.bar(np.arange(len(labels)) + i * width, heights, width, label=LEGEND.get(name, name),
                   color=COLOURS[name])
        ticks = ["radius" if label.startswith("radius") and "words" not in row["name"] else label
                 for label in labels]
        ax.set_xticks(np.arange(len(labels)) + 0.4 - width / 2, ticks, rotation=30)
        ax.set_title(f"{row['name']}\n{row['n']:,} points", fontsize=9)
        if log:
            ax.set_yscale("log")
    axes[0][0].set_ylabel(ylabel)
    legend = {}
    for ax in axes[0]:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            legend.setdefault(label, handle)
    fig.legend(legend.values(), legend.keys(), loc="upper center", ncol=len(legend), fontsize=8)
    fig.tight_layout(rect=(0, 0, 1, 0.9))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plots(rows, words_row, out):
    groups = rows + [words_row]
    bar_panels(groups, lambda row, r: r["time"], "time per query (s, log scale)", True, out / "peers_time.png")
    bar_panels(groups, lambda row, r: r["calls"] / row["n"], "distance calls per query / n", False,
               out / "peers_calls.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: proves that it runs and is exact")
    add_out_option(parser, "peers.md, peers_time.png, peers_calls.png")
    args = parser.parse_args()
    out = out_path(parser, args.out, "peers.md")
    if args.quick:
        sizes, dims, nq, n_words, nq_words, sweep_grid, dyn = [300], [4, 20], 3, 300, 3, ([4], [10]), (100, 10)
    else:
        sizes, dims, nq, n_words, nq_words, sweep_grid, dyn = ([10_000, 100_000], [4, 8, 20], 10, 10_000, 10,
                                                               ([8, 16, 32, 64], [5, 20, 50]), (1_000, 200))
    began = time.perf_counter()
    rows = uniform_workloads(sizes, dims, nq, seed=1)
    words_row, words, queries = word_workload(n_words, nq_words, seed=2)
    sweep = parameter_sweep(words, queries, *sweep_grid)
    dynamic = dynamic_workload(*dyn, dim=8, seed=3)
    emit(markdown(rows, words_row, sweep, dynamic, machine()), out)
    if out is not None:
        plots(rows, words_row, out.parent)
    print(f"every answer of zelk and _zelk matched brute force; {time.perf_counter() - began:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
