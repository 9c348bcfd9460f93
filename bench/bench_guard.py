"""What the per-index guard costs a call that finds the index free.

Times, in one run and best of several rounds, `index.size()` (a guarded call that does almost nothing
else) beside `len(vector)` of a handle (a call of the same module through the same dispatcher, without
the guard), and `nearest` on a one-point index beside the metric's own cost. Run it against two builds
to compare guards:

    .venv/bin/python bench/bench_guard.py
    PYTHONPATH=/path/to/other/site .venv/bin/python bench/bench_guard.py
"""

import math
import timeit

import _zelk


def best(statement, namespace, number=1_000_000, rounds=7):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=rounds)) / number


def main():
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    handle = index.add([0.5, 0.5])
    namespace = {"index": index, "handle": handle, "q": [0.1, 0.2]}
    ns = 1e9
    size = best("index.size()", namespace)
    length = best("len(handle)", namespace)
    nearest = best("index.nearest(q)", namespace, number=200_000)
    print(f"_zelk from {_zelk.__file__}")
    print(f"index.size()      {size * ns:6.1f} ns")
    print(f"len(handle)       {length * ns:6.1f} ns   (no guard)")
    print(f"  difference      {(size - length) * ns:6.1f} ns")
    print(f"index.nearest(q)  {nearest * ns:6.1f} ns   (one point, math.dist)")


if __name__ == "__main__":
    main()
