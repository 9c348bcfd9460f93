"""How long a change waits while threads query a compiled index in a loop.

A change waits only for the queries running when it comes (the engine's turn lets no query start
ahead of a waiting change), so its wait is bounded by the longest single query, whatever the number
of readers. Prints, for each number of reading threads, the add's wait (median and worst of the
rounds) beside the longest single query_many call seen in the same run.

    .venv/bin/python bench/bench_writer_wait.py [--threads 2 12] [--rounds 20] [--queries 10] [--out DIR]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import threading
import time

import numpy as np

import zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import add_out_option, emit, format_time, load_average, machine, out_path, table  # noqa: E402


def run(readers: int, rounds: int, index: zelk.Index, queries: np.ndarray, rng: np.random.Generator) -> tuple[list[float], float]:
    stop = threading.Event()
    longest = [0.0]

    def read() -> None:
        while not stop.is_set():
            began = time.perf_counter()
            index.query_many(queries, k=5)
            longest[0] = max(longest[0], time.perf_counter() - began)

    threads = [threading.Thread(target=read, daemon=True) for _ in range(readers)]
    for thread in threads:
        thread.start()
    time.sleep(0.3)
    waits = []
    for _ in range(rounds):
        point = rng.random(queries.shape[1])
        began = time.perf_counter()
        index.add(point)
        waits.append(time.perf_counter() - began)
        time.sleep(0.01)
    stop.set()
    for thread in threads:
        thread.join()
    return waits, longest[0]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 12])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--queries", type=int, default=10, help="queries per query_many call")
    add_out_option(parser, "writer_wait.md")
    args = parser.parse_args()
    path = out_path(parser, args.out, "writer_wait.md")
    rng = np.random.default_rng(1)
    index = zelk.Index("euclidean")
    index.add_many(rng.random((args.points, 16)))
    queries = rng.random((args.queries, 16))
    rows = []
    for readers in args.threads:
        waits, longest = run(readers, args.rounds, index, queries, rng)
        rows.append((readers, format_time(statistics.median(waits)), format_time(max(waits)), format_time(longest)))
    lines = [
        f"{args.points:,} points of 16-D under euclidean; each reading thread calls query_many of "
        f"{len(queries)} queries (k=5) in a loop; {args.rounds} adds per row.",
        "",
        *table(["reading threads", "add's wait, median", "add's wait, worst", "longest query_many"], rows, right=range(4)),
        "",
        f"{machine()}; load {load_average():.1f}.",
    ]
    emit("\n".join(lines), path)

if __name__ == "__main__":
    main()
