"""A sharded index on Dask: one :class:`zelk.Index` per shard, held by the workers.

A single index answers one call at a time and every distance is a Python call, so
it is bound to one core. :class:`ShardedIndex` spreads the points over shards that
live on the workers of a ``dask.distributed`` cluster (a ``LocalCluster`` on one
machine, or a scheduler and workers on many), builds and queries them in parallel
and merges their answers, which are exactly those of one :class:`zelk.Index`.

Each shard is a :class:`zelk.Index` kept in the memory of one worker process (in a
registry of this module there, keyed by a name the client chose), and every call
is a task pinned to that worker. Points and trees stay where they are; only the
points of a call and the answers travel. The metric is shipped once per shard.

The client keeps a log of the changes since the last save, so that shards lost
with their worker can be rebuilt from the save and the log (:meth:`restore`).
Install with ``pip install 'zelk[dask]'``.
"""

from __future__ import annotations

import asyncio
import hashlib
import itertools
import json
import math
import operator
import os
import pickle
import re
import shutil
import threading
import uuid
import weakref
from collections import Counter
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

try:
    import cloudpickle  # type: ignore[import-untyped]
    import distributed
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "zelk.dask needs Dask's distributed scheduler, an optional dependency: "
        "pip install 'zelk[dask]'"
    ) from error

from zelk import Index, _file
from zelk._index import _batch, _k, _radius
from zelk._partition import Partition, distances

__all__ = ["ShardedIndex", "ShardsLostError"]

MANIFEST = "manifest.json"
FORMAT = "zelk sharded index"
VERSION = 2
# Saves of version 1 placed point i on shard i % shards and kept no partition; they still load.
_VERSIONS = (1, 2)
PIVOTS = "pivots.zelk"
PLACEMENTS = ("pivots", "round-robin")
PARTITION = "partition.npz"
_GENERATION = re.compile(r"generation-[0-9a-f]{32}")
# Left by a save that died while writing the manifest.
_STALE_MANIFEST = re.compile(re.escape(f".{MANIFEST}.") + r"[0-9a-f]{32}\.tmp")
# How often a wait looks at whether the workers it waits for are still there.
_POLL = 0.5

Floats = npt.NDArray[np.float64]
Ids = npt.NDArray[np.int64]
# Much of distributed's client API is untyped; its futures are handled as Any.
_Future = Any


class ShardsLostError(RuntimeError):
    """Shards of a :class:`ShardedIndex` were lost with their worker.

    Raised by every call until :meth:`ShardedIndex.restore` has rebuilt them, so
    that no answer comes from the survivors alone. A call that raises it changes
    nothing. ``shards`` holds the numbers of the lost shards.
    """

    def __init__(self, shards: Iterable[int], total: int) -> None:
        self.shards = tuple(sorted(shards))
        self.total = total
        super().__init__(
            f"shards {list(self.shards)} of {total} are lost (their worker died, or a change "
            "could not be undone on them): call restore() to rebuild them from the last save "
            "and the changes recorded since"
        )

    def __reduce__(self) -> tuple[type[ShardsLostError], tuple[tuple[int, ...], int]]:
        return (type(self), (self.shards, self.total))


# --- The worker side: shards in a registry of the worker process ---------------------


class _ShardMissing(LookupError):
    """The worker that ran a call does not hold the shard (it was restarted)."""


_shards: dict[str, _Shard] = {}
_shards_lock = threading.Lock()


class _Shard:
    """One shard on its worker: a zelk.Index and the global id of each of its ids.

    Points reach a shard in the order of their global ids, so its own ids rise with
    the global ones and its ties (broken by its own id) are broken by global id too:
    the merge of the shards' k best is then the k best of all.
    """

    def __init__(self, index: Index[Any], global_of: Ids, metric: Callable[[Any, Any], Any]) -> None:
        self.index = index
        self.metric = metric
        # Indexed by the shard's own id; grows with the additions.
        self._global_of = global_of
        self._local_of = {int(global_of[i]): int(i) for i in index.ids()}
        self._lock = threading.Lock()

    @classmethod
    def load(
        cls, directory: str, entry: Mapping[str, Any], metric: Callable[[Any, Any], float],
        allow_pickle: bool, next_id: int,
    ) -> _Shard:
        _check_files(directory, entry["sha256"])
        index = Index.load(os.path.join(directory, entry["index"]), metric, allow_pickle=allow_pickle)
        ids_path = os.path.join(directory, entry["ids"])
        global_of = np.load(ids_path, allow_pickle=False)
        local = index.ids()
        if global_of.dtype != np.int64 or global_of.ndim != 1:
            raise ValueError(f"{ids_path}: expected a 1-D int64 array, found {global_of.dtype} of shape {global_of.shape}")
        if len(local) != entry["size"] or (len(local) and local[-1] >= len(global_of)):
            raise ValueError(f"{ids_path}: does not match the {len(local)} points of {entry['index']}")
        gids = global_of[local]
        if len(gids) and (np.any(gids < 0) or np.any(gids >= next_id) or np.any(np.diff(gids) <= 0)):
            raise ValueError(f"{ids_path}: global ids that are not distinct, ascending and below {next_id}")
        return cls(index, global_of, metric)

    def __len__(self) -> int:
        return len(self.index)

    def live_ids(self) -> Ids:
        return self._global_of[self.index.ids()]

    def distances(self, pivots: bytes, payload: bytes) -> Floats:
        """The distances of the points to the pivots, to place the points."""
        return distances(self.metric, pickle.loads(payload), pickle.loads(pivots))

    def _record(self, local: Ids, gids: Ids) -> None:
        self._global_of = _room_for(self._global_of, local)
        self._global_of[local] = gids
        self._local_of.update(zip(gids.tolist(), local.tolist()))

    def _global(self, local: Ids) -> Ids:
        found = local >= 0  # -1 pads the rows of query_many; it stays -1
        out = np.full(local.shape, -1, np.int64)
        out[found] = self._global_of[local[found]]
        return out

    def add(self, payload: bytes, gid: int) -> None:
        point = pickle.loads(payload)
        with self._lock:
            local = self.index.add(point)
            self._record(np.array([local], np.int64), np.array([gid], np.int64))

    def add_pieces(self, pieces: Sequence[tuple[Ids, list[Any]]]) -> Ids:
        """Adds the pieces of a batch meant for this shard, in the order of their ids; returns those ids."""
        gids: Ids = np.concatenate([np.empty(0, np.int64), *(piece[0] for piece in pieces)])
        points = [point for piece in pieces for point in piece[1]]
        if points:
            with self._lock:
                self._record(np.asarray(self.index.add_many(points), np.int64), gids)
        return gids

    def add_chunks(self, payloads: Sequence[bytes], firsts: Sequence[int], homes: Sequence[Ids], number: int) -> None:
        """Adds this shard's points of a batch from its chunks (as a log replays a batch)."""
        self.add_pieces([
            _piece(pickle.loads(payload), first, chunk_homes, number)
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
        placed.update({number: _piece(points, first, homes, number) for number in range(where.shards)})
        return placed

    def remove(self, gid: int) -> bool:
        with self._lock:
            local = self._local_of.get(gid)
            if local is None or not self.index.remove(local):
                return False
            del self._local_of[gid]
            return True

    def discard(self, gids: Ids) -> None:
        for gid in gids.tolist():
            self.remove(gid)

    def replay(self, log: Sequence[tuple[Any, ...]]) -> None:
        for method, *args in log:
            getattr(self, method)(*args)

    def query(self, payload: bytes, k: int) -> tuple[Floats, Ids]:
        distances, local = self.index.query(pickle.loads(payload), k)
        return distances, self._global(local)

    def query_rows(self, payload: bytes, rows: Ids, k: int) -> tuple[Floats, Ids]:
        points = pickle.loads(payload)
        distances, local = self.index.query_many([points[row] for row in rows.tolist()], k)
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
        stem = f"shard-{number:05d}"
        names = {"index": stem + ".zelk", "ids": stem + ".ids.npy"}
        with self._lock:
            self.index.save(os.path.join(directory, names["index"]))
            with open(os.path.join(directory, names["ids"]), "xb") as f:
                np.save(f, self._global_of, allow_pickle=False)
                f.flush()
                os.fsync(f.fileno())
            size = len(self.index)
        _fsync_directory(directory)
        digests = {name: _sha256(os.path.join(directory, name)) for name in names.values()}
        return {**names, "size": size, "sha256": digests}


def _room_for(table: npt.NDArray[Any], indices: Ids) -> npt.NDArray[Any]:
    """table, or a copy at least twice as long, padded with -1, if it is too short for the indices."""
    end = int(indices.max()) + 1 if len(indices) else 0
    if end <= len(table):
        return table
    grown = np.full(max(end, 2 * len(table)), -1, table.dtype)
    grown[: len(table)] = table
    return grown


def _collect(pieces: list[tuple[Ids, list[Any]]]) -> list[tuple[Ids, list[Any]]]:
    """The pieces, now on the worker that runs this."""
    return pieces


def _piece(points: list[Any], first: int, homes: Ids, number: int) -> tuple[Ids, list[Any]]:
    """The ids and points of a chunk (its first id: first) placed on shard number."""
    rows = np.flatnonzero(homes == number)
    return first + rows, [points[row] for row in rows.tolist()]


def _build_shard(
    key: str, metric_payload: bytes, params: Mapping[str, Any],
    source: Mapping[str, Any] | None, log: Sequence[tuple[Any, ...]],
) -> Ids:
    """Makes a shard (empty, or from a save), replays the log and only then registers it.

    Returns the global ids of its points.
    """
    metric = pickle.loads(metric_payload)
    if source is None:
        shard = _Shard(Index(metric, **params), np.empty(0, np.int64), metric)
    else:
        shard = _Shard.load(metric=metric, **source)
    shard.replay(log)
    with _shards_lock:
        _shards[key] = shard
    return shard.live_ids()


def _call_shard(key: str, method: str, *args: Any) -> Any:
    with _shards_lock:
        shard = _shards.get(key)
    if shard is None:
        raise _ShardMissing(key)
    return getattr(shard, method)(*args)


def _drop_shard(key: str) -> None:
    with _shards_lock:
        _shards.pop(key, None)


# --- Files -----------------------------------------------------------------------------


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _check_files(directory: str, digests: Mapping[str, str]) -> None:
    """ValueError naming the first file of a save whose checksum is not the manifest's."""
    for name, digest in digests.items():
        path = os.path.join(directory, name)
        if _sha256(path) != digest:
            raise ValueError(
                f"{path}: the file differs from the one saved (its checksum does not match the manifest's)"
            )


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_manifest(directory: str, manifest: Mapping[str, Any]) -> None:
    """Replaces the manifest atomically: a reader sees the old one or the new one."""
    tmp = os.path.join(directory, f".{MANIFEST}.{uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "x", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(directory, MANIFEST))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _fsync_directory(directory)


def _read_manifest(directory: str) -> dict[str, Any]:
    path = os.path.join(directory, MANIFEST)
    with open(path, "rb") as f:
        text = f.read()
    manifest = _file.parse_json(text, f"{path}: not a manifest of a sharded index")

    def fail(what: str) -> NoReturn:
        raise ValueError(f"{path}: {what}")

    def is_count(value: Any) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0

    def is_name(value: Any) -> bool:
        # Only files inside the save's own directory.
        return isinstance(value, str) and value not in ("", ".", "..") and os.path.basename(value) == value

    def names_files(entry: Any, *fields: str) -> bool:
        """Whether entry names a file in each field, with the checksum of each."""
        return (
            isinstance(entry, dict) and all(is_name(entry.get(field)) for field in fields)
            and isinstance(entry.get("sha256"), dict)
            and set(entry["sha256"]) == {entry[field] for field in fields}
            and all(isinstance(v, str) for v in entry["sha256"].values())
        )

    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        fail(f"not a manifest of a sharded index (expected format {FORMAT!r})")
    if manifest.get("version") not in _VERSIONS:
        fail(f"expected version {' or '.join(map(str, _VERSIONS))}, found {manifest.get('version')!r}")
    for name in ("size", "next_id"):
        if not is_count(manifest.get(name)):
            fail(f"expected a non-negative integer '{name}', found {manifest.get(name)!r}")
    if not isinstance(manifest.get("generation"), str) or not _GENERATION.fullmatch(manifest["generation"]):
        fail(f"expected a generation name, found {manifest.get('generation')!r}")
    if not isinstance(manifest.get("params"), dict):
        fail("expected the index parameters 'params'")
    shards = manifest.get("shards")
    if not isinstance(shards, list) or not shards:
        fail("expected a non-empty list 'shards'")
    for number, entry in enumerate(shards):
        if not names_files(entry, "index", "ids") or not is_count(entry.get("size")):
            fail(f"shard {number}: expected index and ids file names, a size and their checksums")
    if manifest["version"] >= 2 and not names_files(manifest.get("partition"), "pivots", "arrays"):
        fail("expected the partition: its pivots and arrays file names and their checksums")
    if sum(entry["size"] for entry in shards) != manifest["size"]:
        fail(f"the shards hold {sum(e['size'] for e in shards)} points, not the {manifest['size']} of 'size'")
    return manifest


# --- The client side -------------------------------------------------------------------


@dataclass(frozen=True)
class _Placement:
    key: str  # the shard's name in the registry of its worker
    address: str  # that worker


@dataclass(frozen=True)
class _Save:
    directory: str
    manifest: Mapping[str, Any]

    @property
    def generation(self) -> str:
        return os.path.join(self.directory, self.manifest["generation"])

    def source(self, number: int, allow_pickle: bool) -> dict[str, Any]:
        return {
            "directory": self.generation,
            "entry": self.manifest["shards"][number],
            "allow_pickle": allow_pickle,
            "next_id": self.manifest["next_id"],
        }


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


async def _fetch(futures: list[_Future]) -> list[Any]:
    return list(await asyncio.gather(*futures))


def _release(client: Any, placements: list[_Placement | None]) -> None:
    # Runs when a ShardedIndex is collected, maybe on the client's own event loop
    # thread: it must not wait for anything.
    if client.status != "running":
        return
    for placement in placements:
        if placement is not None:
            future = client.submit(_drop_shard, placement.key, workers=[placement.address],
                                   allow_other_workers=True, pure=False)
            distributed.fire_and_forget(future)  # type: ignore[no-untyped-call]


class ShardedIndex:
    """An exact nearest-neighbour index spread over the workers of a Dask cluster.

    Parameters
    ----------
    client : distributed.Client
        A synchronous client of the cluster.
    metric : callable
        ``metric(a, b) -> float`` on the user's points, as for :class:`zelk.Index`. It is
        shipped to each shard once (by cloudpickle), so it must be picklable; the
        workers must be able to import ``zelk`` and whatever the metric needs.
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
    holding shards dies, every call raises :class:`ShardsLostError` naming them until
    :meth:`restore` rebuilds them from the last save and the client's log of changes
    since, which holds the points added since the last save.

    Examples
    --------
    >>> from distributed import Client, LocalCluster
    >>> client = Client(LocalCluster(n_workers=4, threads_per_worker=1))  # doctest: +SKIP
    >>> index = ShardedIndex(client, math.dist)                             # doctest: +SKIP
    >>> ids = index.add_many(points)                                        # doctest: +SKIP
    >>> distances, ids = index.query_many(queries, k=10)                    # doctest: +SKIP
    """

    def __init__(
        self, client: distributed.Client, metric: Callable[[Any, Any], float], *,
        shards: int | None = None, replicas: int = 1, placement: str = "pivots", **index_params: Any,
    ) -> None:
        _check_client(client)
        # zelk.Index's own checks of the metric and the parameters, before anything ships.
        Index(metric, **index_params)
        _check_positive("replicas", replicas)
        if placement not in PLACEMENTS:
            raise ValueError(f"placement must be one of {', '.join(map(repr, PLACEMENTS))}, got {placement!r}")
        if shards is None:
            shards = max(1, len(client.nthreads()) // replicas)  # type: ignore[no-untyped-call]
        _check_positive("shards", shards)
        self._setup(client, metric, shards, replicas, dict(index_params), size=0, next_id=0, save=None,
                    partition=Partition(shards, round_robin=placement == "round-robin"))
        self._build({slot: None for slot in range(shards * replicas)}, all_or_nothing=True)

    def _setup(
        self, client: distributed.Client, metric: Callable[[Any, Any], float], shards: int, replicas: int,
        params: dict[str, Any], *, size: int, next_id: int, save: _Save | None, partition: Partition,
    ) -> None:
        self._client: Any = client
        self._metric = metric
        self._metric_payload = _pickle(metric, "the metric")
        self._params = params
        self._shards = shards
        self._replicas = replicas
        self._token = uuid.uuid4().hex
        # One placement per copy of a shard, a slot: shard s, replica r is slot s + shards * r.
        self._placements: list[_Placement | None] = [None] * (shards * replicas)
        self._turns = itertools.count()
        self._lost: set[int] = set()
        self._size = size
        self._next_id = next_id
        self._last_save = save
        self._allow_pickle = False
        self._partition = partition
        # The shard of each id below next_id (-1: not held), with room to grow.
        self._shard_of = np.full(next_id, -1, np.int32)
        # Per shard, the changes since the last save, as calls of _Shard.
        self._logs: list[list[tuple[Any, ...]]] = [[] for _ in range(shards)]
        self._lock = threading.RLock()
        self._closed = False
        self._finalizer = weakref.finalize(self, _release, client, self._placements)
        self._finalizer.atexit = False

    # -- plumbing --------------------------------------------------------------------

    def _alive(self) -> list[str]:
        return sorted(self._client.nthreads())

    def _find_lost(self) -> None:
        alive = set(self._alive())
        self._lost.update(
            number for number, placement in enumerate(self._placements)
            if placement is None or placement.address not in alive
        )

    def _usable(self) -> None:
        if self._closed:
            raise RuntimeError("the ShardedIndex is closed")
        self._find_lost()
        if self._lost:
            raise self._lost_error()

    def _lost_error(self) -> ShardsLostError:
        return ShardsLostError({slot % self._shards for slot in self._lost}, self._shards)

    def _slots(self, shard: int) -> list[int]:
        """The slots of every copy of a shard."""
        return [shard + self._shards * replica for replica in range(self._replicas)]

    def _replica(self) -> list[int]:
        """One slot per shard, a different copy from call to call."""
        first = self._shards * (next(self._turns) % self._replicas)
        return list(range(first, first + self._shards))

    def _scatter(self, data: Any, numbers: Iterable[int]) -> _Future:
        """Sends data once to the workers of the given shards."""
        addresses = sorted({self._placements[n].address for n in numbers})  # type: ignore[union-attr]
        try:
            return self._client.scatter([data], workers=addresses, broadcast=True, hash=False)[0]
        except OSError:
            self._find_lost()
            if self._lost:
                raise self._lost_error() from None
            raise

    def _wait(self, futures: Mapping[int, _Future], lost: set[int], inputs: Collection[int] = ()) -> None:
        """Waits until each call is done or its shard's worker is gone (then adds it to lost).

        The calls may need data held by the workers of the slots in inputs: when one of
        those is gone, so is every call still waiting, and the slot is lost too.
        """
        changed = threading.Event()
        for future in futures.values():
            future.add_done_callback(lambda _: changed.set())
        while True:
            changed.clear()
            pending = [n for n, future in futures.items() if n not in lost and not future.done()]
            if not pending:
                return
            if changed.wait(_POLL):
                continue
            alive = set(self._alive())
            gone = {n for n in inputs if getattr(self._placements[n], "address", None) not in alive}
            lost |= gone
            for number in pending:
                placement = self._placements[number]
                if gone or placement is None or placement.address not in alive:
                    lost.add(number)
                    futures[number].cancel()

    def _outcomes(
        self, futures: Mapping[int, _Future], inputs: Collection[int] = (), fetch: bool = True,
    ) -> tuple[dict[int, Any], dict[int, BaseException], set[int]]:
        """The answers, the errors and the lost shards of one call per shard (inputs: see _wait).

        Without fetch, the answers stay on the workers and None stands for each.
        """
        lost: set[int] = set()
        self._wait(futures, lost, inputs)
        results: dict[int, Any] = {}
        errors: dict[int, BaseException] = {}
        finished = {}
        for number, future in futures.items():
            if number in lost:
                continue
            if future.status == "finished":
                finished[number] = future
            elif future.status == "error":
                error = future.exception()
                if isinstance(error, _ShardMissing):
                    lost.add(number)
                    continue
                placement = self._placements[number]
                error.add_note(
                    f"(raised by shard {number % self._shards} on worker {placement.address if placement else '?'})"
                )
                errors[number] = error.with_traceback(future.traceback())
            else:  # cancelled by the cluster
                lost.add(number)
        if not fetch:
            return dict.fromkeys(finished), errors, lost
        while finished:
            try:
                answers = self._client.sync(_fetch, list(finished.values()), callback_timeout=30 * _POLL)
            except TimeoutError:
                # Answers held by a worker that died meanwhile can never come.
                alive = set(self._alive())
                for number in list(finished):
                    placement = self._placements[number]
                    if placement is None or placement.address not in alive:
                        lost.add(number)
                        finished.pop(number).cancel()
                continue
            results.update(zip(finished, answers))
            break
        return results, errors, lost

    def _pinned(self, address: str, name: str, function: Callable[..., Any], *args: Any) -> _Future:
        """A task of function that only that worker may run."""
        return self._client.submit(
            function, *args, key=f"zelk-{name}-{uuid.uuid4().hex}", workers=[address],
            allow_other_workers=False, pure=False,
        )

    def _submit(self, number: int, method: str, *args: Any) -> _Future:
        placement = self._placements[number]
        assert placement is not None
        return self._pinned(placement.address, method, _call_shard, placement.key, method, *args)

    def _call(
        self, method: str, calls: Mapping[int, tuple[Any, ...]],
        undo: Mapping[int, tuple[Any, ...]] | None = None,
    ) -> dict[int, Any]:
        """Runs one _Shard method per shard in parallel and returns the answers.

        If a shard raises or is lost, the shards that succeeded are undone (when
        undo names how), so that the call changes nothing, and the error is raised.
        """
        futures = {n: self._submit(n, method, *args) for n, args in calls.items()}
        return self._settle(futures, undo)

    def _settle(
        self, futures: Mapping[int, _Future], undo: Mapping[int, tuple[Any, ...]] | None = None,
        inputs: Collection[int] = (), fetch: bool = True,
    ) -> dict[int, Any]:
        """The answers of calls made (see _call and, for inputs and fetch, _outcomes)."""
        results, errors, lost = self._outcomes(futures, inputs, fetch)
        if errors or lost:
            self._lost |= lost
            if undo is not None:
                self._undo({n: undo[n] for n in results if n in undo})
            if lost:
                raise self._lost_error()
            raise errors[min(errors)]
        return results

    def _undo(self, calls: Mapping[int, tuple[Any, ...]]) -> None:
        """Takes a batch back out of the slots that took it."""
        # A slot that cannot be undone no longer matches the log: restore() rebuilds it.
        _, errors, lost = self._outcomes(
            {n: self._submit(n, "discard", *args) for n, args in calls.items() if n not in self._lost}
        )
        self._lost |= lost | set(errors)

    def _build(
        self, sources: Mapping[int, Mapping[str, Any] | None], *, all_or_nothing: bool,
    ) -> dict[int, Ids]:
        """Makes the given shards on the live workers holding the fewest shards.

        Each is empty (source None) or read from a save, then replays its log.
        With all_or_nothing (making a new index), a failure drops every shard made.
        Returns the global ids that each slot made holds.
        """
        alive = self._alive()
        if not alive:
            raise RuntimeError("the cluster has no workers")
        held = {
            n: p.address for n, p in enumerate(self._placements) if p is not None and n not in sources
        }
        load = Counter(held.values())
        # A shard marked lost on a live worker (an undo failed) is replaced, then freed.
        stale = {n: self._placements[n] for n in sources}
        futures = {}
        for number in sorted(sources):
            # The copies of one shard go to different workers where there are enough.
            twins = {held[n] for n in self._slots(number % self._shards) if n in held}
            address = min(alive, key=lambda a: (a in twins, load[a], alive.index(a)))
            load[address] += 1
            held[number] = address
            placement = _Placement(f"zelk-shard-{self._token}-{number}-{uuid.uuid4().hex}", address)
            self._placements[number] = placement
            log: Any = self._logs[number % self._shards]
            if log:
                log = self._scatter(log, [number])
            futures[number] = self._pinned(
                address, "build", _build_shard, placement.key, self._metric_payload, self._params, sources[number], log,
            )
        results, errors, lost = self._outcomes(futures)
        failed = set(errors) | lost
        for number in failed:
            self._placements[number] = None
        if failed and all_or_nothing:
            self._drop(range(len(self._placements)), wait=True)
        self._free({n: stale[n] for n in results})
        self._lost = (self._lost - set(results)) | failed
        if errors:
            raise errors[min(errors)]
        if lost and all_or_nothing:
            raise RuntimeError(
                f"the workers of shards {sorted(lost)} died while the index was being made; "
                "nothing of it stays on the cluster"
            )
        if lost:
            raise self._lost_error()
        return results

    def _free(self, placements: Mapping[int, _Placement | None], *, wait: bool = False) -> None:
        """Frees shards on their workers; a dead worker has nothing to free."""
        alive = set(self._alive())
        futures = {}
        for number, placement in placements.items():
            if placement is not None and placement.address in alive:
                futures[number] = self._pinned(placement.address, "drop", _drop_shard, placement.key)
        if wait:
            self._wait(futures, set())
        else:
            for future in futures.values():
                distributed.fire_and_forget(future)  # type: ignore[no-untyped-call]

    def _drop(self, numbers: Iterable[int], *, wait: bool = False) -> None:
        numbers = list(numbers)
        self._free({n: self._placements[n] for n in numbers}, wait=wait)
        for number in numbers:
            self._placements[number] = None

    # -- the index -------------------------------------------------------------------

    def __len__(self) -> int:
        return self._size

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
        return "round-robin" if self._partition.round_robin else "pivots"

    def __repr__(self) -> str:
        name = getattr(self._metric, "__qualname__", type(self._metric).__qualname__)
        params = "".join(f", {key}={value!r}" for key, value in self._params.items())
        state = "closed" if self._closed else f"lost={sorted(self._lost)}" if self._lost else "ok"
        return (
            f"ShardedIndex(size={self._size}, shards={self._shards}, replicas={self._replicas}, "
            f"placement={self.placement!r}, "
            f"metric={name}{params}, {state})"
        )

    def __reduce__(self) -> NoReturn:
        raise TypeError("a ShardedIndex cannot be pickled: save() it and load() it instead")

    def _record(self, ids: Ids, homes: Ids, partition: Partition) -> None:
        """Takes note of points now held by their shards."""
        self._shard_of = _room_for(self._shard_of, ids)
        self._shard_of[ids] = homes
        self._partition = partition
        self._next_id += len(ids)
        self._size += len(ids)

    def _measure(self, points: list[Any], pivots: list[Any]) -> dict[int, _Future]:
        """Starts the workers measuring the points against the pivots, a chunk each."""
        chunks = np.array_split(np.arange(len(points)), min(len(self._placements), len(points)))
        shipped = _pickle(pivots, "the points")
        return {
            slot: self._submit(slot, "distances", shipped, _pickle([points[i] for i in rows.tolist()], "the points"))
            for slot, rows in enumerate(chunks)
        }

    def _take(self, future: _Future, slot: int, item: str | int) -> _Future:
        """An item of what a call on a slot returned, left on that slot's worker."""
        address = self._placements[slot].address  # type: ignore[union-attr]
        return self._pinned(address, "take", operator.getitem, future, item)

    def _share(self, rows_of: Callable[[int], Ids]) -> dict[int, Ids]:
        """The rows each slot answers: its share of those its shard answers; slots without rows are left out."""
        share = {}
        for shard in range(self._shards):
            rows = rows_of(shard)
            for replica, slot in enumerate(self._slots(shard)):
                if len(part := rows[replica :: self._replicas]):
                    share[slot] = part
        return share

    def add(self, point: Any) -> int:
        """Add one point to its shard (every copy of it).

        Parameters
        ----------
        point : object
            Any picklable object the metric accepts.

        Returns
        -------
        int
            The point's id.

        Raises
        ------
        TypeError
            If the point cannot be pickled.
        ShardsLostError
            If shards are lost; nothing is added.

        Notes
        -----
        The client measures the point against the pivots of the shards (one metric
        call per shard) to choose its shard; then it costs what an insertion into an
        index of the shard's size costs. If the metric raises, the point is not added
        and the exception propagates.
        """
        payload = _pickle(point, "the point")
        with self._lock:
            self._usable()
            gid = self._next_id
            partition = self._partition.with_pivots_from([point], gid)
            homes, partition = partition.placed(distances(self._metric, [point], partition.pivots), gid)
            number = int(homes[0])
            self._call("add", {slot: (payload, gid) for slot in self._slots(number)})
            self._logs[number].append(("add", payload, gid))
            self._record(np.array([gid], np.int64), homes, partition)
            return gid

    def add_many(self, points: Iterable[Any]) -> Ids:
        """Add a batch of points, spread over the shards and built in parallel.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The points in order; the rows of a 2-D array become 1-D float64 arrays.

        Returns
        -------
        numpy.ndarray of int64
            The points' ids, in order.

        Raises
        ------
        TypeError
            If the points are not an iterable or cannot be pickled.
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
        batch = _batch(points, "points")
        with self._lock:
            self._usable()
            first = self._next_id
            ids = np.arange(first, first + len(batch), dtype=np.int64)
            if not batch:
                return ids
            partition = self._partition.with_pivots_from(batch, first)
            chunks = np.array_split(np.arange(len(batch)), min(len(self._placements), len(batch)))
            firsts = [first + int(rows[0]) for rows in chunks]
            payloads: list[bytes] = []
            futures: list[_Future] = []  # everything submitted so far, to cancel if a step fails
            try:
                # The sample is measured while the client pickles and sends the chunks.
                measuring = {}
                if partition.wants_fit(len(batch)):
                    sample = [batch[row] for row in partition.sample(len(batch), first).tolist()]
                    measuring = self._measure(sample, partition.pivots)
                    futures += measuring.values()
                shipped = []
                for slot, rows in enumerate(chunks):
                    payloads.append(_pickle(batch[rows[0] : rows[-1] + 1], "the points"))
                    shipped.append(self._scatter(payloads[-1], [slot]))
                if measuring:
                    measured = self._settle(measuring)
                    partition = partition.fitted(np.concatenate([measured[n] for n in sorted(measured)]), first)
                where = _pickle(partition, "the points")
                placing = {
                    slot: self._submit(slot, "place", where, shipped[slot], firsts[slot]) for slot in range(len(chunks))
                }
                futures += placing.values()
                summaries = {slot: self._take(future, slot, "summary") for slot, future in placing.items()}
                # Every shard has all its pieces before any starts adding: a worker busy adding
                # (with the interpreter lock held) would be slow to hand its pieces on.
                collected = {
                    slot: self._pinned(
                        placement.address, "collect", _collect,
                        [self._take(future, c, slot % self._shards) for c, future in placing.items()],
                    )
                    for slot, placement in enumerate(self._placements) if placement is not None
                }
                futures += collected.values()
                placed = self._settle(summaries, inputs=placing)
                self._settle(collected, inputs=placing, fetch=False)
            except BaseException:
                self._client.cancel(futures)
                raise
            adding = {slot: self._submit(slot, "add_pieces", collected[slot]) for slot in collected}
            homes = np.concatenate([placed[slot][0] for slot in range(len(chunks))])
            partition = partition.with_reach(np.min([placed[c][1] for c in placed], axis=0),
                                             np.max([placed[c][2] for c in placed], axis=0))
            parts = {number: ids[homes == number] for number in range(self._shards)}
            self._settle(adding, undo={slot: (parts[slot % self._shards],) for slot in adding}, fetch=False)
            chunk_homes = [placed[slot][0] for slot in range(len(chunks))]
            for number in np.unique(homes).tolist():
                self._logs[number].append(("add_chunks", payloads, firsts, chunk_homes, number))
            self._record(ids, homes, partition)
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
            if not 0 <= gid < self._next_id or self._shard_of[gid] < 0:
                return False
            number = int(self._shard_of[gid])
            removed = bool(self._call("remove", {slot: (gid,) for slot in self._slots(number)})[number])
            if removed:
                self._logs[number].append(("remove", gid))
                self._size -= 1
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
        count = _k(k)
        batch = _batch(points, "points")
        payload = _pickle(batch, "the points")
        n = len(batch)
        with self._lock:
            self._usable()
            partition = self._partition
            measured = distances(self._metric, batch, partition.pivots)
            homes = partition.homes(measured)
            nearest = np.full((n, count), np.inf)
            ids = np.full((n, count), -1, np.int64)
            if n == 0 or count == 0 or self._size == 0:
                return nearest, ids
            shared = self._scatter(payload, range(len(self._placements)))
            first = self._share(lambda shard: np.flatnonzero(homes == shard))
            answers = self._call("query_rows", {slot: (shared, rows, count) for slot, rows in first.items()})
            for slot, (d, i) in answers.items():
                nearest[first[slot]], ids[first[slot]] = d, i
            radii = np.where(ids[:, -1] >= 0, nearest[:, -1], math.inf)
            second = self._share(
                lambda shard: np.flatnonzero((homes != shard) & partition.may_hold(measured, radii, shard))
            )
            found = self._call(
                "query_within", {slot: (shared, rows, radii[rows], count) for slot, rows in second.items()}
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
        radius = _radius(r)
        payload = _pickle(point, "the point")
        with self._lock:
            self._usable()
            measured = distances(self._metric, [point], self._partition.pivots)
            asked = [n for n in self._replica()
                     if self._partition.may_hold(measured, np.array([radius]), n % self._shards)[0]]
            answers = list(self._call("query_radius", {n: (payload, radius) for n in asked}).values())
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
            manifest: dict[str, Any] = {
                "format": FORMAT, "version": VERSION, "size": self._size, "next_id": self._next_id,
                "params": self._params, "generation": f"generation-{uuid.uuid4().hex}", "shards": [],
            }
            json.dumps(manifest)  # parameters that JSON cannot hold fail before anything is written
            os.makedirs(path, exist_ok=True)
            generation = os.path.join(path, manifest["generation"])
            os.mkdir(generation)
            try:
                entries = self._call("save", {n: (generation, n) for n in range(self._shards)})
                manifest["shards"] = [entries[n] for n in range(self._shards)]
                manifest["partition"] = self._save_partition(generation)
                _write_manifest(path, manifest)
            except BaseException:
                shutil.rmtree(generation, ignore_errors=True)
                raise
            for name in os.listdir(path):
                if _GENERATION.fullmatch(name) and name != manifest["generation"]:
                    shutil.rmtree(os.path.join(path, name), ignore_errors=True)
                elif _STALE_MANIFEST.fullmatch(name):
                    os.unlink(os.path.join(path, name))
            self._last_save = _Save(path, manifest)
            self._allow_pickle = True
            self._logs = [[] for _ in range(self._shards)]

    @classmethod
    def load(
        cls, client: distributed.Client, directory: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        metric: Callable[[Any, Any], float], *, allow_pickle: bool = False, replicas: int = 1,
    ) -> ShardedIndex:
        """Load a saved sharded index onto the workers of ``client``, any number of them.

        Parameters
        ----------
        client : distributed.Client
            A synchronous client of the cluster.
        directory : str, bytes or os.PathLike
            What ``save`` was given.
        metric : callable
            The metric, as for the constructor.
        allow_pickle : bool, default False
            Accept shards whose points are stored with pickle (see ``zelk.Index.load``).
        replicas : int, default 1
            Copies of each shard.

        Returns
        -------
        ShardedIndex

        Raises
        ------
        ValueError
            If the manifest or a shard file is damaged, changed or refused.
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
        Index(metric)
        path = os.path.abspath(os.fsdecode(os.fspath(directory)))
        manifest = _read_manifest(path)
        save = _Save(path, manifest)
        self = cls.__new__(cls)
        _check_positive("replicas", replicas)
        shards = len(manifest["shards"])
        if manifest["version"] == 1:
            partition = Partition.unmeasured(shards, np.array([entry["size"] > 0 for entry in manifest["shards"]]))
        else:
            partition = _load_partition(save, metric, allow_pickle)
        self._setup(client, metric, shards, replicas, dict(manifest["params"]),
                    size=manifest["size"], next_id=manifest["next_id"], save=save, partition=partition)
        self._allow_pickle = allow_pickle
        held = self._build(
            {slot: save.source(slot % shards, allow_pickle) for slot in range(len(self._placements))},
            all_or_nothing=True,
        )
        for number in range(shards):
            if np.any(self._shard_of[held[number]] >= 0):
                self._drop(range(len(self._placements)), wait=True)
                raise ValueError(f"{os.path.join(path, MANIFEST)}: shards that hold the same ids")
            self._shard_of[held[number]] = number
        return self

    def _save_partition(self, directory: str) -> dict[str, Any]:
        """Writes the pivots (a zelk.Index file) and the numbers of the partition into a save."""
        pivots = Index(self._metric)
        pivots.add_many(self._partition.pivots)
        pivots.save(os.path.join(directory, PIVOTS))
        with open(os.path.join(directory, PARTITION), "xb") as f:
            f.write(self._partition.arrays())
            f.flush()
            os.fsync(f.fileno())
        _fsync_directory(directory)
        return {"pivots": PIVOTS, "arrays": PARTITION,
                "sha256": {name: _sha256(os.path.join(directory, name)) for name in (PIVOTS, PARTITION)}}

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
            self._find_lost()
            lost = sorted(self._lost)
            if lost:
                save = self._last_save
                self._build(
                    {n: None if save is None else save.source(n % self._shards, self._allow_pickle) for n in lost},
                    all_or_nothing=False,
                )
            return tuple(sorted({slot % self._shards for slot in lost}))

    def close(self) -> None:
        """Free the shards on the workers; the index cannot be used afterwards."""
        with self._lock:
            if not self._closed:
                self._closed = True
                self._drop(range(len(self._placements)), wait=True)
                self._finalizer.detach()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _load_partition(save: _Save, metric: Callable[[Any, Any], float], allow_pickle: bool) -> Partition:
    entry = save.manifest["partition"]
    _check_files(save.generation, entry["sha256"])
    paths = {field: os.path.join(save.generation, entry[field]) for field in ("pivots", "arrays")}
    pivots = Index.load(paths["pivots"], metric, allow_pickle=allow_pickle)
    shards = len(save.manifest["shards"])
    if not np.array_equal(pivots.ids(), np.arange(len(pivots))) or len(pivots) > shards:
        raise ValueError(f"{paths['pivots']}: not the pivots of {shards} shards")
    with open(paths["arrays"], "rb") as f:
        data = f.read()
    return Partition.from_arrays(shards, [pivots[i] for i in range(len(pivots))], data, paths["arrays"])


def _pickle(value: Any, what: str) -> bytes:
    """value as the workers receive it; one that cannot travel is refused before anything is sent."""
    try:
        return bytes(cloudpickle.dumps(value))
    except Exception as error:
        raise TypeError(f"{what} cannot be sent to the workers: {error}") from error


def _check_positive(name: str, value: Any) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")


def _check_client(client: Any) -> None:
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}")
    if client.asynchronous:
        raise TypeError("ShardedIndex needs a synchronous distributed.Client")
