"""The searches under the estimators, one interface over three ways of answering.

Each takes the fitted points once (``fit``) and answers blocks of queries: ``kneighbors`` the k
smallest by (distance, position) of each query, nearest first; ``radius`` every fitted point within a
radius per query, in any order (the estimator orders them). Distances are scikit-learn's values.

- :class:`TreeSearch`: one :class:`zelk.Index` of the rows the plan makes;
- :class:`ScanSearch`: blocks of every query-to-point distance, shared by threads;
- :class:`GraphSearch`: a precomputed sparse graph, whose explicit entries are the only candidates.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Final, Protocol, TypeAlias, TypeVar

import numpy as np
import numpy.typing as npt
import scipy.sparse  # type: ignore[import-untyped]
from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]

from zelk import Index
from zelk.sklearn._metrics import Plan, Rows

Ids: TypeAlias = npt.NDArray[np.int64]
Answer = tuple[Rows, Ids]
T = TypeVar("T")

# The distances of one block of a scan, at most (8 bytes each): big enough to keep the kernels busy,
# small enough that threads times blocks stay far below the memory of the points.
_BLOCK_CELLS: Final = 1 << 21
# Rows of sparse queries densified at a time for the tree, which takes dense rows.
_DENSE_ROWS: Final = 4096
# A radius reached through a transformation is searched this much wider, and the answers are kept
# by their reported value: rounding in the transformation cannot lose a point on the boundary.
_WIDER: Final = 1.0 + 2.0**-30


class Search(Protocol):
    def fit(self, X: Any) -> None: ...

    def kneighbors(self, queries: Any, k: int, workers: int) -> Answer: ...

    def radius(self, queries: Any, radii: Rows, workers: int) -> list[Answer]: ...


def count(points: Any) -> int:
    """The number of points (rows of a matrix, or objects)."""
    return int(points.shape[0]) if hasattr(points, "shape") else len(points)


def _in_threads(work: Callable[[int, int], T], n: int, block: int, workers: int) -> list[T]:
    """``work`` on the blocks [start, stop) of n items, on up to ``workers`` threads, in order."""
    bounds = [(start, min(n, start + block)) for start in range(0, n, block)]
    if workers <= 1 or len(bounds) <= 1:
        return [work(start, stop) for start, stop in bounds]
    with ThreadPoolExecutor(max_workers=min(workers, len(bounds))) as pool:
        return list(pool.map(lambda bound: work(*bound), bounds))


def _rows(values: Rows, ids: Ids) -> Answer:
    """Rows of k answers put in (value, id) order: a transformation may make equal values of
    distances that differed."""
    order = np.lexsort((ids, values), axis=-1)
    return np.take_along_axis(values, order, -1), np.take_along_axis(ids, order, -1)


class TreeSearch:
    """The fitted rows in one :class:`zelk.Index` under the plan's metric."""

    def __init__(self, plan: Plan, index_params: dict[str, Any]) -> None:
        self._plan = plan
        self._params = index_params

    def fit(self, X: Any) -> None:
        index: Index[Any] = Index(self._plan.tree, **self._params)
        index.add_many(self._plan.rows(X))
        self.index = index

    def _blocks(self, queries: Any) -> Iterator[Any]:
        if scipy.sparse.issparse(queries):
            for start in range(0, queries.shape[0], _DENSE_ROWS):
                yield self._plan.rows(queries[start:start + _DENSE_ROWS])
        else:
            yield self._plan.rows(queries)

    def _threads(self, workers: int) -> int:
        return workers if self._plan.compiled else 1

    def kneighbors(self, queries: Any, k: int, workers: int) -> Answer:
        found = [self.index.query_many(rows, k, workers=self._threads(workers)) for rows in self._blocks(queries)]
        distances = np.concatenate([d for d, _ in found]) if len(found) != 1 else found[0][0]
        ids = np.concatenate([i for _, i in found]) if len(found) != 1 else found[0][1]
        if self._plan.value is None:
            return distances, ids
        return _rows(self._plan.value(distances), ids)

    def radius(self, queries: Any, radii: Rows, workers: int) -> list[Answer]:
        plan, threads = self._plan, self._threads(workers)
        transform = plan.reach

        def reach(r: float) -> float:
            return r if transform is None else min(transform(r) * _WIDER, np.inf)
        answers: list[Answer] = []
        for rows in self._blocks(queries):
            start, n = len(answers), count(rows)
            if radii.ndim == 0:
                answers += self.index.query_radius_many(rows, reach(float(radii)), workers=threads)
                continue
            mine = radii[start:start + n]

            def block(first: int, stop: int) -> list[Answer]:
                return [self.index.query_radius(rows[i], reach(float(mine[i]))) for i in range(first, stop)]
            for part in _in_threads(block, n, max(1, -(-n // (4 * threads))), threads):
                answers += part
        if plan.value is None:
            return answers
        kept: list[Answer] = []
        for i, (distances, ids) in enumerate(answers):
            values = plan.value(distances)
            inside = values <= (radii if radii.ndim == 0 else radii[i])
            kept.append((values[inside], ids[inside]))
        return kept


def _smallest(distances: Rows, k: int) -> Answer:
    """The k smallest of each row by (distance, position), nearest first."""
    n = distances.shape[1]
    if k >= n:
        ids = np.argsort(distances, axis=1, kind="stable")[:, :k]
        return np.take_along_axis(distances, ids, 1), ids.astype(np.int64)
    ids = np.argpartition(distances, k - 1, axis=1)[:, :k]
    values = np.take_along_axis(distances, ids, 1)
    values, ids = _rows(values, ids)
    # Where points tie with the k-th, the partition chose among them at will: the lowest positions go.
    tied = np.flatnonzero((distances <= values[:, -1:]).sum(axis=1) > k)
    for row in tied:
        ids[row] = np.argsort(distances[row], kind="stable")[:k]
        values[row] = distances[row, ids[row]]
    return values, ids.astype(np.int64)


class ScanSearch:
    """Every distance from each query to each fitted point, by blocks of queries on threads."""

    def __init__(self, plan: Plan) -> None:
        self._plan = plan

    def fit(self, X: Any) -> None:
        self.points = self._plan.rows(X)
        self.n = count(self.points)

    def _block(self, queries: Any, workers: int) -> int:
        # A few blocks per thread, so that threads finishing early find more work.
        n = count(queries)
        return max(1, min(-(-n // (4 * workers)), _BLOCK_CELLS // max(self.n, 1)))

    def _measured(self, queries: Any, start: int, stop: int) -> Rows:
        assert self._plan.pairwise is not None
        return self._plan.pairwise(queries[start:stop], self.points)

    def kneighbors(self, queries: Any, k: int, workers: int) -> Answer:
        rows = self._plan.rows(queries)
        found = _in_threads(lambda start, stop: _smallest(self._measured(rows, start, stop), k),
                            count(rows), self._block(rows, workers), workers)
        if not found:
            return np.zeros((0, k)), np.zeros((0, k), dtype=np.int64)
        return np.concatenate([d for d, _ in found]), np.concatenate([i for _, i in found])

    def radius(self, queries: Any, radii: Rows, workers: int) -> list[Answer]:
        rows = self._plan.rows(queries)

        def block(start: int, stop: int) -> list[Answer]:
            distances = self._measured(rows, start, stop)
            limits = radii if radii.ndim == 0 else radii[start:stop, None]
            inside = distances <= limits
            out = []
            for row, mask in zip(distances, inside):
                ids = np.flatnonzero(mask)
                out.append((row[ids], ids.astype(np.int64)))
            return out
        return [answer for part in _in_threads(block, count(rows), self._block(rows, workers), workers)
                for answer in part]


class EuclideanScan:
    """The euclidean scan by matrix products, exact: |q|^2 + |p|^2 - 2 q.p finds the candidates, within a
    bound of its rounding error, and their distances are then measured from the coordinates.

    The products' rounding moves a squared distance by at most about 2 (d + 3) ulp of |q|^2 + |p|^2 in
    any order of summation; a margin of twice that keeps every point that could be an answer.
    """

    def __init__(self, plan: Plan) -> None:
        self._plan = plan

    def fit(self, X: Any) -> None:
        self.points = np.ascontiguousarray(self._plan.rows(X), dtype=np.float64)
        self.norms = np.einsum("ij,ij->i", self.points, self.points)
        self.n = len(self.points)
        self._slack = (4.0 * self.points.shape[1] + 16.0) * np.finfo(np.float64).eps

    def _candidates(self, block: Rows, limit: Callable[[Rows, Rows, Rows], Rows]) -> tuple[Ids, Ids, Rows]:
        """The (query, point) pairs of the block that may be answers, and their distances, by (query,
        distance, point). ``limit(shifted, own, margins)``: each row's bound on its shifted values."""
        own = np.einsum("ij,ij->i", block, block)
        # The squared distances less each query's own |q|^2, which changes no row's order.
        shifted = block @ self.points.T
        shifted *= -2.0
        shifted += self.norms
        margins = self._slack * (own + self.norms.max(initial=0.0))
        queries, points = np.nonzero(shifted <= limit(shifted, own, margins)[:, None])
        difference = block[queries] - self.points[points]
        distances = np.sqrt(np.einsum("ij,ij->i", difference, difference))
        order = np.lexsort((points, distances, queries))
        return queries[order], points[order].astype(np.int64), distances[order]

    def _run(self, work: Callable[[int, int], T], n: int, workers: int) -> list[T]:
        # The products run on this search's threads, one BLAS thread each: n_jobs is the number used.
        with threadpool_limits(limits=1, user_api="blas"):
            block = max(1, min(-(-n // workers), _BLOCK_CELLS // max(self.n, 1)))
            return _in_threads(work, n, block, workers)

    def kneighbors(self, queries: Any, k: int, workers: int) -> Answer:
        rows = np.ascontiguousarray(self._plan.rows(queries), dtype=np.float64)

        def kth(shifted: Rows, own: Rows, margins: Rows) -> Rows:
            limits: Rows = np.partition(shifted, k - 1, axis=1)[:, k - 1] + 2.0 * margins
            return limits

        def block(start: int, stop: int) -> Answer:
            queries, points, distances = self._candidates(rows[start:stop], kth)
            take = np.searchsorted(queries, np.arange(stop - start))[:, None] + np.arange(k)
            return distances[take], points[take]
        found = self._run(block, len(rows), workers)
        distances = np.concatenate([d for d, _ in found]) if found else np.zeros((0, k))
        ids = np.concatenate([i for _, i in found]) if found else np.zeros((0, k), dtype=np.int64)
        return (distances, ids) if self._plan.value is None else _rows(self._plan.value(distances), ids)

    def radius(self, queries: Any, radii: Rows, workers: int) -> list[Answer]:
        plan = self._plan
        rows = np.ascontiguousarray(plan.rows(queries), dtype=np.float64)
        limits = np.broadcast_to(radii, (len(rows),))
        reach = limits if plan.reach is None else np.array([min(plan.reach(float(r)) * _WIDER, np.inf)
                                                            for r in limits])

        def block(start: int, stop: int) -> list[Answer]:
            def within(shifted: Rows, own: Rows, margins: Rows) -> Rows:
                bound: Rows = reach[start:stop] ** 2 - own + margins
                return bound
            queries, points, distances = self._candidates(rows[start:stop], within)
            inside = distances <= reach[start + queries]
            if plan.value is not None:
                distances = plan.value(distances)
                inside &= distances <= limits[start + queries]
            queries, points, distances = queries[inside], points[inside], distances[inside]
            bounds = np.searchsorted(queries, np.arange(1, stop - start))
            return list(zip(np.split(distances, bounds), np.split(points, bounds)))
        return [answer for part in self._run(block, len(rows), workers) for answer in part]


class GraphSearch:
    """A precomputed sparse graph of distances: each row's explicit entries are its only candidates."""

    def fit(self, X: Any) -> None:
        self.graph = X

    @staticmethod
    def _ordered(graph: Any) -> tuple[Any, Ids]:
        """The graph in CSR with each row's entries by (distance, position), and the row lengths."""
        graph = scipy.sparse.csr_matrix(graph)
        lengths = np.diff(graph.indptr).astype(np.int64)
        rows = np.repeat(np.arange(graph.shape[0]), lengths)
        order = np.lexsort((graph.indices, graph.data, rows))
        return (graph.data[order].astype(np.float64), graph.indices[order].astype(np.int64),
                graph.indptr), lengths

    def kneighbors(self, queries: Any, k: int, workers: int) -> Answer:
        (data, indices, indptr), lengths = self._ordered(queries)
        if len(lengths) and lengths.min() < k:
            raise ValueError(
                f"{k} neighbors per samples are required, but some samples have only {lengths.min()} neighbors "
                "in precomputed graph matrix. Decrease number of neighbors used or recompute the graph with "
                "more neighbors."
            )
        take = indptr[:-1, None] + np.arange(k)
        return data[take], indices[take]

    def radius(self, queries: Any, radii: Rows, workers: int) -> list[Answer]:
        (data, indices, indptr), lengths = self._ordered(queries)
        limits = np.broadcast_to(radii, lengths.shape)
        answers = []
        for i in range(len(lengths)):
            row = slice(indptr[i], indptr[i + 1])
            inside = data[row] <= limits[i]
            answers.append((data[row][inside], indices[row][inside]))
        return answers


def threads(n_jobs: int | None) -> int:
    """scikit-learn's ``n_jobs`` as a number of threads: None is one, -1 every core, -2 all but one."""
    if n_jobs is None:
        return 1
    cores = len(os.sched_getaffinity(0))
    number = int(n_jobs)
    if number == 0:
        raise ValueError("n_jobs == 0 has no meaning")
    return number if number > 0 else max(1, cores + 1 + number)
