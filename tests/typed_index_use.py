"""A typed script over zelk.Index's constructors, for type checkers: the point type follows from the metric."""

import math
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

import zelk


def dist(a: tuple[float, float], b: tuple[float, float]) -> float:
    return math.dist(a, b)


words = zelk.Index("levenshtein")
assert_type(words, zelk.Index[str])
assert_type(words[0], str)
assert_type(zelk.Index.load("words.zelk", "levenshtein"), zelk.Index[str])

vectors = zelk.Index("euclidean", leaf_size=20)
vectors.add([0.0, 1.0])
vectors.add(np.zeros(2))
vectors.add_many(np.zeros((3, 2)))
vectors.query((0.5, 0.5), k=2)
assert_type(vectors[0], npt.NDArray[np.float64])
assert_type(vectors[[0, 1]], list[npt.NDArray[np.float64]])

points = zelk.Index(dist)
assert_type(points, zelk.Index[tuple[float, float]])
assert_type(points[0], tuple[float, float])
assert_type(zelk.Index.load("points.zelk", dist), zelk.Index[tuple[float, float]])

assert_type(zelk.Index({"name": "minkowski", "p": 3}), zelk.Index[Any])
assert_type(zelk.Index.load("any.zelk"), zelk.Index[Any])
