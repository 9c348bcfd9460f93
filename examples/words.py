"""Words under edit distance: the nearest words to a misspelling, and every word one or two edits away.

    python examples/words.py                  # Debian's word list when installed, else one made here
    python examples/words.py --words 5000 speling mashine

The metric is the number of single-character insertions, deletions and
substitutions between two words (Levenshtein distance), a metric on strings, so the
answers are exact. The C-speed `Levenshtein` package is used when installed
(`pip install 'zelk[examples]'`), a pure-Python one otherwise; both give the same
numbers.
"""

from __future__ import annotations

import argparse
import random
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import zelk

DEBIAN_WORDS = Path("/usr/share/dict/words")

EditDistance = Callable[[str, str], int]


def levenshtein(a: str, b: str) -> int:
    """Edit distance by the textbook dynamic programme, one row at a time."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def fastest_edit_distance() -> tuple[EditDistance, str]:
    """The C implementation when installed, else the pure-Python one; with a name to show."""
    try:
        from Levenshtein import distance
    except ImportError:
        return levenshtein, "pure Python"

    def c_levenshtein(a: str, b: str) -> int:
        return distance(a, b)

    return c_levenshtein, "Levenshtein package"


def made_up_words(count: int, seed: int = 1) -> list[str]:
    """Pronounceable words from syllables, so that many lie a few edits from each other."""
    rng = random.Random(seed)
    onsets = ["", "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "ch", "sh", "st", "tr"]
    vowels = ["a", "e", "i", "o", "u", "ee", "ou", "ai"]
    codas = ["", "", "n", "r", "s", "t", "ng", "ck"]
    words: set[str] = set()
    while len(words) < count:
        syllables = rng.randint(1, 3)
        words.add("".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas) for _ in range(syllables)))
    return sorted(words)


def misspell(words: Sequence[str], count: int, seed: int = 2) -> list[str]:
    """Words of the list with one letter changed, dropped or added: queries with answers one edit away."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    queries = []
    for word in rng.sample([w for w in words if len(w) >= 4], count):
        i = rng.randrange(len(word))
        queries.append(rng.choice([
            word[:i] + rng.choice(letters) + word[i + 1:],
            word[:i] + word[i + 1:],
            word[:i] + rng.choice(letters) + word[i:],
        ]))
    return queries


def read_words(path: Path, limit: int | None = None) -> list[str]:
    """Lower-case alphabetic words of a word-per-line file, without duplicates, in file order."""
    seen: dict[str, None] = {}
    with path.open(encoding="utf-8", errors="replace") as lines:
        for line in lines:
            word = line.strip()
            if word.isalpha() and word.islower():
                seen.setdefault(word)
                if limit is not None and len(seen) >= limit:
                    break
    return list(seen)


@dataclass
class Lookup:
    """What the index answered for one query word."""

    word: str
    nearest: list[tuple[str, int]]
    within_one: list[str]
    within_two: list[str]
    distance_calls: int


def look_up(words: Sequence[str], queries: Sequence[str], metric: EditDistance, k: int = 3) -> list[Lookup]:
    """Builds an index of the words and answers, for each query, its k nearest and the words 1 and 2 edits away."""
    calls = 0

    def counted(a: str, b: str) -> int:
        nonlocal calls
        calls += 1
        return metric(a, b)

    index = zelk.Index(counted)
    ids = index.add_many(words)
    word_of = dict(zip(ids.tolist(), words))
    found = []
    for query in queries:
        calls = 0
        distances, near = index.query(query, k=k)
        nearest = [(word_of[int(i)], int(d)) for d, i in zip(distances, near)]
        _, one = index.query_radius(query, 1)
        _, two = index.query_radius(query, 2)
        found.append(Lookup(query, nearest, sorted(word_of[int(i)] for i in one),
                            sorted(word_of[int(i)] for i in two), calls))
    return found


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Nearest words under edit distance.")
    parser.add_argument("queries", nargs="*", help="words to look up (default: a few misspelt words of the list)")
    parser.add_argument("--words", type=int, default=20000, help="how many words to index (default 20000)")
    parser.add_argument("--word-file", type=Path, default=DEBIAN_WORDS if DEBIAN_WORDS.exists() else None,
                        help="a word-per-line file (default: Debian's list when installed, else made-up words)")
    args = parser.parse_args(argv)

    if args.word_file is not None:
        words, source = read_words(args.word_file, args.words), str(args.word_file)
    else:
        words, source = made_up_words(args.words), "made-up words"
    queries = args.queries or misspell(words, 5)
    metric, implementation = fastest_edit_distance()
    print(f"{len(words)} words from {source}, edit distance in {implementation}")

    start = time.perf_counter()
    lookups = look_up(words, queries, metric)
    print(f"indexed and searched in {time.perf_counter() - start:.2f} s")
    for found in lookups:
        nearest = ", ".join(f"{w} ({d})" for w, d in found.nearest)
        print(f"\n{found.word}: nearest {nearest}")
        print(f"  within one edit:  {' '.join(found.within_one) or '-'}")
        print(f"  within two edits: {len(found.within_two)} words, e.g. {' '.join(found.within_two[:8]) or '-'}")
        print(f"  {found.distance_calls} distance calls for the three queries, against {3 * len(words)} for a scan")


if __name__ == "__main__":
    main()
