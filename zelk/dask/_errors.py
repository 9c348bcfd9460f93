"""The error of a call that found shards lost with their worker."""

from __future__ import annotations

from collections.abc import Iterable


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
