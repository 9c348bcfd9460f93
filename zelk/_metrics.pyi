"""The compiled metrics' kernels (private: zelk.metrics builds and wraps them)."""

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

_Point = str | Sequence[float] | NDArray[Any]
_Points = Sequence[Any] | NDArray[Any]

class Kernel:
    """A compiled metric's kernels; built by zelk.metrics, not by hand."""

    @staticmethod
    def named(name: str, p: float = 2.0) -> Kernel: ...
    @staticmethod
    def compiled(address: int, owner: object) -> Kernel: ...
    @property
    def name(self) -> str: ...
    def __call__(self, a: _Point, b: _Point) -> float: ...
    def distances(self, query: _Point, points: _Points, within: float = ...) -> NDArray[np.float64]: ...
    def pairwise(self, queries: _Points, points: _Points) -> NDArray[np.float64]: ...
