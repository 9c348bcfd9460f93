"""The tree's parameters under each compiled metric: build and query times over a grid, to choose defaults.

For each data set, every (degree, leaf_size) of a grid, with min_degree and max_degree at half and one
and a half times the degree (the proportion of the defaults 8, 4, 12); then, for the best three of those,
the spread of degrees below the root (min_degree, max_degree) at (degree, degree), (degree/2, 3·degree/2)
and (degree/4, 2·degree). Each setting builds an index of the points with ``add_many`` and times
``query_many`` at k = 1 and 10 on one thread (for words also ``query_radius_many`` at radius 1 and 2).
The score of a setting is the geometric mean of its query times, as a multiple of the baseline's
(the Python metrics' defaults 8, 4, 12, 50; for the English list 32, 16, 48, 50, levenshtein's before
its leaves were measured in runs): below 1 is faster. Times are the best of the rounds.

Data sets: 100,000 points, uniform in the unit cube in 4, 8 and 16 dimensions, and 8-D clustered (50
Gaussian blobs), 300 queries from the same distribution, under euclidean; and 100,000 made-up words
(``examples/words.py``) under levenshtein, 100 misspelt queries; and 100,000 random strings of 16 letters
of ACGT under hamming, 100 queries each one letter from a stored string (with radius 1 and 2 too). Each
data set runs in a process of its
own, all at once (one core each).

``english`` (not in the default run; it needs the bench extra) is the English list of
``bench_words.py`` with its 200 misspelt queries. ``--single`` times queries one at a time
(``query`` and ``query_radius`` in a loop), the way an interactive spell-checker asks, where a batch
of 16 or more words would take the scan instead of the tree; under a string metric it also reports
the share of the stored words each query measures (counted, on the first 50 queries, through the
same tree over a Python metric that counts its calls).

    .venv/bin/python bench/bench_defaults.py --out bench/results/defaults.md     # several minutes
    .venv/bin/python bench/bench_defaults.py --quick                              # small sizes, seconds
    .venv/bin/python bench/bench_defaults.py --data-sets english --single --confirm --rounds 5 \
        --out bench/results/defaults-english-single.md
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import zelk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from _common import (CountingMetric, add_out_option, best_time, clustered, emit, format_time,  # noqa: E402
                     load_average, misspelt, out_path, timed)
from words import made_up_words  # noqa: E402

DATA_SETS = ["4-D uniform", "8-D uniform", "8-D clustered", "16-D uniform", "words", "16-mers"]
EXTRA_DATA_SETS = ["english"]
COUNTED_QUERIES = 50
VECTOR_GRID = [(d, leaf) for d in (4, 8, 16, 32) for leaf in (10, 25, 50, 100, 200)]
WORD_GRID = [(d, leaf) for d in (8, 16, 32, 64) for leaf in (5, 10, 25, 50)]
CURRENT = (8, 4, 12, 50)
COUNT_TREE = (32, 16, 48, 50)
# The best of the sweep and their neighbours, measured again side by side (--confirm); the former
# defaults first, as the baseline of the scores.
CONFIRM = {
    "vectors": [CURRENT, (32, 8, 64, 50), (32, 8, 64, 100), (32, 8, 64, 200), (16, 8, 24, 100), (64, 16, 128, 100),
                (32, 32, 32, 100)],
    "words": [CURRENT, (32, 16, 48, 10), (32, 16, 48, 25), (32, 16, 48, 50), (64, 32, 96, 10), (64, 32, 96, 50)],
}


def data(name: str, n: int, queries: int) -> tuple[str, Any, Any]:
    rng = np.random.default_rng(7)
    if name == "english":
        import bench_words  # the bench extra's word list, loaded and misspelt as that benchmark does
        words = bench_words.english()
        spelling = random.Random(29)
        return "levenshtein", words, [bench_words.misspell(spelling.choice(words), spelling) for _ in range(200)]
    if name == "words":
        words = made_up_words(n)
        return "levenshtein", words, misspelt(words, max(1, queries // 3), rng)
    if name == "16-mers":
        codes = rng.integers(0, 4, size=(n, 16))
        near = codes[rng.integers(0, n, queries)]
        near[np.arange(queries), rng.integers(0, 16, queries)] = rng.integers(0, 4, queries)
        return "hamming", ["".join("ACGT"[c] for c in row) for row in codes], \
            ["".join("ACGT"[c] for c in row) for row in near[: max(1, queries // 3)]]
    dim = int(name.split("-")[0])
    if name.endswith("clustered"):
        both = clustered(n + queries, dim, rng)
        return "euclidean", both[:n], both[n:]
    return "euclidean", rng.uniform(size=(n, dim)), rng.uniform(size=(queries, dim))


def query_runs(index: zelk.Index[Any], metric: str, Q: Any, single: bool) -> dict[str, Callable[[], object]]:
    """The timed queries: k = 1 and 10, and for the discrete metrics radius 1 and 2; as batches, or with
    ``single`` one query at a time."""
    radii = (1, 2) if metric != "euclidean" else ()
    if single:
        runs: dict[str, Callable[[], object]] = {f"k={k}": lambda k=k: [index.query(q, k) for q in Q] for k in (1, 10)}
        runs |= {f"r={r}": lambda r=r: [index.query_radius(q, r) for q in Q] for r in radii}
        return runs
    runs = {f"k={k}": lambda k=k: index.query_many(Q, k) for k in (1, 10)}
    runs |= {f"r={r}": lambda r=r: index.query_radius_many(Q, r) for r in radii}
    return runs


def measured_share(metric: str, X: Any, Q: Any, params: dict[str, int]) -> dict[str, float]:
    """The share of the stored points one query measures, for each kind of query: the same tree shape over
    the metric called from Python and counted (the tree's walk does not depend on how the metric runs)."""
    counter = CountingMetric(zelk.metrics.get(metric))
    index = zelk.Index(counter.metric, **params)
    index.add_many(X)
    few = Q[:COUNTED_QUERIES]
    shares = {}
    for kind, run in query_runs(index, metric, few, single=True).items():
        counter.since()
        run()
        shares[f"measured {kind}"] = counter.since() / len(few) / len(X)
    return shares


def measure(name: str, settings: tuple[int, int, int, int], n: int, queries: int, rounds: int,
            single: bool = False) -> dict[str, Any]:
    metric, X, Q = data(name, n, queries)
    degree, low, high, leaf = settings
    params = {"degree": degree, "min_degree": low, "max_degree": high, "leaf_size": leaf}
    index = zelk.Index(metric, **params)
    row: dict[str, Any] = {"params": [degree, low, high, leaf]}
    row["build"] = best_time(lambda: zelk.Index(metric, **params).add_many(X), max(1, rounds - 1))
    index.add_many(X)
    for kind, run in query_runs(index, metric, Q, single).items():
        row[kind] = best_time(run, rounds)
    if single and metric != "euclidean":
        row |= measured_share(metric, X, Q, params)
    return row


def confirm(name: str, settings: list[tuple[int, int, int, int]], n: int, queries: int,
            rounds: int, single: bool = False) -> list[dict[str, Any]]:
    """The chosen settings again, every index built once and then timed in turn, round after round (so that a
    change of the machine's load falls on all of them alike); times are the median of the rounds."""
    metric, X, Q = data(name, n, queries)
    runs: list[tuple[dict[str, Any], dict[str, Callable[[], object]]]] = []
    for degree, low, high, leaf in settings:
        params = {"degree": degree, "min_degree": low, "max_degree": high, "leaf_size": leaf}
        index = zelk.Index(metric, **params)
        index.add_many(X)
        runs_of: dict[str, Callable[[], object]] = {
            "build": lambda params=params: zelk.Index(metric, **params).add_many(X),
            **query_runs(index, metric, Q, single),
        }
        runs.append(({"params": [degree, low, high, leaf], **{kind: [] for kind in runs_of}}, runs_of))
    for _ in range(rounds):
        for row, runs_of in runs:
            for kind, run in runs_of.items():
                row[kind].append(timed(run)[1])
    rows = [{key: sorted(value)[len(value) // 2] if key != "params" else value for key, value in row.items()}
            for row, _ in runs]
    if single and metric != "euclidean":
        for row in rows:
            degree, low, high, leaf = row["params"]
            row |= measured_share(metric, X, Q, {"degree": degree, "min_degree": low, "max_degree": high,
                                                 "leaf_size": leaf})
    score_rows(rows)
    return rows


def baseline(name: str) -> tuple[int, int, int, int]:
    """The setting every score is taken against: for the English list, levenshtein's default before its
    leaves were measured in runs; for the others the Python metrics' defaults, as their published tables."""
    return COUNT_TREE if name == "english" else CURRENT


def sweep(name: str, n: int, queries: int, rounds: int, single: bool = False) -> list[dict[str, Any]]:
    """Every setting of the grid for one data set, then the spread of degrees around the best three."""
    grid = VECTOR_GRID if "-D" in name else WORD_GRID
    first = [(d, max(1, d // 2), d * 3 // 2, leaf) for d, leaf in grid]
    base = baseline(name)
    rows = [measure(name, base, n, queries, rounds, single)]
    rows += [measure(name, s, n, queries, rounds, single) for s in first if s != base]
    score_rows(rows)
    spread = []
    for row in sorted(rows, key=lambda r: r["score"])[:3]:
        d, _, _, leaf = row["params"]
        spread += [s for s in ((d, d, d, leaf), (d, max(1, d // 4), 2 * d, leaf)) if s not in spread]
    rows += [measure(name, s, n, queries, rounds, single) for s in spread]
    score_rows(rows)
    return rows


def score_rows(rows: list[dict[str, Any]]) -> None:
    """The geometric mean of each row's query times as a multiple of the first row's (the baseline)."""
    kinds = [k for k in rows[0] if k.startswith(("k=", "r="))]
    for row in rows:
        row["score"] = math.exp(sum(math.log(row[k] / rows[0][k]) for k in kinds) / len(kinds))


def table(name: str, rows: list[dict[str, Any]], top: int) -> list[str]:
    kinds = [k for k in rows[0] if k.startswith(("k=", "r="))]
    shares = [k for k in rows[0] if k.startswith("measured ")]
    lines = [f"#### {name}", "", "| degree, min, max, leaf_size | build | " + " | ".join(kinds + shares)
             + " | score |", "|---|---:|" + "---:|" * (len(kinds) + len(shares) + 1)]
    shown = [rows[0]] + sorted(rows[1:], key=lambda r: r["score"])[:top]
    for row in shown:
        label = ", ".join(map(str, row["params"])) + (" (baseline)" if row is rows[0] else "")
        cells = ([format_time(row["build"])] + [format_time(row[k]) for k in kinds]
                 + [f"{100 * row[k]:.1f}%" for k in shares] + [f"**{row['score']:.2f}**"])
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines + [""]


def setting(text: str) -> tuple[int, int, int, int]:
    """A tree setting from the command line: degree, min_degree, max_degree, leaf_size."""
    try:
        degree, low, high, leaf = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected four integers D,MIN,MAX,LEAF, got {text!r}") from None
    return degree, low, high, leaf


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--top", type=int, default=10, help="settings shown per data set, besides the baseline")
    add_out_option(parser, "defaults.md")
    parser.add_argument("--confirm", action="store_true",
                        help="only the candidates (CONFIRM), timed in turn, median of the rounds")
    parser.add_argument("--data-sets", nargs="+", choices=DATA_SETS + EXTRA_DATA_SETS, default=DATA_SETS,
                        metavar="NAME", help=f"some of: {', '.join(DATA_SETS + EXTRA_DATA_SETS)}")
    parser.add_argument("--data-set", choices=DATA_SETS + EXTRA_DATA_SETS, help=argparse.SUPPRESS)
    parser.add_argument("--single", action="store_true",
                        help="queries one at a time rather than as batches; for strings also the share measured")
    parser.add_argument("--settings", nargs="+", type=setting, metavar="D,MIN,MAX,LEAF",
                        help="with --confirm, these settings instead of CONFIRM's, the first the baseline of the "
                             "scores (for english its own baseline is put first)")
    args = parser.parse_args()
    out = out_path(parser, args.out, "defaults-confirm.md" if args.confirm else "defaults.md")
    n, queries, rounds = (3_000, 30, 1) if args.quick else (100_000, 300, args.rounds)
    if args.data_set:
        if args.confirm:
            chosen = args.settings or CONFIRM["vectors" if "-D" in args.data_set else "words"]
            base = baseline(args.data_set)
            chosen = [base] + [s for s in chosen if s != base] if args.data_set == "english" else chosen
            print(json.dumps(confirm(args.data_set, chosen, n, queries, rounds, args.single)))
        else:
            print(json.dumps(sweep(args.data_set, n, queries, rounds, args.single)))
        return
    started = time.perf_counter()
    extra = ((["--quick"] if args.quick else ["--rounds", str(rounds)]) + (["--confirm"] if args.confirm else [])
             + (["--single"] if args.single else [])
             + (["--settings", *(",".join(map(str, s)) for s in args.settings)] if args.settings else []))
    jobs = {name: subprocess.Popen([sys.executable, __file__, "--data-set", name, *extra], stdout=subprocess.PIPE,
                                   text=True) for name in args.data_sets}
    lines = []
    loads = [load_average()]
    for name, job in jobs.items():
        answer, _ = job.communicate()
        if job.returncode:
            raise SystemExit(f"the sweep of {name} failed")
        lines += table(name, json.loads(answer), args.top)
        loads.append(load_average())
    lines.append(f"`python bench/bench_defaults.py {' '.join(sys.argv[1:])}`")
    lines.append("")
    size = " and ".join(([f"{n:,} points"] if set(args.data_sets) - {"english"} else [])
                        + (["the English list (every word, 200 queries)"] if "english" in args.data_sets else []))
    lines.append(f"{size}, "
                 f"{'one query at a time' if args.single else 'batches'}, "
                 f"{'median' if args.confirm else 'best'} of {rounds} rounds, "
                 f"{format_time(time.perf_counter() - started)}; "
                 f"load average {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} CPUs.")
    emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
