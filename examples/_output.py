"""What the examples share in showing their results: counted nouns and progress bars."""

from __future__ import annotations

import importlib.util
import sys
from collections.abc import Iterable


def counted(count: int, noun: str, plural: str | None = None) -> str:
    """'1 word', '2 words', '0 words'; ``plural`` for a noun that does not just take an s."""
    return f"{count} {noun if count == 1 else plural or noun + 's'}"


def show_progress() -> bool:
    """Whether to draw progress bars: on a terminal, when tqdm is installed (``pip install 'zelk[examples]'``)."""
    return sys.stderr.isatty() and importlib.util.find_spec("tqdm") is not None


def steps(count: int, unit: str) -> Iterable[int]:
    """1 to ``count``, on a progress bar counting ``unit`` (a plural noun) when ``show_progress()``."""
    numbers = range(1, count + 1)
    if not show_progress():
        return numbers
    from tqdm import tqdm

    return tqdm(numbers, unit=f" {unit}", leave=False)
