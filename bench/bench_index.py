"""zelk.Index measured against its own targets, side by side in one run.

- Time per distance call: 1-NN and 10-NN queries of N 8-D tuples under math.dist, whole query time
  divided by the metric's calls, against a bare math.dist call on the stored tuples in random order (as
  a search meets them); calls per query against _zelk on the same points as 8-coordinate vectors.
- Words: N_WORDS words (the distinct lower-case words of the standard library's sources, repeated with
  a suffix up to the count) under Levenshtein.distance, 1-NN and 10-NN of misspellings (a stored word
  with one letter replaced): the share of the words examined per query, and the most any query
  measured one word twice.
- A FIFO stream: W points, then STEPS of one add and one removal of the oldest, for tuples under
  math.dist and sets under Jaccard distance: the mean calls per insertion and per removal, and the
  slowest single removal against a full build of W points.
- Memory: the growth of the resident set when MEMORY_POINTS 8-D tuples (made before) go into an index.

    .venv/bin/python bench/bench_index.py --out bench/results   # the figures of docs/benchmarks.md
    .venv/bin/python bench/bench_index.py --quick    # small sizes, a minute
"""

import argparse
import math
import pathlib
import platform
import random
import sys

import Levenshtein

import _zelk
import zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import (CountingMetric, Race, add_out_option, emit, out_path, release_memory,  # noqa: E402
                     resident_bytes, stdlib_words)


class Recorder:
    """Counts the calls per stored object of the current query."""

    def __init__(self, metric):
        self.metric = metric
        self.seen = []

    def __call__(self, a, b):
        self.seen.append(id(b))
        return self.metric(a, b)


def tuples(rng, n, dim=8):
    return [tuple(rng.random() for _ in range(dim)) for _ in range(n)]


def per_call(args):
    rng = random.Random(1)
    points = tuples(rng, args.points)
    queries = tuples(rng, args.queries)
    rows = []
    index = zelk.Index(math.dist)
    index.add_many(points)
    core = _zelk.NearestNeighborsGNAT()
    core.set_distance_function(math.dist)
    core.add_list([list(p) for p in points])
    query_lists = [list(q) for q in queries]
    order = list(range(len(points)))
    rng.shuffle(order)
    pairs = [(queries[i % len(queries)], points[j]) for i, j in enumerate(order)]
    for k in (1, 10):
        counter = CountingMetric(math.dist)
        counted = zelk.Index(counter.metric)
        counted.add_many(points)
        before = counter.count()
        counted.query_many(queries, k=k)
        zelk_calls = (counter.count() - before) / len(queries)
        # A counter installed later would rebuild the tree (set_distance_function does): built with it.
        core_counter = CountingMetric(math.dist)
        counted_core = _zelk.NearestNeighborsGNAT()
        counted_core.set_distance_function(core_counter.metric)
        counted_core.add_list([list(p) for p in points])
        before = core_counter.count()
        for q in query_lists:
            counted_core.nearest_k(q, k)
        core_calls = (core_counter.count() - before) / len(queries)
        race = Race(f"k={k}")
        race.add("zelk", lambda k=k: index.query_many(queries, k=k))
        race.add("_zelk", lambda k=k: [core.nearest_k(q, k) for q in query_lists])
        race.add("bare", lambda: [math.dist(a, b) for a, b in pairs])
        race.run(args.rounds)
        zelk_time, core_time = race.best("zelk") / len(queries), race.best("_zelk") / len(queries)
        bare = race.best("bare") / len(pairs)
        rows.append((k, zelk_calls, core_calls, zelk_time, core_time, zelk_time / zelk_calls, bare))
    return rows


def repeated_words(n):
    """n words: the standard library's, then the same again with a suffix, until there are n."""
    words = stdlib_words()
    out = list(words)
    suffix = 0
    while len(out) < n:
        suffix += 1
        out.extend(w + "abcdefghij"[suffix % 10] * (suffix // 10 + 1) for w in words[: n - len(out)])
    return out[:n]


def words(args):
    rng = random.Random(2)
    stored = [w + "" for w in repeated_words(args.words)]
    # Misspellings: a stored word with one letter replaced.
    letters = "abcdefghijklmnopqrstuvwxyz"
    queries = []
    for w in rng.sample(stored, args.queries):
        at = rng.randrange(len(w))
        queries.append(w[:at] + rng.choice(letters) + w[at + 1:])
    recorder = Recorder(Levenshtein.distance)
    index = zelk.Index(recorder)
    index.add_many(stored)
    rows = []
    for k in (1, 10):
        calls = 0
        twice = 0
        for q in queries:
            recorder.seen.clear()
            index.query(q, k=k)
            calls += len(recorder.seen)
            twice = max(twice, len(recorder.seen) - len(set(recorder.seen)))
        rows.append((k, calls / len(queries) / len(stored), twice))
    return rows


def jaccard(a, b):
    union = len(a | b)
    return 1.0 - len(a & b) / union if union else 0.0


def stream(window, steps, make, metric):
    rng = random.Random(window)
    counter = CountingMetric(metric)
    index = zelk.Index(counter.metric)
    index.add_many([make(rng) for _ in range(window)])
    full = counter.since()
    insert_calls = remove_calls = slowest = 0
    for oldest in range(steps):
        point = make(rng)
        counter.since()
        index.add(point)
        insert_calls += counter.since()
        index.remove(oldest)
        spent = counter.since()
        remove_calls += spent
        slowest = max(slowest, spent)
    return insert_calls / steps, remove_calls / steps, slowest, full


def streams(args):
    rows = []
    for window in (2000, args.window):
        rows.append(("tuples, math.dist", window,
                     *stream(window, args.steps, lambda rng: tuple(rng.random() for _ in range(8)), math.dist)))
        rows.append(("sets, Jaccard", window,
                     *stream(window, args.steps, lambda rng: frozenset(rng.sample(range(60), 8)), jaccard)))
    return rows


def memory(args):
    rng = random.Random(3)
    points = tuples(rng, args.memory_points)
    release_memory()
    before = resident_bytes()
    index = zelk.Index(math.dist)
    index.add_many(points)
    release_memory()
    after = resident_bytes()
    return (after - before) / len(points), len(index)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    add_out_option(parser, "index.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "index.md")
    args.points = 10_000 if args.quick else 100_000
    args.queries = 50 if args.quick else 200
    args.words = 5_000 if args.quick else 20_000
    args.window = 10_000 if args.quick else 100_000
    args.steps = 2_000 if args.quick else 10_000
    args.memory_points = 100_000 if args.quick else 1_000_000
    lines = [f"{platform.processor() or platform.machine()}, Python {platform.python_version()}, "
             f"rounds {args.rounds}"]

    lines += ["", f"{args.points:,} 8-D tuples, math.dist, {args.queries} queries",
              "| k | calls per query: zelk.Index | _zelk | ms per query: zelk.Index | _zelk "
              "| ns per call: zelk.Index query | bare math.dist on stored tuples | ratio |",
              "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    lines += [f"| {k} | {zc:,.0f} | {cc:,.0f} | {zt * 1e3:.2f} | {ct * 1e3:.2f} | {per * 1e9:.0f} | "
              f"{bare * 1e9:.0f} | {per / bare:.2f} |" for k, zc, cc, zt, ct, per, bare in per_call(args)]

    lines += ["", f"{args.words:,} words, Levenshtein.distance, {args.queries} queries",
              "| k | words examined per query | most calls of one word in a query beyond the first |",
              "|---:|---:|---:|"]
    lines += [f"| {k} | {share:.1%} | {twice} |" for k, share, twice in words(args)]

    lines += ["", f"FIFO streams, {args.steps:,} steps of one add and one removal of the oldest",
              "| points | window | calls per insertion | calls per removal | slowest removal | full build "
              "| slowest / full |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    lines += [f"| {name} | {window:,} | {ins:.1f} | {rem:.1f} | {slowest:,} | {full:,} | {slowest / full:.3f} |"
              for name, window, ins, rem, slowest, full in streams(args)]

    per_point, n = memory(args)
    lines += ["", f"memory: {n:,} 8-D tuples: the index grows the resident set by {per_point:.0f} B per point"]
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
