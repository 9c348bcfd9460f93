"""The checks of a call's arguments that zelk.Index and zelk.dask.ShardedIndex share."""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from typing import Any

import numpy as np


def k(value: object) -> int:
    """The number of neighbours asked for."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"k must be a non-negative int, got {value!r}")
    return int(value)


def radius(value: object) -> float:
    """The radius of a radius search."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"r must be a real number, got {type(value).__name__}")
    r = float(value)
    if math.isnan(r) or r < 0.0:
        raise ValueError(f"r must be a non-negative number, got {r!r}")
    return r


def batch(points: object, what: str) -> list[Any]:
    """The points of a batch; the rows of a 2-D array become 1-D float64 arrays."""
    if isinstance(points, np.ndarray):
        if points.ndim == 2:
            return list(np.array(points, dtype=np.float64))
        return list(points)
    if isinstance(points, (str, bytes)):
        raise TypeError(f"{what} must be an iterable of points; a single {type(points).__name__} is one point")
    if not isinstance(points, Iterable):
        raise TypeError(f"{what} must be an iterable of points, got {type(points).__name__}")
    return list(points)
