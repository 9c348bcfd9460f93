"""zelk.Index on vectors against the tools a user of vectors picks instead, as ratios in one run.

100,000 points and 1,000 queries from the same distribution unless said: uniform in the unit cube in
4, 8, 16 and 32 dimensions and 8-D clustered (50 Gaussian blobs, bench_defaults.clustered), k = 1 and
10, ``zelk.Index("euclidean").query_many`` on one thread against scipy's ``cKDTree.query(workers=1)``,
pykdtree (its own OpenMP runtime set to one thread) and faiss's exact ``IndexFlatL2``
(``faiss.omp_set_num_threads(1)``); then every core: ``workers=-1`` against pykdtree and faiss on
every core. Under ``angular``, 384-D rows against faiss ``IndexFlatIP`` on the normalised rows and
scikit-learn's brute-force cosine ``NearestNeighbors``, one thread and every core: normal random rows by default, or with
``--embeddings`` real sentence embeddings (all-MiniLM-L6-v2, its ONNX export from the Hugging Face hub,
mean-pooled and normalised as the model's own pipeline does, over the 114,029 words of english-words'
``gcide`` list: 1,000 of them, drawn at random, are the queries, the rest the points; the array is
cached under build/). ``--embeddings`` needs two optional tools that nothing else here needs:

    .venv/bin/pip install onnxruntime tokenizers huggingface_hub

The build of 100,000 points (``add_many`` into an empty index) against ``cKDTree``'s.

"dynamic": 100,000 8-D points, then 10,000 rounds of add one point, remove one (a live point drawn at
random), ``query`` 10-NN, against a ``cKDTree`` rebuilt every P rounds for several P: between rebuilds
its answers stay exact by asking the tree for 10 + (points removed since) neighbours, dropping the
removed ones, and scanning the points added since by brute force. "workers": 10,000 8-D queries,
``query_many(workers=-1)`` against one thread (the speed-up, and its share of the cores).

Every answer is checked before its time counts: ids equal to cKDTree's and pykdtree's, distances to
1e-12 relative (their sums run in another order); faiss, in float32, found points whose true
distances are ours to 1e-4 relative; under angular, the cosine peers' points at our distances to
1e-6. Each round times every contender once, in turn, each timed call after the same idle pause
(``_common.SETTLE``, 50 ms: long enough for the threads a peer's OpenMP or OpenBLAS leaves spinning
after its call to sleep, so that none of them slows the next contender; ours sleep too); a table shows each contender's median time
and the ratio (peer's time / zelk's, above 1: zelk is faster) as median [min, max] over the rounds.

    .venv/bin/python bench/bench_vectors.py               # a few minutes
    .venv/bin/python bench/bench_vectors.py --quick       # 10,000 points, seconds
    .venv/bin/python bench/bench_vectors.py --only 16-D   # workloads whose name holds the text
    .venv/bin/python bench/bench_vectors.py --only "8-D uniform" --points 1000000
    .venv/bin/python bench/bench_vectors.py --only 384-D --embeddings   # the tools above
    .venv/bin/python bench/bench_vectors.py --only dynamic --only workers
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
import _common  # noqa: E402
from bench_defaults import clustered  # noqa: E402

CORES = len(os.sched_getaffinity(0))


class Race(_common.Race):
    """The shared race (each timed call after the same idle pause), shown as this script's tables."""

    def __init__(self, label: str) -> None:
        super().__init__(label)
        self.note: Callable[[Race], str] = lambda race: ""

    def table(self) -> str:
        base = self.base
        lines = [f"**{self.label}**", "", "| contender | median time | peer / zelk |", "|---|---|---|"]
        for name, times in self.times.items():
            ratios = self.ratios(name)
            ratio = "" if name == base else (f"{statistics.median(ratios):.2f} "
                                             f"[{min(ratios):.2f}, {max(ratios):.2f}]")
            lines.append(f"| {name} | {statistics.median(times) * 1e3:.1f} ms | {ratio} |")
        note = self.note(self)
        return "\n".join(lines) + "\n" + (f"\n{note}\n" if note else "")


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


def sklearn_query(estimator: Any, Q: np.ndarray, k: int, threads: int = 1) -> Any:
    with threadpool_limits(threads):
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
    brute_every = NearestNeighbors(algorithm="brute", metric="cosine", n_jobs=-1).fit(X)
    races = []
    for k in (1, 10):
        distances, ids = index.query_many(Q, k)
        assert np.array_equal(index.query_many(Q, k, workers=-1)[1], ids), "workers=-1 differs from one thread"
        for peer, found in (("faiss", faiss_search(flat, V32, k, CORES)[1]),
                            ("scikit-learn", brute.kneighbors(Q, k, return_distance=False))):
            true = np.sort(zelk.metrics.angular.pairwise(Q, X)[np.arange(len(Q))[:, None], found], axis=1)
            np.testing.assert_allclose(true, distances, rtol=1e-6, atol=1e-9, err_msg=f"{peer} found other points")
        one = Race(f"{name}, {len(Q):,} queries, k={k}, one thread")
        one.add("zelk `query_many`", lambda k=k: index.query_many(Q, k))
        one.add("faiss `IndexFlatIP` (normalised)", lambda k=k: faiss_search(flat, V32, k, 1))
        one.add("sklearn brute cosine", lambda k=k: sklearn_query(brute, Q, k))
        races.append(one)
        every = Race(f"{name}, {len(Q):,} queries, k={k}, every core ({CORES})")
        every.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(Q, k, workers=-1))
        every.add("faiss `IndexFlatIP` (normalised), every core", lambda k=k: faiss_search(flat, V32, k, CORES))
        every.add("sklearn brute cosine, every core", lambda k=k: sklearn_query(brute_every, Q, k, CORES))
        races.append(every)
    return races


EMBEDDING_MODEL = "Xenova/all-MiniLM-L6-v2"
EMBEDDING_CACHE = Path(__file__).resolve().parent.parent / "build" / "bench-minilm-gcide.npz"


def _embed(words: list[str]) -> np.ndarray:
    """The model's sentence embeddings of the words: mean of the token vectors under the attention mask,
    then unit length, as the model's own pipeline does."""
    try:
        import onnxruntime
        from huggingface_hub import hf_hub_download
        from tokenizers import Tokenizer
    except ImportError as error:
        raise SystemExit(f"--embeddings needs {error.name}: .venv/bin/pip install onnxruntime tokenizers "
                         "huggingface_hub") from None
    tokenizer: Any = Tokenizer.from_file(hf_hub_download(EMBEDDING_MODEL, "tokenizer.json"))
    if hasattr(tokenizer, "compile"):  # tokenizers 1.x encodes through a compiled tokenizer
        tokenizer = tokenizer.compile()
    session = onnxruntime.InferenceSession(hf_hub_download(EMBEDDING_MODEL, "onnx/model.onnx"),
                                           providers=["CPUExecutionProvider"])
    wanted = {i.name for i in session.get_inputs()}
    parts = []
    for start in range(0, len(words), 1024):
        encoded = tokenizer.encode_batch(words[start:start + 1024])
        # Right-padded to the model's full length or not at all: pad to the batch's longest word.
        width = max(sum(e.attention_mask) for e in encoded)

        def column(field: str) -> np.ndarray:
            return np.array([(list(getattr(e, field)) + [0] * width)[:width] for e in encoded], dtype=np.int64)
        feed = {"input_ids": column("ids"), "attention_mask": column("attention_mask"),
                "token_type_ids": column("type_ids")}
        tokens = session.run(None, {name: feed[name] for name in wanted})[0]
        mask = feed["attention_mask"][:, :, None].astype(np.float32)
        mean = (tokens * mask).sum(axis=1) / np.maximum(mask.sum(axis=1), 1e-9)
        parts.append(mean / np.linalg.norm(mean, axis=1, keepdims=True))
    return np.concatenate(parts).astype(np.float64)


def sentence_embeddings(queries: int) -> tuple[np.ndarray, np.ndarray]:
    """(points, queries): the words of english-words' gcide list embedded, `queries` of them drawn at
    random as the queries. Embedding takes a minute; the array is kept under build/."""
    from english_words import get_english_words_set

    words = sorted(get_english_words_set(["gcide"], lower=True, alpha=True))
    order = np.random.default_rng(28).permutation(len(words))
    if EMBEDDING_CACHE.exists():
        with np.load(EMBEDDING_CACHE) as cached:
            if cached["model"] == EMBEDDING_MODEL and len(cached["rows"]) == len(words):
                rows = cached["rows"]
            else:
                rows = None
    else:
        rows = None
    if rows is None:
        print(f"embedding {len(words):,} words with {EMBEDDING_MODEL} (cached in {EMBEDDING_CACHE})")
        rows = _embed(words)
        EMBEDDING_CACHE.parent.mkdir(parents=True, exist_ok=True)
        np.savez(EMBEDDING_CACHE, rows=rows, model=EMBEDDING_MODEL)
    return rows[order[queries:]], rows[order[:queries]]


def dynamic_race(n: int, rounds_of_work: int, periods: tuple[int, ...], rounds: int) -> Race:
    """Add one, remove one, 10-NN, round after round; zelk's index against cKDTree rebuilt every P rounds.

    Every contender starts from the same 100,000 points and does the same work; each one's answers are
    kept and checked against zelk's after its timed run."""
    k = 10
    rng = np.random.default_rng(2028)
    points = rng.uniform(size=(n + rounds_of_work, 8))  # row n + r is the point added in round r
    queries = rng.uniform(size=(rounds_of_work, 8))
    live = list(range(n))
    removals = []
    for r in range(rounds_of_work):
        live.append(n + r)
        at = int(rng.integers(len(live)))
        live[at], live[-1] = live[-1], live[at]
        removals.append(live.pop())

    Answers = list[tuple[np.ndarray, np.ndarray]]

    def zelk_run() -> tuple[Callable[[], None], Callable[[], Answers]]:
        index = zelk.Index("euclidean")
        id_of = {row: int(i) for row, i in enumerate(index.add_many(points[:n]))}
        answers: Answers = []

        def run() -> None:
            add, remove, query, keep = index.add, index.remove, index.query, answers.append
            for r in range(rounds_of_work):
                id_of[n + r] = add(points[n + r])
                remove(id_of[removals[r]])
                keep(query(queries[r], k))

        def rows() -> Answers:
            row_of = {i: row for row, i in id_of.items()}
            return [(d, np.array([row_of[int(i)] for i in ids])) for d, ids in answers]
        return run, rows

    def kdtree_run(period: int) -> tuple[Callable[[], None], Callable[[], Answers]]:
        alive = np.zeros(len(points), dtype=bool)
        alive[:n] = True
        answers: Answers = []
        first = cKDTree(points[:n])

        def run() -> None:
            tree, rows = first, np.arange(n)
            added: dict[int, None] = {}  # rows added since the rebuild and still live, in order
            gone = 0  # rows of the tree removed since the rebuild
            for r in range(rounds_of_work):
                if r and r % period == 0:
                    rows = np.flatnonzero(alive)
                    tree, added, gone = cKDTree(points[rows]), {}, 0
                alive[n + r] = True
                added[n + r] = None
                victim = removals[r]
                alive[victim] = False
                if victim in added:
                    del added[victim]
                else:
                    gone += 1
                q = queries[r]
                d, i = tree.query(q, k + gone)
                found = rows[i[i < len(rows)]]
                d = d[i < len(rows)]
                keep = alive[found]
                d, found = d[keep][:k], found[keep][:k]
                if added:
                    extra = np.fromiter(added, dtype=np.intp, count=len(added))
                    d = np.concatenate([d, np.linalg.norm(points[extra] - q, axis=1)])
                    found = np.concatenate([found, extra])
                best = np.argsort(d, kind="stable")[:k]
                answers.append((d[best], found[best]))
        return run, lambda: answers

    race = Race(f"dynamic: {n:,} 8-D points, {rounds_of_work:,} rounds of add one, remove one, 10-NN")
    race.add("zelk `add`, `remove`, `query`", lambda: None)
    for period in periods:
        race.add(f"`cKDTree` rebuilt every {period:,} rounds", lambda: None)
    for _ in range(rounds):
        made = [zelk_run()] + [kdtree_run(period) for period in periods]
        for times, (run, _) in zip(race.times.values(), made):
            time.sleep(race.settle)
            began = time.perf_counter()
            run()
            times.append(time.perf_counter() - began)
        ours = made[0][1]()
        for name, (_, answers) in zip(list(race.times)[1:], made[1:]):
            theirs = answers()
            assert len(theirs) == len(ours) == rounds_of_work
            for (d, i), (their_d, their_i) in zip(ours, theirs):
                assert np.array_equal(i, their_i), f"{name}: other points"
                np.testing.assert_allclose(d, their_d, rtol=1e-12, atol=1e-15, err_msg=name)
    def best_period(race: Race) -> str:
        name = min(list(race.times)[1:], key=lambda name: statistics.median(race.times[name]))
        ratios = [t / b for t, b in zip(race.times[name], race.times[race.base])]
        return (f"Best period: {name.removeprefix('`cKDTree` rebuilt ')}, "
                f"{statistics.median(ratios):.2f} [{min(ratios):.2f}, {max(ratios):.2f}] its time over zelk's.")

    race.note = best_period
    return race


def speed_up(race: Race) -> str:
    every, one = race.times.values()
    gain = statistics.median([o / e for o, e in zip(one, every)])
    return f"Speed-up {gain:.2f} on {CORES} cores = {gain / CORES:.2f} × cores."


def workers_race(X: np.ndarray, Q: np.ndarray, rounds: int) -> list[Race]:
    index = zelk.Index("euclidean")
    index.add_many(X)
    races = []
    for k in (1, 10):
        one = index.query_many(Q, k)
        every = index.query_many(Q, k, workers=-1)
        assert np.array_equal(one[1], every[1]) and np.array_equal(one[0], every[0]), "workers=-1 differs"
        race = Race(f"workers: {len(X):,} 8-D points, {len(Q):,} queries, k={k}, speed-up of every core "
                    f"({CORES}) over one thread")
        race.add("zelk `query_many(workers=-1)`", lambda k=k: index.query_many(Q, k, workers=-1))
        race.add("zelk `query_many` (one thread)", lambda k=k: index.query_many(Q, k))
        race.note = speed_up
        races.append(race.run(rounds))
    return races


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 points, 200 queries, 3 rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", action="append", default=[],
                        help="run only the workloads whose name holds this text (repeat for several)")
    parser.add_argument("--embeddings", action="store_true",
                        help="384-D angular on real sentence embeddings instead of random rows; needs "
                             "`pip install onnxruntime tokenizers huggingface_hub` and downloads the model")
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
    def angular() -> list[Race]:
        if not args.embeddings:
            return angular_races("384-D angular (normal random rows)", rng.normal(size=(n, 384)),
                                 rng.normal(size=(queries, 384)))
        X, Q = sentence_embeddings(queries)
        if args.quick:
            X = X[:n]
        return angular_races(f"384-D angular (all-MiniLM-L6-v2 over {len(X):,} words)", X, Q)

    workloads.append(("384-D angular", angular))
    workloads.append(("dynamic", lambda: [dynamic_race(
        *((10_000, 500, (30, 300), rounds) if args.quick else (n, 10_000, (30, 100, 300, 1000, 3000), rounds)))]))
    workloads.append(("8-D workers", lambda: workers_race(
        rng.uniform(size=(n, 8)), rng.uniform(size=(2_000 if args.quick else 10_000, 8)), rounds)))
    out = [f"Machine: {CORES} cores; load average at start {os.getloadavg()[0]:.1f}; {rounds} rounds.\n"]
    print(out[0])
    for name, make in workloads:
        if args.only and not any(part in name for part in args.only):
            continue
        for race in make():
            text = (race if race.times[race.base] else race.run(rounds)).table()
            print(text)
            out.append(text)
    if args.out:
        args.out.write_text("\n".join(out))


if __name__ == "__main__":
    main()
