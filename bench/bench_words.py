"""Word lookups under edit distance: zelk against the tools a spell-checker author picks instead.

The workloads of a spelling corrector, on the English word list (the `english-words` package, gcide,
lower-case alphabetic words) and on generated words: the pairwise distances of a batch of queries
against the whole list, the nearest word, the words within one and two edits, and the ten nearest,
for misspelt queries (one or two random edits of a listed word). The peers:

- rapidfuzz's `process.cdist` (a C++ scan that compares several short strings per step in vector
  registers), with `score_cutoff` for the radii and NumPy's selection for the nearest;
- symspellpy (symmetric-delete lookup: every word's deletions precomputed, for radius <= 2), with
  Levenshtein as its distance;
- pybktree (a BK-tree in Python) over rapidfuzz's distance, for the radii and the nearest word;
- the plain loop a user writes first: rapidfuzz's distance to every word, timed on a few queries.

Every answer is checked against rapidfuzz's full matrix before its time counts: zelk's ids and
distances exactly (ties by the lower id), the others' words. One thread unless ``--workers``; the
ratios are the peer's time over zelk's, medians over the rounds, each round running every contender
once in turn.

    python bench/bench_words.py                       # the English list, 200 queries, 5 rounds
    python bench/bench_words.py --generated 1000000   # a million generated words instead
"""

from __future__ import annotations

import argparse
import random
import sys
from collections.abc import Callable
from typing import Any

import numpy as np

import _common
import zelk
from zelk import metrics

try:
    import pybktree
    from rapidfuzz import process
    from rapidfuzz.distance import Levenshtein
    from symspellpy import SymSpell, Verbosity
    from symspellpy.editdistance import DistanceAlgorithm, EditDistance
except ImportError as missing:  # the bench extra
    sys.exit(f"bench_words.py needs the bench extra (pip install zelk[bench]): {missing}")

Answer = list[list[tuple[float, int]]]


def english() -> list[str]:
    from english_words import get_english_words_set
    return sorted(w for w in get_english_words_set(["gcide"], lower=True) if w.isalpha() and w.islower())


def generated(count: int, like: list[str], rng: random.Random) -> list[str]:
    """`count` distinct words with the lengths and letter frequencies of `like`."""
    lengths = [len(w) for w in like]
    letters = "".join(like)
    words: set[str] = set()
    while len(words) < count:
        words.add("".join(rng.choices(letters, k=rng.choice(lengths))))
    return sorted(words)


def misspell(word: str, rng: random.Random) -> str:
    """One or two random edits: an insertion, a deletion or a substitution of a lower-case letter."""
    for _ in range(rng.randint(1, 2)):
        i = rng.randrange(len(word) + 1)
        c = chr(rng.randrange(97, 123))
        op = rng.randrange(3) if word else 0
        word = word[:i] + c + word[i:] if op == 0 else word[:i] + c + word[i + 1 :] if op == 1 else word[:i] + word[i + 1 :]
    return word or "a"


def expected(matrix: np.ndarray, k: int | None = None, r: int | None = None) -> Answer:
    """Each query's answer from the full matrix: (distance, id) by distance, then id."""
    out = []
    for row in matrix:
        if r is not None:
            ids = np.flatnonzero(row <= r)
        else:
            ids = np.lexsort((np.arange(len(row)), row))[:k]
        ids = ids[np.lexsort((ids, row[ids]))]
        out.append([(float(row[i]), int(i)) for i in ids])
    return out


def from_zelk(distances: Any, ids: Any) -> Answer:
    return [[(float(d), int(i)) for d, i in zip(ds, js) if i >= 0] for ds, js in zip(distances, ids)]


def words_of(answer: Answer, words: list[str]) -> list[set[str]]:
    return [{words[i] for _, i in row} for row in answer]


def cdist_answer(queries: list[str], words: list[str], workers: int, k: int | None, r: int | None) -> Answer:
    if r is not None:
        matrix = process.cdist(queries, words, scorer=Levenshtein.distance, score_cutoff=r, workers=workers)
        near = [np.flatnonzero(row <= r) for row in matrix]
        return [[(float(row[i]), int(i)) for i in ids[np.lexsort((ids, row[ids]))]] for row, ids in zip(matrix, near)]
    matrix = process.cdist(queries, words, scorer=Levenshtein.distance, workers=workers)
    out = []
    for row in matrix:
        # The k-th distance, then every word as near, so that ties go to the lower id as zelk's do.
        kth = np.partition(row, k - 1)[k - 1] if k < len(row) else row.max()
        near = np.flatnonzero(row <= kth)
        near = near[np.lexsort((near, row[near]))][:k]
        out.append([(float(row[i]), int(i)) for i in near])
    return out


class BKTree:
    """pybktree over rapidfuzz's distance; the nearest word by widening the radius one edit at a time."""

    def __init__(self, words: list[str]) -> None:
        self.tree = pybktree.BKTree(Levenshtein.distance, words)

    def within(self, queries: list[str], r: int) -> list[set[str]]:
        return [{w for _, w in self.tree.find(q, r)} for q in queries]

    def nearest(self, queries: list[str]) -> list[set[str]]:
        out = []
        for q in queries:
            r = 0
            while not (found := self.tree.find(q, r)):
                r += 1
            out.append({w for d, w in found if d == found[0][0]})
        return out


class SymSpellIndex:
    """symspellpy with Levenshtein as its distance (its default is the optimal string alignment)."""

    def __init__(self, words: list[str], radius: int) -> None:
        self.index = SymSpell(max_dictionary_edit_distance=radius, prefix_length=7,
                              distance_comparer=EditDistance(DistanceAlgorithm.LEVENSHTEIN_FAST))
        for word in words:
            self.index.create_dictionary_entry(word, 1)

    def within(self, queries: list[str], r: int) -> list[set[str]]:
        return [{s.term for s in self.index.lookup(q, Verbosity.ALL, max_edit_distance=r)} for q in queries]


def plain_loop(queries: list[str], words: list[str], r: int | None) -> list[list[int]]:
    distance = Levenshtein.distance
    if r is None:
        return [[distance(q, w) for w in words] for q in queries]
    return [[i for i, w in enumerate(words) if distance(q, w, score_cutoff=r) <= r] for q in queries]


def check(what: str, got: object, want: object) -> None:
    if got != want:
        raise AssertionError(f"{what}: the answers differ from rapidfuzz's full matrix")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generated", type=int, metavar="N", help="N generated words instead of the English list")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=1, help="threads for zelk and cdist (-1: every core)")
    parser.add_argument("--skip", action="append", default=[], choices=["symspellpy", "pybktree", "loop"],
                        help="leave a peer out (symspellpy's deletions need several GB at a million words)")
    _common.add_out_option(parser, "words.md")
    args = parser.parse_args()
    if args.queries < 1 or args.rounds < 1:
        parser.error("--queries and --rounds must be at least 1")
    name = f"words{'-generated' if args.generated else ''}{'-threads' if args.workers != 1 else ''}.md"
    out = _common.out_path(parser, args.out, name)

    rng = random.Random(29)
    words = english()
    if args.generated:
        words = generated(args.generated, words, rng)
    queries = [misspell(rng.choice(words), rng) for _ in range(args.queries)]
    pairwise_queries = queries[:50]
    matrix = process.cdist(queries, words, scorer=Levenshtein.distance, workers=-1)

    index = zelk.Index("levenshtein")
    _, built = _common.timed(lambda: index.add_many(words))
    peers: dict[str, Any] = {}
    if "pybktree" not in args.skip:
        peers["pybktree"] = BKTree(words)
    if "symspellpy" not in args.skip:
        peers["symspellpy"] = SymSpellIndex(words, 2)
    w = args.workers
    loop_share = max(1, len(queries) // 50)  # the plain loop runs a fiftieth of the queries, scaled up

    races: list[_common.Race] = []

    pairwise = metrics.levenshtein.pairwise(pairwise_queries, words)
    check("pairwise", pairwise.tolist(), matrix[:50].astype(np.float64).tolist())
    race = _common.Race(f"{len(pairwise_queries)} queries × every word (`levenshtein.pairwise`)")
    race.add("zelk", lambda: metrics.levenshtein.pairwise(pairwise_queries, words))
    race.add("rapidfuzz cdist", lambda: process.cdist(pairwise_queries, words, scorer=Levenshtein.distance, workers=1))
    races.append(race)

    workloads: list[tuple[str, int | None, int | None]] = [("1-NN", 1, None), ("radius 1", None, 1),
                                                           ("radius 2", None, 2), ("10-NN", 10, None)]
    for label, k, r in workloads:
        want = expected(matrix, k=k, r=r)

        def ours(k: int | None = k, r: int | None = r) -> Answer:
            if r is not None:
                return [[(float(d), int(i)) for d, i in zip(*a)] for a in index.query_radius_many(queries, r, workers=w)]
            return from_zelk(*index.query_many(queries, k, workers=w))

        check(f"zelk {label}", ours(), want)
        check(f"cdist {label}", cdist_answer(queries, words, w, k, r), want)
        race = _common.Race(f"{label}, {len(queries)} queries")
        race.add("zelk", ours)
        race.add("rapidfuzz cdist", lambda k=k, r=r: cdist_answer(queries, words, w, k, r))
        near_words = words_of(want, words)
        if "pybktree" in peers and (r is not None or k == 1):
            tree = peers["pybktree"]
            def bk(r: int | None = r, tree: BKTree = tree) -> list[set[str]]:
                return tree.within(queries, r) if r is not None else tree.nearest(queries)
            wanted = near_words if r is not None else [
                {words[i] for i in np.flatnonzero(row == row.min())} for row in matrix]
            check(f"pybktree {label}", bk(), wanted)
            race.add("pybktree", bk)
        if "symspellpy" in peers and r is not None:
            spell = peers["symspellpy"]
            check(f"symspellpy {label}", spell.within(queries, r), near_words)
            race.add("symspellpy", lambda r=r, spell=spell: spell.within(queries, r))
        if "loop" not in args.skip:
            few = queries[:: loop_share]
            race.add("plain loop", lambda r=r, few=few: plain_loop(few, words, r), scale=len(queries) / len(few))
        races.append(race)

    for race in races:
        race.run(args.rounds)
    lines = [f"# Word lookups under edit distance: {len(words):,} "
             f"{'generated' if args.generated else 'English'} words, {len(queries)} misspelt queries",
             "", f"`python bench/bench_words.py {' '.join(sys.argv[1:])}`".replace("  ", " "), "",
             f"{_common.machine()}; load average {_common.load_average():.1f}; {w} worker(s) for zelk and cdist; "
             f"zelk's index built in {built:.1f} s. Times are medians of {args.rounds} rounds; the ratio is the "
             "peer's time over zelk's (above 1: zelk is faster), median and range over the rounds.", "",
             "| workload | tool | time | peer / zelk |", "|---|---|---:|---:|"]
    for race in races:
        lines += [f"| {race.label} | {n} | {_common.format_time(race.median(n))} | "
                  f"{'' if n == 'zelk' else _common.ratio_cell(race.ratios(n))} |"
                  for n, _, _ in race.contenders]
    _common.emit("\n".join(lines), out)


if __name__ == "__main__":
    main()
