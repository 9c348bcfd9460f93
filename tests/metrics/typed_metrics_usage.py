"""A user's script, fully typed, that uses zelk.metrics; checked with mypy --strict."""

from __future__ import annotations

import ctypes
import pickle

import numpy as np
import numpy.typing as npt

from zelk import metrics


def main() -> None:
    metric: metrics.Metric = metrics.get("cityblock")
    d: float = metric([0.0, 1.0], np.array([2.0, 3.0]))
    rows: npt.NDArray[np.float64] = np.zeros((3, 2))
    many: npt.NDArray[np.float64] = metrics.minkowski(3).distances([1.0, 1.0], rows)
    table: npt.NDArray[np.float64] = metrics.levenshtein.pairwise(["ab"], ["ba", "abc"])
    name: str = metric.name
    description: dict[str, object] = metrics.minkowski(2.5).description
    again: metrics.Metric = pickle.loads(pickle.dumps(metrics.get(description)))
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                                 ctypes.c_ssize_t)
    own: metrics.Metric = metrics.compiled(prototype(lambda a, b, n: abs(a[0] - b[0])))
    assert (d, many.shape, table.shape, name, again, own([1.0], [3.0])) == (
        4.0, (3,), (1, 2), "manhattan", metrics.minkowski(2.5), 2.0)


if __name__ == "__main__":
    main()
