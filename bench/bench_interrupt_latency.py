"""How soon Ctrl-C stops a long call, and that the call is undone.

A timer thread sends SIGINT to the process a moment into each call; the table shows how long after the
signal KeyboardInterrupt reached the caller (median and worst of the rounds), and whether the index
held what it held before.

    .venv/bin/python bench/bench_interrupt_latency.py [--rounds 5] [--out DIR]
"""

from __future__ import annotations

import argparse
import functools
import math
import os
import pathlib
import signal
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import add_out_option, emit, format_time, load_average, machine, out_path, table  # noqa: E402


def latency(call: Callable[[], Any], after: float) -> float | None:
    """Seconds from the signal to KeyboardInterrupt, or None if the call ended first."""
    sent: list[float] = []

    def fire() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(after, fire)
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.join()
    try:
        time.sleep(1)  # the interrupt that came after the call lands here
    except KeyboardInterrupt:
        pass
    return None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    add_out_option(parser, "interrupt_latency.md")
    args = parser.parse_args()
    path = out_path(parser, args.out, "interrupt_latency.md")
    rng = np.random.default_rng(0)
    vectors = rng.random((400_000, 16))
    held = zelk.Index("euclidean")
    held.add_many(vectors[:200_000])
    long_pair = zelk.Index("levenshtein")
    long_pair.add("ab" * 300_000)
    tuples = [tuple(row) for row in vectors[:200_000, :4]]
    stored = zelk.Index("euclidean")
    stored.add_many(rng.random((1_000_000, 8)))
    folder = tempfile.TemporaryDirectory()
    saved = pathlib.Path(folder.name) / "index.zelk"
    stored.save(saved)
    cases: dict[str, tuple[Callable[[], zelk.Index[Any]], Callable[[zelk.Index[Any]], Any]]] = {
        "add_many, 400,000 16-D points into an empty index": (lambda: zelk.Index("euclidean"), lambda ix: ix.add_many(vectors)),
        "add_many, 200,000 16-D points into 200,000": (lambda: held, lambda ix: ix.add_many(vectors[200_000:])),
        "query_many, 20,000 16-D queries, 4 threads": (lambda: held, lambda ix: ix.query_many(vectors[:20_000], k=5, workers=4)),
        "query, levenshtein of 600,000 characters": (lambda: long_pair, lambda ix: ix.query("ba" * 300_000)),
        "add_many, math.dist, 200,000 points": (lambda: zelk.Index(math.dist), lambda ix: ix.add_many(tuples)),
        "save, 1,000,000 8-D points": (lambda: stored, lambda ix: ix.save(pathlib.Path(folder.name) / "again.zelk")),
        "load, 1,000,000 8-D points": (lambda: stored, lambda ix: zelk.Index.load(saved)),
    }
    rows = []
    for name, (make, call) in cases.items():
        seen: list[float] = []
        unchanged = True
        for _ in range(args.rounds):
            index = make()
            before = index.ids().tolist()
            got = latency(functools.partial(call, index), 0.1)
            if got is not None:
                seen.append(got)
            unchanged &= index.ids().tolist() == before
        if seen:
            rows.append((name, format_time(statistics.median(seen)), format_time(max(seen)), "yes" if unchanged else "NO"))
        else:
            rows.append((name, "ended before the interrupt", "", ""))
    lines = [
        f"SIGINT from a timer thread 0.1 s into each call, {args.rounds} rounds: the time from the signal to "
        "KeyboardInterrupt in the caller, and whether the index holds what it held before.",
        "",
        *table(["call", "latency, median", "latency, worst", "index as before"], rows, right=(1, 2)),
        "",
        f"{machine()}; load {load_average():.1f}.",
    ]
    emit("\n".join(lines), path)

if __name__ == "__main__":
    main()
