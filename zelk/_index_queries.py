"""The queries of ``zelk.Index``, and the turn and counting that every call of an index goes through.

``Index`` (``zelk._index``) is this class with its construction, its contents and its file; the
queries live here so that each module reads in one sitting.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Iterator
from typing import Any, Final, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from zelk import _blas, _checks
from zelk import metrics as _metrics
from zelk._progress import Meter
from zelk._turn import Turn, refuse_reentry

P = TypeVar("P")

Answer = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]

_UINT32_MAX: Final = _checks.UINT32_MAX


class Queries(Generic[P]):
    """What ``zelk.Index`` answers, over the engine that ``Index`` makes."""

    _engine: Any
    _metric: Any
    _compiled: _metrics.Metric | None
    _turn: Turn
    _counting: bool

    def _call_turn(self) -> contextlib.AbstractContextManager[Any]:
        """The turn of a call. Under a compiled metric the engine gives turns itself (its calls run without
        the interpreter lock): queries side by side, changes alone and before every query that comes after
        them; it also refuses a call from inside its own call (a point's methods, a compiled function's
        callback), which waiting for a turn here could not do. Under a Python metric, which runs under
        that lock anyway, it is the index's one turn."""
        return contextlib.nullcontext() if self._compiled is not None else self._turn

    def _begin(self) -> None:
        """The first step of every call, inside its turn.

        An exception from a signal handler (KeyboardInterrupt) can land between any two bytecodes, also
        in the clean-up of a batch that counts its calls: the next call finishes that clean-up.
        """
        refuse_reentry(self._turn)
        if self._counting:
            self._stop_counting()

    def _stop_counting(self) -> None:
        # Can be repeated: the flag goes down only once the metric is back.
        self._engine.use_metric(self._metric)
        self._counting = False

    @contextlib.contextmanager
    def _metered(self, progress: bool, estimate: float | None, description: str) -> Iterator[Meter | None]:
        """Counts the metric's calls on a progress bar for the length of one batch, if asked to."""
        if not progress or self._compiled is not None:
            yield None
            return
        meter = Meter(estimate, description)
        self._counting = True
        self._engine.use_metric(meter.counting(self._metric))
        finished = False
        try:
            yield meter
            finished = True
        finally:
            self._stop_counting()
            meter.close(finished)


    # -- queries -----------------------------------------------------------------------------------------

    def query(self, point: P, k: int = 1) -> Answer:
        """The k nearest points.

        Parameters
        ----------
        point : object
            The query, any object the metric accepts.
        k : int, default 1
            How many neighbours.

        Returns
        -------
        distances : numpy.ndarray of float64
        ids : numpy.ndarray of int64
            Both of length ``min(k, len(index))``, nearest first; equal distances are ordered by id, and
            the k answers are the k smallest by (distance, id).

        Raises
        ------
        ValueError
            If k is negative or not an int.

        Notes
        -----
        One search of the tree, which keeps the k best (distance, id) pairs as it goes: no distance is
        computed twice. See the class notes for typical costs.
        """
        count = _checks.k(k)
        with self._call_turn():
            self._begin()
            answer: Answer = self._engine.query(point, min(count, _UINT32_MAX))
            return answer

    def query_many(
        self, points: Iterable[P] | npt.NDArray[Any], k: int = 1, *, workers: int = 1, progress: bool = False
    ) -> Answer:
        """The k nearest points of each of several queries.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The queries. The rows of a 2-D array become 1-D float64 arrays.
        k : int, default 1
            How many neighbours per query.
        workers : int, default 1
            Threads that share the queries, under a compiled metric (-1: every core this process may
            use); the answers are the same for any number. A Python metric takes 1 only.
        progress : bool, default False
            Show a ``tqdm`` progress bar (``pip install 'zelk[progress]'``) of the metric's calls; once a
            twentieth of the queries is through, against the calls per query so far times the number of
            queries. The total never goes down while the batch runs, nor the share of it done.

        Returns
        -------
        distances : numpy.ndarray of float64, shape (n, k)
        ids : numpy.ndarray of int64, shape (n, k)
            Row i answers query i as ``query`` would; rows are padded with ``inf`` and ``-1`` where the
            index holds fewer than k points.

        Raises
        ------
        ValueError
            If k is negative, not an int, or 2**32 or more (the answer's rows have k columns).

        Notes
        -----
        The cost of one ``query`` per row, or less. Under ``"levenshtein"`` a batch of 16 or more
        queries is answered by one scan of every point instead, the queries side by side in the lanes of
        vector registers, which costs less than the tree's searches. Under a compiled vector metric, a
        batch of more than 32 queries on an index of at least 2,048 points (256 under the metrics below
        that take a matrix product) sends its first queries through the tree (2, then four times as
        many while unclear, up to 32), which counts the points it measures; where that was more than a quarter of the index (data of high intrinsic
        dimension, which no tree can prune), the rest of the batch measures every point instead, in
        blocks shared by 8 queries at a time, with the same kernel. Under ``"euclidean"``,
        ``minkowski(2)`` and ``"angular"`` that scan starts from a sixteenth of the index on one thread
        (a quarter on several, where the walks gain more from the cores than the scan), and finds its
        candidates by a matrix product (single precision, from the BLAS of the ``scipy-openblas32``
        package) over blocks of queries and points: from each inner product a bound on the distance,
        with a proven margin for rounding; only the points whose bound may reach a query's k-th nearest
        so far are measured, with the kernel. On several threads the points are shared out in stretches,
        each query's k-th distance first bounded by its k nearest among a sample of about a thousand
        points. A batch asking for the same k of an index unchanged since a batch that scanned scans at
        once, without the walks (the same holds for ``query_radius_many`` and its radius). Either way
        the answers and their distances are the same, bit for bit, as the tree's.
        """
        count = _checks.k(k, columns=True)
        threads = _checks.workers(workers, self._compiled is not None)
        if self._compiled is not None:
            _blas.ensure()
            with self._call_turn():
                self._begin()
                found: Answer = self._engine.query_many(_checks.compiled_batch(points, "points"), count, threads)
                return found
        batch = _checks.batch(points, "points")
        with self._turn:
            self._begin()
            # No estimate before the first rows are through: a scan's count would be far too high, and
            # a bar's total never comes down.
            with self._metered(progress, None, "query_many") as meter:
                if meter is None:
                    answer: Answer = self._engine.query_many(batch, count)
                    return answer
                # Row by row, so that the bar's estimate follows the rows done.
                distances = np.full((len(batch), count), np.inf, dtype=np.float64)
                ids = np.full((len(batch), count), -1, dtype=np.int64)
                for row, point in enumerate(batch):
                    found = self._engine.query(point, min(count, _UINT32_MAX))
                    distances[row, : len(found[0])] = found[0]
                    ids[row, : len(found[1])] = found[1]
                    meter.reestimate(row + 1, len(batch))
                return distances, ids

    def query_radius(self, point: P, r: float) -> Answer:
        """Every point within distance r (inclusive).

        Parameters
        ----------
        point : object
            The query, any object the metric accepts.
        r : float
            The radius; ``math.inf`` returns every point.

        Returns
        -------
        distances : numpy.ndarray of float64
        ids : numpy.ndarray of int64
            Nearest first, equal distances ordered by id.

        Raises
        ------
        ValueError
            If r is negative or NaN.
        TypeError
            If r is not a real number.

        Notes
        -----
        One search of the tree; its cost grows with the number of points near the sphere of radius r.
        The tree's pruning clears a margin for the metric's rounding (under a Python metric a relative
        2**-40), so that a point exactly at distance r is found even when the rounding breaks the triangle
        inequality by a few units in the last place.
        """
        radius = _checks.radius(r)
        with self._call_turn():
            self._begin()
            answer: Answer = self._engine.query_radius(point, radius)
            return answer

    def query_radius_many(
        self, points: Iterable[P] | npt.NDArray[Any], r: float, *, workers: int = 1
    ) -> list[Answer]:
        """Every point within distance r of each of several queries.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The queries.
        r : float
            The radius, as for ``query_radius``.
        workers : int, default 1
            Threads that share the queries, under a compiled metric (-1: every core this process may
            use); the answers are the same for any number. A Python metric takes 1 only.

        Returns
        -------
        list of (distances, ids)
            One ``query_radius`` answer per query, in order.

        Notes
        -----
        Under ``"levenshtein"``, a batch of 16 or more queries with ``r >= 1`` is one scan of every
        point, and under a compiled vector metric a batch that the tree cannot prune scans every point
        instead, its candidates found by a matrix product under ``"euclidean"``, ``minkowski(2)`` and
        ``"angular"``, as ``query_many`` says: only the points whose bound may lie within r are
        measured.
        """
        radius = _checks.radius(r)
        threads = _checks.workers(workers, self._compiled is not None)
        compiled = self._compiled is not None
        batch = _checks.compiled_batch(points, "points") if compiled else _checks.batch(points, "points")
        if compiled:
            _blas.ensure()
        with self._call_turn():
            self._begin()
            answers: list[Answer] = self._engine.query_radius_many(batch, radius, threads)
            return answers
