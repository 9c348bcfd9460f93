"""``zelk.Index``: exact nearest neighbours of any Python objects under a metric written in Python.

The tree is ``_zelk``'s. Each point in it is one coordinate: the number of the slot that holds the
user's object. The distance function that ``_zelk`` calls looks both slots up and calls the user's
metric on the objects. The query object sits in a reserved slot (-1) for the length of one query, and
the distances of the query's calls are logged on the way, so that answers carry distances without
computing any twice. Ids are the user's names of points, and a failed insertion hands its ids out
again; slots are never reused, since the tree may still meet a point removed from it.
"""

from __future__ import annotations

import contextlib
import io
import json
import math
import numbers
import operator
import os
import tempfile
import zipfile
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import IO, Any, Final, Generic, Protocol, SupportsFloat, TypeVar

import numpy as np
import numpy.typing as npt

import _zelk
from zelk import _codec, _file
from zelk._file import PathArg
from zelk._progress import Meter, insertion_calls
from zelk._turn import Turn, refuse_reentry

P = TypeVar("P")
Q = TypeVar("Q")

Metric = Callable[[P, P], SupportsFloat]
Answer = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]

_QUERY: Final = -1
_QUERY_POINT: Final = [float(_QUERY)]
_UINT32_MAX: Final = 2**32 - 1
_MAX_ID: Final = 2**63 - 1
# A metric computed in floating point can break the triangle inequality by a rounding error, enough for
# the tree to prune a point lying exactly on a query's sphere. Radius searches therefore ask the tree for
# a sphere wider by this fraction and keep only what lies within the radius asked for.
_RADIUS_SLACK: Final = 2.0**-40
_FORMAT: Final = "zelk.Index"
_VERSION: Final = 1


def _make_distance(
    metric: Callable[[Any, Any], SupportsFloat], points: dict[int, Any], log: list[Any]
) -> tuple[Callable[[list[float], list[float]], SupportsFloat], Callable[[Callable[[Any, Any], SupportsFloat]], None]]:
    """The distance function for the tree, and a setter of the metric it calls.

    The setter lets a batch count the metric's calls (``progress=True``) without handing the tree a new
    function, which would rebuild it; the metric is a closure variable either way, so that costs nothing
    while no batch counts.
    """

    # The whole cost of the wrapper per distance call: two conversions, two lookups, one test. Int keys
    # hash to themselves; looked up by float they would be compared across types, which costs more.
    note = log.append

    def distance(a: list[float], b: list[float]) -> SupportsFloat:
        i = int(a[0])
        j = int(b[0])
        d = metric(points[i], points[j])
        if i < 0:
            # A query's distance (the tree always passes the query first): appending is the cheapest record.
            note(j)
            note(d)
        return d

    def use(other: Callable[[Any, Any], SupportsFloat]) -> None:
        nonlocal metric
        metric = other

    return distance, use


def _count(name: str, value: object, low: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    number = int(value)
    if not low <= number <= _UINT32_MAX:
        raise ValueError(f"{name} must be in {low}..{_UINT32_MAX}, got {number}")
    return number


def _k(k: object) -> int:
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
        raise ValueError(f"k must be a non-negative int, got {k!r}")
    return int(k)


def _radius(r: object) -> float:
    if not isinstance(r, numbers.Real):
        raise TypeError(f"r must be a real number, got {type(r).__name__}")
    radius = float(r)
    if math.isnan(radius) or radius < 0.0:
        raise ValueError(f"r must be a non-negative number, got {radius!r}")
    return radius


def _as_id(value: object) -> int | None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        return None
    return int(value)


def _metric_name(metric: object) -> str:
    name = getattr(metric, "__qualname__", None) or type(metric).__qualname__
    module = getattr(metric, "__module__", None)
    if isinstance(module, str) and module not in ("__main__", "builtins"):
        return f"{module}.{name}"
    return str(name)


def _batch(points: object, what: str) -> list[Any]:
    """The points of a batch; the rows of a 2-D array become 1-D float64 arrays."""
    if isinstance(points, np.ndarray):
        if points.ndim == 2:
            return list(np.array(points, dtype=np.float64))
        return list(points)
    if isinstance(points, (str, bytes)):
        raise TypeError(f"{what} must be an iterable of points; a single {type(points).__name__} is one point")
    if not isinstance(points, Iterable):
        raise TypeError(f"{what} must be an iterable of points, got {type(points).__name__}")
    return list(points)


def _answer(hits: list[tuple[float, int]]) -> Answer:
    distances = np.fromiter((d for d, _ in hits), dtype=np.float64, count=len(hits))
    ids = np.fromiter((i for _, i in hits), dtype=np.int64, count=len(hits))
    return distances, ids


class _Change(Protocol):
    """A change of the index begun by a call: ``settle`` finishes or undoes it, and can be repeated."""

    def settle(self, index: Index[Any]) -> None: ...


class _Adding:
    """Points given new slots and handed to the tree, which keeps all of them or none."""

    __slots__ = ("ids", "slots", "size_before", "handles")

    def __init__(self, ids: list[int], slots: list[int], size_before: int) -> None:
        self.ids = ids
        self.slots = slots
        self.size_before = size_before
        # The tree's handles once it has answered. Handles lost to an interrupt leave their points
        # without one, as a loaded point is: it is still removed correctly, by a rebuild.
        self.handles: list[Any] | None = None

    def settle(self, index: Index[Any]) -> None:
        if index._core.size() == self.size_before + len(self.ids):
            handles = self.handles if self.handles is not None else [None] * len(self.ids)
            index._live.update(zip(self.ids, handles))
            index._next_id = max(index._next_id, self.ids[-1] + 1)
            return
        # The tree kept none: their ids are handed out again, their slots are not, as slots never are.
        for slot in self.slots:
            index._points.pop(slot, None)
            index._id_of.pop(slot, None)
        for point_id in self.ids:
            index._slot_of.pop(point_id, None)


class _Removing:
    """A live point with a handle, asked of the tree to remove."""

    __slots__ = ("id", "slot", "size_before", "removed")

    def __init__(self, point_id: int, slot: int, size_before: int) -> None:
        self.id = point_id
        self.slot = slot
        self.size_before = size_before
        # The tree's answer, once given.
        self.removed: bool | None = None

    def settle(self, index: Index[Any]) -> None:
        removed = self.removed
        if removed is None:
            # No answer: the tree's size tells whether it removed the point.
            if index._core.size() == self.size_before:
                return
            removed = True
        index._unname(self.id, self.slot)
        if removed:
            index._removed_from_tree(self.slot)
        else:
            # Only a function that is no metric (a point not at distance 0 from itself) gets here.
            index._hidden.add(self.slot)


class _Hiding:
    """A live point without a handle, removed here only."""

    __slots__ = ("id", "slot")

    def __init__(self, point_id: int, slot: int) -> None:
        self.id = point_id
        self.slot = slot

    def settle(self, index: Index[Any]) -> None:
        index._unname(self.id, self.slot)
        index._hidden.add(self.slot)


class _Rebuilding:
    """A new tree of some of the live points, which takes effect once it is the index's tree."""

    __slots__ = ("ids", "slots", "core", "handles")

    def __init__(self, ids: list[int], slots: list[int]) -> None:
        self.ids = ids
        self.slots = slots
        self.core: Any = None
        self.handles: list[Any] = []

    def settle(self, index: Index[Any]) -> None:
        if index._core is not self.core:
            return
        index._live = dict(zip(self.ids, self.handles))
        index._slot_of = dict(zip(self.ids, self.slots))
        index._id_of = dict(zip(self.slots, self.ids))
        keep = {*self.slots, _QUERY}
        # The wrapper holds _points itself, so it changes in place.
        for slot in [slot for slot in index._points if slot not in keep]:
            index._points.pop(slot, None)
        index._hidden = set()
        index._purging = {}


class _Unmetering:
    """A batch's progress bar: the metric goes back to the uncounted one."""

    def settle(self, index: Index[Any]) -> None:
        index._use_metric(index._metric)


_UNMETER: Final = _Unmetering()


class Index(Generic[P]):
    """An exact nearest-neighbour index of Python objects under a metric.

    Points are any Python objects; the metric receives them exactly as they were given. Every point
    gets an id (0, 1, 2, ... in insertion order, never reused), and every answer comes as two arrays:
    the distances (float64) and the ids (int64), nearest first, ties broken by id.

    Parameters
    ----------
    metric : callable
        ``metric(a, b) -> float``, the distance between two points.
    degree : int, default 8
        Children per split of the tree; deeper nodes use ``min_degree`` to ``max_degree``. Larger
        degrees prune better in high intrinsic dimension but cost more calls per node visited.
    min_degree, max_degree : int, default 4 and 12
        The range of degrees of nodes below the root.
    leaf_size : int, default 50
        Points a leaf holds before it splits. Smaller leaves make queries cheaper and insertions dearer.
    removed_cache_size : int, default 500
        Removed points tolerated in the tree before it is rebuilt without them.
    rebalancing : bool, default False
        Rebuild the whole tree at growing sizes; useful when points arrive in a biased order.
    seed : int or None, default None
        Seed of the generator that picks the first pivot of each split. The tree depends only on the
        seed and the insertions; None keeps the default seed, so builds are reproducible either way.

    Notes
    -----
    Answers are identical to a brute-force scan, distances included, when the metric is one:
    ``metric(a, b) >= 0``, ``metric(a, a) == 0``, ``metric(a, b) == metric(b, a)``, the triangle
    inequality ``metric(a, c) <= metric(a, b) + metric(b, c)``, and the same answer for the same pair
    every time. Another function cannot crash or corrupt the index, but queries may then miss points.

    Costs are counted in calls of the metric, which dominate everything else. Building costs about 20 to
    30 calls per point at the default parameters. A query costs between a few calls per tree level and
    one call per point (a scan): the fewer dimensions the data really has, the fewer calls. On uniform
    4-dimensional data, a 1-NN query of 10,000 points costs about 260 calls.

    One index may be shared by threads: calls are serialised, and a thread that finds the index in use
    waits (with the interpreter lock released). A call from inside the metric raises RuntimeError. An
    exception raised by a signal handler (KeyboardInterrupt) at any point of a call leaves the index as
    it was before the call or as after it, and usable.

    Examples
    --------
    >>> import math, zelk
    >>> index = zelk.Index(math.dist)
    >>> index.add_many([(0.0, 0.0), (1.0, 0.0), (0.0, 2.0)])
    array([0, 1, 2])
    >>> distances, ids = index.query((0.9, 0.1), k=2)
    >>> ids
    array([1, 0])
    >>> distances.round(3)
    array([0.141, 0.906])
    """

    def __init__(
        self,
        metric: Metric[P],
        *,
        degree: int = 8,
        min_degree: int = 4,
        max_degree: int = 12,
        leaf_size: int = 50,
        removed_cache_size: int = 500,
        rebalancing: bool = False,
        seed: int | None = None,
    ) -> None:
        if not callable(metric):
            raise TypeError(f"metric must be callable, got {type(metric).__name__}")
        if not isinstance(rebalancing, (bool, np.bool_)):
            raise TypeError(f"rebalancing must be a bool, got {type(rebalancing).__name__}")
        self._params: dict[str, Any] = {
            "degree": _count("degree", degree, 1),
            "min_degree": _count("min_degree", min_degree, 1),
            "max_degree": _count("max_degree", max_degree),
            "leaf_size": _count("leaf_size", leaf_size),
            "removed_cache_size": _count("removed_cache_size", removed_cache_size),
            "rebalancing": bool(rebalancing),
            "seed": None if seed is None else _count("seed", seed),
        }
        self._metric: Metric[P] = metric
        self._turn = Turn()
        # The held points are every object the tree may still pass to the metric: live points, points
        # removed only here (still live in the tree) and points removed from the tree that its removed set
        # may still hold. _points maps each one's slot to it (slot -1: the current query); the wrapper
        # keeps this dict, so it changes in place only. Slots are never reused. _id_of and _slot_of map
        # the slots of live points to their ids and back.
        self._points: dict[int, Any] = {_QUERY: None}
        self._id_of: dict[int, int] = {}
        self._slot_of: dict[int, int] = {}
        self._next_slot = 0
        # (slot, distance) pairs, flat, of the current query's distance calls.
        self._log: list[Any] = []
        self._distance, self._use_metric = _make_distance(metric, self._points, self._log)
        # Live ids in ascending order, with the tree's handle of each (None for points loaded from a file,
        # which the tree gives no handle).
        self._live: dict[int, Any] = {}
        # Slots of points removed here but still live in the tree, since only a handle removes a point
        # from it.
        self._hidden: set[int] = set()
        # Slots of points removed from the tree, oldest first: the tree may still meet these until it
        # purges them, which it does before it holds removed_cache_size of them.
        self._purging: dict[int, None] = {}
        self._next_id = 0
        self._core = self._new_core()
        # The changes that a call began and has not yet finished (see _settle).
        self._unsettled: list[_Change] = []

    # -- the tree ----------------------------------------------------------------------------------------

    def _new_core(self) -> Any:
        p = self._params
        core = _zelk.NearestNeighborsGNAT(
            p["degree"], p["min_degree"], p["max_degree"], p["leaf_size"], p["removed_cache_size"], p["rebalancing"]
        )
        if p["seed"] is not None:
            core.set_seed(p["seed"])
        core.set_distance_function(self._distance)
        return core

    def _begin(self) -> None:
        """The first step of every call, inside its turn."""
        refuse_reentry(self._turn)
        if self._unsettled:
            self._settle()

    def _settle(self) -> None:
        """Finishes or undoes each change begun and not finished, as the tree decides.

        A call notes what it is about to change before it changes anything, and settles the note once the
        tree has answered. An exception from a signal handler (KeyboardInterrupt) can land between any two
        bytecodes, in the middle of that bookkeeping too; the note then stays, and the next call settles
        it. Every step of settling can be repeated, so a settling that is itself interrupted is finished
        by the next call as well.
        """
        unsettled = self._unsettled
        while unsettled:
            unsettled[-1].settle(self)
            unsettled.pop()

    @contextlib.contextmanager
    def _metered(self, progress: bool, estimate: float, description: str) -> Iterator[Meter | None]:
        """Counts the metric's calls on a progress bar for the length of one batch, if asked to."""
        if not progress:
            yield None
            return
        meter = Meter(estimate, description)
        self._unsettled.append(_UNMETER)
        self._use_metric(meter.counting(self._metric))
        finished = False
        try:
            yield meter
            finished = True
        finally:
            self._settle()
            meter.close(finished)

    def _insertion_calls(self, count: int) -> float:
        return insertion_calls(len(self._live), count, self._params["leaf_size"])

    def _add(self, ids: list[int], points: list[Any], add: Callable[[list[float]], list[Any]]) -> None:
        """Adds points under new slots with ``add``, which hands their coordinates to the tree and returns
        its handles; the tree keeps all or none of them, and so does the index."""
        first = self._next_slot
        change = _Adding(ids, list(range(first, first + len(ids))), self._core.size())
        self._unsettled.append(change)
        self._next_slot = first + len(ids)
        self._points.update(zip(change.slots, points))
        self._id_of.update(zip(change.slots, ids))
        self._slot_of.update(zip(ids, change.slots))
        try:
            change.handles = add([float(slot) for slot in change.slots])
        finally:
            self._settle()

    def _unname(self, point_id: int, slot: int) -> None:
        """Takes a point out of the live ones; its object stays in its slot. Can be repeated."""
        self._live.pop(point_id, None)
        self._slot_of.pop(point_id, None)
        self._id_of.pop(slot, None)

    def _rebuild(self, ids: list[int]) -> None:
        """Replaces the tree by one of ``ids`` (ascending, live); unchanged if that fails."""
        change = _Rebuilding(ids, [self._slot_of[i] for i in ids])
        self._unsettled.append(change)
        core = self._new_core()
        change.handles = core.add_list(np.array(change.slots, dtype=np.float64).reshape(-1, 1)) if ids else []
        # No bytecode between these two stores checks for signals: the second is the commit.
        change.core = core
        self._core = core
        self._settle()

    def _removed_from_tree(self, slot: int) -> None:
        """Keeps the object of a point the tree removed while the tree may still meet it. Can be repeated."""
        self._purging[slot] = None
        while len(self._purging) > self._params["removed_cache_size"]:
            oldest = next(iter(self._purging))
            del self._purging[oldest]
            self._points.pop(oldest, None)

    def _hits(self, arrays: list[npt.NDArray[np.float64]]) -> list[tuple[float, int]]:
        """(distance, id) of the live points among the tree's answers to the current query."""
        log = self._log
        distances = dict(zip(log[::2], log[1::2]))
        id_of = self._id_of
        hits = []
        for array in arrays:
            slot = int(array[0])
            point_id = id_of.get(slot)
            if point_id is not None:
                hits.append((float(distances[slot]), point_id))
        return hits

    @contextmanager
    def _asking(self, point: P) -> Iterator[None]:
        """Puts the query in its slot for the searches of one query, with an empty log. The log is cleared
        first, not only after: an interrupted query may leave entries behind."""
        self._log.clear()
        self._points[_QUERY] = point
        try:
            yield
        finally:
            self._points[_QUERY] = None
            self._log.clear()

    def _within(self, radius: float) -> list[tuple[float, int]]:
        """(distance, id) of every live point within ``radius`` of the current query, sorted."""
        hits = self._hits(self._core.nearest_r(_QUERY_POINT, radius + radius * _RADIUS_SLACK)[1])
        hits = [hit for hit in hits if hit[0] <= radius]
        hits.sort()
        return hits

    def _nearest(self, point: P, k: int) -> list[tuple[float, int]]:
        if k == 0 or not self._live:
            return []
        core = self._core
        size = core.size()
        with self._asking(point):
            # One neighbour more than asked for shows whether a tie crosses the k-th place.
            wanted = min(k, len(self._live)) + 1
            ask = min(wanted, size)
            while True:
                hits = self._hits(core.nearest_k(_QUERY_POINT, ask)[1])
                if len(hits) >= wanted or ask == size:
                    break
                # Points removed only here took places among the answers.
                ask = min(ask + wanted - len(hits), size)
            hits.sort()
            if len(hits) > k and hits[k][0] == hits[k - 1][0]:
                # The ties at the k-th distance go by id, so all of them are needed.
                hits = self._within(hits[k - 1][0])
            return hits[:k]

    # -- contents ----------------------------------------------------------------------------------------

    def add(self, point: P) -> int:
        """Add one point.

        Parameters
        ----------
        point : object
            Any object the metric accepts; it is stored as it is, not copied.

        Returns
        -------
        int
            The point's id.

        Notes
        -----
        One descent of the tree: about ``degree`` calls of the metric per level, plus the occasional
        split of a full leaf (about ``leaf_size * degree`` calls, once per ``leaf_size`` insertions).
        If the metric raises, the point is not added and the exception propagates.
        """
        with self._turn:
            self._begin()
            point_id = self._next_id
            self._check_ids(1)
            self._add([point_id], [point], lambda coordinates: [self._core.add(coordinates)])
            return point_id

    def add_many(self, points: Iterable[P] | npt.NDArray[Any], *, progress: bool = False) -> npt.NDArray[np.int64]:
        """Add a batch of points.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The points in order. The rows of a 2-D array become 1-D float64 arrays (copies).
        progress : bool, default False
            Show a ``tqdm`` progress bar (``pip install 'zelk[progress]'``) of the metric's calls against
            an estimate of how many the batch takes.

        Returns
        -------
        numpy.ndarray of int64
            The points' ids, in order.

        Notes
        -----
        An empty index builds its tree from the whole batch at once (about 20 to 30 calls of the metric
        per point at the default parameters); otherwise each point costs what ``add`` costs. If the
        metric raises, nothing of the batch stays in the index and the exception propagates.
        """
        batch = _batch(points, "points")
        with self._turn:
            self._begin()
            first = self._next_id
            self._check_ids(len(batch))
            ids = list(range(first, first + len(batch)))
            if batch:
                with self._metered(progress, self._insertion_calls(len(batch)), "add_many"):
                    # The tree takes a batch whole or not at all.
                    self._add(ids, batch, lambda slots: self._core.add_list(np.array(slots).reshape(-1, 1)))
            return np.array(ids, dtype=np.int64)

    def _check_ids(self, count: int) -> None:
        if self._next_id + count > _MAX_ID:
            raise OverflowError(f"an index hands out at most {_MAX_ID} ids")

    def remove(self, id: int) -> bool:
        """Remove a point.

        Parameters
        ----------
        id : int
            The point's id.

        Returns
        -------
        bool
            True if the point was live and is now removed, False if the index did not hold it.

        Notes
        -----
        Removal is lazy: a point added since the index was created or loaded costs one search of the
        tree (like a 1-NN query), and ``removed_cache_size`` removals, or the removal of a pivot,
        rebuild the tree without the removed points; the rebuild forgets them, so memory and saved files
        stay the size of what the index holds however many points have passed through. A point loaded
        from a file is only hidden, at no cost; ``removed_cache_size`` such removals rebuild the tree
        (about 20 to 30 calls per point). If the metric raises, the exception propagates and the point
        stays live.
        """
        point_id = _as_id(id)
        if point_id is None:
            raise TypeError(f"id must be an int, got {type(id).__name__}")
        with self._turn:
            self._begin()
            if point_id not in self._live:
                return False
            handle = self._live[point_id]
            if handle is None:
                if len(self._hidden) + 1 >= max(1, self._params["removed_cache_size"]):
                    self._rebuild([i for i in self._live if i != point_id])
                else:
                    self._unsettled.append(_Hiding(point_id, self._slot_of[point_id]))
                    self._settle()
                return True
            change = _Removing(point_id, self._slot_of[point_id], self._core.size())
            self._unsettled.append(change)
            try:
                # A removal that raises leaves the tree as it was, so the point stays live here too.
                change.removed = self._core.remove(handle)
            finally:
                self._settle()
            return True

    def __len__(self) -> int:
        """The number of live points. No metric calls."""
        with self._turn:
            self._begin()
            return len(self._live)

    def __contains__(self, id: object) -> bool:
        """Whether ``id`` is the id of a live point. No metric calls."""
        point_id = _as_id(id)
        with self._turn:
            self._begin()
            return point_id is not None and point_id in self._live

    def __getitem__(self, id: int) -> P:
        """The point with this id, as it was given (the same object). No metric calls.

        Raises
        ------
        KeyError
            If no live point has this id.
        """
        point_id = _as_id(id)
        with self._turn:
            self._begin()
            if point_id is None or point_id not in self._live:
                raise KeyError(id)
            point: P = self._points[self._slot_of[point_id]]
            return point

    def ids(self) -> npt.NDArray[np.int64]:
        """The ids of all live points, ascending (int64). No metric calls."""
        with self._turn:
            self._begin()
            return np.fromiter(self._live, dtype=np.int64, count=len(self._live))

    def __iter__(self) -> Iterator[int]:
        """The ids of all live points, ascending (a snapshot)."""
        return iter(self.ids().tolist())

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
        One search of the tree for k + 1 neighbours; when the (k+1)-th ties with the k-th, one more
        search gathers every point at that distance. See the class notes for typical costs.
        """
        count = _k(k)
        with self._turn:
            self._begin()
            return _answer(self._nearest(point, count))

    def query_many(self, points: Iterable[P] | npt.NDArray[Any], k: int = 1, *, progress: bool = False) -> Answer:
        """The k nearest points of each of several queries.

        Parameters
        ----------
        points : iterable of objects, or a 2-D NumPy array
            The queries. The rows of a 2-D array become 1-D float64 arrays.
        k : int, default 1
            How many neighbours per query.
        progress : bool, default False
            Show a ``tqdm`` progress bar (``pip install 'zelk[progress]'``) of the metric's calls; the
            expected total is the calls per query so far times the number of queries.

        Returns
        -------
        distances : numpy.ndarray of float64, shape (n, k)
        ids : numpy.ndarray of int64, shape (n, k)
            Row i answers query i as ``query`` would; rows are padded with ``inf`` and ``-1`` where the
            index holds fewer than k points.

        Raises
        ------
        ValueError
            If k is negative or not an int.

        Notes
        -----
        The cost of one ``query`` per row.
        """
        count = _k(k)
        batch = _batch(points, "points")
        distances = np.full((len(batch), count), np.inf, dtype=np.float64)
        ids = np.full((len(batch), count), -1, dtype=np.int64)
        with self._turn:
            self._begin()
            with self._metered(progress, len(batch) * len(self._live), "query_many") as meter:
                for row, point in enumerate(batch):
                    for column, (d, point_id) in enumerate(self._nearest(point, count)):
                        distances[row, column] = d
                        ids[row, column] = point_id
                    if meter is not None:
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
        The tree is asked for a sphere wider by a relative 2**-40, so that a point exactly at distance r
        is found even when the metric's rounding breaks the triangle inequality by a few units in the
        last place; only points within r are returned.
        """
        radius = _radius(r)
        with self._turn:
            self._begin()
            if not self._live:
                return _answer([])
            with self._asking(point):
                return _answer(self._within(radius))

    # -- files -------------------------------------------------------------------------------------------

    def save(self, path: PathArg) -> None:
        """Write the index to one file.

        Parameters
        ----------
        path : str, bytes or os.PathLike
            The file. It is written beside its target and renamed over it, so a failed save leaves the
            old file as it was; symbolic links are followed.

        Notes
        -----
        Points that are strings, bytes, numbers, None, tuples and lists of these, or NumPy arrays, are
        stored without pickle; if any point is another object, all points are pickled and ``load`` then
        needs ``allow_pickle=True``. The tree is stored too, so loading calls the metric hardly at all.
        """
        with self._turn:
            self._begin()
            _file.write_atomically(path, self._write)

    @classmethod
    def load(cls, path: PathArg, metric: Metric[Q], *, allow_pickle: bool = False) -> Index[Q]:
        """Read an index that ``save`` wrote.

        Parameters
        ----------
        path : str, bytes or os.PathLike
            The file.
        metric : callable
            The metric, the same as the saved index's (the file does not hold it).
        allow_pickle : bool, default False
            Accept a file whose points are pickled. Unpickling runs code from the file: allow it only
            for files you trust.

        Returns
        -------
        Index
            The index, with the same ids, parameters and answers.

        Raises
        ------
        ValueError
            If the file is not an index file, is damaged, or stores pickled points and ``allow_pickle`` is
            False. Nothing is half-built: an error leaves no index behind.

        Notes
        -----
        The metric is called only for points that were removed from the tree before the save and not
        yet purged from it (fewer than ``removed_cache_size``).
        """
        name = _file.display_name(path)
        with _file.open_archive(path, name) as archive:
            return _read(archive, metric, allow_pickle, name)

    def _write(self, archive: zipfile.ZipFile) -> None:
        ids = list(self._live)
        slots = [self._slot_of[i] for i in ids]
        hidden = sorted(self._hidden)
        purging = list(self._purging)
        kind, payload = _codec.encode_points([self._points[s] for s in [*slots, *hidden, *purging]])
        header = {
            "format": _FORMAT,
            "version": _VERSION,
            "parameters": self._params,
            "metric": _metric_name(self._metric),
            "next_id": self._next_id,
            "next_slot": self._next_slot,
            "points": kind,
            "hidden": hidden,
            "purging": purging,
        }
        _file.write_member(archive, _file.HEADER, json.dumps(header, indent=1).encode("utf-8"))
        ids_file = io.BytesIO()
        np.save(ids_file, np.array([ids, slots], dtype=np.int64).T.reshape(-1, 2), allow_pickle=False)
        _file.write_member(archive, _file.IDS, ids_file.getvalue())
        _file.write_member(archive, f"{_file.POINTS}.{kind}", payload)
        with tempfile.TemporaryDirectory(prefix="zelk-") as scratch:
            tree = os.path.join(scratch, _file.TREE)
            self._core.save(tree)
            _file.copy_member(archive, _file.TREE, tree)

    def _restore(self, archive: zipfile.ZipFile, header: dict[str, Any], allow_pickle: bool, name: str) -> None:
        """Fills this new index from a file: the live points (ids and slots), the slots of the points
        removed here (hidden) and from the tree (purging), their objects in that order, and the tree."""
        ids, slots = _stored_table(_file.read_member(archive, _file.IDS, name), name)
        hidden = _slot_list(header.get("hidden"), "hidden", name)
        purging = _slot_list(header.get("purging"), "purging", name)
        every_slot = [*slots, *hidden, *purging]
        if len(set(every_slot)) != len(every_slot):
            raise ValueError(f"{name}: a slot holds two points")
        kind = header.get("points")
        if kind not in (_codec.JSON, _codec.NPY, _codec.PICKLE):
            raise ValueError(f"{name}: unknown point storage {kind!r}")
        payload = _file.read_member(archive, f"{_file.POINTS}.{kind}", name)
        try:
            points = _codec.decode_points(kind, payload, len(every_slot), allow_pickle=allow_pickle)
        except ValueError as exc:
            raise ValueError(f"{name}: {exc}") from exc
        next_id = header.get("next_id")
        if type(next_id) is not int or not (ids[-1] if ids else -1) < next_id <= _MAX_ID:
            raise ValueError(f"{name}: bad next id {next_id!r}")
        next_slot = header.get("next_slot")
        if type(next_slot) is not int or not (max(every_slot) if every_slot else -1) < next_slot <= _MAX_ID:
            raise ValueError(f"{name}: bad next slot {next_slot!r}")
        self._points.update(zip(every_slot, points))
        self._id_of = dict(zip(slots, ids))
        self._slot_of = dict(zip(ids, slots))
        self._live = dict.fromkeys(ids)
        self._hidden = set(hidden)
        self._purging = dict.fromkeys(purging)
        self._next_id = next_id
        self._next_slot = next_slot
        with tempfile.TemporaryDirectory(prefix="zelk-") as scratch:
            tree = _file.extract_member(archive, _file.TREE, name, scratch)
            try:
                self._core.load(tree)
            except KeyError as exc:
                # Raised by the wrapper's lookup when the tree names a slot the file holds no point for.
                if not exc.args or exc.args[0] in self._points:
                    raise
                raise ValueError(f"{name}: the tree names a point the file does not hold") from exc
            except (ValueError, IndexError, RuntimeError, OverflowError) as exc:
                raise ValueError(f"{name}: damaged tree: {exc}") from exc
        in_tree = [array.item() for array in self._core.list() if array.shape == (1,)]
        expected = {*slots, *hidden}
        if len(in_tree) != self._core.size() or len(in_tree) != len(expected) or set(in_tree) != expected:
            raise ValueError(f"{name}: the tree does not hold the points the file lists")

    # -- copies and display ------------------------------------------------------------------------------

    def __reduce__(self) -> tuple[Callable[[Metric[P], bytes], Index[P]], tuple[Metric[P], bytes]]:
        buffer = io.BytesIO()
        with self._turn:
            self._begin()
            with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
                self._write(archive)
        return _unpickle, (self._metric, buffer.getvalue())

    def __repr__(self) -> str:
        p = self._params
        return (
            f"<zelk.Index with {len(self._live)} points: metric={_metric_name(self._metric)}, "
            f"degree={p['degree']}, min_degree={p['min_degree']}, max_degree={p['max_degree']}, "
            f"leaf_size={p['leaf_size']}, removed_cache_size={p['removed_cache_size']}, "
            f"rebalancing={p['rebalancing']}, seed={p['seed']}>"
        )


def _read(archive: zipfile.ZipFile, metric: Metric[Q], allow_pickle: bool, name: str) -> Index[Q]:
    if not callable(metric):
        raise TypeError(f"metric must be callable, got {type(metric).__name__}")
    header = _file.parse_json(_file.read_member(archive, _file.HEADER, name), f"{name}: damaged header")
    if not isinstance(header, dict) or header.get("format") != _FORMAT:
        raise ValueError(f"{name} is not a zelk index file")
    if header.get("version") != _VERSION:
        raise ValueError(f"{name}: unknown version {header.get('version')!r} of the index file")
    try:
        index = Index(metric, **header["parameters"])
    except (TypeError, ValueError, KeyError) as exc:
        raise ValueError(f"{name}: bad parameters: {exc}") from exc
    index._restore(archive, header, allow_pickle, name)
    return index


def _unpickle(metric: Metric[P], data: bytes) -> Index[P]:
    name = "the pickled zelk.Index"
    with _file.open_archive(io.BytesIO(data), name) as archive:
        return _read(archive, metric, True, name)


def _stored_table(data: bytes, name: str) -> tuple[list[int], list[int]]:
    """The ids of the held points, ascending, and their slots."""
    table = _file.parse_npy(data, f"{name}: damaged id table")
    if table.ndim != 2 or table.shape[1] != 2 or table.dtype != np.int64:
        raise ValueError(f"{name}: the id table is not an int64 array of (id, slot) rows")
    ids: list[int] = table[:, 0].tolist()
    slots: list[int] = table[:, 1].tolist()
    if len(set(ids)) != len(ids) or ids != sorted(ids) or (ids and ids[0] < 0):
        raise ValueError(f"{name}: the ids are not distinct ascending non-negative ints")
    if len(set(slots)) != len(slots) or (slots and min(slots) < 0):
        raise ValueError(f"{name}: the slots are not distinct non-negative ints")
    return ids, slots


def _slot_list(value: object, what: str, name: str) -> list[int]:
    if type(value) is not list or not all(type(slot) is int and slot >= 0 for slot in value):
        raise ValueError(f"{name}: the {what} slots are not a list of non-negative ints")
    return value


__all__ = ["Index"]
