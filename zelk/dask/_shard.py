"""One shard on its worker: a zelk.Index, the global id of each of its points, and its calls."""

from __future__ import annotations

import math
import pickle
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from zelk import Index
from zelk._partition import Partition, distances
from zelk.dask import _save

Floats = npt.NDArray[np.float64]
Ids = npt.NDArray[np.int64]
# A batch: a list of points, or under a compiled metric's vectors one float64 array of rows.
Points = list[Any] | npt.NDArray[np.float64]

# A batch given back is removed point by point only where the shard keeps more than this many points
# per point of the batch; otherwise the shard is built again without it.
_REBUILD_BELOW = 8


class Shard:
    """A zelk.Index and the global id of each of its own ids; the client calls its methods by name.

    Points reach a shard in the order of their global ids, so its own ids rise with the global ones
    and its ties (broken by its own id) are broken by global id too: the merge of the shards' k best
    is then the k best of all.
    """

    def __init__(
        self, index: Index[Any], global_of: Ids, metric: Callable[[Any, Any], Any], params: Mapping[str, Any],
    ) -> None:
        self.index = index
        self.metric = metric
        self.params = dict(params)
        # Indexed by the shard's own id; grows with the additions.
        self._global_of = global_of
        self._local_of = {int(global_of[i]): int(i) for i in index.ids()}
        # Held by every change; the worker holds it too while it checks that a change may still be made.
        self.lock = threading.RLock()
        # The token and result of the last change made, which tells the client whether a change it
        # could not see the end of was made.
        self.last: tuple[str, Any] | None = None

    @classmethod
    def load(
        cls, directory: str, entry: Mapping[str, Any], metric: Callable[[Any, Any], float],
        params: Mapping[str, Any], allow_pickle: bool, next_id: int,
    ) -> Shard:
        index, global_of = _save.read_shard(directory, entry, metric, allow_pickle, next_id)
        return cls(index, global_of, metric, params)

    def __len__(self) -> int:
        return len(self.index)

    def live_ids(self) -> Ids:
        return self._global_of[self.index.ids()]

    def point(self) -> Any:
        """One of its points (it holds some), as the index returns it."""
        return self.index[int(self.index.ids()[0])]

    def distances(self, pivots: bytes, payload: bytes) -> Floats:
        """The distances of the points to the pivots, to place the points."""
        return distances(self.metric, pickle.loads(payload), pickle.loads(pivots))

    def _record(self, local: Ids, gids: Ids) -> None:
        self._global_of = room_for(self._global_of, local)
        self._global_of[local] = gids
        self._local_of.update(zip(gids.tolist(), local.tolist()))

    def _global(self, local: Ids) -> Ids:
        found = local >= 0  # -1 pads the rows of query_many; it stays -1
        out = np.full(local.shape, -1, np.int64)
        out[found] = self._global_of[local[found]]
        return out

    def add(self, payload: bytes, gid: int) -> None:
        point = pickle.loads(payload)
        with self.lock:
            local = self.index.add(point)
            self._record(np.array([local], np.int64), np.array([gid], np.int64))

    def add_pieces(self, pieces: Sequence[tuple[Ids, Points]]) -> Ids:
        """Adds the pieces of a batch meant for this shard, in the order of their ids; returns those ids."""
        gids: Ids = np.concatenate([np.empty(0, np.int64), *(piece[0] for piece in pieces)])
        points = joined([piece[1] for piece in pieces])
        if len(points):
            with self.lock:
                self._record(np.asarray(self.index.add_many(points), np.int64), gids)
        return gids

    def add_chunks(self, payloads: Sequence[bytes], firsts: Sequence[int], homes: Sequence[Ids], number: int) -> None:
        """Adds this shard's points of a batch from its chunks (as a log replays a batch)."""
        self.add_pieces([
            piece(pickle.loads(payload), first, chunk_homes, number)
            for payload, first, chunk_homes in zip(payloads, firsts, homes)
        ])

    def place(self, partition: bytes, payload: bytes, first: int) -> dict[str | int, Any]:
        """Places a chunk of a batch whose first id is first: the shard of each point, the
        ranges of the shards' new points ("summary") and, under each shard's number, its piece."""
        where: Partition = pickle.loads(partition)
        points = pickle.loads(payload)
        d = distances(self.metric, points, where.pivots)
        homes = where.place(d, first)
        placed: dict[str | int, Any] = {"summary": (homes, *where.reach(d, homes))}
        placed.update({number: piece(points, first, homes, number) for number in range(where.shards)})
        return placed

    def remove(self, gid: int) -> bool:
        with self.lock:
            return self._remove(gid)

    def _remove(self, gid: int) -> bool:
        local = self._local_of.get(gid)
        if local is None or not self.index.remove(local):
            return False
        del self._local_of[gid]
        return True

    def discard(self, gids: Ids) -> None:
        """Gives back a batch this shard took, when another shard failed it.

        Where the batch is large beside what stays (a first bulk load above all), the shard is built
        anew without it, in one step; otherwise its points are removed, which marks them where they lie.
        """
        with self.lock:
            taken = [self._local_of[gid] for gid in gids.tolist() if gid in self._local_of]
            kept = np.setdiff1d(self.index.ids(), np.asarray(taken, np.int64))
            if len(kept) > _REBUILD_BELOW * len(taken):
                for gid in gids.tolist():
                    self._remove(gid)
                return
            # The shard's own ids stay in the order of the global ones.
            index = Index(self.metric, **self.params)
            index.add_many([self.index[int(i)] for i in kept])
            global_of = self._global_of[kept]
            self.index, self._global_of = index, global_of
            self._local_of = {int(gid): i for i, gid in enumerate(global_of.tolist())}

    def replay(self, log: Sequence[tuple[Any, ...]]) -> None:
        for method, *args in log:
            getattr(self, method)(*args)

    def query(self, payload: bytes, k: int) -> tuple[Floats, Ids]:
        distances, local = self.index.query(pickle.loads(payload), k)
        return distances, self._global(local)

    def query_rows(self, payload: bytes, rows: Ids, k: int) -> tuple[Floats, Ids]:
        points = pickle.loads(payload)
        distances, local = self.index.query_many(rows_of(points, rows), k)
        return distances, self._global(local)

    def query_within(self, payload: bytes, rows: Ids, radii: Floats, k: int) -> tuple[Ids, Floats, Ids]:
        """Every point within each row's radius, or its k nearest where the radius is infinite."""
        points = pickle.loads(payload)
        found = []
        for row, r in zip(rows.tolist(), radii.tolist()):
            point = points[row]
            distances, local = self.index.query_radius(point, r) if r < math.inf else self.index.query(point, k)
            found.append((np.full(len(local), row, np.int64), distances, local))
        if not found:
            return np.empty(0, np.int64), np.empty(0, np.float64), np.empty(0, np.int64)
        out_rows, distances, local = (np.concatenate(parts) for parts in zip(*found))
        return out_rows, distances, self._global(local)

    def query_radius(self, payload: bytes, r: float) -> tuple[Floats, Ids]:
        distances, local = self.index.query_radius(pickle.loads(payload), r)
        return distances, self._global(local)

    def save(self, directory: str, number: int) -> dict[str, Any]:
        with self.lock:
            return _save.write_shard(directory, number, self.index, self._global_of)


def room_for(table: npt.NDArray[Any], indices: Ids) -> npt.NDArray[Any]:
    """table, or a copy at least twice as long, padded with -1, if it is too short for the indices."""
    end = int(indices.max()) + 1 if len(indices) else 0
    if end <= len(table):
        return table
    grown = np.full(max(end, 2 * len(table)), -1, table.dtype)
    grown[: len(table)] = table
    return grown


def piece(points: Points, first: int, homes: Ids, number: int) -> tuple[Ids, Points]:
    """The ids and points of a chunk (its first id: first) placed on shard number."""
    rows = np.flatnonzero(homes == number)
    return first + rows, rows_of(points, rows)


def rows_of(points: Points, rows: Ids) -> Points:
    """Some of the points: a list of them, or the rows of an array (a compiled metric's vectors)."""
    if isinstance(points, np.ndarray):
        return points[rows]
    return [points[row] for row in rows.tolist()]


def joined(parts: Sequence[Points]) -> Points:
    """Pieces of points as one list, or one array where they are arrays."""
    if parts and all(isinstance(part, np.ndarray) for part in parts):
        return np.concatenate(parts)
    return [point for part in parts for point in part]
