"""A typed script over the whole module, for type checkers: every assert_type must hold."""

from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import _zelk

index = _zelk.NearestNeighborsGNAT(degree=4, rebalancing=True)
index.set_distance_function(lambda a, b: sum((x - y) ** 2 for x, y in zip(a, b)) ** 0.5)
index.set_seed(3)
handle = index.add([1.0, 2.0])
assert_type(handle, _zelk.Vector)
assert_type(index.add_list(np.zeros((3, 2))), list[_zelk.Vector])
assert_type(index.add_list([[0, 1], np.ones(2)]), list[_zelk.Vector])
assert_type(index.nearest(np.array([1.0, 2.0])), tuple[int, NDArray[np.float64]])
indices, arrays = index.nearest_k([0, 0], 2)
assert_type(indices, list[int])
assert_type(arrays, list[NDArray[np.float64]])
assert_type(index.nearest_r([0.0, 0.0], 0.5), tuple[list[int], list[NDArray[np.float64]]])
assert_type(index.list(), list[NDArray[np.float64]])
assert_type(index.size(), int)
assert_type(handle[0], float)
assert_type(len(handle), int)
assert_type([x for x in handle], list[float])
assert_type(repr(handle), str)
handle.push_back(3.0)
assert_type(index.remove(handle), bool)
assert_type(index.remove(None), bool)
index.save("index.txt")
index.load(b"index.txt")
index.clear()
