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
``kd_tree``, ``ball_tree`` and ``brute``; each round takes the fastest of the three ("scikit-learn's
fastest choice"). ``n_jobs`` 1 against 1 and -1 against -1. scikit-learn's ``brute`` runs its OpenMP
threads on every core whatever ``n_jobs`` says, so the ``n_jobs=1`` rows also give scikit-learn's
fastest choice held to one thread (``threadpoolctl.threadpool_limits(1)``): the one-core comparison.
The rounds run every contender in turn; a ratio is scikit-learn's time over zelk.sklearn's in the same
round (above 1, zelk.sklearn is faster), given as the median and the range over the rounds. Every
answer is checked against scikit-learn's kd tree first: the same distances, row by row.

    .venv/bin/python bench/bench_sklearn_dropin.py --out bench/results   # writes sklearn_dropin.md
    .venv/bin/python bench/bench_sklearn_dropin.py --quick
"""

import argparse
import pathlib
import statistics
import sys

import numpy as np
from sklearn import neighbors as sk
from sklearn.datasets import load_digits
from sklearn.pipeline import make_pipeline
from threadpoolctl import threadpool_limits

from zelk import sklearn as zs

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import Race, add_out_option, emit, format_time, load_average, machine, out_path, ratio_cell, table  # noqa: E402, I001

K = 10
ALGORITHMS = ("kd_tree", "ball_tree", "brute")


def radius_for_ten(X):
    sample = X[:: max(1, len(X) // 200)]
    return float(np.median(sk.NearestNeighbors(n_neighbors=K).fit(X).kneighbors(sample)[0][:, -1]))


def answer(estimator, X, radius):
    fitted = estimator.fit(X)
    return fitted.kneighbors(X) if radius is None else fitted.radius_neighbors(X)


def check(ours, theirs, radius, what):
    if radius is None:
        np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-9, err_msg=what)
        return
    for got, expected in zip(ours[0], theirs[0]):
        np.testing.assert_allclose(np.sort(got), np.sort(expected), rtol=1e-9, err_msg=what)


def limited(run, threads):
    def held():
        with threadpool_limits(threads):
            return run()
    return held


def fastest(race, names):
    """Per round, the fastest of the named contenders."""
    return [min(times) for times in zip(*(race.times[name] for name in names))]


def neighbour_rows(label, X, rounds, n_jobs):
    rows = []
    for task, radius in (("kneighbors", None), ("radius_neighbors", radius_for_ten(X))):
        params = {"n_neighbors": K} if radius is None else {"radius": radius}

        def ours():
            return answer(zs.NearestNeighbors(n_jobs=n_jobs, **params), X, radius)

        def theirs(algorithm):
            return lambda: answer(sk.NearestNeighbors(algorithm=algorithm, n_jobs=n_jobs, **params), X, radius)

        check(ours(), theirs("kd_tree")(), radius, f"{task} on {label}")
        race = Race(f"`{task}`, {label}, n_jobs={n_jobs}")
        race.add("zelk.sklearn", ours)
        for algorithm in ALGORITHMS:
            race.add(algorithm, theirs(algorithm))
            if n_jobs == 1:
                race.add(f"{algorithm}, one thread", limited(theirs(algorithm), 1))
        race.run(rounds)
        mine = race.times["zelk.sklearn"]
        row = [race.label, format_time(race.median("zelk.sklearn"))]
        for names in (ALGORITHMS, [f"{a}, one thread" for a in ALGORITHMS] if n_jobs == 1 else []):
            if not names:
                row += ["", ""]
                continue
            best = fastest(race, names)
            chosen = min(names, key=race.median)
            row += [f"{format_time(statistics.median(best))} ({chosen.split(',')[0]})",
                    ratio_cell([b / t for b, t in zip(best, mine)])]
        rows.append(row)
        print(" | ".join(row), flush=True)
    return rows


def pipeline_row(rounds):
    X, y = load_digits(return_X_y=True)
    train, test = slice(0, 1200), slice(1200, None)

    def run(module):
        pipeline = make_pipeline(module.KNeighborsTransformer(n_neighbors=K),
                                 module.KNeighborsClassifier(n_neighbors=K, metric="precomputed"))
        return lambda: pipeline.fit(X[train], y[train]).predict(X[test])

    if not np.array_equal(run(zs)(), run(sk)()):
        raise AssertionError("the pipelines' predictions differ")
    race = Race("Pipeline of `KNeighborsTransformer` and `KNeighborsClassifier(metric=\"precomputed\")`, digits")
    race.add("zelk.sklearn", run(zs))
    race.add("scikit-learn", run(sk))
    race.run(rounds)
    ratios = [b / t for b, t in zip(race.times["scikit-learn"], race.times["zelk.sklearn"])]
    row = [race.label, format_time(race.median("zelk.sklearn")),
           f"{format_time(race.median('scikit-learn'))} (its own pipeline)", ratio_cell(ratios), "", ""]
    print(" | ".join(row), flush=True)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 uniform points, 3 rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds (default 5, 3 with --quick)")
    add_out_option(parser, "sklearn_dropin.md")
    args = parser.parse_args()
    path = out_path(parser, args.out, "sklearn_dropin_quick.md" if args.quick else "sklearn_dropin.md")
    rounds = args.rounds or (3 if args.quick else 5)
    n = 20_000 if args.quick else 100_000
    uniform = np.random.default_rng(20270104).random((n, 8))
    digits = load_digits().data.astype(np.float64)
    load = load_average()
    rows = []
    for n_jobs in (1, -1):
        rows += neighbour_rows(f"{n:,} × 8 uniform", uniform, rounds, n_jobs)
        rows += neighbour_rows("digits, 1,797 × 64", digits, rounds, n_jobs)
    rows.append(pipeline_row(rounds))
    header = ["task", "zelk.sklearn", "scikit-learn's fastest", "its time / zelk.sklearn's",
              "scikit-learn's fastest on one thread", "its time / zelk.sklearn's"]
    command = "bench/bench_sklearn_dropin.py" + (" --quick" if args.quick else "")
    text = "\n".join([
        "# zelk.sklearn beside scikit-learn",
        "",
        f"`.venv/bin/python {command}`: median of {rounds} rounds, ratios as median (range); {machine()}; load"
        f" average {load:.1f} at the start.",
        "",
        *table(header, rows, right=(1, 2, 3, 4, 5)),
    ])
    emit(text, path)


if __name__ == "__main__":
    main()
