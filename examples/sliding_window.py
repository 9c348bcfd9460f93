"""A sliding window over a stream: points arrive and expire, and memory stays flat.

    python examples/sliding_window.py
    python examples/sliding_window.py --window 2000 --steps 50000

Readings of a drifting 3-D sensor arrive one at a time. Each new reading is first
compared with the window (a spike is far from every reading in it), then added;
the oldest reading is removed once the window is full. The index keeps exactly the
window, however long the stream runs: removed points are dropped, and the tree is
rebuilt from time to time without them, so the process's memory levels off after
the first window and stays there.
"""

from __future__ import annotations

import math
import random
import resource
import sys
from collections import deque
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import zelk
from _arguments import Parser, whole_number
from _output import steps

Reading = tuple[float, float, float]


def resident_bytes() -> int:
    """The process's resident memory now (Linux), else its peak so far."""
    statm = Path("/proc/self/statm")
    if statm.exists():
        return int(statm.read_text().split()[1]) * resource.getpagesize()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024  # bytes there, kilobytes elsewhere


def sensor(rng: random.Random) -> Iterator[Reading]:
    """A random walk with noise, and now and then a spike."""
    x = y = z = 0.0
    while True:
        x, y, z = x + rng.gauss(0, 0.05), y + rng.gauss(0, 0.05), z + rng.gauss(0, 0.05)
        spike = 3.0 if rng.random() < 0.001 else 0.0
        yield (x + rng.gauss(0, 0.1) + spike, y + rng.gauss(0, 0.1), z + rng.gauss(0, 0.1))


@dataclass
class Checkpoint:
    step: int
    size: int
    resident_bytes: int


@dataclass
class Run:
    """The checkpoints, how many readings were novel (farther than spike from all of their window), and the
    index with the window it holds at the end (id and reading, oldest first)."""

    checkpoints: list[Checkpoint]
    spikes: int
    index: zelk.Index[Reading]
    window: deque[tuple[int, Reading]]


def slide(window: int, count: int, *, checkpoints: int = 10, spike: float = 1.5, seed: int = 1) -> Run:
    """Streams count readings through an index that holds the last window of them."""
    rng = random.Random(seed)
    index: zelk.Index[Reading] = zelk.Index(math.dist)
    live: deque[tuple[int, Reading]] = deque()
    marks: list[Checkpoint] = []
    spikes = 0
    every = max(1, count // checkpoints)
    readings = sensor(rng)
    for step in steps(count, "readings"):
        reading = next(readings)
        if live:
            distances, _ = index.query(reading, k=1)
            spikes += bool(distances[0] > spike)
        live.append((index.add(reading), reading))
        if len(live) > window:
            oldest, _ = live.popleft()
            index.remove(oldest)
        if step % every == 0:
            marks.append(Checkpoint(step, len(index), resident_bytes()))
    return Run(marks, spikes, index, live)


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="Stream readings through a sliding window and watch the memory.")
    parser.add_argument("--window", type=whole_number(1), default=1000, help="readings kept (default 1000)")
    parser.add_argument("--steps", type=whole_number(1), default=10000, help="readings streamed (default 10000)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    run = slide(args.window, args.steps, seed=args.seed)
    print(f"{'step':>8} {'points':>7} {'resident MB':>12}")
    for mark in run.checkpoints:
        print(f"{mark.step:>8} {mark.size:>7} {mark.resident_bytes / 1e6:>12.1f}")
    print(f"spikes (readings more than 1.5 from every reading of their window): {run.spikes}")


if __name__ == "__main__":
    main()
