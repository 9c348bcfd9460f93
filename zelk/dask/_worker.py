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


# The calls of Shard that change it.
CHANGES = frozenset({"add", "add_pieces", "remove", "discard"})


class ShardMissing(LookupError):
    """The worker that ran a call does not hold the shard (it was restarted), or not under that name
    any more (it was sealed)."""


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


def change(key: str, token: str, method: str, *args: Any) -> Any:
    """Calls a method that changes a shard of this worker, unless the shard was sealed meanwhile, and
    notes the change's token with its result."""
    with _lock:
        shard = _shards.get(key)
    if shard is None:
        raise ShardMissing(key)
    with shard.lock:
        with _lock:
            if _shards.get(key) is not shard:
                raise ShardMissing(key)
        result = getattr(shard, method)(*args)
        shard.last = (token, result)
    return result


def seal(key: str, new_key: str) -> tuple[str, Any] | None:
    """Moves a shard to a new name, so that no change sent under the old one can reach it afterwards,
    once any change under way is made; returns the token and result of the last change it made.

    Sealing again (the shard already under its new name) answers the same.
    """
    with _lock:
        shard = _shards.get(key) or _shards.get(new_key)
    if shard is None:
        raise ShardMissing(key)
    with shard.lock:
        with _lock:
            if _shards.get(key) is shard:
                del _shards[key]
                _shards[new_key] = shard
            elif _shards.get(new_key) is not shard:
                raise ShardMissing(key)
        return shard.last


def drop(key: str) -> None:
    """Frees a shard, under its name or any name it was sealed under since (the client may not know
    the last)."""
    with _lock:
        for name in [name for name in _shards if _lineage(name) == _lineage(key)]:
            del _shards[name]


def sealed_name(key: str, token: str) -> str:
    """A new name for the shard named key, of the same lineage."""
    return f"{_lineage(key)}@{token}"


def _lineage(key: str) -> str:
    return key.split("@", 1)[0]


def held() -> int:
    """How many shards this worker holds."""
    with _lock:
        return len(_shards)


def collect(pieces: list[tuple[Ids, Points]]) -> list[tuple[Ids, Points]]:
    """The pieces, now on the worker that runs this."""
    return pieces
