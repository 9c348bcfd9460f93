"""zelk.sklearn beside scikit-learn's own neighbour estimators, given the same Python metric, in one process.

The tasks are the ones a Pipeline gives its first step: the graph of the 10 nearest neighbours of every
fitted point (``KNeighborsTransformer(...).fit_transform(X)``), and the graph of every pair within a
radius (``NearestNeighbors(...).fit(X).radius_neighbors_graph(mode="distance")``), each timed from the
points to the graph.

Contenders, on the same data and the same metric:

- ``zelk.sklearn`` (one ``zelk.Index`` of the points, default parameters);
- scikit-learn's estimators given the callable (``algorithm="auto"``, its ball tree for a callable);
- for words, which scikit-learn cannot take as points, the way its users feed it objects: the full
  matrix of distances (one call per pair, in a Python loop), then ``metric="precomputed"``.

Workloads: 5,000 uniform points in 4 dimensions and 2,000 in 8 under ``math.dist`` wrapped in a
Python function that counts its calls (the kind of metric a user writes), with a radius that finds
about ten points; 3,000
distinct words of three or more letters from the standard library's sources under the C-speed
``Levenshtein.distance``, counted the same way, with radius 2 (what DBSCAN on words would ask). Each round runs both
contenders of a task in turn; the best time of the rounds is reported, and the lowest of the
rounds' ratios of the two times (the one least in zelk's favour). Every graph is checked against zelk's in the same run: the same distances in
every row.

    .venv/bin/python bench/bench_sklearn.py --out bench/results   # full run, writes bench/results/sklearn.md
    .venv/bin/python bench/bench_sklearn.py --quick                 # small sizes: proves it runs and agrees
"""

import argparse
import math
import pathlib
import sys

import numpy as np
from Levenshtein import distance as levenshtein
from sklearn import neighbors

from zelk import sklearn as zelk_sklearn

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import (CountingMetric, add_out_option, emit, load_average, machine, out_path,  # noqa: E402
                     stdlib_words, timed)

K = 10

def radius_for_ten(points, metric, rng):
    """The median distance of sample points to their tenth nearest: radius queries then find about ten."""
    sample = rng.choice(len(points), size=min(50, len(points)), replace=False)
    tenth = [sorted(metric(points[i], p) for p in points)[K] for i in sample]
    return float(np.median(tenth))


def tasks(kind, metric, radius):
    """(graph, contender) -> a function of the points that returns that graph."""
    knn = f"{K}-NN graph"
    within = f"radius {radius:.3g} graph"
    ours = {
        knn: lambda X: zelk_sklearn.KNeighborsTransformer(metric, n_neighbors=K).fit_transform(X),
        within: lambda X: zelk_sklearn.NearestNeighbors(metric).fit(X).radius_neighbors_graph(radius=radius,
                                                                                             mode="distance"),
    }
    if kind == "vectors":
        name, given = "scikit-learn, callable metric", metric
        prepare = None
    else:
        # scikit-learn takes no strings as points: its users hand it the matrix of all distances.
        name, given = "scikit-learn, precomputed matrix", "precomputed"

        def prepare(X):
            return np.array([[metric(a, b) for b in X] for a in X], dtype=np.float64)

    def theirs(make):
        return lambda X: make(X if prepare is None else prepare(X))

    return {
        (knn, "zelk.sklearn"): ours[knn],
        (knn, name): theirs(lambda X: neighbors.KNeighborsTransformer(metric=given, n_neighbors=K).fit_transform(X)),
        (within, "zelk.sklearn"): ours[within],
        (within, name): theirs(lambda X: neighbors.NearestNeighbors(metric=given).fit(X).radius_neighbors_graph(
            radius=radius, mode="distance")),
    }


def same_distances(graph, other):
    """Whether every row of the two graphs holds the same distances (ties may pick other neighbours)."""
    a, b = graph.tocsr(), other.tocsr()
    return a.shape == b.shape and all(
        np.array_equal(np.sort(a.data[a.indptr[i]:a.indptr[i + 1]]), np.sort(b.data[b.indptr[i]:b.indptr[i + 1]]))
        for i in range(a.shape[0]))


def run(name, kind, X, counter, rounds, radius):
    """Rows (workload, points, graph, contender, zelk's best time, the other's best time, the lowest ratio
    of a round, zelk's and the other's metric calls per pair of points)."""
    work = tasks(kind, counter.metric, radius)
    calls = {}
    graphs = sorted({graph for graph, _ in work})
    best = dict.fromkeys(work, math.inf)
    ratio = dict.fromkeys(graphs, math.inf)
    for _ in range(rounds):
        for graph in graphs:
            times, answers = {}, {}
            for (g, tool), make in work.items():
                if g == graph:
                    before = counter.count()
                    answers[tool], times[tool] = timed(lambda: make(X))
                    calls[g, tool] = (counter.count() - before) / len(X) ** 2
                    best[g, tool] = min(best[g, tool], times[tool])
                    print(f"{name}, {graph}: {tool} {times[tool]:.2f} s", file=sys.stderr, flush=True)
            ours = answers.pop("zelk.sklearn")
            (tool, other), = answers.items()
            if not same_distances(ours, other):
                raise SystemExit(f"{name}, {graph}: {tool} gives other distances than zelk.sklearn")
            ratio[graph] = min(ratio[graph], times[tool] / times["zelk.sklearn"])
    return [(name, len(X), graph, tool, best[graph, "zelk.sklearn"], best[graph, tool], ratio[graph],
             calls[graph, "zelk.sklearn"], calls[graph, tool]) for (graph, tool) in work if tool != "zelk.sklearn"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--points", type=int, default=5000, help="uniform 4-D points (8-D: two fifths of them)")
    parser.add_argument("--words", type=int, default=3000)
    add_out_option(parser, "sklearn.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "sklearn.md")
    n_vectors, n_words, rounds = (400, 300, 1) if args.quick else (args.points, args.words, args.rounds)
    rng = np.random.default_rng(20261219)
    words = stdlib_words()
    words = [words[i] for i in sorted(rng.choice(len(words), size=min(n_words, len(words)), replace=False))]
    rows = []
    for dim, n in ((4, n_vectors), (8, max(1, n_vectors * 2 // 5))):
        X = rng.random((n, dim))
        rows += run(f"uniform {dim}-D", "vectors", X, CountingMetric(math.dist), rounds,
                    radius_for_ten(X, math.dist, rng))
    # Radius 2, as DBSCAN on words would ask.
    rows += run("stdlib words", "words", words, CountingMetric(levenshtein), rounds, 2.0)

    command = " ".join(["bench/bench_sklearn.py", *sys.argv[1:]])
    lines = [f"`{command}`: best time of {rounds} round(s), lowest ratio of a round; {machine()}, "
             f"load average {load_average():.1f} at the end.", "",
             "| workload | points | graph | zelk.sklearn | scikit-learn | as | its time / zelk.sklearn's "
             "| metric calls per pair: zelk.sklearn, scikit-learn |",
             "|---|---:|---|---:|---:|---|---:|---:|"]
    for name, n, graph, tool, ours, theirs, ratio, our_calls, their_calls in rows:
        how = tool.removeprefix("scikit-learn, ")
        lines.append(f"| {name} | {n:,} | {graph} | {ours:.2f} s | {theirs:.2f} s | {how} | {ratio:.2f}× "
                     f"| {our_calls:.2f}, {their_calls:.2f} |")
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
