"""zelk.Index on vectors against the tools a user of vectors picks instead, as ratios in one run.

100,000 points and 1,000 queries from the same distribution unless said: uniform in the unit cube in
4, 8, 16 and 32 dimensions and 8-D clustered (50 Gaussian blobs, bench_defaults.clustered), k = 1 and
10, ``zelk.Index("euclidean").query_many`` on one thread against scipy's ``cKDTree.query(workers=1)``,
pykdtree (its own OpenMP runtime set to one thread) and faiss's exact ``IndexFlatL2``
(``faiss.omp_set_num_threads(1)``); then every core: ``workers=-1`` against pykdtree and faiss on
every core. Under ``angular``, 384-D rows (normal random, a stand-in for sentence embeddings, which
this benchmark does not download) against faiss ``IndexFlatIP`` on the normalised rows and
scikit-learn's brute-force cosine ``NearestNeighbors``. The build of 100,000 points (``add_many`` into
an empty index) against ``cKDTree``'s.

Every answer is checked before its time counts: ids equal to cKDTree's and pykdtree's, distances to
1e-12 relative (their sums run in another order); faiss, in float32, found points whose true
distances are ours to 1e-4 relative; under angular, the cosine peers' points at our distances to
1e-6. Each round times every contender once, in turn; a table shows each contender's median time
and the ratio (peer's time / zelk's, above 1: zelk is faster) as median [min, max] over the rounds.

    .venv/bin/python bench/bench_vectors.py               # a few minutes
    .venv/bin/python bench/bench_vectors.py --quick       # 10,000 points, seconds
    .venv/bin/python bench/bench_vectors.py --only 16-D   # workloads whose name holds the text
    .venv/bin/python bench/bench_vectors.py --only "8-D uniform" --points 1000000
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import faiss
import numpy as np
from pykdtree.kdtree import KDTree as PyKDTree
from scipy.spatial import cKDTree
from sklearn.neighbors import NearestNeighbors
from threadpoolctl import threadpool_info, threadpool_limits

import zelk

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_defaults import clustered  # noqa: E402

CORES = len(os.sched_getaffinity(0))


class Race:
    """Contenders timed in turn, round after round; every ratio is taken against the first."""

    def __init__(self, label: str) -> None:
        self.label = label
        self.runs: dict[str, Callable[[], object]] = {}
        self.times: dict[str, list[float]] = {}

    def add(self, name: str, run: Callable[[], object]) -> None:
        self.runs[name] = run
        self.times[name] = []

    def run(self, rounds: int) -> Race:
        for _ in range(rounds):
            for name, run in self.runs.items():
                began = time.perf_counter()
                run()
                self.times[name].append(time.perf_counter() - began)
        return self

    def table(self) -> str:
        base = next(iter(self.times))
        lines = [f"**{self.label}**", "", "| contender | median time | peer / zelk |", "|---|---|---|"]
        for name, times in self.times.items():
            ratios = [t / b for t, b in zip(times, self.times[base])]
            ratio = "" if name == base else (f"{statistics.median(ratios):.2f} "
                                             f"[{min(ratios):.2f}, {max(ratios):.2f}]")
            lines.append(f"| {name} | {statistics.median(times) * 1e3:.1f} ms | {ratio} |")
        return "\n".join(lines) + "\n"


def _pykdtree_threads() -> Callable[[int], None]:
    """omp_set_num_threads of the OpenMP runtime pykdtree loaded (its wheel carries its own)."""
    for library in threadpool_info():
        if library["user_api"] == "openmp" and "pykdtree" in library["filepath"]:
            setter: Callable[[int], None] = ctypes.CDLL(library["filepath"]).omp_set_num_threads
            return setter
    return lambda threads: None


PYKDTREE_THREADS = _pykdtree_threads()


def pykdtree_query(tree: Any, Q: np.ndarray, k: int, threads: int) -> Any:
    PYKDTREE_THREADS(threads)
    return tree.query(Q, k=k)


def sklearn_query(estimator: Any, Q: np.ndarray, k: int) -> Any:
    with threadpool_limits(1):
        return estimator.kneighbors(Q, k)


def faiss_search(flat: Any, Q32: np.ndarray, k: int, threads: int) -> Any:
    faiss.omp_set_num_threads(threads)
    return flat.search(Q32, k)


def check_euclidean(distances: np.ndarray, ids: np.ndarray, X: np.ndarray, Q: np.ndarray,
                    exact: dict[str, tuple[Any, Any]], faiss_ids: np.ndarray) -> None:
    for peer, (their_d, their_i) in exact.items():
        assert np.array_equal(ids, np.asarray(their_i).reshape(ids.shape)), f"ids differ from {peer}'s"
        np.testing.assert_allclose(distances, np.asarray(their_d, dtype=np.float64).reshape(ids.shape),
                                   rtol=1e-12, atol=1e-15, err_msg=f"distances differ from {peer}'s")
    # faiss ranks by float32 sums of squares, which near ties and in tight clusters may swap two
    # points whose true distances differ in the fifth digit.
    true = np.sort(np.linalg.norm(X[faiss_ids] - Q[:, None, :], axis=2), axis=1)
    np.testing.assert_allclose(true, distances, rtol=1e-4, atol=1e-6, err_msg="faiss found other points")


def euclidean_races(name: str, X: np.ndarray, Q: np.ndarray) -> list[Race]:
    dim = X.shape[1]
    X32, Q32 = X.astype(np.float32), Q.astype(np.float32)
    index = zelk.Index("euclidean")
    index.add_many(X)
    kd, pk = cKDTree(X), PyKDTree(X)
    flat = faiss.IndexFlatL2(dim)
    flat.add(X32)
    races = []
    build = Race(f"{name}, build of {len(X):,}")
    build.add("zelk `add_many`", lambda: zelk.Index("euclidean").add_many(X))
    build.add("scipy `cKDTree`", lambda: cKDTree(X))
    build.add("pykdtree", lambda: PyKDTree(X))
    races.append(build)
    for k in (1, 10):
        distances, ids = index.query_many(Q, k)
        assert np.array_equal(index.query_many(Q, k, workers=-1)[1], ids), "workers=-1 differs from one thread"
        their = {"cKDTree": kd.query(Q, k), "pykdtree": pykdtree_query(pk, Q, k, CORES)}
        if k == 1:
            their = {peer: (d[:, None], i[:, None]) for peer, (d, i) in their.items()}
        check_euclidean(distances, ids, X, Q, their, faiss_search(flat, Q32, k, CORES)[1])
        one = Race(f"{name}, {len(Q):,} queries, k={k}, one thread")
        one.add("zelk `query_many`", lambda k=k: index.query_many(Q, k))
        one.add("scipy `cKDTree`", lambda k=k: kd.query(Q, k, workers=1))
        one.add("pykdtree", lambda k=k: pykdtree_query(pk, Q, k, 1))
        one.add("faiss `IndexFlatL2`", lambda k=k: faiss_search(flat, Q32, k, 1))
        races.append(one)
        every = Race(f"{name}, {len(Q):,} queries, k={k}, every core ({CORES})")
        every.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(Q, k, workers=-1))
        every.add("scipy `cKDTree(workers=-1)`", lambda k=k: kd.query(Q, k, workers=-1))
        every.add("pykdtree, every core", lambda k=k: pykdtree_query(pk, Q, k, CORES))
        every.add("faiss `IndexFlatL2`, every core", lambda k=k: faiss_search(flat, Q32, k, CORES))
        races.append(every)
    return races


def angular_races(name: str, X: np.ndarray, Q: np.ndarray) -> list[Race]:
    unit = lambda rows: rows / np.linalg.norm(rows, axis=1, keepdims=True)  # noqa: E731
    U32, V32 = unit(X).astype(np.float32), unit(Q).astype(np.float32)
    index = zelk.Index("angular")
    index.add_many(X)
    flat = faiss.IndexFlatIP(X.shape[1])
    flat.add(U32)
    brute = NearestNeighbors(algorithm="brute", metric="cosine").fit(X)
    races = []
    for k in (1, 10):
        distances, ids = index.query_many(Q, k)
        for peer, found in (("faiss", faiss_search(flat, V32, k, CORES)[1]),
                            ("scikit-learn", brute.kneighbors(Q, k, return_distance=False))):
            true = np.sort(zelk.metrics.angular.pairwise(Q, X)[np.arange(len(Q))[:, None], found], axis=1)
            np.testing.assert_allclose(true, distances, rtol=1e-6, atol=1e-9, err_msg=f"{peer} found other points")
        one = Race(f"{name}, {len(Q):,} queries, k={k}, one thread")
        one.add("zelk `query_many`", lambda k=k: index.query_many(Q, k))
        one.add("faiss `IndexFlatIP` (normalised)", lambda k=k: faiss_search(flat, V32, k, 1))
        one.add("sklearn brute cosine", lambda k=k: sklearn_query(brute, Q, k))
        races.append(one)
    return races


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 points, 200 queries, 3 rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="", help="run only the workloads whose name holds this text")
    parser.add_argument("--points", type=int, default=100_000, help="points per workload")
    parser.add_argument("--out", type=Path, help="also write the tables to this file")
    args = parser.parse_args()
    n, queries, rounds = (10_000, 200, 3) if args.quick else (args.points, 1_000, args.rounds)
    rng = np.random.default_rng(28)
    workloads: list[tuple[str, Callable[[], list[Race]]]] = []
    for dim in (4, 8, 16, 32):
        workloads.append((f"{dim}-D uniform", lambda dim=dim: euclidean_races(
            f"{dim}-D uniform", rng.uniform(size=(n, dim)), rng.uniform(size=(queries, dim)))))

    def blobs() -> list[Race]:
        both = clustered(n + queries, 8, rng)
        return euclidean_races("8-D clustered", both[:n], both[n:])

    workloads.append(("8-D clustered", blobs))
    workloads.append(("384-D angular", lambda: angular_races(
        "384-D angular (normal random rows)", rng.normal(size=(n, 384)), rng.normal(size=(queries, 384)))))
    out = [f"Machine: {CORES} cores; load average at start {os.getloadavg()[0]:.1f}; {rounds} rounds.\n"]
    print(out[0])
    for name, make in workloads:
        if args.only not in name:
            continue
        for race in make():
            text = race.run(rounds).table()
            print(text)
            out.append(text)
    if args.out:
        args.out.write_text("\n".join(out))


if __name__ == "__main__":
    main()
