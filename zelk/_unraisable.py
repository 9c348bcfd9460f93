"""The hook in front of ``sys.unraisablehook`` while zelk runs a user's compiled function.

A Python function behind ctypes, or a numba function under Python's error model, that raises cannot
return its exception through C: both hand it to ``sys.unraisablehook``. Each of zelk's extensions that
runs such a function registers a claim here, which takes the exception when it was raised on a thread
working for one of its calls (which then raises it); everything else goes on to the hook that was there.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

_claims: list[Callable[[Any], bool]] = []


class _Hook:
    __slots__ = ("previous",)

    def __init__(self, previous: Callable[[Any], object]) -> None:
        self.previous = previous

    def __call__(self, arguments: Any) -> None:
        for claim in _claims:
            if claim(arguments):
                return
        self.previous(arguments)


def ensure(claim: Callable[[Any], bool]) -> None:
    """Registers claim, and puts the hook in front of whatever ``sys.unraisablehook`` is now, unless it is there."""
    if claim not in _claims:
        _claims.append(claim)
    if not isinstance(sys.unraisablehook, _Hook):
        sys.unraisablehook = _Hook(sys.unraisablehook)
