"""Progress bars for long batches, counted in calls of the metric against an estimate.

Nothing here runs unless a caller asks for progress: the index then hands the tree a
counting wrapper of the metric for the length of one batch, and takes it back after.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any, SupportsFloat

Metric = Callable[[Any, Any], SupportsFloat]

# Calls between two updates of the bar: few enough that it moves smoothly, many
# enough that the counting costs little more than the call itself.
_STRIDE = 256
# The share of a batch whose calls make the first estimate of a bar that started without one.
_FIRST_ESTIMATE = 20
# The largest share of its total a running bar shows: an estimate that falls short of the count
# leaves the bar just before its end, not at it.
_SHORT_OF_THE_END = 0.99


def insertion_calls(size: int, count: int, leaf_size: int) -> float:
    """About how many calls of the metric adding ``count`` points to ``size`` stored ones takes.

    Measured at the default parameters: about three calls per point for every halving
    between the final size and ``leaf_size``, for bulk loads and single adds alike.
    """
    return count * (1.0 + 3.0 * math.log2(max((size + count) / max(leaf_size, 1), 1.0)))


class Meter:
    """A ``tqdm`` bar that counts the metric's calls during one batch.

    Parameters
    ----------
    estimate : float or None
        The expected number of calls, the bar's first total; None for none until ``reestimate``
        has seen a twentieth of the batch. While the batch runs the total only grows, and the share
        of it done too.
    description : str
        The bar's label.
    """

    def __init__(self, estimate: float | None, description: str) -> None:
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError("progress=True needs tqdm; install it with: pip install 'zelk[progress]'") from error
        self.calls = 0
        self._total = None if estimate is None else max(1, round(estimate))
        self._bar = tqdm(total=self._total, desc=description, unit="calls", unit_scale=True)

    def counting(self, metric: Metric) -> Metric:
        """The metric, counted."""

        def counted(a: Any, b: Any) -> SupportsFloat:
            self.calls += 1
            if self.calls % _STRIDE == 0:
                self._show()
            return metric(a, b)

        return counted

    def reestimate(self, done: int, of: int) -> None:
        """Scales the count so far to the whole batch once ``done`` of its ``of`` items are through."""
        if done and (self._total is not None or done * _FIRST_ESTIMATE >= of):
            self._show(max(1, round(self.calls * of / done)))
        else:
            self._show()

    def close(self, finished: bool) -> None:
        """Shows the final count (as the total too, if the batch ran to its end) and closes the bar."""
        if finished:
            self._bar.total = max(self.calls, 1)
            self._bar.update(self.calls - self._bar.n)
        else:
            self._show()
        self._bar.close()

    def _show(self, wanted: int | None = None) -> None:
        """Moves the bar to the count, with the total ``wanted`` as far as the bar allows.

        While a batch runs the total never goes down and the share done never does either, so a new
        estimate is taken only as far as both allow; and the bar stays short of its end, which only
        ``close`` reaches.
        """
        bar, total = self._bar, self._total
        if total is None:
            if wanted is not None:
                self._total = bar.total = max(wanted, math.ceil(self.calls / _SHORT_OF_THE_END))
            bar.update(self.calls - bar.n)
            return
        new = max(total if wanted is None else wanted, total, math.ceil(self.calls / _SHORT_OF_THE_END))
        if bar.n:
            new = min(new, max(total, self.calls * total // int(bar.n)))
        self._total = bar.total = new
        bar.update(self.calls - bar.n)
