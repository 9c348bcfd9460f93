"""A weighted edit distance of your own, compiled with numba: typos that hit a neighbouring key.

A typist who means "cat" and types "cst" hit the key beside the "a"; "cqt" is further off. This
edit distance charges 1 for an insertion, a deletion or a substitution, but only 0.5 for a
substitution by a key next to the intended one on a QWERTY keyboard, so the word a slip of the
finger most likely came from ranks first. Insertions and deletions cost the same and the costs
are symmetric, so it is a metric and a `zelk.Index` answers exactly. numba compiles it to a C
function over code points; `zelk.metrics.compiled(..., kind="string")` runs it from C++.
Needs the numba extra: `pip install zelk[numba]`.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from collections.abc import Sequence

import numpy as np
from numba import cfunc

import zelk
from zelk import metrics

ROWS = ("qwertyuiop", "asdfghjkl", "zxcvbnm")
NEAR_COST = 0.5


def _neighbours() -> np.ndarray:
    """near[a, b] for letters a, b: whether key b touches key a (same row or the row above or below)."""
    near = np.zeros((128, 128), dtype=np.bool_)
    position = {c: (r, i) for r, row in enumerate(ROWS) for i, c in enumerate(row)}
    for a, (ra, ia) in position.items():
        for b, (rb, ib) in position.items():
            if a != b and abs(ra - rb) <= 1 and abs(ia - ib) <= 1:
                near[ord(a), ord(b)] = True
    return near


NEAR = _neighbours()


def substitution_cost(a: int, b: int) -> float:
    if a == b:
        return 0.0
    return NEAR_COST if a < 128 and b < 128 and NEAR[a, b] else 1.0


@cfunc("float64(CPointer(uint32), intp, CPointer(uint32), intp)")
def keyboard_distance(a, m, b, n):  # type: ignore[no-untyped-def]
    row = np.empty(n + 1)
    for j in range(n + 1):
        row[j] = float(j)
    for i in range(1, m + 1):
        diagonal = row[0]
        row[0] = float(i)
        for j in range(1, n + 1):
            x, y = a[i - 1], b[j - 1]
            cost = 0.0 if x == y else (NEAR_COST if x < 128 and y < 128 and NEAR[x, y] else 1.0)
            above = row[j]
            row[j] = min(above + 1.0, row[j - 1] + 1.0, diagonal + cost)
            diagonal = above
    return row[n]


def keyboard_distance_in_python(a: str, b: str) -> float:
    """The same metric in plain Python, for comparison: the same table, the same order of operations."""
    row = [float(j) for j in range(len(b) + 1)]
    for i in range(1, len(a) + 1):
        diagonal = row[0]
        row[0] = float(i)
        for j in range(1, len(b) + 1):
            above = row[j]
            row[j] = min(above + 1.0, row[j - 1] + 1.0, diagonal + substitution_cost(ord(a[i - 1]), ord(b[j - 1])))
            diagonal = above
    return row[-1]


def vocabulary(count: int, rng: random.Random) -> list[str]:
    """Made-up lower-case words of 3 to 10 letters, no two alike, so the example needs no word list."""
    words: set[str] = set()
    while len(words) < count:
        words.add("".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz"[: rng.randint(8, 26)]) for _ in range(rng.randint(3, 10))))
    return sorted(words)


def slip(word: str, rng: random.Random) -> str:
    """The word with one letter replaced by a neighbouring key."""
    i = rng.randrange(len(word))
    near = [chr(c) for c in np.flatnonzero(NEAR[ord(word[i])])]
    return word[:i] + rng.choice(near) + word[i + 1 :] if near else word


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        print(f"{self.prog}: {message}", file=sys.stderr)  # one line, not the usage as well
        sys.exit(2)


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def main(argv: Sequence[str] | None = None) -> None:
    parser = _Parser(description="Typos ranked by a keyboard-aware edit distance compiled with numba.")
    parser.add_argument("--words", type=_positive, default=50_000, help="made-up words in the index")
    parser.add_argument("--queries", type=_positive, default=200, help="typos looked up")
    parser.add_argument("--k", type=_positive, default=3, help="nearest words for each typo")
    args = parser.parse_args(argv)

    rng = random.Random(1)
    words = vocabulary(args.words, rng)
    typos = [slip(rng.choice(words), rng) for _ in range(args.queries)]
    metric = metrics.compiled(keyboard_distance, kind="string")
    index: zelk.Index[str] = zelk.Index(metric)
    start = time.perf_counter()
    index.add_many(words)
    built = time.perf_counter() - start

    start = time.perf_counter()
    distances, ids = index.query_many(typos, k=args.k)
    compiled_time = (time.perf_counter() - start) / len(typos)
    for typo, row, found in list(zip(typos, distances, ids))[:5]:
        print(f"{typo!r}: " + ", ".join(f"{words[i]!r} at {d:g}" for d, i in zip(row, found)))

    # The same answers by a scan in Python, timed on a sample and scaled to the whole list.
    sample = words[: min(len(words), 5_000)]
    start = time.perf_counter()
    in_python = [keyboard_distance_in_python(typos[0], w) for w in sample]
    python_time = (time.perf_counter() - start) * len(words) / len(sample)
    assert in_python == metric.distances(typos[0], sample).tolist()
    print(f"{len(words):,} words (index built in {built:.1f} s): {compiled_time * 1e3:.2f} ms a typo in the index, "
          f"{python_time * 1e3:.0f} ms for a scan with the metric in Python ({python_time / compiled_time:,.0f}x)")


if __name__ == "__main__":
    main()
