"""What the client of a sharded index knows of it, and the settlement of a change whose end it did not see.

The records are one immutable value, replaced whole by each change, so that an interrupt leaves them as
before the change or as after it; a change sent to the shards and not seen to end stays pending in
them, and the next call settles it with the copies it reached (``IndexState._settle``).
"""

from __future__ import annotations

import dataclasses
import threading
import uuid
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from zelk import metrics
from zelk._partition import Partition
from zelk.dask import _save
from zelk.dask._cluster import Cluster
from zelk.dask._shard import Points

Ids = npt.NDArray[np.int64]
Log = list[tuple[Any, ...]]


@dataclass(frozen=True)
class Records:
    """What the client knows of the index, replaced whole in one assignment by each change, so that an
    interrupt leaves the records before the change or those after it.

    ``logs[s]`` holds the changes of shard s since the last save, as calls of ``Shard``; a lost copy is
    built anew from the save and that log. The lists are only appended to, and shared from records to
    records: shard s's log is the first ``logged[s]`` entries of its list.
    """

    size: int
    next_id: int
    partition: Partition
    logs: tuple[Log, ...]
    logged: tuple[int, ...]
    last_save: _save.Save | None = None
    allow_pickle: bool = False
    # A change sent to the shards whose end the client has not seen.
    pending: Change | None = None

    @classmethod
    def fresh(cls, shards: int, size: int, next_id: int, partition: Partition, last_save: _save.Save | None,
              allow_pickle: bool) -> Records:
        return cls(size, next_id, partition, tuple([] for _ in range(shards)), (0,) * shards, last_save, allow_pickle)

    def log(self, shard: int) -> Log:
        return self.logs[shard][: self.logged[shard]]

    def after(self, entries: Mapping[int, tuple[Any, ...]], **changes: Any) -> Records:
        """These records changed, with the entries appended to their shards' logs."""
        logged = list(self.logged)
        for shard, entry in entries.items():
            log = self.logs[shard]
            del log[logged[shard] :]  # an entry of a change that was not made
            log.append(entry)
            logged[shard] += 1
        return dataclasses.replace(self, logged=tuple(logged), pending=None, **changes)


@dataclass(frozen=True)
class Change:
    """A change sent to copies of shards, until the client knows whether each copy made it.

    Each copy it reaches is named by its key and a new key to seal it under (``keys``); the copy notes
    ``token`` with the result once it made the change. ``points[copy]`` are the ids the change adds to
    that copy, or the id it removes. Once the copies are sealed, ``made`` holds which made it and
    ``forward`` whether the index takes the change (the records become ``after``) or not.
    """

    after: Records
    token: str
    keys: dict[int, tuple[str, str]]
    adds: bool
    points: dict[int, Ids]
    made: dict[int, bool] | None = None
    forward: bool = False


class IndexState:
    """The state that the sharded index's queries and changes share, and what every call does first."""

    _metric: Any
    # The metric as compiled, or None for a Python metric.
    _compiled: metrics.Metric | None
    # Under a compiled metric, a point of the index: every point added or asked must have its form.
    _reference: Any
    _shards: int
    _replicas: int
    _cluster: Cluster
    _records: Records
    # The shard of each id below next_id (-1: not held), with room to grow; the entries from next_id on
    # are free, so that a change may fill them before it is recorded.
    _shard_of: npt.NDArray[np.int32]
    _lock: threading.RLock
    _closed: bool

    def _usable(self) -> None:
        if self._closed:
            raise RuntimeError("the ShardedIndex is closed")
        self._settle()
        self._cluster.usable()

    def _send(self, after: Records, copies: Iterable[int], points: Mapping[int, Ids], *, adds: bool) -> Change:
        """Records a change about to be sent to copies; the records stay as they are until it is made."""
        keys = self._cluster.seal_keys(copies)
        change = Change(after, uuid.uuid4().hex, keys, adds, {copy: points[copy] for copy in keys})
        self._records = dataclasses.replace(self._records, pending=change)
        return change

    def _settle(self) -> None:
        """Makes the records and the copies agree on a change whose end the client did not see.

        A call that an interrupt (or a failure) cut short leaves its change recorded as pending. The
        copies it was sent to are sealed first, so that none of its tasks still under way can reach them
        afterwards, and each tells whether it made the change. Additions stay only where every copy made
        them, and are otherwise taken back out of the copies that did; a removal made by any copy is made
        by all. Where a copy was lost, the change is not made. Every step can be run again: an interrupt
        here leaves the change pending, for the next call.
        """
        change = self._records.pending
        if change is None:
            return
        if change.made is None:
            last = self._cluster.seal(change.keys)
            made = {copy: done is not None and done[0] == change.token and (change.adds or bool(done[1]))
                    for copy, done in last.items()}
            # A copy lost meanwhile cannot tell: then the change is not made, as a loss promises.
            told = len(made) == len(change.keys)
            forward = told and (all if change.adds else any)(made.values())
            change = dataclasses.replace(change, made=made, forward=forward)
            self._records = dataclasses.replace(self._records, pending=change)
        wrong = [copy for copy, done in (change.made or {}).items()
                 if done != change.forward and copy not in self._cluster.lost]
        if change.adds:
            self._cluster.fix({copy: ("discard", change.points[copy]) for copy in wrong})
        elif change.forward:
            self._cluster.fix({copy: ("remove", int(change.points[copy][0])) for copy in wrong})
        else:
            # A removal cannot be taken back: those copies are built anew from the save and the log.
            self._cluster.lost.update(wrong)
        self._records = change.after if change.forward else dataclasses.replace(self._records, pending=None)

    def _checked(self, batch: list[Any]) -> Points:
        """The points as the shards hold them under a compiled metric, checked before anything travels.

        Each point is measured against a point of the index (or the batch's first), which raises what
        zelk.Index raises for a point it refuses: another length, a non-string, NaN. Vectors become one
        float64 array of the client's own: a pivot never changes with the user's object, and the batch
        travels as one block rather than one pickled object per point.
        """
        if self._compiled is None or not batch:
            return batch
        reference = batch[0] if self._reference is None else self._reference
        self._compiled.distances(reference, batch, within=0.0)
        return batch if isinstance(reference, str) else np.array(batch, dtype=np.float64)
