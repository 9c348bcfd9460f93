"""One call at a time per index: other threads wait their turn, the index's own metric is refused."""

from __future__ import annotations

import threading
from types import TracebackType


class Turn:
    """A lock that knows its holder.

    A thread that finds the index in use waits in ``Lock.acquire``, which releases the interpreter lock.
    The holder's own thread can only be calling from inside the metric; waiting there would never end.
    """

    __slots__ = ("_lock", "_holder")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._holder: int | None = None

    def __enter__(self) -> None:
        me = threading.get_ident()
        # Only this thread ever stores its own ident, so the test needs no lock.
        if self._holder == me:
            raise RuntimeError(
                "zelk.Index was called from inside its own metric; "
                "the operation that called the metric must finish first"
            )
        self._lock.acquire()
        self._holder = me

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._holder = None
        self._lock.release()
