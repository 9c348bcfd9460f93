"""What a load's check of the stored bounds costs, against the bulk build that made them.

Under a compiled metric every ``zelk.Index.load`` measures each point against the pivots whose bounds
count it. This times, in one process and interleaved round by round, ``add_many`` of N points into an
empty index (the bulk build) and ``Index.load`` of that index's file, and reports the median of each
and their ratio (load / build; the target is at most the time of the build's distance calls, which is
less than the whole build). Under a Python metric, ``load(verify=True)`` does the same check through the
metric: there the figure is the number of metric calls, check against build, counted exactly.

    .venv/bin/python bench/bench_load_check.py [--points N] [--dim D] [--rounds R] [--python-points M]
"""

import argparse
import math
import os
import platform
import statistics
import tempfile
import time

import numpy as np

import zelk


def timed(run):
    started = time.perf_counter()
    result = run()
    return time.perf_counter() - started, result


def compiled_rounds(points, metric, rounds, directory):
    path = os.path.join(directory, f"{metric}.zelk")
    builds, loads = [], []
    for _ in range(rounds):
        index = zelk.Index(metric)
        seconds, _ = timed(lambda: index.add_many(points))
        builds.append(seconds)
        index.save(path)
        del index
        seconds, loaded = timed(lambda: zelk.Index.load(path))
        loads.append(seconds)
        del loaded
    return statistics.median(builds), statistics.median(loads)


def python_calls(points, directory):
    calls = [0]

    def counted(a, b):
        calls[0] += 1
        return math.dist(a, b)

    index = zelk.Index(counted)
    index.add_many([tuple(p) for p in points])
    built = calls[0]
    path = os.path.join(directory, "python.zelk")
    index.save(path)
    calls[0] = 0
    zelk.Index.load(path, counted)
    unchecked = calls[0]
    calls[0] = 0
    zelk.Index.load(path, counted, verify=True)
    return built, unchecked, calls[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--python-points", type=int, default=20_000)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    vectors = rng.normal(size=(args.points, args.dim))
    words = ["".join(rng.choice(list("abcdefgh"), size=rng.integers(4, 16))) for _ in range(args.points // 2)]
    print(f"# zelk.Index.load's check of the stored bounds against the bulk build ({platform.processor() or platform.machine()}, "
          f"load average {os.getloadavg()[0]:.1f})\n")
    print("| metric | points | build (add_many), s | load, s | load / build |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as directory:
        for metric, points, shape in (("euclidean", vectors, f"{args.points} x {args.dim}"),
                                      ("levenshtein", words, f"{len(words)} words of 4-15")):
            build, load = compiled_rounds(points, metric, args.rounds, directory)
            print(f"| {metric} | {shape} | {build:.3f} | {load:.3f} | {load / build:.2f} |")
        built, unchecked, checked = python_calls(vectors[: args.python_points, :3], directory)
    print(f"\nPython metric, {args.python_points} 3-D points: the bulk build made {built} metric calls, "
          f"load {unchecked}, load(verify=True) {checked} ({checked / built:.2f} of the build's).")


if __name__ == "__main__":
    main()
