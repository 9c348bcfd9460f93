"""``ShardedIndex``: the public index, composed of the cluster's shards, their partition and the saves.

Its records and their settlement are ``_records``, its queries ``_queries``, its changes ``_changes``;
here are its making, its saving, loading and restoring, and its end.
"""

from __future__ import annotations

import dataclasses
import math
import os
import threading
import weakref
from collections.abc import Callable
from typing import Any, NoReturn

import distributed
import numpy as np

from zelk import Index, _checks, metrics
from zelk._partition import Partition
from zelk.dask import _save
from zelk.dask._changes import Changes
from zelk.dask._cluster import Cluster, pickled, release
from zelk.dask._queries import Queries
from zelk.dask._records import Records

PLACEMENTS = ("pivots", "round-robin")


class ShardedIndex(Changes, Queries):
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
        self._reference = None
        self._params = params
        self._shards = shards
        self._replicas = replicas
        self._cluster = Cluster(client, shards, replicas, _shipped(self._metric, self._compiled), params, lost_timeout)
        self._records = Records.fresh(shards, size, next_id, partition, save, allow_pickle=False)
        self._shard_of = np.full(next_id, -1, np.int32)
        self._lock = threading.RLock()
        self._closed = False
        self._finalizer = weakref.finalize(self, release, client, self._cluster.placements)
        self._finalizer.atexit = False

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
                self._records = Records.fresh(self._shards, records.size, records.next_id, records.partition,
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
