"""A metric of your own, compiled with numba: nearest robot-arm poses on a torus of joint angles.

Each pose is a row of joint angles in radians; two angles that differ by a full turn are the same
angle, so the distance between poses measures each joint the short way round. numba compiles it
to a C function, `zelk.metrics.compiled` makes it a metric that runs from C++, and `distances`
finds the nearest poses by brute force. Needs the numba extra: `pip install zelk[numba]`.
"""

from __future__ import annotations

import math
import time
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
from numba import cfunc

from zelk import metrics
from _arguments import Parser, whole_number

TURN = 2.0 * math.pi


@cfunc("float64(CPointer(float64), CPointer(float64), intp)")
def torus_distance(a, b, n):  # type: ignore[no-untyped-def]
    total = 0.0
    for i in range(n):
        d = abs(a[i] - b[i]) % TURN
        d = min(d, TURN - d)
        total += d * d
    return math.sqrt(total)


def torus_distance_in_python(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> float:
    """The same metric as plain Python, for comparison."""
    total = 0.0
    for x, y in zip(a.tolist(), b.tolist()):
        d = abs(x - y) % TURN
        d = min(d, TURN - d)
        total += d * d
    return math.sqrt(total)


def nearest(metric: metrics.Metric, poses: npt.NDArray[np.float64], query: npt.NDArray[np.float64], k: int
            ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The k nearest poses to query, by brute force: (distances, row numbers), nearest first."""
    distances = metric.distances(query, poses)
    nearest_k = np.argpartition(distances, k - 1)[:k] if k < len(distances) else np.arange(len(distances))
    order = nearest_k[np.lexsort((nearest_k, distances[nearest_k]))]  # by distance, then row
    return distances[order], order.astype(np.int64)


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="Nearest robot-arm poses under a metric compiled with numba.")
    parser.add_argument("--poses", type=whole_number(1), default=100_000)
    parser.add_argument("--joints", type=whole_number(1), default=6)
    parser.add_argument("--queries", type=whole_number(1), default=5)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(1)
    poses = rng.uniform(-math.pi, math.pi, size=(args.poses, args.joints))
    queries = rng.uniform(-3 * math.pi, 3 * math.pi, size=(args.queries, args.joints))  # any turn
    metric = metrics.compiled(torus_distance)

    start = time.perf_counter()
    for query in queries:
        distances, rows = nearest(metric, poses, query, k=3)
        print(f"nearest to {np.round(query, 2)}: rows {rows.tolist()} at {np.round(distances, 4).tolist()}")
    compiled_time = (time.perf_counter() - start) / len(queries)

    sample = poses[: min(len(poses), 10_000)]
    start = time.perf_counter()
    in_python = [torus_distance_in_python(queries[0], pose) for pose in sample]
    python_time = (time.perf_counter() - start) * len(poses) / len(sample)
    assert np.allclose(in_python, metric.distances(queries[0], sample), rtol=1e-12)
    print(f"{len(poses):,} poses: {compiled_time * 1e3:.1f} ms a query compiled, "
          f"{python_time * 1e3:.0f} ms with the metric in Python ({python_time / compiled_time:.0f}x)")


if __name__ == "__main__":
    main()
