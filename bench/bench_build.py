"""The build alone: ``zelk.Index("euclidean").add_many`` into an empty index against ``cKDTree`` and pykdtree.

Uniform 4-D and 8-D points in the unit cube and 8-D clustered (50 Gaussian blobs, bench_defaults.clustered),
at each size given; one thread (pykdtree builds on one anyway). Each round builds with every contender
once, in turn; a row shows each contender's median time and the ratio (peer's time / zelk's, above 1:
zelk is faster) as median [min, max] over the rounds. Every zelk index built is checked once: its
10-NN of 200 queries equal cKDTree's ids, distances to 1e-12 relative.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_build.py                       # 100,000 points
    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_build.py --points 1000000 --only "8-D uniform"
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

import numpy as np
from pykdtree.kdtree import KDTree as PyKDTree
from scipy.spatial import cKDTree

import zelk

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import Race  # noqa: E402
from bench_defaults import clustered  # noqa: E402


def check(X: np.ndarray, rng: np.random.Generator) -> None:
    index = zelk.Index("euclidean")
    index.add_many(X)
    Q = X[rng.integers(0, len(X), 200)] + rng.normal(scale=1e-3, size=(200, X.shape[1]))
    distances, ids = index.query_many(Q, 10)
    their_d, their_i = cKDTree(X).query(Q, 10)
    assert np.array_equal(ids, their_i), "ids differ from cKDTree's"
    np.testing.assert_allclose(distances, their_d, rtol=1e-12, atol=1e-15)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--points", type=int, action="append", help="points per workload (repeat for several)")
    parser.add_argument("--only", action="append", default=[], help="workloads whose name holds this text")
    args = parser.parse_args()
    rng = np.random.default_rng(28)
    print(f"Machine: {os.cpu_count()} cores; load average at start {os.getloadavg()[0]:.1f}; {args.rounds} rounds.\n")
    print("| workload | zelk `add_many` | cKDTree | pykdtree | cKDTree / zelk | pykdtree / zelk |")
    print("|---|---|---|---|---|---|")
    for n in args.points or [100_000]:
        workloads = {"4-D uniform": lambda: rng.uniform(size=(n, 4)), "8-D uniform": lambda: rng.uniform(size=(n, 8)),
                     "8-D clustered": lambda: clustered(n, 8, rng)}
        for name, make in workloads.items():
            if args.only and not any(part in name for part in args.only):
                continue
            X = make()
            check(X, rng)
            race = Race(f"{name}, {n:,}")
            race.add("zelk", lambda: zelk.Index("euclidean").add_many(X))
            race.add("cKDTree", lambda: cKDTree(X))
            race.add("pykdtree", lambda: PyKDTree(X))
            race.run(args.rounds)

            def ratio(peer: str) -> str:
                r = race.ratios(peer)
                return f"{statistics.median(r):.2f} [{min(r):.2f}, {max(r):.2f}]"

            times = " | ".join(f"{race.median(c) * 1e3:.1f} ms" for c in ("zelk", "cKDTree", "pykdtree"))
            print(f"| {race.label} | {times} | {ratio('cKDTree')} | {ratio('pykdtree')} |", flush=True)


if __name__ == "__main__":
    main()
