"""Words under the compiled edit distance, then a metric of your own in Python: queries, removal, save and load."""

import os
import random
import tempfile
from collections.abc import Sequence

import zelk
from _arguments import Parser


def jaccard(a: frozenset[str], b: frozenset[str]) -> float:
    """The Jaccard distance of two sets: the share of their union that is not in both."""
    union = len(a | b)
    return 1.0 - len(a & b) / union if union else 0.0


def main(argv: Sequence[str] | None = None) -> None:
    Parser(description=__doc__).parse_args(argv)
    rng = random.Random(7)
    words = ["".join(rng.choice("acgt") for _ in range(rng.randint(4, 10))) for _ in range(2000)]

    index = zelk.Index("levenshtein")  # compiled: the words are held, and measured, in C++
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
        restored = zelk.Index.load(path)  # the file records the compiled metric
        same = all(
            (a == b).all() for a, b in zip(restored.query("gattaca", k=5), index.query("gattaca", k=5))
        )
        print(f"reloaded {len(restored)} words from {os.path.getsize(path)} bytes; same answers: {same}")

    # Any metric space: a Python function on any objects, here sets of tags.
    tags = zelk.Index(jaccard)
    shapes = [frozenset(rng.sample(["red", "blue", "round", "square", "small", "large"], 3)) for _ in range(200)]
    tags.add_many(shapes)
    distances, found = tags.query(frozenset({"red", "round"}), k=3)
    print(f"3 nearest to {{'red', 'round'}}: {[sorted(tags[i]) for i in found]} at {distances.round(3).tolist()}")


if __name__ == "__main__":
    main()
