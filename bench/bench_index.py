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

    .venv/bin/python bench/bench_index.py            # the README's figures
    .venv/bin/python bench/bench_index.py --quick    # small sizes, a minute
"""

import argparse
import ctypes
import gc
import math
import pathlib
import platform
import random
import re
import sysconfig
import time

import Levenshtein

import _zelk
import zelk


class Counter:
    def __init__(self, metric):
        self.metric = metric
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return self.metric(a, b)


class Recorder:
    """Counts the calls per stored object of the current query."""

    def __init__(self, metric):
        self.metric = metric
        self.seen = []

    def __call__(self, a, b):
        self.seen.append(id(b))
        return self.metric(a, b)


def best(rounds, run):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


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
    bare = best(args.rounds, lambda: [math.dist(a, b) for a, b in pairs]) / len(pairs)
    for k in (1, 10):
        counter = Counter(math.dist)
        counted = zelk.Index(counter)
        counted.add_many(points)
        counter.calls = 0
        counted.query_many(queries, k=k)
        zelk_calls = counter.calls / len(queries)
        # A counter installed later would rebuild the tree (set_distance_function does): built with it.
        core_counter = Counter(math.dist)
        counted_core = _zelk.NearestNeighborsGNAT()
        counted_core.set_distance_function(core_counter)
        counted_core.add_list([list(p) for p in points])
        core_counter.calls = 0
        for q in query_lists:
            counted_core.nearest_k(q, k)
        core_calls = core_counter.calls / len(queries)
        zelk_time = best(args.rounds, lambda: index.query_many(queries, k=k)) / len(queries)
        core_time = best(args.rounds, lambda: [core.nearest_k(q, k) for q in query_lists]) / len(queries)
        rows.append((k, zelk_calls, core_calls, zelk_time, core_time, zelk_time / zelk_calls, bare))
    return rows


def stdlib_words(n):
    words = set()
    for path in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).glob("*.py")):
        words.update(re.findall(r"\b[a-z]{3,}\b", path.read_text(encoding="utf-8", errors="replace")))
    words = sorted(words)
    out = list(words)
    suffix = 0
    while len(out) < n:
        suffix += 1
        out.extend(w + "abcdefghij"[suffix % 10] * (suffix // 10 + 1) for w in words[: n - len(out)])
    return out[:n]


def words(args):
    rng = random.Random(2)
    stored = [w + "" for w in stdlib_words(args.words)]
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
    counter = Counter(metric)
    index = zelk.Index(counter)
    index.add_many([make(rng) for _ in range(window)])
    full = counter.calls
    insert_calls = remove_calls = slowest = 0
    for oldest in range(steps):
        point = make(rng)
        before = counter.calls
        index.add(point)
        insert_calls += counter.calls - before
        before = counter.calls
        index.remove(oldest)
        spent = counter.calls - before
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


def resident_bytes():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def memory(args):
    rng = random.Random(3)
    points = tuples(rng, args.memory_points)
    before = resident_bytes()
    index = zelk.Index(math.dist)
    index.add_many(points)
    after = resident_bytes()
    return (after - before) / len(points), len(index)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    args.points = 10_000 if args.quick else 100_000
    args.queries = 50 if args.quick else 200
    args.words = 5_000 if args.quick else 20_000
    args.window = 10_000 if args.quick else 100_000
    args.steps = 2_000 if args.quick else 10_000
    args.memory_points = 100_000 if args.quick else 1_000_000
    print(f"{platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"rounds {args.rounds}")

    print(f"\n{args.points:,} 8-D tuples, math.dist, {args.queries} queries")
    print("| k | calls per query: zelk.Index | _zelk | ms per query: zelk.Index | _zelk "
          "| ns per call: zelk.Index query | bare math.dist on stored tuples | ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for k, zc, cc, zt, ct, per, bare in per_call(args):
        print(f"| {k} | {zc:,.0f} | {cc:,.0f} | {zt * 1e3:.2f} | {ct * 1e3:.2f} | {per * 1e9:.0f} | "
              f"{bare * 1e9:.0f} | {per / bare:.2f} |")

    print(f"\n{args.words:,} words, Levenshtein.distance, {args.queries} queries")
    print("| k | words examined per query | most calls of one word in a query beyond the first |")
    print("|---:|---:|---:|")
    for k, share, twice in words(args):
        print(f"| {k} | {share:.1%} | {twice} |")

    print(f"\nFIFO streams, {args.steps:,} steps of one add and one removal of the oldest")
    print("| points | window | calls per insertion | calls per removal | slowest removal | full build "
          "| slowest / full |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, window, ins, rem, slowest, full in streams(args):
        print(f"| {name} | {window:,} | {ins:.1f} | {rem:.1f} | {slowest:,} | {full:,} | {slowest / full:.3f} |")

    per_point, n = memory(args)
    print(f"\nmemory: {n:,} 8-D tuples: the index grows the resident set by {per_point:.0f} B per point")


if __name__ == "__main__":
    main()
