"""zelk.Index under compiled metrics against the libraries users already have, as ratios in one run.

Vectors, euclidean, 100,000 points and 1,000 queries from the same distribution, k = 1 and 10: uniform
in the unit cube in 4, 8 and 16 dimensions, and 8-D clustered (50 Gaussian blobs). ``zelk.Index
("euclidean").query_many`` on one thread against scipy's ``cKDTree.query(workers=1)``, scikit-learn's
``KDTree`` and ``BallTree`` (their own euclidean), faiss's exact ``IndexFlatL2`` on one thread
(``faiss.omp_set_num_threads(1)``), and hnswlib for reference (approximate: its recall@k against the
exact answer is in its name; M=16, ef_construction=200, ef=50); then ``workers=-1`` against
``cKDTree.query(workers=-1)`` and faiss on every core (at 8-D uniform also for a batch of 10,000
queries); and the build of each tree.

Words (``examples/words.py``'s made-up words), 100,000 of them, levenshtein, 200 misspelt queries: 1-NN,
10-NN, radius 1 and 2, ``zelk.Index("levenshtein")`` against rapidfuzz's ``process.cdist(scorer=
Levenshtein.distance)`` (a brute-force scan; with the nearest picked out of each row, or with
``score_cutoff=r`` and the row's matches picked out), on one thread and with ``workers=-1``, and
pybktree over the C metric ``Levenshtein.distance`` (its k nearest: its radius search at 0, 1, 2, ...
until k words are found; timed on a tenth of the queries and scaled, being slow).

Memory per 8-D point at 1,000,000 points: the growth of the process's resident memory while each
index is built, each in a process of its own (the raw float64 data is 64 B per point).

The share of the points that one query measures, for 50 of the queries: an index of the same points at
the same parameters under the same metric called from Python (the same values, so the same tree, its
file's arrays byte for byte), whose calls are counted.

Every answer is checked: ids equal to cKDTree's, KDTree's and BallTree's (distances to 1e-12 relative,
their sums being in another order); faiss, which computes in float32, found points whose true distances
are ours to 1e-5 relative; for words, ids and distances equal to those of rapidfuzz's full matrix
(ties by the lower id), and pybktree's distances and words equal to ours. Each round times every
contender once, in turn; the table shows the median time of the rounds and, for each ratio (peer time
/ zelk time, above 1: zelk is faster), its median and range. The last table is each target of the
benchmark, met or missed.

    .venv/bin/python bench/bench_compiled.py                 # several minutes
    .venv/bin/python bench/bench_compiled.py --quick         # small sizes, seconds
    .venv/bin/python bench/bench_compiled.py --out bench/results/compiled.md
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import faiss
import hnswlib
import Levenshtein
import numpy as np
import pybktree
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein as RapidLevenshtein
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree, KDTree

import zelk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from _common import (Race, add_out_option, assert_same, clustered, emit, format_time, load_average,  # noqa: E402
                     misspelt, out_path, resident_bytes)
from words import made_up_words  # noqa: E402

CORES = len(os.sched_getaffinity(0))
VECTOR_SETS = [("4-D uniform", 4, False), ("8-D uniform", 8, False), ("8-D clustered", 8, True),
               ("16-D uniform", 16, False)]
HNSW_EF = 50


def faiss_search(flat: Any, Q32: np.ndarray, k: int, threads: int) -> Any:
    faiss.omp_set_num_threads(threads)
    return flat.search(Q32, k)


def hnsw_search(graph: Any, Q: np.ndarray, k: int, threads: int) -> Any:
    graph.set_num_threads(threads)
    return graph.knn_query(Q, k)


def check_vectors(distances: np.ndarray, ids: np.ndarray, X: np.ndarray, Q: np.ndarray, k: int,
                  exact: dict[str, tuple[Any, Any]], faiss_ids: np.ndarray) -> None:
    for peer, (their_d, their_i) in exact.items():
        assert_same(ids, np.asarray(their_i).reshape(ids.shape), f"ids differ from {peer}'s")
        assert_same(distances, np.asarray(their_d).reshape(ids.shape), f"distances differ from {peer}'s", rtol=1e-12)
    true = np.sort(np.linalg.norm(X[faiss_ids] - Q[:, None, :], axis=2), axis=1)
    np.testing.assert_allclose(true, distances, rtol=1e-5, atol=1e-7, err_msg="faiss found other points")
    assert ids.shape == (len(Q), k)


# The share of the points that one query measures, per workload: (what, share).
SHARES: dict[str, list[tuple[str, float]]] = {}


def measured_share(metric: zelk.metrics.Metric, points: Any, queries: Any) -> list[tuple[str, float]]:
    """The share of the points a query measures, on average: an index of the same points at the same
    parameters, under the same metric called from Python (the same values), its calls counted."""
    calls = 0

    def counting(a: Any, b: Any) -> float:
        nonlocal calls
        calls += 1
        return metric(a, b)

    index = zelk.Index(counting, **metric.tree_defaults)
    index.add_many(list(points))
    asked = list(queries)
    shares = []
    searches: list[tuple[str, Callable[[], object]]] = [(f"k={k}", lambda k=k: index.query_many(asked, k))
                                                        for k in (1, 10)]
    if metric.name == "levenshtein":
        searches += [(f"r={r}", lambda r=r: index.query_radius_many(asked, r)) for r in (1, 2)]
    for what, search in searches:
        calls = 0
        search()
        shares.append((what, calls / len(asked) / len(points)))
    return shares


def vector_races(name: str, dim: int, blobs: bool, n: int, queries: int) -> dict[str, Race]:
    rng = np.random.default_rng(dim + 10 * blobs)
    if blobs:
        both = clustered(n + queries, dim, rng)
        X, Q = both[:n], both[n:]
    else:
        X, Q = rng.uniform(size=(n, dim)), rng.uniform(size=(queries, dim))
    X32, Q32 = X.astype(np.float32), Q.astype(np.float32)
    index = zelk.Index("euclidean")
    index.add_many(X)
    kd, skd, ball = cKDTree(X), KDTree(X), BallTree(X)
    flat = faiss.IndexFlatL2(dim)
    flat.add(X32)
    graph = hnswlib.Index(space="l2", dim=dim)
    graph.init_index(max_elements=n, ef_construction=200, M=16, random_seed=1)
    graph.add_items(X, np.arange(n), num_threads=CORES)
    graph.set_ef(HNSW_EF)
    SHARES[name] = measured_share(zelk.metrics.euclidean, X, Q[:50])
    races: dict[str, Race] = {}
    build = Race(f"{name}, build of {n:,}")
    build.add("zelk", lambda: zelk.Index("euclidean").add_many(X))
    build.add("scipy `cKDTree`", lambda: cKDTree(X))
    build.add("sklearn `KDTree`", lambda: KDTree(X))
    build.add("sklearn `BallTree`", lambda: BallTree(X))
    races[f"{name} build"] = build
    for k in (1, 10):
        distances, ids = index.query_many(Q, k)
        assert np.array_equal(index.query_many(Q, k, workers=-1)[1], ids), "workers=-1 differs from one thread"
        check_vectors(distances, ids, X, Q, k, {"cKDTree": kd.query(Q, k), "KDTree": skd.query(Q, k),
                                                "BallTree": ball.query(Q, k)}, faiss_search(flat, Q32, k, 1)[1])
        found = hnsw_search(graph, Q, k, 1)[0]
        recall = np.mean([len(set(a) & set(b)) / k for a, b in zip(found.tolist(), ids.tolist())])
        one = Race(f"{name}, {queries:,} queries, k={k}, one thread")
        one.add("zelk `query_many`", lambda k=k: index.query_many(Q, k))
        one.add("scipy `cKDTree`", lambda k=k: kd.query(Q, k, workers=1))
        one.add("sklearn `KDTree`", lambda k=k: skd.query(Q, k))
        one.add("sklearn `BallTree`", lambda k=k: ball.query(Q, k))
        one.add("faiss `IndexFlatL2`", lambda k=k: faiss_search(flat, Q32, k, 1))
        one.add(f"hnswlib (approximate, recall {recall:.3f})", lambda k=k: hnsw_search(graph, Q, k, 1))
        races[f"{name} k={k}"] = one
        every = Race(f"{name}, {queries:,} queries, k={k}, every core ({CORES})")
        every.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(Q, k, workers=-1))
        every.add("scipy `cKDTree(workers=-1)`", lambda k=k: kd.query(Q, k, workers=-1))
        every.add("faiss `IndexFlatL2`, every core", lambda k=k: faiss_search(flat, Q32, k, CORES))
        every.add(f"hnswlib, every core (recall {recall:.3f})", lambda k=k: hnsw_search(graph, Q, k, CORES))
        every.add("zelk one thread", lambda k=k: index.query_many(Q, k))
        races[f"{name} k={k} every core"] = every
    if name == "8-D uniform":
        # Ten times the batch: how much of the threads' shortfall is the batch's size.
        many = rng.uniform(size=(10 * queries, dim))
        bigger = Race(f"{name}, {len(many):,} queries, k=1, every core ({CORES})")
        bigger.add("zelk `query_many(workers=-1)`", lambda: index.query_many(many, 1, workers=-1))
        bigger.add("scipy `cKDTree(workers=-1)`", lambda: kd.query(many, 1, workers=-1))
        bigger.add("zelk one thread", lambda: index.query_many(many, 1))
        races[f"{name} k=1, {len(many):,} queries every core"] = bigger
    return races


def bk_nearest(tree: Any, word: str, k: int) -> list[tuple[int, str]]:
    """pybktree's k nearest, as its users get them: a radius search at 0, 1, 2, ... until k are found."""
    radius = 0
    while len(found := tree.find(word, radius)) < k:
        radius += 1
    return found[:k]


def nearest_rows(matrix: np.ndarray, k: int) -> np.ndarray:
    """The k smallest of each row of rapidfuzz's matrix, nearest first (ties in any order)."""
    if k == 1:
        return matrix.argmin(axis=1)[:, None]
    part = np.argpartition(matrix, k - 1, axis=1)[:, :k]
    return np.take_along_axis(part, np.argsort(np.take_along_axis(matrix, part, axis=1), axis=1), axis=1)


def word_races(n: int, queries: int) -> dict[str, Race]:
    words = made_up_words(n)
    asked = misspelt(words, queries, np.random.default_rng(2))
    index = zelk.Index("levenshtein")
    index.add_many(words)
    tree = pybktree.BKTree(Levenshtein.distance, words)
    few = asked[: max(1, queries // 10)]
    scale = len(asked) / len(few)
    matrix = process.cdist(asked, words, scorer=RapidLevenshtein.distance, workers=-1)
    order = np.argsort(matrix, axis=1, kind="stable")

    def cdist(workers: int, **cutoff: int) -> np.ndarray:
        return process.cdist(asked, words, scorer=RapidLevenshtein.distance, workers=workers, **cutoff)

    def cdist_within(r: int, workers: int) -> list[np.ndarray]:
        return [np.flatnonzero(row <= r) for row in cdist(workers, score_cutoff=r)]

    SHARES["words"] = measured_share(zelk.metrics.levenshtein, words, asked[:50])
    races: dict[str, Race] = {}
    for k in (1, 10):
        distances, ids = index.query_many(asked, k)
        assert np.array_equal(ids, order[:, :k]), "ids differ from rapidfuzz's"
        assert np.array_equal(distances, np.take_along_axis(matrix, ids, axis=1)), "distances differ"
        assert np.array_equal(index.query_many(asked, k, workers=-1)[1], ids), "workers=-1 differs"
        for row, word in enumerate(few):
            assert [d for d, _ in bk_nearest(tree, word, k)] == distances[row].tolist(), "pybktree differs"
        one = Race(f"{n:,} words, {queries:,} queries, {k}-NN, one thread")
        one.add("zelk `query_many`", lambda k=k: index.query_many(asked, k))
        one.add("rapidfuzz `cdist`", lambda k=k: nearest_rows(cdist(1), k))
        one.add("pybktree", lambda k=k: [bk_nearest(tree, w, k) for w in few], scale)
        races[f"words {k}-NN"] = one
        every = Race(f"{n:,} words, {queries:,} queries, {k}-NN, every core ({CORES})")
        every.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(asked, k, workers=-1))
        every.add("rapidfuzz `cdist(workers=-1)`", lambda k=k: nearest_rows(cdist(-1), k))
        every.add("zelk one thread", lambda k=k: index.query_many(asked, k))
        races[f"words {k}-NN every core"] = every
    for r in (1, 2):
        within = index.query_radius_many(asked, r)
        for row, (distances, ids) in enumerate(within):
            assert sorted(ids.tolist()) == np.flatnonzero(matrix[row] <= r).tolist(), "radius answers differ"
            assert np.array_equal(distances, matrix[row][ids]), "radius distances differ"
            if row < len(few):
                assert {w for _, w in tree.find(asked[row], r)} == {words[i] for i in ids}, "pybktree differs"
        one = Race(f"{n:,} words, {queries:,} queries, radius {r}, one thread")
        one.add("zelk `query_radius_many`", lambda r=r: index.query_radius_many(asked, r))
        one.add("rapidfuzz `cdist(score_cutoff=r)`", lambda r=r: cdist_within(r, 1))
        one.add("pybktree", lambda r=r: [tree.find(w, r) for w in few], scale)
        races[f"words r={r}"] = one
        every = Race(f"{n:,} words, {queries:,} queries, radius {r}, every core ({CORES})")
        every.add("zelk `query_radius_many(workers=-1)`", lambda r=r: index.query_radius_many(asked, r, workers=-1))
        every.add("rapidfuzz `cdist(workers=-1)`", lambda r=r: cdist_within(r, -1))
        every.add("zelk one thread", lambda r=r: index.query_radius_many(asked, r))
        races[f"words r={r} every core"] = every
    return races


MEMORY_KINDS = ["zelk", "cKDTree", "KDTree", "BallTree", "faiss"]


def memory_of(kind: str, n: int) -> None:
    """Prints the bytes per point that building this index adds to the process (run in its own process)."""
    X = np.random.default_rng(3).uniform(size=(n, 8))
    before = resident_bytes()
    held: Any
    if kind == "zelk":
        held = zelk.Index("euclidean")
        held.add_many(X)
    elif kind == "cKDTree":
        held = cKDTree(X)
    elif kind == "KDTree":
        held = KDTree(X)
    elif kind == "BallTree":
        held = BallTree(X)
    else:
        held = faiss.IndexFlatL2(8)
        held.add(X.astype(np.float32))
    print((resident_bytes() - before) / n)


def memory(n: int) -> dict[str, float]:
    """Each kind's bytes per point, measured in processes of their own, side by side (each measures itself)."""
    jobs = {kind: subprocess.Popen([sys.executable, __file__, "--memory-of", kind, "--points", str(n)],
                                   stdout=subprocess.PIPE, text=True) for kind in MEMORY_KINDS}
    sizes = {}
    for kind, job in jobs.items():
        out, _ = job.communicate()
        if job.returncode:
            raise SystemExit(f"the memory of {kind} could not be measured")
        sizes[kind] = float(out)
    return sizes


def verdict(measured: Sequence[float], goal: float) -> tuple[str, str]:
    """The median and range of the measured ratios, and whether the median meets the goal (a ratio)."""
    median = statistics.median(measured)
    shown = f"{median:.2f} ({min(measured):.2f}–{max(measured):.2f})"
    return shown, "met" if median >= goal else f"missed: {goal / median:.2f}× short"


def targets(races: dict[str, Race], bytes_per_point: float, memory_points: int) -> list[str]:
    lines = ["| target | measured (median, range over the rounds) | |", "|---|---:|---|"]

    def add(what: str, measured: Sequence[float], goal: float) -> None:
        shown, result = verdict(measured, goal)
        lines.append(f"| {what} | {shown} | {result} |")

    for name in ("8-D uniform", "8-D clustered"):
        for k in (1, 10):
            race = races[f"{name} k={k}"]
            add(f"{name}, k={k}: `cKDTree` time / ours ≥ 1", race.ratios("scipy `cKDTree`"), 1)
            add(f"{name}, k={k}: `BallTree` time / ours ≥ 10", race.ratios("sklearn `BallTree`"), 10)
    for k in (1, 10):
        add(f"4-D uniform, k={k}: `cKDTree` time / ours ≥ 1/1.5",
            races[f"4-D uniform k={k}"].ratios("scipy `cKDTree`"), 1 / 1.5)
    for k in (1, 10):
        add(f"16-D uniform, k={k}: faiss flat (one thread) time / ours ≥ 1",
            races[f"16-D uniform k={k}"].ratios("faiss `IndexFlatL2`"), 1)
    for what in ("1-NN", "10-NN", "r=1", "r=2"):
        race = races[f"words {what}"]
        add(f"words, {what}: rapidfuzz `cdist` (one thread) time / ours ≥ 3", race.ratios(race.contenders[1][0]), 3)
        add(f"words, {what}: pybktree time / ours ≥ 10", race.ratios("pybktree"), 10)
    for key, race in races.items():
        if key.endswith(" every core"):
            label = key.removesuffix(" every core").replace("words ", "words, ").replace(" k=", ", k=")
            add(f"{label}, every core: one thread / `workers=-1` ≥ 0.7 × {CORES}", race.ratios("zelk one thread"),
                0.7 * CORES)
            peer = race.contenders[1][0]
            add(f"{label}, every core: {peer} time / ours ≥ 1", race.ratios(peer), 1)
    add(f"memory, {memory_points:,} 8-D points: 128 B per point / ours ≥ 1", [128 / bytes_per_point], 1)
    add("8-D uniform, build: `cKDTree` build time / ours ≥ 1/3",
        races["8-D uniform build"].ratios("scipy `cKDTree`"), 1 / 3)
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--rounds", type=int, default=5)
    add_out_option(parser, "compiled.md")
    parser.add_argument("--memory-of", choices=MEMORY_KINDS, help=argparse.SUPPRESS)
    parser.add_argument("--points", type=int, default=1_000_000, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        memory_of(args.memory_of, args.points)
        return
    out = out_path(parser, args.out, "compiled.md")
    n, queries, word_queries, rounds, memory_points = (
        (3_000, 50, 20, 1, 50_000) if args.quick else (100_000, 1_000, 200, args.rounds, 1_000_000))
    started = time.perf_counter()
    loads = [load_average()]
    races: dict[str, Race] = {}
    for name, dim, blobs in VECTOR_SETS:
        races.update(vector_races(name, dim, blobs, n, queries))
    races.update(word_races(n, word_queries))
    for race in races.values():
        race.run(rounds)
        loads.append(load_average())
    lines = ["| workload | contender | median time | peer / zelk (range) |", "|---|---|---:|---:|"]
    for race in races.values():
        lines += race.rows()
    per_point = memory(memory_points)
    lines += [f"| memory, {memory_points:,} 8-D points | {kind} | {size:.0f} B per point | |"
              for kind, size in per_point.items()]
    lines += ["", "| workload | share of the points one query measures (50 queries) |", "|---|---|"]
    lines += [f"| {name} | " + ", ".join(f"{what}: {share:.2%}" for what, share in shares) + " |"
              for name, shares in SHARES.items()]
    lines += ["", *targets(races, per_point["zelk"], memory_points), ""]
    lines.append(f"{rounds} rounds, {format_time(time.perf_counter() - started)}; load average "
                 f"{min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} CPUs ({CORES} usable).")
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
