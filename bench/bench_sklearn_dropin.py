"""zelk.sklearn as a drop-in for scikit-learn's neighbour estimators: the same calls, timed side by side.

Tasks, each from the points to the answer, through the public estimators:

- ``NearestNeighbors(n_neighbors=10, n_jobs=j).fit(X).kneighbors(X)``;
- ``NearestNeighbors(radius=r, n_jobs=j).fit(X).radius_neighbors(X)``, r chosen so that a query finds
  about ten points;
- a Pipeline of ``KNeighborsTransformer(n_neighbors=10)`` and
  ``KNeighborsClassifier(n_neighbors=10, metric="precomputed")`` on digits: fit on 1,200 images,
  predict the other 597 (zelk.sklearn's two estimators against scikit-learn's two; the predictions
  must be the same).

Workloads: 100,000 uniform points in 8 dimensions (``--quick``: 20,000), and scikit-learn's digits
(1,797 images of 64 pixels). Contenders: zelk.sklearn with its defaults, and scikit-learn with each of
``kd_tree``, ``ball_tree`` and ``brute``, of which each round keeps the fastest ("scikit-learn's
fastest choice"); ``n_jobs`` 1 against 1 and -1 against -1. scikit-learn's ``brute`` runs its OpenMP
threads on every core whatever ``n_jobs`` says, so the ``n_jobs=1`` rows also give scikit-learn's fastest
choice held to one thread (``threadpoolctl.threadpool_limits(1)``), the one-core comparison. The rounds interleave the contenders; the
table gives the median time of the rounds and the ratio of the medians, scikit-learn's over zelk's
(above 1, zelk is faster). Every answer is checked against scikit-learn's kd tree in the same run: the
same distances, row by row.

    .venv/bin/python bench/bench_sklearn_dropin.py                  # writes bench/results/sklearn_dropin.md
    .venv/bin/python bench/bench_sklearn_dropin.py --quick --out /tmp/dropin
"""

import argparse
import os
import pathlib
import platform
import statistics
import time

import numpy as np
from sklearn import neighbors as sk
from threadpoolctl import threadpool_limits
from sklearn.datasets import load_digits
from sklearn.pipeline import make_pipeline

from zelk import sklearn as zs

HERE = pathlib.Path(__file__).resolve().parent
K = 10
ALGORITHMS = ("kd_tree", "ball_tree", "brute")


def timed(task):
    start = time.perf_counter()
    answer = task()
    return time.perf_counter() - start, answer


def radius_for_ten(X):
    sample = X[:: max(1, len(X) // 200)]
    return float(np.median(sk.NearestNeighbors(n_neighbors=K).fit(X).kneighbors(sample)[0][:, -1]))


def same_distances(ours, theirs, radius):
    if radius:
        for a, b in zip(ours[0], theirs[0]):
            np.testing.assert_allclose(np.sort(a), np.sort(b), rtol=1e-9)
    else:
        np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-9)


def common(names):
    return max(set(names), key=names.count)


def query_task(estimator, X, radius):
    if radius:
        return lambda: estimator.fit(X).radius_neighbors(X)
    return lambda: estimator.fit(X).kneighbors(X)


def neighbours_rows(name, X, rounds, n_jobs):
    rows = []
    radius = radius_for_ten(X)
    for task, r in (("kneighbors", None), ("radius_neighbors", radius)):
        params = {"n_neighbors": K} if r is None else {"radius": r}
        ours_times, theirs_times, single_times, chosen, single_chosen = [], [], [], [], []
        for _ in range(rounds):
            seconds, ours = timed(query_task(zs.NearestNeighbors(n_jobs=n_jobs, **params), X, r))
            ours_times.append(seconds)
            for limited in ((False, True) if n_jobs == 1 else (False,)):
                best = None
                for algorithm in ALGORITHMS:
                    estimator = sk.NearestNeighbors(algorithm=algorithm, n_jobs=n_jobs, **params)
                    with threadpool_limits(1 if limited else None):
                        seconds, theirs = timed(query_task(estimator, X, r))
                    if algorithm == "kd_tree" and not limited:
                        same_distances(ours, theirs, r)
                    if best is None or seconds < best[0]:
                        best = (seconds, algorithm)
                (single_times if limited else theirs_times).append(best[0])
                (single_chosen if limited else chosen).append(best[1])
        ours_median, theirs_median = statistics.median(ours_times), statistics.median(theirs_times)
        row = [f"`{task}`", name, f"{n_jobs}", f"{ours_median:.4f}", f"{theirs_median:.4f} ({common(chosen)})",
               f"{theirs_median / ours_median:.2f}", "", ""]
        if single_times:
            single = statistics.median(single_times)
            row[-2:] = [f"{single:.4f} ({common(single_chosen)})", f"{single / ours_median:.2f}"]
        rows.append(tuple(row))
        print(*rows[-1], flush=True)
    return rows


def pipeline_rows(rounds):
    X, y = load_digits(return_X_y=True)
    train, test = slice(0, 1200), slice(1200, None)
    times = {"zelk": [], "sklearn": []}
    for _ in range(rounds):
        for who, module in (("zelk", zs), ("sklearn", sk)):
            pipeline = make_pipeline(module.KNeighborsTransformer(n_neighbors=K),
                                     module.KNeighborsClassifier(n_neighbors=K, metric="precomputed"))
            seconds, predicted = timed(lambda: pipeline.fit(X[train], y[train]).predict(X[test]))
            times[who].append(seconds)
            if who == "zelk":
                ours = predicted
            else:
                assert np.array_equal(ours, predicted), "the pipelines' predictions differ"
    ours_median, theirs_median = statistics.median(times["zelk"]), statistics.median(times["sklearn"])
    row = ("Pipeline: transformer + classifier (precomputed)", "digits", "None", f"{ours_median:.4f}",
           f"{theirs_median:.4f} (its own pipeline)", f"{theirs_median / ours_median:.2f}", "", "")
    print(*row, flush=True)
    return [row]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 uniform points, 3 rounds")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    n = 20_000 if args.quick else 100_000
    uniform = np.random.default_rng(20270104).random((n, 8))
    digits = load_digits().data.astype(np.float64)
    load = os.getloadavg()[0]
    rows = []
    for n_jobs in (1, -1):
        rows += neighbours_rows(f"{n:,} × 8 uniform", uniform, rounds, n_jobs)
        rows += neighbours_rows("digits, 1,797 × 64", digits, rounds, n_jobs)
    rows += pipeline_rows(rounds)
    header = ("task", "data", "n_jobs", "zelk.sklearn (s)", "scikit-learn's fastest (s)",
              "scikit-learn's time / zelk's", "scikit-learn on one thread (s)", "its time / zelk's")
    lines = [
        "# zelk.sklearn beside scikit-learn",
        "",
        f"`.venv/bin/python bench/bench_sklearn_dropin.py{' --quick' if args.quick else ''}`: median of {rounds}"
        f" interleaved rounds; {os.cpu_count()} cores ({platform.processor() or platform.machine()}), load"
        f" average {load:.1f} at the start.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
        *("| " + " | ".join(row) + " |" for row in rows),
        "",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / ("sklearn_dropin_quick.md" if args.quick else "sklearn_dropin.md")
    path.write_text("\n".join(lines))
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
