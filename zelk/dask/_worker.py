"""The tasks the client pins to a worker, and the registry of the shards that worker holds.

A shard lives in the memory of its worker process, in this module's registry, under a name the
client chose; every call of a shard is a task of :func:`call` pinned to that worker.
"""

from __future__ import annotations

import pickle
import threading
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from zelk import Index, metrics
from zelk.dask._shard import Ids, Points, Shard

_shards: dict[str, Shard] = {}
_lock = threading.Lock()


class ShardMissing(LookupError):
    """The worker that ran a call does not hold the shard (it was restarted)."""


def build(
    key: str, metric_payload: bytes | Mapping[str, Any], params: Mapping[str, Any],
    source: Mapping[str, Any] | None, log: Sequence[tuple[Any, ...]],
) -> Ids:
    """Makes a shard (empty, or from a save), replays the log and only then registers it.

    The metric comes as a compiled metric's description or as a pickled Python metric. Returns the
    global ids of its points.
    """
    metric = pickle.loads(metric_payload) if isinstance(metric_payload, bytes) else metrics.get(metric_payload)
    if source is None:
        shard = Shard(Index(metric, **params), np.empty(0, np.int64), metric, params)
    else:
        shard = Shard.load(metric=metric, params=params, **source)
    shard.replay(log)
    with _lock:
        _shards[key] = shard
    return shard.live_ids()


def call(key: str, method: str, *args: Any) -> Any:
    """Calls a method of a shard of this worker."""
    with _lock:
        shard = _shards.get(key)
    if shard is None:
        raise ShardMissing(key)
    return getattr(shard, method)(*args)


def drop(key: str) -> None:
    with _lock:
        _shards.pop(key, None)


def held() -> int:
    """How many shards this worker holds."""
    with _lock:
        return len(_shards)


def collect(pieces: list[tuple[Ids, Points]]) -> list[tuple[Ids, Points]]:
    """The pieces, now on the worker that runs this."""
    return pieces
