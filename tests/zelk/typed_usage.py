"""A user's script, fully typed, that uses every method of zelk.Index and the scikit-learn estimators;
checked with mypy --strict."""

from __future__ import annotations

import copy
import pathlib
import pickle
import tempfile

import numpy as np
import numpy.typing as npt

import zelk
from zelk.sklearn import KNeighborsTransformer, NearestNeighbors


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
    estimators()


def estimators() -> None:
    words = ["karolin", "kathrin", "kerstin", "karlin"]
    neighbours = NearestNeighbors(metric=hamming, n_neighbors=1, radius=2.0, leaf_size=2).fit(words)
    distances: npt.NDArray[np.float64]
    ids: npt.NDArray[np.int64]
    distances, ids = neighbours.kneighbors(["karl"])
    ids = neighbours.kneighbors(return_distance=False)
    ids = neighbours.kneighbors(None, 2, False)
    within: npt.NDArray[np.object_]
    near: npt.NDArray[np.object_]
    within, near = neighbours.radius_neighbors(sort_results=True)
    near = neighbours.radius_neighbors(["karl"], return_distance=False)
    graph = neighbours.radius_neighbors_graph(mode="distance") + neighbours.kneighbors_graph()
    transformer: KNeighborsTransformer = KNeighborsTransformer(metric=hamming, n_neighbors=2).fit(words)
    print(distances, ids, within, near, graph, transformer.transform(words), transformer.get_params())


if __name__ == "__main__":
    main()
