"""``ShardedIndex``: the public index, composed of the cluster's shards, their partition and the saves."""

from __future__ import annotations

import dataclasses
import math
import operator
import os
import threading
import uuid
import weakref
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, NoReturn

import distributed
import numpy as np
import numpy.typing as npt

from zelk import Index, _checks, metrics
from zelk._partition import Partition, distances
from zelk.dask import _batches, _save
from zelk.dask._cluster import Cluster, pickled, release
from zelk.dask._shard import Points, room_for

PLACEMENTS = ("pivots", "round-robin")

Floats = npt.NDArray[np.float64]
Ids = npt.NDArray[np.int64]


Log = list[tuple[Any, ...]]


@dataclass(frozen=True)
class _Records:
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
    pending: _Change | None = None

    @classmethod
    def fresh(cls, shards: int, size: int, next_id: int, partition: Partition, last_save: _save.Save | None,
              allow_pickle: bool) -> _Records:
        return cls(size, next_id, partition, tuple([] for _ in range(shards)), (0,) * shards, last_save, allow_pickle)

    def log(self, shard: int) -> Log:
        return self.logs[shard][: self.logged[shard]]

    def after(self, entries: Mapping[int, tuple[Any, ...]], **changes: Any) -> _Records:
        """These records changed, with the entries appended to their shards' logs."""
        logged = list(self.logged)
        for shard, entry in entries.items():
            log = self.logs[shard]
            del log[logged[shard] :]  # an entry of a change that was not made
            log.append(entry)
            logged[shard] += 1
        return dataclasses.replace(self, logged=tuple(logged), pending=None, **changes)


@dataclass(frozen=True)
class _Change:
    """A change sent to copies of shards, until the client knows whether each copy made it.

    Each copy it reaches is named by its key and a new key to seal it under (``keys``); the copy notes
    ``token`` with the result once it made the change. ``points[copy]`` are the ids the change adds to
    that copy, or the id it removes. Once the copies are sealed, ``made`` holds which made it and
    ``forward`` whether the index takes the change (the records become ``after``) or not.
    """

    after: _Records
    token: str
    keys: dict[int, tuple[str, str]]
    adds: bool
    points: dict[int, Ids]
    made: dict[int, bool] | None = None
    forward: bool = False


class ShardedIndex:
    """An exact nearest-neighbour index spread over the workers of a Dask cluster.

    Parameters
    ----------
    client : distributed.Client
        A synchronous client of the cluster.
    metric : callable, or a compiled metric or its name
        What :class:`zelk.Index` takes. A Python callable ``metric(a, b) -> float`` is
        shipped to each shard once (by cloudpickle), so it must be picklable; the
        workers must be able to import ``zelk`` and whatever the metric needs. A
        built-in :mod:`zelk.metrics` metric, by object (``zelk.metrics.euclidean``), name
        (``"euclidean"``) or description (``{"name": "minkowski", "p": 3}``), travels by
        its description: each shard is a :class:`zelk.Index` under that compiled metric,
        holding its points in C++ (vectors, all of the length of the first point added,
        or strings), and the client measures points against the pivots in one call of
        the kernel. A :func:`zelk.metrics.compiled` metric cannot travel (its function is
        an address in this process) and is refused with TypeError.
    shards : int, optional
        The number of shards (default: the number of workers over ``replicas``). The
        shards are placed on the workers round-robin and keep their number for good,
        also when saved and loaded on another cluster.
    replicas : int, default 1
        Copies of each shard, on different workers where there are enough. Every
        change goes to every copy; the queries are shared out among them, which
        evens out shards that many queries fall into, at the price of memory and of
        slower building.
    placement : {"pivots", "round-robin"}, default "pivots"
        How points are placed on the shards. "pivots" splits the space (see Notes):
        a query asks few shards, which pays off where queries have regions to keep
        to (vectors, curves, configurations of few dimensions). "round-robin" puts
        point i on shard ``i % shards`` and asks every shard: every shard does a
        query's work on its share, evenly, which suits spaces where the costly
        points and queries gather in one region (strings of very different lengths)
        and few shards could not split it. A saved index keeps its placement.
    lost_timeout : float, default 5.0
        Seconds a call gives the scheduler to confirm the death of a worker that Dask
        failed to reach; after that its shards count as lost. A death the scheduler
        has seen ends a call at once.
    **index_params
        The parameters of each shard's :class:`zelk.Index` (``degree``, ``leaf_size``,
        ``seed``, ...).

    Notes
    -----
    The shards split the space: each has a pivot, chosen at random among the first
    points added, and a point lives on the shard of the nearest pivot, after a weight
    per shard that keeps the shards about the same size. Ids count 0, 1, 2, ... in
    insertion order, as on one index. A batch of additions is placed and built on
    the workers in parallel. A query asks its own shard for its k nearest first; the
    k-th distance bounds the answer, and the other shards are asked only where their
    points' distances to the pivots allow a point that near, so most queries touch a
    few shards. The shards' answers are merged by (distance, id), and are exactly
    those of one :class:`zelk.Index` holding the same points with the same metric,
    provided the metric is a metric (see :class:`zelk.Index`); where it lives decides
    only the work. Distance calls: one per shard for each point added and each query
    (to the pivots, by the workers for batches of additions and by the client
    otherwise), then what the shards asked spend. A call that raises changes
    nothing: after a failed batch the ids go on without a gap (one
    :class:`zelk.Index` may skip the ids of a failed batch).

    Calls are serialised (one at a time per index, from any thread). When a worker
    holding shards dies, whatever the call was doing at that moment, it raises
    :class:`ShardsLostError` naming them, and so does every call until :meth:`restore`
    rebuilds them from the last save and the client's log of changes since, which
    holds the points added since the last save. No call answers from the surviving
    shards alone.

    An interrupt (``KeyboardInterrupt``, or any exception a signal handler raises)
    ends a call at once and leaves the index as it was before the call or as after
    it. A change it cut short is settled by the next call, which first asks the
    copies it reached whether they made it: an addition stays only if all did, a
    removal that any made is made by all.

    Examples
    --------
    >>> from distributed import Client, LocalCluster
    >>> client = Client(LocalCluster(n_workers=4, threads_per_worker=1))  # doctest: +SKIP
    >>> index = ShardedIndex(client, math.dist)                             # doctest: +SKIP
    >>> ids = index.add_many(points)                                        # doctest: +SKIP
    >>> distances, ids = index.query_many(queries, k=10)                    # doctest: +SKIP
    """

    def __init__(
        self, client: distributed.Client, metric: Callable[[Any, Any], float] | str | metrics.Metric | dict[str, Any], *,
        shards: int | None = None, replicas: int = 1, placement: str = "pivots", lost_timeout: float = 5.0,
        **index_params: Any,
    ) -> None:
        _check_client(client)
        _check_timeout(lost_timeout)
        # zelk.Index's own checks of the metric and the parameters, before anything ships.
        Index(metric, **index_params)
        _check_positive("replicas", replicas)
        if placement not in PLACEMENTS:
            raise ValueError(f"placement must be one of {', '.join(map(repr, PLACEMENTS))}, got {placement!r}")
        if shards is None:
            shards = max(1, len(client.nthreads()) // replicas)  # type: ignore[no-untyped-call]
        _check_positive("shards", shards)
        self._setup(client, metric, shards, replicas, dict(index_params), size=0, next_id=0, save=None,
                    partition=Partition(shards, round_robin=placement == "round-robin"), lost_timeout=lost_timeout)
        self._cluster.build({copy: None for copy in range(shards * replicas)}, all_or_nothing=True)

    def _setup(
        self, client: distributed.Client, metric: Any, shards: int, replicas: int,
        params: dict[str, Any], *, size: int, next_id: int, save: _save.Save | None, partition: Partition,
        lost_timeout: float,
    ) -> None:
        self._compiled = _checks.compiled_metric(metric)
        self._metric = metric if self._compiled is None else self._compiled
        # Under a compiled metric, a point of the index: every point added or asked must have its form.
        self._reference: Any = None
        self._params = params
        self._shards = shards
        self._replicas = replicas
        self._cluster = Cluster(client, shards, replicas, _shipped(self._metric, self._compiled), params, lost_timeout)
        self._records = _Records.fresh(shards, size, next_id, partition, save, allow_pickle=False)
        # The shard of each id below next_id (-1: not held), with room to grow; the entries from next_id
        # on are free, so that a change may fill them before it is recorded.
        self._shard_of = np.full(next_id, -1, np.int32)
        self._lock = threading.RLock()
        self._closed = False
        self._finalizer = weakref.finalize(self, release, client, self._cluster.placements)
        self._finalizer.atexit = False

    def _usable(self) -> None:
        if self._closed:
            raise RuntimeError("the ShardedIndex is closed")
        self._settle()
        self._cluster.usable()

    # -- changes whose end the client did not see ---------------------------------------

    def _send(self, after: _Records, copies: Iterable[int], points: Mapping[int, Ids], *, adds: bool) -> _Change:
        """Records a change about to be sent to copies; the records stay as they are until it is made."""
        keys = self._cluster.seal_keys(copies)
        change = _Change(after, uuid.uuid4().hex, keys, adds, {copy: points[copy] for copy in keys})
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

    # -- the index -------------------------------------------------------------------

    def __len__(self) -> int:
        if self._records.pending is not None:
            with self._lock:
                if not self._closed:
                    self._settle()
        return self._records.size

    @property
    def shards(self) -> int:
        """The number of shards."""
        return self._shards

    @property
    def replicas(self) -> int:
        """The number of copies of each shard."""
        return self._replicas

    @property
    def placement(self) -> str:
        """How points are placed on the shards: "pivots" or "round-robin"."""
        return "round-robin" if self._records.partition.round_robin else "pivots"

    def __repr__(self) -> str:
        name = getattr(self._metric, "__qualname__", type(self._metric).__qualname__)
        if self._compiled is not None:
            name = repr(self._compiled)
        params = "".join(f", {key}={value!r}" for key, value in self._params.items())
        state = "closed" if self._closed else f"lost={sorted(self._cluster.lost)}" if self._cluster.lost else "ok"
        return (
            f"ShardedIndex(size={self._records.size}, shards={self._shards}, replicas={self._replicas}, "
            f"placement={self.placement!r}, "
            f"metric={name}{params}, {state})"
        )

    def __reduce__(self) -> NoReturn:
        raise TypeError("a ShardedIndex cannot be pickled: save() it and load() it instead")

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

    def _adding(self, ids: Ids, homes: Ids, partition: Partition, entries: Mapping[int, tuple[Any, ...]]) -> _Records:
        """The records once points are held by their shards."""
        # Entries from next_id on are free: filled now, they count only once the records are.
        self._shard_of = room_for(self._shard_of, ids)
        self._shard_of[ids] = homes
        records = self._records
        return records.after(entries, partition=partition, next_id=records.next_id + len(ids),
                             size=records.size + len(ids))

    def _share(self, rows_of: Callable[[int], Ids]) -> dict[int, Ids]:
        """The rows each copy answers: its share of those its shard answers; copies without rows are left out."""
        share = {}
        for shard in range(self._shards):
            rows = rows_of(shard)
            for replica, copy in enumerate(self._cluster.copies(shard)):
                if len(part := rows[replica :: self._replicas]):
                    share[copy] = part
        return share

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

    # -- saving, loading, restoring -------------------------------------------------

    def save(self, directory: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save every shard on its worker, and a manifest, atomically as a whole.

        Parameters
        ----------
        directory : str, bytes or os.PathLike
            Created if missing. It must be the same path on the client and every
            worker: a shared file system.

        Raises
        ------
        OSError
            If a worker or the client cannot write; the previous save is kept.
        ShardsLostError
            If shards are lost.

        Notes
        -----
        The workers write their shards into a new subdirectory of ``directory`` (it
        must be the same path on the client and every worker: a shared file system);
        only then does the client replace the manifest, in one rename, and delete the
        older subdirectories. A save that fails midway leaves the previous save as it
        was, and loadable. The log of changes starts again from this save.
        """
        path = os.path.abspath(os.fsdecode(os.fspath(directory)))
        with self._lock:
            self._usable()
            records = self._records
            manifest = _save.new_manifest(
                records.size, records.next_id, self._params,
                None if self._compiled is None else self._compiled.description,
            )
            with _save.generation(path, manifest) as generation:
                entries = self._cluster.call("save", {n: (generation, n) for n in range(self._shards)})
                manifest["shards"] = [entries[n] for n in range(self._shards)]
                manifest["partition"] = _save.write_partition(generation, records.partition, self._metric)
                _save.commit(path, manifest)
                # From here the new save is the one, with an empty log; until the records say so, the
                # previous save and the log rebuild the same, and the older generations go only after.
                self._records = _Records.fresh(self._shards, records.size, records.next_id, records.partition,
                                               _save.Save(path, manifest), allow_pickle=True)
            _save.clear_older(path, manifest)

    @classmethod
    def load(
        cls, client: distributed.Client, directory: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        metric: Callable[[Any, Any], float] | str | metrics.Metric | dict[str, Any] | None = None, *,
        allow_pickle: bool = False, replicas: int = 1, lost_timeout: float = 5.0,
    ) -> ShardedIndex:
        """Load a saved sharded index onto the workers of ``client``, any number of them.

        Parameters
        ----------
        client : distributed.Client
            A synchronous client of the cluster.
        directory : str, bytes or os.PathLike
            What ``save`` was given.
        metric : callable, compiled metric, its name, or None
            The metric, the same as the saved index's. The manifest records a compiled
            metric's description: a built-in one needs no ``metric`` here, and one given
            must be the same (else ValueError). A Python metric must be given.
        allow_pickle : bool, default False
            Accept shards whose points are stored with pickle (see ``zelk.Index.load``).
        replicas : int, default 1
            Copies of each shard.
        lost_timeout : float, default 5.0
            As for the constructor.

        Returns
        -------
        ShardedIndex

        Raises
        ------
        ValueError
            If the manifest or a shard file is damaged, changed or refused, or the metric
            differs from the compiled metric the save records.
        TypeError
            If no metric is given for a save under a Python metric.
        OSError
            If a file cannot be read.

        Notes
        -----
        The shards keep their number and are placed round-robin. Each shard file is
        read by :meth:`zelk.Index.load` (``allow_pickle`` as there) after its checksum
        is checked against the manifest. A damaged or refused save is a ``ValueError``
        naming the file, and no shard of it stays on the workers.
        """
        _check_client(client)
        _check_timeout(lost_timeout)
        _check_positive("replicas", replicas)
        path = os.path.abspath(os.fsdecode(os.fspath(directory)))
        save = _save.Save(path, _save.read_manifest(path))
        resolved = _checks.loaded_metric(save.manifest.get("metric"), metric, os.path.join(path, _save.MANIFEST))
        shards = len(save.manifest["shards"])
        partition = _save.read_partition(save, resolved, allow_pickle)
        self = cls.__new__(cls)
        self._setup(client, resolved, shards, replicas, dict(save.manifest["params"]), size=save.manifest["size"],
                    next_id=save.manifest["next_id"], save=save, partition=partition, lost_timeout=lost_timeout)
        self._records = dataclasses.replace(self._records, allow_pickle=allow_pickle)
        held = self._cluster.build(
            {copy: save.source(copy % shards, allow_pickle) for copy in range(len(self._cluster.placements))},
            all_or_nothing=True,
        )
        for number in range(shards):
            if np.any(self._shard_of[held[number]] >= 0):
                self._cluster.drop(range(len(self._cluster.placements)), wait=True)
                raise ValueError(f"{os.path.join(path, _save.MANIFEST)}: shards that hold the same ids")
            self._shard_of[held[number]] = number
        if self._compiled is not None:
            holding = [copy for copy in range(shards) if len(held[copy])]
            if partition.pivots:
                self._reference = partition.pivots[0]
            elif holding:
                self._reference = self._cluster.call("point", {holding[0]: ()})[holding[0]]
        return self

    def restore(self) -> tuple[int, ...]:
        """Rebuild the lost shards on the live workers.

        Returns
        -------
        tuple of int
            The numbers of the shards rebuilt (empty if none was lost).

        Raises
        ------
        ShardsLostError
            If a worker dies while restoring; call again.

        Notes
        -----
        Each lost shard is read from the last save (or starts empty if there was none)
        and replays the additions and removals the client recorded since, so that the
        index holds what it held before the loss.
        """
        with self._lock:
            if self._closed:
                raise RuntimeError("the ShardedIndex is closed")
            self._settle()
            self._cluster.find_lost()
            lost = sorted(self._cluster.lost)
            if lost:
                records = self._records
                save = records.last_save
                self._cluster.build(
                    {n: None if save is None else save.source(n % self._shards, records.allow_pickle) for n in lost},
                    [records.log(shard) for shard in range(self._shards)], all_or_nothing=False,
                )
            return tuple(sorted({copy % self._shards for copy in lost}))

    def close(self) -> None:
        """Free the shards on the workers; the index cannot be used afterwards.

        If the client was closed first, a client of its own frees them, as far as the cluster can be
        reached within ``lost_timeout``; close() itself does not fail.
        """
        with self._lock:
            if not self._closed:
                # Frees first: an interrupt before the end leaves the index open, to be closed again.
                self._cluster.close()
                self._closed = True
                self._finalizer.detach()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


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



def _shipped(metric: Any, compiled: metrics.Metric | None) -> bytes | dict[str, Any]:
    """The metric as the workers receive it: a built-in compiled metric by its description, a Python one pickled."""
    if compiled is None:
        return pickled(metric, "the metric")
    if compiled.name == "compiled":
        raise TypeError(
            "a metric of zelk.metrics.compiled is a function at an address in this process, which the workers "
            "cannot call: give the sharded index a Python callable, or a built-in metric of zelk.metrics"
        )
    return compiled.description


def _check_positive(name: str, value: Any) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")


def _check_timeout(value: Any) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        raise ValueError(f"lost_timeout must be a positive number of seconds, got {value!r}")


def _check_client(client: Any) -> None:
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}")
    if client.asynchronous:
        raise TypeError("ShardedIndex needs a synchronous distributed.Client")
    if client.status != "running":
        raise RuntimeError(f"the Dask client is {client.status}, not running")
