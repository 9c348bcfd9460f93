"""The changes of a sharded index: additions, one point or a batch placed by the workers, and removals.

Each change is recorded as pending before it is sent (``IndexState._send``), and the records take it
only once every copy of its shards has made it.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from zelk import _checks
from zelk._partition import Partition, distances
from zelk.dask import _batches
from zelk.dask._cluster import pickled
from zelk.dask._records import Ids, IndexState, Records
from zelk.dask._shard import room_for


class Changes(IndexState):
    """The sharded index's additions and removals."""

    def _adding(self, ids: Ids, homes: Ids, partition: Partition, entries: Mapping[int, tuple[Any, ...]]) -> Records:
        """The records once points are held by their shards."""
        # Entries from next_id on are free: filled now, they count only once the records are.
        self._shard_of = room_for(self._shard_of, ids)
        self._shard_of[ids] = homes
        records = self._records
        return records.after(entries, partition=partition, next_id=records.next_id + len(ids),
                             size=records.size + len(ids))

    def add(self, point: Any) -> int:
        """Add one point to its shard (every copy of it).

        Parameters
        ----------
        point : object
            Any picklable object the metric accepts; under a compiled metric, what
            :class:`zelk.Index` takes (a vector of the index's length, or a str).

        Returns
        -------
        int
            The point's id.

        Raises
        ------
        TypeError
            If the point cannot be pickled, or is not of the kind a compiled metric takes.
        ValueError
            If a compiled metric refuses the point (another length, NaN); nothing is sent.
        ShardsLostError
            If shards are lost; nothing is added.

        Notes
        -----
        The client measures the point against the pivots of the shards (one metric
        call per shard) to choose its shard; then it costs what an insertion into an
        index of the shard's size costs. If the metric raises, the point is not added
        and the exception propagates.
        """
        with self._lock:
            [point] = self._checked([point])
            payload = pickled(point, "the point")
            self._usable()
            gid = self._records.next_id
            partition = self._records.partition.with_pivots_from([point], gid)
            homes, partition = partition.placed(distances(self._metric, [point], partition.pivots), gid)
            number = int(homes[0])
            ids = np.array([gid], np.int64)
            after = self._adding(ids, homes, partition, {number: ("add", payload, gid)})
            copies = self._cluster.copies(number)
            change = self._send(after, copies, dict.fromkeys(copies, ids), adds=True)
            self._cluster.call("add", {copy: (payload, gid) for copy in copies}, token=change.token)
            self._records = after
            if self._compiled is not None and self._reference is None:
                self._reference = point
            return gid

    def add_many(self, points: Iterable[Any]) -> Ids:
        """Add a batch of points, spread over the shards and built in parallel.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The points in order; the rows of a 2-D array become 1-D float64 arrays.
            Under a compiled metric: vectors (a 2-D array, or sequences of numbers) of
            the length of the first point added, or strings.

        Returns
        -------
        numpy.ndarray of int64
            The points' ids, in order.

        Raises
        ------
        TypeError
            If the points are not an iterable or cannot be pickled, or one is not of the
            kind a compiled metric takes.
        ValueError
            If a compiled metric refuses a point (another length, NaN); nothing is sent.
        ShardsLostError
            If shards are lost, before or during the call.

        Notes
        -----
        The batch is cut into one chunk per worker. Each worker measures its chunk
        against the pivots of the shards (one metric call per point and shard),
        places each point on a shard and hands each shard its piece, worker to
        worker; each shard then adds its points as ``zelk.Index.add_many`` does (a
        bulk load when it is empty), in parallel. The client pickles the batch once.
        The first points added supply the pivots, and a large batch first tunes the
        shards' weights on a sample so that it splits evenly. If the metric raises on
        any shard, the shards that took their part give it back: nothing of the batch
        stays, and the exception propagates.
        """
        given = _checks.batch(points, "points")
        with self._lock:
            batch = self._checked(given)
            self._usable()
            first = self._records.next_id
            ids = np.arange(first, first + len(batch), dtype=np.int64)
            if len(batch) == 0:
                return ids
            placed = _batches.place(self._cluster, self._records.partition, batch, first)
            entries = {number: placed.log_entry(number) for number in np.unique(placed.homes).tolist()}
            after = self._adding(ids, placed.homes, placed.partition, entries)
            parts = {copy: ids[placed.homes == copy % self._shards] for copy in placed.pieces}
            change = self._send(after, placed.pieces, parts, adds=True)
            adding = {copy: self._cluster.submit(copy, "add_pieces", placed.pieces[copy], token=change.token)
                      for copy in placed.pieces}
            self._cluster.settle(adding, undo={copy: ("discard", parts[copy]) for copy in adding}, fetch=False)
            self._records = after
            if self._compiled is not None and self._reference is None:
                self._reference = batch[0].copy() if isinstance(batch, np.ndarray) else batch[0]
            return ids

    def remove(self, id: int) -> bool:
        """Remove a point.

        Parameters
        ----------
        id : int
            The point's id.

        Returns
        -------
        bool
            True if the point was there, False if there is no such point (any more).

        Raises
        ------
        TypeError
            If id is not an int.
        ShardsLostError
            If shards are lost.
        """
        gid = operator.index(id)
        with self._lock:
            self._usable()
            before = self._records
            if not 0 <= gid < before.next_id or self._shard_of[gid] < 0:
                return False
            number = int(self._shard_of[gid])
            copies = self._cluster.copies(number)
            after = before.after({number: ("remove", gid)}, size=before.size - 1)
            change = self._send(after, copies, dict.fromkeys(copies, np.array([gid], np.int64)), adds=False)
            calls = {copy: (gid,) for copy in copies}
            removed = bool(self._cluster.call("remove", calls, token=change.token)[number])
            self._records = after if removed else before
            return removed
