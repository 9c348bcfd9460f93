"""What every benchmark shares: timing, answer checking, ratios, the machine's description and output.

A script keeps only its workload. It times its contenders with `Race` (each round runs every contender
once, in turn, so that a change of the machine's load falls on all of them alike, each timed call after
the same idle pause, `SETTLE`, so that no contender pays for the threads another left spinning), checks every answer
with `assert_same` before its time counts, and writes its table with `emit`, which prints it and writes
it into the directory given by ``--out`` only when one was given: a rerun at another size never
overwrites the published tables.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import itertools
import math
import os
import pathlib
import platform
import re
import statistics
import sysconfig
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"

# ---------------------------------------------------------------- timing


def timed(call: Callable[[], Any]) -> tuple[Any, float]:
    """The call's result and the seconds it took."""
    began = time.perf_counter()
    result = call()
    return result, time.perf_counter() - began


def best_time(run: Callable[[], object], rounds: int) -> float:
    """The fastest of `rounds` runs of one contender on its own (for sweeps, where nothing is compared)."""
    return min(timed(run)[1] for _ in range(max(1, rounds)))


# The idle pause before every timed call of a race. A threaded library's workers spin for a while after
# its call returns (OpenMP's and OpenBLAS's, waiting for more work) and take cores from whoever runs
# next: on 15 cores a 6 ms batch of ours took 14-15 ms right after pykdtree's or faiss's call on every
# core, 8-9 ms after 2 ms of sleep and its own 6-7 ms from 10 ms on. 50 ms is five times that, the same
# for every contender, ours included.
SETTLE = 0.05


class Race:
    """Contenders timed in turn, round after round, on the same work, each timed call after `settle`
    seconds of sleep; the first is the one every ratio is taken against."""

    def __init__(self, label: str, settle: float = SETTLE) -> None:
        self.label = label
        self.settle = settle
        self.contenders: list[tuple[str, Callable[[], object], float]] = []
        self.times: dict[str, list[float]] = {}

    def add(self, name: str, run: Callable[[], object], scale: float = 1.0) -> None:
        """scale: how many runs make the race's work (for a contender too slow to do all of it)."""
        self.contenders.append((name, run, scale))
        self.times[name] = []

    @property
    def base(self) -> str:
        return self.contenders[0][0]

    def run(self, rounds: int) -> Race:
        for _ in range(rounds):
            for name, run, scale in self.contenders:
                if self.settle > 0:
                    time.sleep(self.settle)
                self.times[name].append(timed(run)[1] * scale)
        return self

    def median(self, name: str) -> float:
        return statistics.median(self.times[name])

    def best(self, name: str) -> float:
        return min(self.times[name])

    def ratios(self, name: str, base: str | None = None) -> list[float]:
        """The contender's time over the base's (the first contender's unless named), one per round."""
        return [t / b for t, b in zip(self.times[name], self.times[base or self.base])]

    def rows(self) -> list[str]:
        """One table row per contender: the race, the contender, its median time, its ratio to the base."""
        return [f"| {self.label} | {name} | {format_time(self.median(name))} | "
                f"{'' if name == self.base else ratio_cell(self.ratios(name))} |" for name, _, _ in self.contenders]


def ratio_cell(ratios: Sequence[float]) -> str:
    """A ratio as the tables show it: the median in bold, then the range over the rounds."""
    return f"**{statistics.median(ratios):.2f}** ({min(ratios):.2f}–{max(ratios):.2f})"


# ---------------------------------------------------------------- counting a metric's calls


class CountingMetric:
    """A metric (math.dist unless told otherwise) plus a counter, with as little Python around it as possible."""

    def __init__(self, dist: Callable[[Any, Any], float] = math.dist) -> None:
        self._ticks = itertools.count()
        self._reads = 0
        self._last = 0

        def metric(a: Any, b: Any, _tick: Callable[[], int] = self._ticks.__next__,
                   _dist: Callable[[Any, Any], float] = dist) -> float:
            _tick()
            return _dist(a, b)

        self.metric = metric

    def count(self) -> int:
        """The calls so far."""
        # Reading takes a number from the counter too; those reads are subtracted.
        value = next(self._ticks) - self._reads
        self._reads += 1
        return value

    def since(self) -> int:
        """The calls since the last call of `since`."""
        total = self.count()
        calls, self._last = total - self._last, total
        return calls


# ---------------------------------------------------------------- checking answers


def assert_same(ours: Any, theirs: Any, what: str, rtol: float = 0.0) -> None:
    """Fails, naming `what`, unless the two answers are equal (to `rtol` relative where sums run in
    another order)."""
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    if ours.shape != theirs.shape:
        raise AssertionError(f"{what}: shape {ours.shape} against {theirs.shape}")
    if rtol:
        np.testing.assert_allclose(ours, theirs, rtol=rtol, atol=0, err_msg=what)
    elif not np.array_equal(ours, theirs):
        raise AssertionError(f"{what}: {np.count_nonzero(ours != theirs)} of {ours.size} values differ")


def euclidean_to(X: np.ndarray, q: Any) -> np.ndarray:
    """Every row's euclidean distance to q, by brute force."""
    return np.sqrt(((np.asarray(X) - np.asarray(q)) ** 2).sum(axis=1))


# ---------------------------------------------------------------- shared data


def stdlib_words() -> list[str]:
    """The distinct lower-case words of three or more letters in the standard library's sources: a fixed
    vocabulary that needs no download."""
    words: set[str] = set()
    for path in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).glob("*.py")):
        words.update(re.findall(r"\b[a-z]{3,}\b", path.read_text(encoding="utf-8", errors="replace")))
    return sorted(words)


def clustered(n: int, dim: int, rng: np.random.Generator, blobs: int = 50) -> np.ndarray:
    """n points from 50 Gaussian blobs (standard deviation 0.05) whose centres are uniform in the unit cube."""
    centres = rng.uniform(size=(blobs, dim))
    return centres[rng.integers(0, blobs, n)] + rng.normal(scale=0.05, size=(n, dim))


def misspelt(words: list[str], count: int, rng: np.random.Generator) -> list[str]:
    """Queries near the words: a letter added to one, the first letter dropped from the next."""
    return [words[i] + "a" if i % 2 else words[i][1:] for i in rng.integers(0, len(words), count)]


# ---------------------------------------------------------------- the machine and its memory


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def load_average() -> float:
    """The machine's load over the last minute (nan where the system does not say)."""
    return os.getloadavg()[0] if hasattr(os, "getloadavg") else math.nan


def machine() -> str:
    """One line: the processor, its cores, the interpreter and NumPy."""
    return (f"{platform.machine()} {cpu_model()}, {os.cpu_count()} logical CPUs (shared with other work), "
            f"CPython {platform.python_version()}, NumPy {np.__version__}")


def resident_bytes() -> int:
    """The process's resident memory now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def status_kib(field: str) -> int:
    """A size from /proc/self/status: VmRSS (resident now) or VmHWM (its high-water mark)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def release_memory() -> None:
    """Hands freed memory back to the system, so that the next measure of resident memory is of what is held."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def reset_peak() -> int:
    """Resets the resident high-water mark where the system allows it; the resident KiB now."""
    release_memory()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return status_kib("VmRSS")


# ---------------------------------------------------------------- output


def format_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def format_kib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB" if kib >= 1024 else f"{kib:.0f} KiB"


def table(header: Iterable[str], rows: Iterable[Iterable[object]], right: Iterable[int] = ()) -> list[str]:
    """A Markdown table; the columns numbered in `right` are aligned right (numbers)."""
    header = list(header)
    aligned = set(right)
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if i in aligned else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def add_out_option(parser: argparse.ArgumentParser, name: str) -> None:
    """--out: where the tables go. Without it a run only prints them."""
    parser.add_argument("--out", type=pathlib.Path, metavar="DIR",
                        help=f"also write the results into this directory ({name}; bench/results holds the "
                             "published ones); a path ending in .md is the table's file itself")


def out_path(parser: argparse.ArgumentParser, out: pathlib.Path | None, name: str) -> pathlib.Path | None:
    """The file that `name` goes to under --out, its directory made and checked before any work starts (a
    path ending in .md that is not a directory, such as bench/results/metrics.md, is the file itself); None
    without --out."""
    if out is None:
        return None
    path = out if out.suffix == ".md" and not out.is_dir() else out / name
    if path.parent.exists() and not path.parent.is_dir():
        parser.error(f"--out: {path.parent} is a file, not a directory")
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"--out: cannot make the directory {path.parent}: {error.strerror}")
    if not os.access(path.parent, os.W_OK) or path.is_dir():
        parser.error(f"--out: cannot write {path}")
    return path


def emit(text: str, path: pathlib.Path | None) -> None:
    """Prints the results, and writes them to `path` when there is one (see `out_path`)."""
    text = text.rstrip("\n") + "\n"
    print(text, end="")
    if path is not None:
        path.write_text(text)
