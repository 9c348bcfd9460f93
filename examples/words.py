"""Words under edit distance: the nearest words to a misspelling, and every word one or two edits away.

    python examples/words.py                  # Debian's word list, else the english-words package's, else made-up words
    python examples/words.py speling mashine recieve
    python examples/words.py --words 5000 speling

The metric is the number of single-character insertions, deletions and
substitutions between two words (Levenshtein distance), a metric on strings, so the
answers are exact. The C-speed `Levenshtein` package is used when installed
(`pip install 'zelk[examples]'`), a pure-Python one otherwise; both give the same
numbers. With the package the whole list is indexed; the pure-Python metric is
some twenty times slower, so it indexes a sample of 5,000 words drawn from the
whole list. A sample (and --words N takes one) also holds every word of the list
within two edits of a query, so that the answers within two edits are the list's own.
"""

from __future__ import annotations

import random
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import zelk
from _arguments import Parser, readable_file, whole_number
from _output import counted, show_progress

DEBIAN_WORDS = Path("/usr/share/dict/words")
SAMPLE_FOR_PURE_PYTHON = 5000
LETTERS = "abcdefghijklmnopqrstuvwxyz"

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
    queries = []
    for word in rng.sample([w for w in words if len(w) >= 4], count):
        i = rng.randrange(len(word))
        queries.append(rng.choice([
            word[:i] + rng.choice(LETTERS) + word[i + 1:],
            word[:i] + word[i + 1:],
            word[:i] + rng.choice(LETTERS) + word[i:],
        ]))
    return queries


def packaged_words() -> list[str] | None:
    """The lower-case alphabetic words of the `english-words` package (its GCIDE list), when installed."""
    try:
        from english_words import get_english_words_set
    except ImportError:
        return None
    return sorted(w for w in get_english_words_set(["gcide"], lower=True) if w.isalpha() and w.islower())


def read_words(path: Path) -> list[str]:
    """Lower-case alphabetic words of a word-per-line file, without duplicates, in file order."""
    seen: dict[str, None] = {}
    with path.open(encoding="utf-8", errors="replace") as lines:
        for line in lines:
            word = line.strip()
            if word.isalpha() and word.islower():
                seen.setdefault(word)
    return list(seen)


def one_edit(word: str) -> set[str]:
    """Every string one insertion, deletion or substitution of a lower-case letter away from ``word``."""
    splits = [(word[:i], word[i:]) for i in range(len(word) + 1)]
    return ({a + b[1:] for a, b in splits if b}
            | {a + c + b[1:] for a, b in splits if b for c in LETTERS}
            | {a + c + b for a, b in splits for c in LETTERS})


def within_two_edits(queries: Sequence[str], words: Sequence[str]) -> set[str]:
    """The words within two edits of a query, found by spelling out the edits rather than by the metric."""
    vocabulary = set(words)
    found: set[str] = set()
    for query in queries:
        near = one_edit(query) | {query}
        for string in near:
            found |= vocabulary.intersection(one_edit(string))
        found |= vocabulary.intersection(near)
    return found


def sample(words: Sequence[str], count: int, queries: Sequence[str], seed: int = 3) -> list[str]:
    """``count`` words drawn from the whole list, with every word within two edits of a query, in list order."""
    if count >= len(words):
        return list(words)
    drawn = set(random.Random(seed).sample(list(words), count)) | within_two_edits(queries, words)
    return [w for w in words if w in drawn]


@dataclass
class Lookup:
    """What the index answered for one query word."""

    word: str
    nearest: list[tuple[str, int]]
    within_one: list[str]
    within_two: list[str]
    distance_calls: int


def look_up(words: Sequence[str], queries: Sequence[str], metric: EditDistance, k: int = 3,
            progress: bool = False) -> list[Lookup]:
    """Builds an index of the words and answers, for each query, its k nearest and the words 1 and 2 edits away."""
    calls = 0

    def counting(a: str, b: str) -> int:
        nonlocal calls
        calls += 1
        return metric(a, b)

    index = zelk.Index(counting)
    ids = index.add_many(words, progress=progress)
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
    parser = Parser(description="Nearest words under edit distance.")
    parser.add_argument("queries", nargs="*", help="words to look up (default: a few misspelt words of the list)")
    parser.add_argument("--words", type=whole_number(1), help="how many words to index (default: all with the Levenshtein "
                        f"package, else {SAMPLE_FOR_PURE_PYTHON}), drawn from the whole list")
    parser.add_argument("--word-file", type=readable_file, default=DEBIAN_WORDS if DEBIAN_WORDS.exists() else None,
                        help="a word-per-line file (default: Debian's list when installed, else the "
                        "english-words package's, else made-up words)")
    args = parser.parse_args(argv)

    metric, implementation = fastest_edit_distance()
    count = args.words
    if count is None and metric is levenshtein:
        count = SAMPLE_FOR_PURE_PYTHON
    packaged = None if args.word_file is not None else packaged_words()
    if args.word_file is not None:
        every_word, source = read_words(args.word_file), str(args.word_file)
    elif packaged:
        every_word, source = packaged, "the english-words package"
    else:
        every_word, source = made_up_words(count or 20000), "made-up words"
        print(f"(no word list at {DEBIAN_WORDS} and no english-words package: made-up words instead; "
              "pip install 'zelk[examples]' or Debian's wamerican brings a list)")
    queries = [q.lower() for q in args.queries] or misspell(every_word, 5)
    words = every_word if count is None else sample(every_word, count, queries)
    if len(words) == len(every_word):
        print(f"{counted(len(words), 'word')} from {source}, edit distance in {implementation}")
    else:
        print(f"{len(words)} of the {counted(len(every_word), 'word')} from {source} (a sample of {count}, and "
              f"every word within two edits of a query), edit distance in {implementation}")

    start = time.perf_counter()
    lookups = look_up(words, queries, metric, progress=show_progress())
    print(f"indexed and searched in {time.perf_counter() - start:.2f} s")
    for found in lookups:
        nearest = ", ".join(f"{w} ({d})" for w, d in found.nearest)
        print(f"\n{found.word}: nearest {nearest}")
        print(f"  within one edit:  {' '.join(found.within_one) or '-'}")
        two = f", e.g. {' '.join(found.within_two[:8])}" if found.within_two else ""
        print(f"  within two edits: {counted(len(found.within_two), 'word')}{two}")
        print(f"  {counted(found.distance_calls, 'distance call')} for the three queries, "
              f"against {3 * len(words)} for a scan")


if __name__ == "__main__":
    main()
