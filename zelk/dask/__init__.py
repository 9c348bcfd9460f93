"""A sharded index on Dask: one :class:`zelk.Index` per shard, held by the workers.

A single index answers one call at a time and every distance is a Python call, so
it is bound to one core. :class:`ShardedIndex` spreads the points over shards that
live on the workers of a ``dask.distributed`` cluster (a ``LocalCluster`` on one
machine, or a scheduler and workers on many), builds and queries them in parallel
and merges their answers, which are exactly those of one :class:`zelk.Index`.

Each shard is a :class:`zelk.Index` kept in the memory of one worker process (in a
registry there, keyed by a name the client chose), and every call is a task pinned
to that worker. Points and trees stay where they are; only the points of a call and
the answers travel. The metric is shipped once per shard: a Python callable pickled,
a built-in metric of :mod:`zelk.metrics` by its description (its name and parameters),
under which each shard holds its points in C++ as :class:`zelk.Index` does.

The client keeps a log of the changes since the last save, so that shards lost
with their worker can be rebuilt from the save and the log (:meth:`ShardedIndex.restore`).
Install with ``pip install 'zelk[dask]'``.

The modules: ``_shard`` (a shard on its worker) and ``_worker`` (the worker's registry
and the tasks pinned to it); ``_cluster`` (the client's side: placements, lost copies,
the log, waits and undo); ``_save`` (the save's manifest and files); ``_records`` (what the
client knows of the index, and the settlement of a change cut short), ``_queries`` and ``_changes``
(the index's queries and changes) and ``_sharded`` (:class:`ShardedIndex`, composed over them).
"""

from __future__ import annotations

try:
    import cloudpickle  # type: ignore[import-untyped]  # noqa: F401
    import distributed  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "zelk.dask needs Dask's distributed scheduler, an optional dependency: "
        "pip install 'zelk[dask]'"
    ) from error

from zelk.dask._errors import ShardsLostError
from zelk.dask._sharded import ShardedIndex

__all__ = ["ShardedIndex", "ShardsLostError"]

# Shown, pickled and documented under the name users import them by.
ShardsLostError.__module__ = ShardedIndex.__module__ = __name__
