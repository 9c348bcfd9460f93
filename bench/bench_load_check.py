"""What a load's check of the stored bounds costs, against the bulk build that made them.

Under a compiled metric every ``zelk.Index.load`` measures each point against the pivots whose bounds
count it (spread over the cores). This races, round after round in one process, ``add_many`` of N points
into an empty index (the bulk build, the base) and ``Index.load`` of that index's file, and reports the
median of each and their ratio (below 1: the load, check included, takes less than the build; the
target is at most the time of the build's distance calls). Under a Python metric, ``load(verify=True)``
makes the same check through the metric: there the figure is its number of calls against the build's,
counted exactly.

    .venv/bin/python bench/bench_load_check.py [--points N] [--dim D] [--rounds R] [--python-points M] [--out DIR]
"""

import argparse
import os
import pathlib
import sys
import tempfile

import numpy as np

import zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import CountingMetric, Race, add_out_option, emit, load_average, machine, out_path  # noqa: E402


def race(label, metric, points, rounds, directory):
    path = os.path.join(directory, "index.zelk")
    built = zelk.Index(metric)
    built.add_many(points)
    built.save(path)
    del built
    contest = Race(label)
    contest.add("build: add_many", lambda: zelk.Index(metric).add_many(points))
    contest.add("load, checked", lambda: zelk.Index.load(path))
    return contest.run(rounds)


def python_calls(points, directory):
    counting = CountingMetric()
    index = zelk.Index(counting.metric)
    index.add_many([tuple(p) for p in points])
    built = counting.since()
    path = os.path.join(directory, "python.zelk")
    index.save(path)
    counting.since()
    zelk.Index.load(path, counting.metric)
    unchecked = counting.since()
    zelk.Index.load(path, counting.metric, verify=True)
    return built, unchecked, counting.since()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--python-points", type=int, default=20_000)
    add_out_option(parser, "load_check.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "load_check.md")
    rng = np.random.default_rng(1)
    vectors = rng.normal(size=(args.points, args.dim))
    words = ["".join(rng.choice(list("abcdefgh"), size=rng.integers(4, 16))) for _ in range(args.points // 2)]
    lines = [f"# The load's check of the stored bounds, against the bulk build", "",
             f"{machine()}; load average {load_average():.1f} at the start. Median of {args.rounds} rounds.", "",
             "| work | contender | time | ratio to the build |", "|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as directory:
        lines += race(f"euclidean, {args.points} x {args.dim}", "euclidean", vectors, args.rounds, directory).rows()
        lines += race(f"levenshtein, {len(words)} words of 4-15", "levenshtein", words, args.rounds, directory).rows()
        built, unchecked, checked = python_calls(vectors[: args.python_points, :3], directory)
    lines += ["", f"Python metric (math.dist), {args.python_points} 3-D points: the bulk build made {built} calls, "
              f"load {unchecked}, load(verify=True) {checked}, **{checked / built:.2f}** of the build's.", "",
              f"    {' '.join(['.venv/bin/python', 'bench/bench_load_check.py', *sys.argv[1:]])}"]
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
