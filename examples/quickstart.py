"""Build an index with a Python metric, query it, save it and load it back."""

import math
import os
import random
import tempfile

import numpy as np

import _zelk


def euclidean(a, b):
    return math.dist(a, b)


def main():
    rng = random.Random(7)
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(euclidean)

    handles = index.add_list(np.array([[rng.random() for _ in range(3)] for _ in range(2000)]))
    extra = index.add([0.5, 0.5, 0.5])
    print(f"stored {index.size()} points")

    i, coords = index.nearest([0.5, 0.5, 0.51])
    print(f"nearest to (0.5, 0.5, 0.51): dataset index {i}, coordinates {coords}")

    indices, arrays = index.nearest_k([0.1, 0.2, 0.3], 5)
    print(f"5 nearest to (0.1, 0.2, 0.3): {indices}")

    indices, arrays = index.nearest_r([0.9, 0.9, 0.9], 0.1)
    print(f"{len(indices)} points within 0.1 of (0.9, 0.9, 0.9)")

    index.remove(extra)
    index.remove(handles[0])
    print(f"after two removals: {index.size()} points")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.txt")
        index.save(path)
        restored = _zelk.NearestNeighborsGNAT()
        restored.set_distance_function(euclidean)
        restored.load(path)
        query = [0.1, 0.2, 0.3]
        same = restored.nearest_k(query, 5)[0] == index.nearest_k(query, 5)[0]
        print(f"reloaded {restored.size()} points from {os.path.getsize(path)} bytes; same answers: {same}")


if __name__ == "__main__":
    main()
