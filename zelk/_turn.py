"""One call at a time per index: other threads wait their turn, the index's own metric is refused.

An index's turn is a reentrant lock of the ``_thread`` module, used as ``with turn:`` directly. Its
``__enter__`` and ``__exit__`` are C: no bytecode runs between taking the lock and entering the block, or
between leaving it and giving the lock back, so an exception raised by a signal handler (KeyboardInterrupt)
cannot leave the lock held. A thread that finds the index in use waits in ``acquire``, which releases the
interpreter lock and gives up, holding nothing, when a signal handler raises.

The holder's own thread can only be calling from inside the metric: the lock lets it in (waiting would
never end), and ``refuse_reentry``, the first thing every call does inside its turn, refuses it.
"""

from __future__ import annotations

import _thread

Turn = _thread.RLock


def refuse_reentry(turn: _thread.RLock) -> None:
    if turn._recursion_count() > 1:  # type: ignore[attr-defined]
        raise RuntimeError(
            "zelk.Index was called from inside its own metric; the operation that called the metric must finish first"
        )
