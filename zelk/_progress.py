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
    estimate : float
        The expected number of calls; the bar's total until ``reestimate`` or the
        count itself says otherwise.
    description : str
        The bar's label.
    """

    def __init__(self, estimate: float, description: str) -> None:
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError("progress=True needs tqdm; install it with: pip install 'zelk[progress]'") from error
        self.calls = 0
        self._bar = tqdm(total=max(1, round(estimate)), desc=description, unit="calls", unit_scale=True)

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
        if done:
            self._bar.total = max(self.calls, round(self.calls * of / done), 1)
            self._show()

    def close(self, finished: bool) -> None:
        """Shows the final count (as the total too, if the batch ran to its end) and closes the bar."""
        if finished:
            self._bar.total = max(self.calls, 1)
        self._show()
        self._bar.close()

    def _show(self) -> None:
        bar = self._bar
        if bar.total is not None and self.calls > bar.total:
            # The estimate was low: keep a quarter in hand rather than sit at 100%.
            bar.total = round(self.calls * 1.25)
        bar.update(self.calls - bar.n)
