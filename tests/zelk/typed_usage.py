"""A user's script, fully typed, that uses every method of zelk.Index; checked with mypy --strict."""

from __future__ import annotations

import copy
import pathlib
import pickle
import tempfile

import numpy as np
import numpy.typing as npt

import zelk


def hamming(a: str, b: str) -> int:
    return sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))


def main() -> None:
    index: zelk.Index[str] = zelk.Index(hamming, degree=4, leaf_size=10, seed=3)
    first: int = index.add("karolin")
    ids: npt.NDArray[np.int64] = index.add_many(["kathrin", "kerstin", "karlin"])
    removed: bool = index.remove(int(ids[0]))
    size: int = len(index)
    present: bool = first in index
    word: str = index[first]
    every: npt.NDArray[np.int64] = index.ids()
    distances: npt.NDArray[np.float64]
    neighbours: npt.NDArray[np.int64]
    distances, neighbours = index.query("karlina", k=2)
    distances, neighbours = index.query_many(["karl", "kerst"], k=3)
    distances, neighbours = index.query_radius("karolin", 2.0)
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "words.zelk"
        index.save(path)
        index.save(str(path))
        loaded: zelk.Index[str] = zelk.Index.load(path, hamming)
        also: zelk.Index[str] = zelk.Index.load(str(path).encode(), hamming, allow_pickle=False)
    twin: zelk.Index[str] = pickle.loads(pickle.dumps(index))
    other: zelk.Index[str] = copy.deepcopy(index)
    text: str = repr(index)
    print(removed, size, present, word, every, distances, neighbours, loaded, also, twin, other, text)


if __name__ == "__main__":
    main()
