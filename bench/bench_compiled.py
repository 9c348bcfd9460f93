"""zelk.Index under compiled metrics against the libraries users already have, as ratios in one run.

- 8-D uniform vectors, 100,000 points, 1,000 queries, k = 1 and 10: ``zelk.Index("euclidean").query_many``
  against scipy's ``cKDTree.query`` and scikit-learn's ``BallTree.query`` (metric "euclidean"), on one
  thread; then ``workers=-1`` against ``cKDTree.query(workers=-1)``; and the build of each.
- words (``examples/words.py``'s made-up words), 100,000 of them, levenshtein, 1-NN and radius 1:
  ``zelk.Index("levenshtein")`` against rapidfuzz's ``process.cdist(scorer=Levenshtein.distance,
  workers=1)``, a brute-force scan (with ``score_cutoff=1`` for the radius).
- memory per 8-D point at 1,000,000 points: the growth of the process's resident memory while each
  index is built, each in a process of its own (the raw float64 data is 64 B per point).

Every answer is checked: ids equal to the peer's (distances to 1e-12 relative, their sums being in
another order), and for words the nearest distance and the sets within radius 1. Each round times every
contender once, in turn; the table shows the median time of the rounds and, for each ratio (peer time /
zelk time, above 1: zelk is faster), its median and range.

    .venv/bin/python bench/bench_compiled.py                 # a few minutes
    .venv/bin/python bench/bench_compiled.py --quick         # small sizes, seconds
    .venv/bin/python bench/bench_compiled.py --out bench/results/compiled.md
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein as RapidLevenshtein
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree

import zelk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from bench_metrics import Race, format_time  # noqa: E402
from words import made_up_words  # noqa: E402


def vector_races(n: int, queries: int) -> list[Race]:
    rng = np.random.default_rng(1)
    X = rng.uniform(size=(n, 8))
    Q = rng.uniform(size=(queries, 8))
    index = zelk.Index("euclidean")
    index.add_many(X)
    kd = cKDTree(X)
    ball = BallTree(X, metric="euclidean")
    races = []
    build = Race(f"8-D, build of {n:,}")
    build.add("zelk", lambda: zelk.Index("euclidean").add_many(X))
    build.add("scipy `cKDTree`", lambda: cKDTree(X))
    build.add("sklearn `BallTree`", lambda: BallTree(X, metric="euclidean"))
    races.append(build)
    for k in (1, 10):
        distances, ids = index.query_many(Q, k)
        theirs_d, theirs_i = kd.query(Q, k)
        assert np.array_equal(ids, np.asarray(theirs_i).reshape(queries, k)), "ids differ from cKDTree's"
        np.testing.assert_allclose(distances, np.asarray(theirs_d).reshape(queries, k), rtol=1e-12)
        race = Race(f"8-D, {queries:,} queries, k={k}, one thread")
        race.add("zelk `query_many`", lambda k=k: index.query_many(Q, k))
        race.add("scipy `cKDTree`", lambda k=k: kd.query(Q, k, workers=1))
        race.add("sklearn `BallTree`", lambda k=k: ball.query(Q, k))
        races.append(race)
        every = Race(f"8-D, {queries:,} queries, k={k}, every core ({len(os.sched_getaffinity(0))})")
        every.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(Q, k, workers=-1))
        every.add("scipy `cKDTree(workers=-1)`", lambda k=k: kd.query(Q, k, workers=-1))
        every.add("zelk one thread", lambda k=k: index.query_many(Q, k))
        races.append(every)
    return races


def word_races(n: int, queries: int) -> list[Race]:
    words = made_up_words(n)
    rng = np.random.default_rng(2)
    asked = [words[i] + "a" if i % 2 else words[i][1:] for i in rng.integers(0, len(words), queries)]
    index = zelk.Index("levenshtein")
    index.add_many(words)
    nearest, _ = index.query_many(asked, 1)
    matrix = process.cdist(asked, words, scorer=RapidLevenshtein.distance, workers=1)
    assert np.array_equal(nearest[:, 0], matrix.min(axis=1)), "nearest distances differ from rapidfuzz's"
    within = index.query_radius_many(asked, 1)
    for row, (_, ids) in enumerate(within):
        assert sorted(ids.tolist()) == np.flatnonzero(matrix[row] <= 1).tolist(), "radius answers differ"
    one = Race(f"{len(words):,} words, levenshtein, {queries:,} queries, 1-NN")
    one.add("zelk `query_many`", lambda: index.query_many(asked, 1))
    one.add("rapidfuzz `cdist` + argmin", lambda: process.cdist(asked, words, scorer=RapidLevenshtein.distance,
                                                                workers=1).argmin(axis=1))
    radius = Race(f"{len(words):,} words, levenshtein, {queries:,} queries, radius 1")
    radius.add("zelk `query_radius_many`", lambda: index.query_radius_many(asked, 1))
    radius.add("rapidfuzz `cdist(score_cutoff=1)`", lambda: process.cdist(
        asked, words, scorer=RapidLevenshtein.distance, score_cutoff=1, workers=1))
    return [one, radius]


def resident() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_of(kind: str, n: int) -> None:
    """Prints the bytes per point that building this index adds to the process (run in its own process)."""
    X = np.random.default_rng(3).uniform(size=(n, 8))
    before = resident()
    if kind == "zelk":
        held = zelk.Index("euclidean")
        held.add_many(X)
    elif kind == "cKDTree":
        held = cKDTree(X)  # copies the data
    else:
        held = BallTree(X)  # copies the data
    print((resident() - before) / n)


def memory_rows(n: int) -> list[str]:
    rows = []
    for kind in ("zelk", "cKDTree", "BallTree"):
        done = subprocess.run([sys.executable, __file__, "--memory-of", kind, "--points", str(n)],
                              capture_output=True, text=True, check=True)
        rows.append(f"| memory, {n:,} 8-D points | {kind} | {float(done.stdout):.0f} B per point | |")
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--memory-of", choices=["zelk", "cKDTree", "BallTree"], help=argparse.SUPPRESS)
    parser.add_argument("--points", type=int, default=1_000_000, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        memory_of(args.memory_of, args.points)
        return
    n, queries, word_queries, rounds, memory_points = (
        (5_000, 100, 20, 1, 50_000) if args.quick else (100_000, 1_000, 200, args.rounds, 1_000_000))
    started = time.perf_counter()
    races = vector_races(n, queries) + word_races(n, word_queries)
    for race in races:
        race.run(rounds)
    lines = ["| workload | contender | median time | peer / zelk (range) |", "|---|---|---:|---:|"]
    for race in races:
        lines += race.rows()
    lines += memory_rows(memory_points)
    load = os.getloadavg()[0]
    lines.append("")
    lines.append(f"{rounds} rounds, {format_time(time.perf_counter() - started)}; load average {load:.1f} "
                 f"on {os.cpu_count()} CPUs at the end.")
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()
