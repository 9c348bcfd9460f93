"""A batch of additions placed by the workers, before any shard takes its part.

The batch is cut into one chunk per copy, pickled once by the client and sent to that copy's worker.
Each worker measures its chunk against the pivots, places each point on a shard and hands each shard
its piece, worker to worker; a large batch first tunes the shards' weights on a sample, measured while
the chunks travel.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from zelk._partition import Partition
from zelk.dask import _worker
from zelk.dask._cluster import Cluster, Future, pickled
from zelk.dask._shard import Ids, Points, rows_of


@dataclass(frozen=True)
class Placed:
    """Where the points of a batch go: their shards, the partition with their ranges, and per copy
    the future of its pieces, held by its worker."""

    homes: Ids
    partition: Partition
    pieces: dict[int, Future]
    payloads: list[bytes]
    firsts: list[int]
    chunk_homes: list[Ids]

    def log_entry(self, number: int) -> tuple[Any, ...]:
        """The call of Shard that adds shard number's part again (as a log replays it)."""
        return ("add_chunks", self.payloads, self.firsts, self.chunk_homes, number)


def place(cluster: Cluster, partition: Partition, batch: Points, first: int) -> Placed:
    """Places the batch whose first id is first; nothing stays submitted if it fails."""
    partition = partition.with_pivots_from(batch, first)
    chunks = np.array_split(np.arange(len(batch)), min(len(cluster.placements), len(batch)))
    firsts = [first + int(rows[0]) for rows in chunks]
    payloads: list[bytes] = []
    futures: list[Future] = []  # everything submitted so far, to let go of if a step fails
    try:
        measuring = {}
        if partition.wants_fit(len(batch)):
            sample = rows_of(batch, partition.sample(len(batch), first))
            measuring = _measure(cluster, sample, partition.pivots)
            futures += measuring.values()
        shipped = []
        for copy, rows in enumerate(chunks):
            payloads.append(pickled(batch[rows[0] : rows[-1] + 1], "the points"))
            shipped.append(cluster.scatter(payloads[-1], [copy])[copy])
        if measuring:
            measured = cluster.settle(measuring)
            partition = partition.fitted(np.concatenate([measured[n] for n in sorted(measured)]), first)
        where = pickled(partition, "the points")
        placing = {copy: cluster.submit(copy, "place", where, shipped[copy], firsts[copy]) for copy in range(len(chunks))}
        futures += placing.values()
        summaries = {copy: cluster.take(future, copy, "summary") for copy, future in placing.items()}
        # Every shard has all its pieces before any starts adding: a worker busy adding (with the
        # interpreter lock held) would be slow to hand its pieces on.
        pieces = {
            copy: cluster.pinned(
                placement.address, "collect", _worker.collect,
                [cluster.take(future, c, copy % cluster.shards) for c, future in placing.items()],
            )
            for copy, placement in enumerate(cluster.placements) if placement is not None
        }
        futures += pieces.values()
        placed = cluster.settle(summaries, inputs=placing)
        cluster.settle(pieces, inputs=placing, fetch=False)
    except BaseException:
        # Released, the tasks not yet run are forgotten. (Cancelling them instead trips the scheduler's
        # own check, and its link with the client, where a task's dependents are wanted by no one: the
        # pieces taken from the placing tasks.)
        for future in futures:
            future.release()
        raise
    chunk_homes = [placed[copy][0] for copy in range(len(chunks))]
    partition = partition.with_reach(np.min([placed[c][1] for c in placed], axis=0),
                                     np.max([placed[c][2] for c in placed], axis=0))
    return Placed(np.concatenate(chunk_homes), partition, pieces, payloads, firsts, chunk_homes)


def _measure(cluster: Cluster, points: Points, pivots: list[Any]) -> dict[int, Future]:
    """Starts the workers measuring the points against the pivots, a chunk each."""
    chunks = np.array_split(np.arange(len(points)), min(len(cluster.placements), len(points)))
    shipped = pickled(pivots, "the points")
    return {
        copy: cluster.submit(copy, "distances", shipped, pickled(rows_of(points, rows), "the points"))
        for copy, rows in enumerate(chunks)
    }
