"""Build an index of words under edit distance, query it, save it and load it back."""

import os
import random
import tempfile

import zelk


def levenshtein(a: str, b: str) -> int:
    """The number of single-letter insertions, deletions and substitutions from a to b."""
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def main() -> None:
    rng = random.Random(7)
    words = ["".join(rng.choice("acgt") for _ in range(rng.randint(4, 10))) for _ in range(2000)]

    index = zelk.Index(levenshtein)
    ids = index.add_many(words)
    extra = index.add("gattaca")
    print(index)

    distances, found = index.query("gattaca", k=5)
    print(f"5 nearest to 'gattaca': {[index[i] for i in found]} at distances {distances.tolist()}")

    distances, found = index.query_radius(words[1], 2)
    print(f"{len(found)} words within 2 edits of {words[1]!r}")

    distances, found = index.query_many(["aaaa", "cccc"], k=3)
    print(f"3 nearest to 'aaaa' and 'cccc': ids {found.tolist()}")

    index.remove(extra)
    index.remove(int(ids[0]))
    print(f"after two removals: {len(index)} words")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "words.zelk")
        index.save(path)
        restored = zelk.Index.load(path, levenshtein)
        same = all(
            (a == b).all() for a, b in zip(restored.query("gattaca", k=5), index.query("gattaca", k=5))
        )
        print(f"reloaded {len(restored)} words from {os.path.getsize(path)} bytes; same answers: {same}")


if __name__ == "__main__":
    main()
