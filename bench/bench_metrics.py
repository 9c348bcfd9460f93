"""The compiled metrics' batch speed against what users already have, as ratios in one run.

One query against many points, as a brute-force check or a scan does it, and many queries against
many points (a table of distances):

- vectors: `zelk.metrics.<metric>.distances(q, X)` and `.pairwise(Q, X)` against scipy's
  `cdist` on the same arrays and NumPy's expression (`np.linalg.norm(X - q, axis=1)` and the like);
  100,000 uniform points of 4, 8, 16 and 128 coordinates;
- strings: `zelk.metrics.levenshtein.distances(q, words)` and `.pairwise` against rapidfuzz's
  `process.cdist(..., scorer=Levenshtein.distance, workers=1)` (its prepared-pattern path) and a
  Python loop over `Levenshtein.distance`; 100,000 made-up words of 2 to 15 letters, and 10,000
  random strings of 100 to 300 letters (past several machine words);
- a user's compiled metric: `zelk.metrics.compiled` of a numba cfunc for L1 against the built-in
  manhattan, which shows the cost of calling through a function pointer.

Every answer is checked equal to the peer's (to 1e-12 relative for floating sums, whose order
differs). Each round times every contender once, in turn; the table shows the median time of the
rounds and, for each ratio (peer time / zelk time, above 1: zelk is faster), its median and its
range over the rounds. Single thread throughout.

    .venv/bin/python bench/bench_metrics.py                 # about four minutes
    .venv/bin/python bench/bench_metrics.py --quick         # small sizes, seconds
    .venv/bin/python bench/bench_metrics.py --out bench/results/metrics.md
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from pathlib import Path

import numpy as np
from numba import cfunc
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein as RapidLevenshtein
from scipy.spatial.distance import cdist

from zelk import metrics

sys.path[:0] = [str(Path(__file__).resolve().parent), str(Path(__file__).resolve().parent.parent / "examples")]
from _common import Race, add_out_option, assert_same, emit, load_average, out_path  # noqa: E402
from words import made_up_words  # noqa: E402


@cfunc("float64(CPointer(float64), CPointer(float64), intp)")
def numba_l1(a, b, n):  # type: ignore[no-untyped-def]
    total = 0.0
    for i in range(n):
        total += abs(a[i] - b[i])
    return total


NUMPY = {
    "euclidean": lambda q, X: np.linalg.norm(X - q, axis=1),
    "cityblock": lambda q, X: np.abs(X - q).sum(axis=1),
    "chebyshev": lambda q, X: np.abs(X - q).max(axis=1),
    "minkowski": lambda q, X: (np.abs(X - q) ** 3).sum(axis=1) ** (1 / 3),
}
ZELK = {"euclidean": metrics.euclidean, "cityblock": metrics.cityblock, "chebyshev": metrics.chebyshev,
        "minkowski": metrics.minkowski(3)}
SCIPY = {"minkowski": {"p": 3}}


def check(ours: np.ndarray, theirs: object, exact: bool) -> None:
    assert_same(ours, np.asarray(theirs, dtype=np.float64), "answers differ", rtol=0.0 if exact else 1e-12)


def vector_races(n: int, queries: int) -> list[Race]:
    rng = np.random.default_rng(1)
    races = []
    for dim in (4, 8, 16, 128):
        X = rng.uniform(size=(n, dim))
        Q = rng.uniform(size=(queries, dim))
        for name, metric in ZELK.items():
            if dim == 128 and name not in ("euclidean", "cityblock"):
                continue
            options = SCIPY.get(name, {})
            check(metric.pairwise(Q, X), cdist(Q, X, name, **options), exact=False)
            check(metric.distances(Q[0], X), NUMPY[name](Q[0], X), exact=False)
            one = Race(f"{dim}-D {metric!r}, 1 query × {n:,}")
            one.add("zelk `distances`", lambda m=metric, X=X, Q=Q: [m.distances(q, X) for q in Q])
            one.add("scipy `cdist`", lambda X=X, Q=Q, s=name, o=options: [cdist(q[None], X, s, **o) for q in Q])
            one.add("NumPy", lambda X=X, Q=Q, f=NUMPY[name]: [f(q, X) for q in Q])
            table = Race(f"{dim}-D {metric!r}, {queries} × {n:,}")
            table.add("zelk `pairwise`", lambda m=metric, X=X, Q=Q: m.pairwise(Q, X))
            table.add("scipy `cdist`", lambda X=X, Q=Q, s=name, o=options: cdist(Q, X, s, **o))
            races += [one, table]
        if dim in (8, 128):
            own = metrics.compiled(numba_l1)
            check(own.distances(Q[0], X), metrics.manhattan.distances(Q[0], X), exact=False)
            race = Race(f"{dim}-D, a numba cfunc (L1), 1 query × {n:,}")
            race.add("zelk `compiled`", lambda X=X, Q=Q: [own.distances(q, X) for q in Q])
            race.add("zelk manhattan", lambda X=X, Q=Q: [metrics.manhattan.distances(q, X) for q in Q])
            races.append(race)
    return races


def random_strings(count: int, low: int, high: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    return ["".join(rng.choice("acgt") for _ in range(rng.randint(low, high))) for _ in range(count)]


def string_races(n: int, queries: int, long_n: int) -> list[Race]:
    races = []
    words = made_up_words(n)
    rng = random.Random(3)
    sets = [
        ("words, Levenshtein", words, rng.sample(words, queries)),
        ("100–300 letters, Levenshtein", random_strings(long_n, 100, 300, 4), random_strings(queries, 100, 300, 5)),
    ]
    for label, texts, qs in sets:
        lev = metrics.levenshtein
        check(lev.pairwise(qs, texts), process.cdist(qs, texts, scorer=RapidLevenshtein.distance, workers=1),
              exact=True)
        one = Race(f"{label}, 1 query × {len(texts):,}")
        one.add("zelk `distances`", lambda t=texts, qs=qs: [lev.distances(q, t) for q in qs])
        one.add("rapidfuzz `cdist`", lambda t=texts, qs=qs: [
            process.cdist([q], t, scorer=RapidLevenshtein.distance, workers=1) for q in qs])
        tenth = qs[:max(1, len(qs) // 10)]
        one.add("`Levenshtein.distance` loop", lambda t=texts, qs=tenth: [
            [RapidLevenshtein.distance(q, w) for w in t] for q in qs], scale=len(qs) / len(tenth))
        table = Race(f"{label}, {len(qs)} × {len(texts):,}")
        table.add("zelk `pairwise`", lambda t=texts, qs=qs: lev.pairwise(qs, t))
        table.add("rapidfuzz `cdist`", lambda t=texts, qs=qs: process.cdist(
            qs, t, scorer=RapidLevenshtein.distance, workers=1))
        races += [one, table]
    return races


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, to check that it runs")
    parser.add_argument("--rounds", type=int, default=5)
    add_out_option(parser, "metrics.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "metrics.md")
    n, queries, long_n, rounds = (2_000, 4, 300, 2) if args.quick else (100_000, 20, 10_000, args.rounds)

    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = load_average()
    races = vector_races(n, queries) + string_races(n, queries, long_n)
    for race in races:
        race.run(rounds)
    lines = [
        f"Run {started}, {rounds} rounds, single thread, {os.cpu_count()} cores; load average "
        f"{load_before:.1f} before, {load_average():.1f} after. The `Levenshtein.distance` loop runs a tenth "
        "of the queries; its time is scaled to all of them.",
        "",
        "| workload | contender | time (median) | peer / zelk (median, range) |",
        "|---|---|---:|---:|",
    ]
    for race in races:
        lines += race.rows()
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
