"""The checks of a call's arguments: zelk.Index's, and those it shares with zelk.dask.ShardedIndex."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Iterable
from typing import Any, Final

import numpy as np

from zelk import metrics

UINT32_MAX: Final = 2**32 - 1
# The last id an index hands out.
MAX_ID: Final = 2**63 - 1


def count(name: str, value: object, low: int = 0) -> int:
    """A count the tree takes as a 32-bit unsigned int, at least ``low``."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    number = int(value)
    if not low <= number <= UINT32_MAX:
        raise ValueError(f"{name} must be in {low}..{UINT32_MAX}, got {number}")
    return number


def workers(workers: object, compiled: bool) -> int:
    """The number of threads of a batch of queries: -1 is every core this process may use."""
    if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)):
        raise TypeError(f"workers must be an int, got {type(workers).__name__}")
    threads = len(os.sched_getaffinity(0)) if workers == -1 else int(workers)
    if not 1 <= threads <= UINT32_MAX:
        raise ValueError(f"workers must be -1 or at least 1, got {workers}")
    if threads != 1 and not compiled:
        raise ValueError(
            f"workers must be 1 with a Python metric, which runs under the interpreter lock; got {workers}"
        )
    return threads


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


def compiled_batch(points: object, what: str) -> Any:
    """A batch for a compiled metric, which the engine reads whole: arrays and sequences as they are."""
    if isinstance(points, (np.ndarray, list, tuple)):
        return points
    return batch(points, what)


def compiled_metric(metric: object) -> metrics.Metric | None:
    """The compiled metric that ``metric`` names (a name, a description or the metric), or None for a callable."""
    if isinstance(metric, (str, metrics.Metric)) or (isinstance(metric, dict) and "name" in metric):
        return metrics.get(metric)
    return None


def loaded_metric(saved: object, given: object, name: str) -> Any:
    """The metric to load a file with: the compiled metric it records, or the Python metric given.

    ``saved`` is what the file records: a compiled metric's description, or for a Python metric its
    name (None where a file records none). A built-in metric needs nothing given; one given must be
    the same (else ValueError), and a Python metric must be given.
    """
    if isinstance(saved, dict):
        return _recorded(saved, given, name)
    what = "a Python metric" if saved is None else f"the Python metric {saved!r}"
    if isinstance(given, (str, metrics.Metric)):
        raise ValueError(f"{name} was saved with {what}, not with {given!r}")
    if not callable(given):
        raise TypeError(f"metric must be callable, got {type(given).__name__}: {name} was saved with {what}, which load needs")
    return given


def _recorded(saved: dict[str, Any], given: object, name: str) -> metrics.Metric:
    """The compiled metric a file records, checked against the one given (if any)."""
    if given is None:
        if saved.get("name") == "compiled":
            raise ValueError(
                f"{name} was saved with a compiled metric of your own function, which a file cannot hold: "
                "pass it again, as zelk.metrics.compiled(function)"
            )
        try:
            return metrics.get(saved)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{name}: unknown metric {saved!r}: {exc}") from exc
    try:
        metric = compiled_metric(given)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} was saved with metric {saved!r}, not {given!r}: {exc}") from exc
    if metric is None or metric.description != saved:
        raise ValueError(f"{name} was saved with metric {saved!r}, not {given!r}")
    return metric
