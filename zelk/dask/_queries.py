"""The queries of a sharded index: the k nearest, for one point or a batch, and a radius search.

A query asks the shard it would be placed on first; that answer bounds the rest, and the other shards
are asked only where the partition allows a point that near. The shards' answers are merged by
(distance, id), the order of one index's answers.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from zelk import _checks
from zelk._partition import distances
from zelk.dask._cluster import pickled
from zelk.dask._records import Ids, IndexState

Floats = npt.NDArray[np.float64]


class Queries(IndexState):
    """The sharded index's queries."""

    def _share(self, rows_of: Callable[[int], Ids]) -> dict[int, Ids]:
        """The rows each copy answers: its share of those its shard answers; copies without rows are left out."""
        share = {}
        for shard in range(self._shards):
            rows = rows_of(shard)
            for replica, copy in enumerate(self._cluster.copies(shard)):
                if len(part := rows[replica :: self._replicas]):
                    share[copy] = part
        return share

    def query(self, point: Any, k: int = 1) -> tuple[Floats, Ids]:
        """The k nearest points.

        Parameters
        ----------
        point : object
            The query, any picklable object the metric accepts.
        k : int, default 1
            How many neighbours.

        Returns
        -------
        distances : numpy.ndarray of float64
        ids : numpy.ndarray of int64
            Both of length ``min(k, len(index))``, nearest first, ties broken by id.

        Raises
        ------
        ValueError
            If k is negative or not an int.
        TypeError
            If the point cannot be pickled.
        ShardsLostError
            If shards are lost.

        Notes
        -----
        A batch of one: see :meth:`query_many`.
        """
        nearest, ids = self.query_many([point], k)
        found = ids[0] >= 0
        return nearest[0][found], ids[0][found]

    def query_many(self, points: Iterable[Any], k: int = 1) -> tuple[Floats, Ids]:
        """The k nearest points of each of several queries.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The queries; the rows of a 2-D array become 1-D float64 arrays.
        k : int, default 1
            How many neighbours per query.

        Returns
        -------
        distances : numpy.ndarray of float64, shape (n, k)
        ids : numpy.ndarray of int64, shape (n, k)
            Row i answers query i as ``query`` would, padded with ``inf`` and ``-1``
            where the index holds fewer than k points.

        Raises
        ------
        ValueError
            If k is negative or not an int.
        TypeError
            If the points are not an iterable or cannot be pickled.
        ShardsLostError
            If shards are lost.

        Notes
        -----
        The client measures each query against the pivots of the shards (one metric
        call per query and shard). The batch is sent once to each worker and answered
        in two parallel rounds: first each query's k nearest on its own shard, the
        one it would be placed on, whose k-th distance bounds the answer; then, on
        the other shards whose points can lie that near, the points within that
        bound, which costs much less than a search for the k nearest. The merge of
        both by (distance, id) is exactly the answer of one index. Where its own
        shard holds fewer than k points, a query asks the others for their k nearest.
        """
        count = _checks.k(k)
        batch = self._checked(_checks.batch(points, "points"))
        payload = pickled(batch, "the points")
        n = len(batch)
        with self._lock:
            self._usable()
            partition = self._records.partition
            measured = distances(self._metric, batch, partition.pivots)
            homes = partition.homes(measured)
            nearest = np.full((n, count), np.inf)
            ids = np.full((n, count), -1, np.int64)
            if n == 0 or count == 0 or self._records.size == 0:
                return nearest, ids
            shared = self._cluster.scatter(payload, range(len(self._cluster.placements)))
            first = self._share(lambda shard: np.flatnonzero(homes == shard))
            answers = self._cluster.call("query_rows", {copy: (shared[copy], rows, count) for copy, rows in first.items()})
            for copy, (d, i) in answers.items():
                nearest[first[copy]], ids[first[copy]] = d, i
            radii = np.where(ids[:, -1] >= 0, nearest[:, -1], math.inf)
            second = self._share(
                lambda shard: np.flatnonzero((homes != shard) & partition.may_hold(measured, radii, shard))
            )
            found = self._cluster.call(
                "query_within", {copy: (shared[copy], rows, radii[rows], count) for copy, rows in second.items()}
            )
        kept = ids >= 0
        parts = [(np.nonzero(kept)[0], nearest[kept], ids[kept]), *found.values()]
        rows, d, i = (np.concatenate(part) for part in zip(*parts))
        return _best(rows, d, i, n, count)

    def query_radius(self, point: Any, r: float) -> tuple[Floats, Ids]:
        """Every point within distance r (inclusive).

        Parameters
        ----------
        point : object
            The query, any picklable object the metric accepts.
        r : float
            The radius.

        Returns
        -------
        distances : numpy.ndarray of float64
        ids : numpy.ndarray of int64
            Nearest first, ties broken by id.

        Raises
        ------
        ValueError
            If r is negative or NaN.
        TypeError
            If r is not a real number, or the point cannot be pickled.
        ShardsLostError
            If shards are lost.

        Notes
        -----
        The client measures the query against the pivots of the shards; a radius
        search runs, in parallel, on each shard whose points can lie within r.
        """
        radius = _checks.radius(r)
        [point] = self._checked([point])
        payload = pickled(point, "the point")
        with self._lock:
            self._usable()
            partition = self._records.partition
            measured = distances(self._metric, [point], partition.pivots)
            asked = [n for n in self._cluster.one_copy_each()
                     if partition.may_hold(measured, np.array([radius]), n % self._shards)[0]]
            answers = list(self._cluster.call("query_radius", {n: (payload, radius) for n in asked}).values())
        distances_ = np.concatenate([np.empty(0), *(d for d, _ in answers)])
        ids = np.concatenate([np.empty(0, np.int64), *(i for _, i in answers)])
        best = _best(np.zeros(len(ids), np.int64), distances_, ids, 1, len(ids))
        return best[0][0], best[1][0]


def _best(rows: Ids, distances: Floats, ids: Ids, n: int, k: int) -> tuple[Floats, Ids]:
    """The k best by (distance, id) of the candidates of each of n rows, padded with inf and -1."""
    order = np.lexsort((ids, distances, rows))
    rows, distances, ids = rows[order], distances[order], ids[order]
    rank = np.arange(len(rows)) - np.searchsorted(rows, rows)
    keep = rank < k
    best_d = np.full((n, k), np.inf)
    best_i = np.full((n, k), -1, np.int64)
    best_d[rows[keep], rank[keep]] = distances[keep]
    best_i[rows[keep], rank[keep]] = ids[keep]
    return best_d, best_i
