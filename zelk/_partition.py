"""Which shard of a sharded index a point lives on, and which shards a query must ask.

A metric index answers a query with work that grows slowly with its size, so shards that each hold
a random share of the points all do nearly a whole query's work. Here the shards split the space
instead: each shard has a pivot, a point lives on the shard whose pivot is nearest to it (after a
weight per shard that keeps the shards about the same size), and a query asks its own shard for its
k nearest first. Their distance bounds the answer; the other shards are asked only if their points
can lie that near, which the range of their points' distances to each pivot tells (the triangle
inequality). The answers do not depend on where the points live, only the work does.

A :class:`Partition` is a value: placing points returns a new one, which the caller keeps only once
the points are in their shards.
"""

from __future__ import annotations

import io
import math
import sys
from collections.abc import Callable, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from zelk import _file, metrics

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]

# Below this many points per shard a batch says too little about the space to move the weights.
_BALANCE_MIN: Final = 32
_BALANCE_SAMPLE: Final = 8192
_BALANCE_ROUNDS: Final = 150
# Ties of a metric with few values (edit distances) are broken at random by a jitter this small
# against the spread of the distances; without it no weight could split a tie between two shards.
_JITTER: Final = 0.01
# The shard bounds hold for exact arithmetic; a metric in floating point can miss the triangle
# inequality by rounding errors, so a shard is skipped only when it is clear of the query by more
# than this fraction of the distances involved.
_SLACK: Final = 2.0**-30
_SEED: Final = 20261218
# Distances may reach the largest double, where sums of them and the jitter overflow: such a sum is
# +inf, which bounds nothing (the shard is asked) and places last, as the arithmetic gives it.
_saturating: Final = np.errstate(over="ignore")


def distances(metric: Callable[[Any, Any], Any], points: Sequence[Any] | npt.NDArray[Any], pivots: Sequence[Any]) -> Floats:
    """metric(point, pivot) for every point and pivot, as a (points, pivots) array."""
    if isinstance(metric, metrics.Metric):
        # One call of the kernel, with the values metric(point, pivot) has, and its checks of every point.
        return metric.pairwise(points, pivots).reshape(len(points), len(pivots))
    table = [[metric(point, pivot) for pivot in pivots] for point in points]
    return np.array(table, dtype=np.float64).reshape(len(points), len(pivots))


class Partition:
    """The pivots of the shards, their weights and the ranges of each shard's distances to each pivot.

    ``low[i, j]`` and ``high[i, j]`` bound the distance of every point ever placed on shard j to pivot
    i; a shard that never held a point has an empty range, and the distances of its points to a pivot
    not chosen yet are unknown (range 0 to inf). Removals leave the ranges as they are: wider than
    needed is still right.

    With ``round_robin`` there are no pivots: point i lives on shard i % shards and every query asks
    every shard, which spreads the work evenly where the space has no regions to split.
    """

    def __init__(
        self, shards: int, pivots: Sequence[Any] = (), *, weights: Floats | None = None,
        low: Floats | None = None, high: Floats | None = None, spread: float = 0.0, round_robin: bool = False,
    ) -> None:
        self.shards = shards
        self.pivots = list(pivots)
        self.weights = np.zeros(shards) if weights is None else weights
        self.low = np.full((shards, shards), np.inf) if low is None else low
        self.high = np.full((shards, shards), -np.inf) if high is None else high
        self.spread = spread
        self.round_robin = round_robin

    @classmethod
    def unmeasured(cls, shards: int, held: npt.NDArray[np.bool_]) -> Partition:
        """A round-robin partition over shards some of which already hold points (of an older save)."""
        low, high = np.full((shards, shards), np.inf), np.full((shards, shards), -np.inf)
        low[:, held], high[:, held] = 0.0, np.inf
        return cls(shards, low=low, high=high, round_robin=True)

    def _held(self) -> npt.NDArray[np.bool_]:
        """Which shards ever held a point."""
        return np.asarray((self.low <= self.high).any(axis=0), bool)

    def _copy(self) -> Partition:
        return Partition(self.shards, self.pivots, weights=self.weights.copy(), low=self.low.copy(),
                         high=self.high.copy(), spread=self.spread, round_robin=self.round_robin)

    # -- placing points --------------------------------------------------------------------------

    def with_pivots_from(self, points: Sequence[Any] | npt.NDArray[Any], first_id: int) -> Partition:
        """This partition with pivots chosen at random among the points, while it lacks some."""
        wanted = self.shards - len(self.pivots)
        if wanted <= 0 or len(points) == 0 or self.round_robin:
            return self
        rng = np.random.default_rng([_SEED, first_id])
        chosen = np.sort(rng.choice(len(points), min(wanted, len(points)), replace=False))
        grown = self._copy()
        # A row of a batch's array is copied: a view would keep the whole batch alive.
        grown.pivots += [_own(points[row]) for row in chosen.tolist()]
        return grown

    def wants_fit(self, count: int) -> bool:
        """Whether a batch of count points should first fit the partition (see :meth:`fitted`)."""
        return not self.round_robin and (self.spread == 0.0 or count >= _BALANCE_MIN * len(self.pivots))

    @staticmethod
    def sample(count: int, first_id: int) -> Ints:
        """The rows of a batch of count points that :meth:`fitted` needs to see."""
        if count <= _BALANCE_SAMPLE:
            return np.arange(count, dtype=np.int64)
        rng = np.random.default_rng([_SEED + 2, first_id])
        return np.sort(rng.choice(count, _BALANCE_SAMPLE, replace=False)).astype(np.int64)

    @_saturating
    def fitted(self, d: Floats, first_id: int) -> Partition:
        """This partition fitted to a batch, given the distances d of (a sample of) it to the pivots.

        The first batch sets the scale of the distances; a large one moves the weights so that it
        splits evenly over the shards with pivots.
        """
        grown = self._copy()
        known = _known(d)
        if grown.spread == 0.0:
            # Until distances differ (a first point alone), the scale is unknown: no jitter, no weights.
            grown.spread = _spread(known[np.isfinite(known)])
        count = len(self.pivots)
        if grown.spread > 0 and len(d) >= _BALANCE_MIN * count:
            grown.weights[:count] = _balanced(grown._keyed(known, first_id), grown.weights[:count], grown.spread)
        return grown

    def _keyed(self, known: Floats, first_id: int) -> Floats:
        rng = np.random.default_rng([_SEED + 1, first_id])
        return known + _JITTER * self.spread * rng.random(known.shape)

    @_saturating
    def place(self, d: Floats, first_id: int) -> Ints:
        """The shard of each point of a batch whose first id is first_id, given its distances d to the pivots."""
        if self.round_robin:
            return (first_id + np.arange(len(d), dtype=np.int64)) % self.shards
        if not self.pivots:
            raise ValueError("points cannot be placed before the partition has pivots")
        keyed = self._keyed(_known(d), first_id)
        return np.asarray(np.argmin(keyed + self.weights[: len(self.pivots)], axis=1), np.int64)

    def reach(self, d: Floats, homes: Ints) -> tuple[Floats, Floats]:
        """The least and greatest distance to each pivot (rows) of the points placed on each shard (columns).

        The rows of pivots not chosen yet say 0 to inf for the shards that hold points.
        """
        count = len(self.pivots)
        low = np.full((self.shards, self.shards), np.inf)
        high = np.full((self.shards, self.shards), -np.inf)
        if len(d) == 0:
            return low, high
        held = np.unique(homes)
        low[count:, held], high[count:, held] = 0.0, np.inf
        order = np.argsort(homes, kind="stable")
        by_shard = homes[order]
        starts = np.flatnonzero(np.r_[True, by_shard[1:] != by_shard[:-1]])
        shards = by_shard[starts]
        # A distance that is not a number bounds nothing: that shard's range opens wide.
        nan = np.isnan(d)
        if count:
            low[:count, shards] = np.minimum.reduceat(np.where(nan, -np.inf, d)[order], starts).T
            high[:count, shards] = np.maximum.reduceat(np.where(nan, np.inf, d)[order], starts).T
        return low, high

    def with_reach(self, low: Floats, high: Floats) -> Partition:
        """This partition with the shards' ranges widened to hold points of the given :meth:`reach`."""
        grown = self._copy()
        grown.low = np.minimum(grown.low, low)
        grown.high = np.maximum(grown.high, high)
        return grown

    def placed(self, d: Floats, first_id: int) -> tuple[Ints, Partition]:
        """The shard of each point of a batch, and this partition fitted to it and holding it."""
        fitted = self.fitted(d, first_id)
        homes = fitted.place(d, first_id)
        return homes, fitted.with_reach(*fitted.reach(d, homes))

    # -- asking shards ---------------------------------------------------------------------------

    @_saturating
    def homes(self, d: Floats) -> Ints:
        """The shard each query asks first: the one it would be placed on (or any, without pivots)."""
        if not self.pivots:
            return np.arange(len(d), dtype=np.int64) % self.shards
        return np.asarray(np.argmin(_known(d) + self.weights[: len(self.pivots)], axis=1), np.int64)

    @_saturating
    def may_hold(self, d: Floats, radii: Floats, shard: int) -> npt.NDArray[np.bool_]:
        """For each query, whether shard may hold a point within its radius (d: its distances to the pivots)."""
        count = len(self.pivots)
        if not self._held()[shard]:
            return np.zeros(len(d), bool)
        if count == 0:
            return np.ones(len(d), bool)
        low, high = self.low[:count, shard], self.high[:count, shard]
        with np.errstate(invalid="ignore"):  # inf - inf: no bound, and the comparisons say so
            # Rounding errors scale with the distances to the pivots as well as with the radius.
            r = radii[:, None] + _SLACK * (radii[:, None] + np.abs(d))
            clear = (d + r < low) | (d - r > high)
        return np.asarray(~clear.any(axis=1), bool)

    # -- files -----------------------------------------------------------------------------------

    def arrays(self) -> bytes:
        """The numbers of the partition (not its pivots) as an .npz file's bytes."""
        buffer = io.BytesIO()
        np.savez(buffer, weights=self.weights, low=self.low, high=self.high, spread=np.float64(self.spread),
                 round_robin=np.bool_(self.round_robin))
        return buffer.getvalue()

    @classmethod
    def from_arrays(
        cls, shards: int, pivots: Sequence[Any], data: bytes, name: str, held: npt.NDArray[np.bool_] | None = None,
    ) -> Partition:
        """The partition saved by :meth:`arrays`; ValueError naming the file if it does not fit.

        ``held`` marks the shards that hold points: each of their ranges holds at least one distance.
        """
        fields = _read_arrays(data, name)
        shapes = {"weights": (shards,), "low": (shards, shards), "high": (shards, shards), "spread": (),
                  "round_robin": ()}
        for key, shape in shapes.items():
            dtype = np.bool_ if key == "round_robin" else np.float64
            if fields[key].dtype != dtype or fields[key].shape != shape:
                raise ValueError(f"{name}: expected {key} of {np.dtype(dtype)} and shape {shape}, "
                                 f"found {fields[key].dtype} of shape {fields[key].shape}")
        spread = float(fields["spread"])
        finite = np.all(np.isfinite(fields["weights"])) and math.isfinite(spread) and spread >= 0
        if len(pivots) > shards or not finite or (fields["round_robin"] and pivots):
            raise ValueError(f"{name}: weights or spread that no partition of {shards} shards has")
        low, high = fields["low"], fields["high"]
        empty = (low == np.inf) & (high == -np.inf)
        ordered = ~np.isnan(low) & ~np.isnan(high) & (low >= 0) & ((low <= high) | empty)
        if not ordered.all() or (held is not None and empty[:, held].any()):
            raise ValueError(f"{name}: distance ranges that are not a number, negative, reversed, "
                             "or empty for a shard that holds points")
        return cls(shards, pivots, weights=fields["weights"], low=fields["low"], high=fields["high"],
                   spread=spread, round_robin=bool(fields["round_robin"]))


def _own(point: Any) -> Any:
    return point.copy() if isinstance(point, np.ndarray) else point


_FIELDS: Final = ("weights", "low", "high", "spread", "round_robin")


def _read_arrays(data: bytes, name: str) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a partition's .npz file, through the checked reader of every file zelk reads."""
    with _file.open_archive(io.BytesIO(data), name, what="the numbers of a partition") as archive:
        missing = [key for key in _FIELDS if f"{key}.npy" not in archive.namelist()]
        if missing:
            raise ValueError(f"{name}: not the numbers of a partition (no {', '.join(missing)})")
        return {
            key: _file.parse_npy(_file.read_member(archive, f"{key}.npy", name), f"{name}: {key}")
            for key in _FIELDS
        }


def _known(d: Floats) -> Floats:
    """The distances, with inf for those that are not a number: such a pivot is as far as can be."""
    nan = np.isnan(d)
    return np.where(nan, np.inf, d) if nan.any() else d


@_saturating
def _spread(finite: Floats) -> float:
    """The standard deviation of finite distances, also where their squares overflow (near the largest double)."""
    if len(finite) == 0:
        return 0.0
    spread = float(np.std(finite))
    if not math.isfinite(spread):
        top = float(np.max(finite))
        spread = top * float(np.std(finite / top))
    return spread


@_saturating
def _balanced(sample: Floats, weights: Floats, spread: float) -> Floats:
    """Weights, starting from these, under which the sample splits about evenly over the shards."""
    # Near the largest double the steps and the keys overflow, and inf - inf weights are NaN: there the
    # work runs in units 2**64 times larger, which powers of two make exact, and the weights it ends
    # with stop at the largest double (a saved partition must hold finite weights).
    finite = sample[np.isfinite(sample)]
    unit = 2.0**-64 if max(spread, float(np.max(finite, initial=0.0))) > 2.0**960 else 1.0
    shards = sample.shape[1]
    target = len(sample) / shards
    step = 0.5 * spread * unit
    sample, weights = sample * unit, weights * unit
    for _ in range(_BALANCE_ROUNDS):
        counts = np.bincount(np.argmin(sample + weights, axis=1), minlength=shards)
        weights += step * (counts - target) / target
        weights -= weights.min()
        step *= 0.95
    return np.minimum(weights / unit, sys.float_info.max)
