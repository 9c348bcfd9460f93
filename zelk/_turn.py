"""One writer or many readers at a time per index: other threads wait their turn, the index's own metric is refused."""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Iterator
from types import TracebackType


class Turn:
    """A lock that knows its holders: one writer (``with turn:``), or readers (``with turn.shared():``).

    A thread that finds the index in use waits in ``Lock.acquire`` or ``Condition.wait``, which release
    the interpreter lock. A writer first takes the lock, which keeps new readers out, then waits for the
    readers inside to leave. A holder's own thread can only be calling from inside the metric; waiting
    there would never end.
    """

    __slots__ = ("_lock", "_holder", "_readers", "_left")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._holder: int | None = None
        self._readers: set[int] = set()
        self._left = threading.Condition(threading.Lock())

    def _refuse_reentry(self) -> int:
        me = threading.get_ident()
        # Only this thread ever stores or removes its own ident, so the test needs no lock.
        if self._holder == me or me in self._readers:
            raise RuntimeError(
                "zelk.Index was called from inside its own metric; "
                "the operation that called the metric must finish first"
            )
        return me

    def __enter__(self) -> None:
        me = self._refuse_reentry()
        self._lock.acquire()
        try:
            with self._left:
                while self._readers:
                    self._left.wait()
        except BaseException:
            self._lock.release()
            raise
        self._holder = me

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._holder = None
        self._lock.release()

    @contextlib.contextmanager
    def shared(self) -> Iterator[None]:
        """A reader's turn: alongside other readers, never alongside a writer."""
        me = self._refuse_reentry()
        with self._lock, self._left:
            self._readers.add(me)
        try:
            yield
        finally:
            with self._left:
                self._readers.discard(me)
                if not self._readers:
                    self._left.notify_all()
