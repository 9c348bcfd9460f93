"""``zelk.Index``: exact nearest neighbours of any Python objects under a metric written in Python.

The index is ``zelk._engine``'s (``src/bindings/engine/``): the core's tree over entries that hold each
point's id and the user's object, the metric called from C++ on the two objects, distances and ties by id
settled in the one search of each query, and removal by marking the point's own entry. This module makes
the index, holds its contents and makes its changes; the checks of arguments are ``_checks``'s, the
queries and the turn every call takes ``_index_queries``'s, the file ``_index_file``'s. Every change of
the index is one call of the engine, so an exception at any moment leaves the index as it was before or
after the call. Ids are the user's names of points; a failed insertion hands its ids out again.
"""

from __future__ import annotations

import io
import warnings
import zipfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Final, Literal, SupportsFloat, TypeVar, cast, overload

import numpy as np
import numpy.typing as npt

from zelk import _engine
from zelk import _checks, _file, _index_file
from zelk import metrics as _metrics
from zelk._file import PathArg
from zelk._index_queries import Queries
from zelk._progress import insertion_calls
from zelk._turn import Turn

P = TypeVar("P")
Q = TypeVar("Q")

Metric = Callable[[P, P], SupportsFloat]

# The point types a compiled metric's name gives the index, so that zelk.Index("euclidean") and
# zelk.Index("levenshtein") need no annotation: vectors go in as sequences or arrays and come back as
# float64 arrays (index[id]); strings go in and come back as str.
Vector = Sequence[float] | npt.NDArray[Any]
VectorName = Literal["euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "angular"]

_MAX_ID: Final = _checks.MAX_ID


# The tree's parameters under a Python metric when not given; a compiled metric has its own
# (zelk.metrics.Metric.tree_defaults).
_PYTHON_TREE: Final = {"degree": 8, "min_degree": 4, "max_degree": 12, "leaf_size": 50}


def _engine_of(metric: Any, params: dict[str, Any]) -> Any:
    p = params
    arguments = (
        p["degree"], p["min_degree"], p["max_degree"], p["leaf_size"], p["removed_cache_size"], p["rebalancing"], p["seed"],
    )
    if isinstance(metric, _metrics.Metric):
        kind = "string" if metric.name == "compiled" and metric.kinds == ("string",) else "vector"
        return _engine.Engine.compiled(
            metric, metric.name, metric.params.get("p", 2.0), metric.address, *arguments, kind=kind,
            weights=metric.params,
        )
    return _engine.Engine(metric, _metric_name(metric), *arguments)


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


class Index(Queries[P]):
    """An exact nearest-neighbour index of Python objects under a metric.

    Points are any Python objects; the metric receives them exactly as they were given. Every point
    gets an id (0, 1, 2, ... in insertion order, never reused), and every answer comes as two arrays:
    the distances (float64) and the ids (int64), nearest first, ties broken by id.

    Parameters
    ----------
    metric : callable, or a compiled metric or its name
        ``metric(a, b) -> float``, the distance between two points; or a :mod:`zelk.metrics` metric, by
        object (``zelk.metrics.euclidean``, ``zelk.metrics.compiled(f)``), name (``"euclidean"``) or
        description. Under a compiled metric the index holds its points in C++: vectors as float64 rows
        (every point of the length of the first one added) or strings as code points, ``index[id]``
        returns a float64 array (a copy) or the ``str``, every distance is the kernel itself, with
        exactly the value of ``metric(a, b)``, and batches, queries and additions run without the
        interpreter lock. ``progress`` bars have nothing to count there and show nothing.
    degree : int or None, default None
        Children per split of the tree; deeper nodes use ``min_degree`` to ``max_degree``. Larger
        degrees prune better in high intrinsic dimension but cost more calls per node visited.
    min_degree, max_degree : int or None, default None
        The range of degrees of nodes below the root (clamped so that it holds ``degree``).
    leaf_size : int or None, default None
        Points a leaf holds before it splits. Smaller leaves make queries cheaper and insertions dearer.

        None, for any of these four, is the metric's default: for a Python metric degree 8,
        min_degree 4, max_degree 12 and leaf_size 50; for a compiled metric its
        :attr:`~zelk.metrics.Metric.tree_defaults`, chosen by measurement (vector metrics 32, 8, 64
        and 100; levenshtein 32, 32, 32 and 400; hamming and the other edit distances 32, 16, 48
        and 50). Files, pickles and
        ``repr`` hold the values in force, so an index keeps its parameters wherever it goes.
    removed_cache_size : int, default 500
        Removals between two purges of the removed points, or a sixteenth of the index if that is more.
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
    every time. Another function cannot crash or corrupt the index, but queries may then miss points. A
    value that is not a real number raises TypeError, a negative value or NaN raises ValueError (NaN has
    no place in the order of distances, so no answer could be exact with it), and each point is measured
    against itself when it is added, which must give 0: a point the metric cannot handle is refused then,
    before anything changes, rather than at a later query.

    Costs are counted in calls of the metric, which dominate everything else. Building costs about 20 to
    30 calls per point at the default parameters. A query costs between a few calls per tree level and
    one call per point (a scan): the fewer dimensions the data really has, the fewer calls. On uniform
    4-dimensional data, a 1-NN query of 10,000 points costs about 260 calls.

    One index may be shared by threads: calls are serialised, and a thread that finds the index in use
    waits (with the interpreter lock released); under a compiled metric, queries run side by side, and
    a change waits only for the queries already running (none that come after it go first), so queries
    in a loop never starve it. A call from inside one of the index's own calls (from the metric, from a
    point's methods while the index reads it, from a compiled function's callback or a signal handler)
    raises RuntimeError rather than waiting for ever. An exception raised by a signal handler
    (KeyboardInterrupt) at any point of a call leaves the index as it was before the call or as after
    it, and usable; a long call notices Ctrl-C within about a tenth of a second and is undone, so an
    interrupted ``add_many`` adds nothing.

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

    @overload
    def __init__(
        self: Index[str], metric: Literal["levenshtein"], *, degree: int | None = ..., min_degree: int | None = ..., max_degree: int | None = ...,
        leaf_size: int | None = ..., removed_cache_size: int = ..., rebalancing: bool = ..., seed: int | None = ...,
    ) -> None: ...

    @overload
    def __init__(
        self: Index[Vector], metric: VectorName, *, degree: int | None = ..., min_degree: int | None = ..., max_degree: int | None = ...,
        leaf_size: int | None = ..., removed_cache_size: int = ..., rebalancing: bool = ..., seed: int | None = ...,
    ) -> None: ...

    @overload
    def __init__(
        self: Index[str | Vector], metric: Literal["hamming"], *, degree: int | None = ..., min_degree: int | None = ..., max_degree: int | None = ...,
        leaf_size: int | None = ..., removed_cache_size: int = ..., rebalancing: bool = ..., seed: int | None = ...,
    ) -> None: ...

    @overload
    def __init__(
        self: Index[Any], metric: str | _metrics.Metric | dict[str, Any], *, degree: int | None = ..., min_degree: int | None = ..., max_degree: int | None = ...,
        leaf_size: int | None = ..., removed_cache_size: int = ..., rebalancing: bool = ..., seed: int | None = ...,
    ) -> None: ...

    @overload
    def __init__(
        self, metric: Metric[P], *, degree: int | None = ..., min_degree: int | None = ..., max_degree: int | None = ...,
        leaf_size: int | None = ..., removed_cache_size: int = ..., rebalancing: bool = ..., seed: int | None = ...,
    ) -> None: ...

    def __init__(
        self,
        metric: Metric[P] | str | _metrics.Metric | dict[str, Any],
        *,
        degree: int | None = None,
        min_degree: int | None = None,
        max_degree: int | None = None,
        leaf_size: int | None = None,
        removed_cache_size: int = 500,
        rebalancing: bool = False,
        seed: int | None = None,
    ) -> None:
        compiled = _checks.compiled_metric(metric)
        if compiled is None and not callable(metric):
            raise TypeError(f"metric must be callable, a compiled metric or its name, got {type(metric).__name__}")
        if not isinstance(rebalancing, (bool, np.bool_)):
            raise TypeError(f"rebalancing must be a bool, got {type(rebalancing).__name__}")
        tree = _PYTHON_TREE if compiled is None else compiled.tree_defaults
        given = {"degree": degree, "min_degree": min_degree, "max_degree": max_degree, "leaf_size": leaf_size}
        chosen = {name: tree[name] if value is None else value for name, value in given.items()}
        self._params: dict[str, Any] = {
            "degree": _checks.count("degree", chosen["degree"], 1),
            "min_degree": _checks.count("min_degree", chosen["min_degree"], 1),
            "max_degree": _checks.count("max_degree", chosen["max_degree"]),
            "leaf_size": _checks.count("leaf_size", chosen["leaf_size"]),
            "removed_cache_size": _checks.count("removed_cache_size", removed_cache_size),
            "rebalancing": bool(rebalancing),
            "seed": None if seed is None else _checks.count("seed", seed),
        }
        self._metric: Metric[P] = cast(Metric[P], metric if compiled is None else compiled)
        self._compiled = compiled
        self._turn = Turn()
        # Whether the engine may still have a batch's counting metric, which an interrupt kept from
        # being taken back (see _metered).
        self._counting = False
        self._engine = _engine_of(self._metric, self._params)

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
        One call ``metric(point, point)``, which must return 0, then one descent of the tree: about
        ``degree`` calls of the metric per level, plus the occasional split of a full leaf (about
        ``leaf_size * degree`` calls, once per ``leaf_size`` insertions). If the metric raises or returns
        a bad value, the point is not added and the exception propagates.
        """
        with self._call_turn():
            self._begin()
            point_id: int = self._engine.add(point)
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
        Each point is first measured against itself, which must give 0. An empty index then builds its
        tree from the whole batch at once (about 20 to 30 calls of the metric per point at the default
        parameters); otherwise each point costs what ``add`` costs. If the metric raises or returns a bad
        value, nothing of the batch stays in the index and the exception propagates.
        """
        if self._compiled is not None:
            with self._call_turn():
                self._begin()
                added: npt.NDArray[np.int64] = self._engine.add_many(_checks.compiled_batch(points, "points"))
                return added
        batch = _checks.batch(points, "points")
        estimate = insertion_calls(self._engine.size(), len(batch), self._params["leaf_size"])
        with self._turn:
            self._begin()
            with self._metered(progress, estimate, "add_many"):
                ids: npt.NDArray[np.int64] = self._engine.add_many(batch)
                return ids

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
        No search: the point's entry is marked removed where it lies, loaded points alike. A removed
        pivot of the tree stays in it as a routing object (it still guides searches, and is never
        reported). Every ``removed_cache_size`` removals (or a sixteenth of the index, if that is more)
        the removed points are purged: leaves drop theirs at no cost, and a part of the tree whose routing
        objects have come to outnumber its live points is rebuilt from those points, so that memory and
        saved files stay the size of what the index holds however many points have passed through. If the
        metric raises during a purge, the exception propagates and the point stays live.
        """
        point_id = _as_id(id)
        if point_id is None:
            raise TypeError(f"id must be an int, got {type(id).__name__}")
        with self._call_turn():
            self._begin()
            if not 0 <= point_id <= _MAX_ID:
                return False
            removed: bool = self._engine.remove(point_id)
            return removed

    def __len__(self) -> int:
        """The number of live points. No metric calls."""
        with self._call_turn():
            self._begin()
            size: int = self._engine.size()
            return size

    def __contains__(self, id: object) -> bool:
        """Whether ``id`` is the id of a live point. No metric calls."""
        point_id = _as_id(id)
        with self._call_turn():
            self._begin()
            return point_id is not None and 0 <= point_id <= _MAX_ID and bool(self._engine.contains(point_id))

    @overload
    def __getitem__(self: Index[Vector], id: int | np.integer[Any]) -> npt.NDArray[np.float64]: ...

    @overload
    def __getitem__(self: Index[Vector], id: npt.NDArray[np.integer[Any]] | list[int]) -> list[npt.NDArray[np.float64]]: ...

    @overload
    def __getitem__(self, id: int | np.integer[Any]) -> P: ...

    @overload
    def __getitem__(self, id: npt.NDArray[np.integer[Any]] | list[int]) -> list[P]: ...

    def __getitem__(
        self, id: int | np.integer[Any] | npt.NDArray[np.integer[Any]] | list[int]
    ) -> P | list[P] | npt.NDArray[np.float64] | list[npt.NDArray[np.float64]]:
        """The point with this id, as it was given (the same object); for an array or list of ids, a list
        of the points. No metric calls.

        Raises
        ------
        KeyError
            If no live point has this id (or one of these ids).
        """
        point_id = _as_id(id)
        if point_id is None and isinstance(id, (np.ndarray, list)):
            ids = np.asarray(id)
            if ids.size == 0:
                ids = ids.astype(np.int64)
            if ids.ndim != 1 or ids.dtype.kind not in "iu":
                raise KeyError(id)
            with self._call_turn():
                self._begin()
                for wanted in ids.tolist():
                    if not 0 <= wanted <= _MAX_ID or not self._engine.contains(wanted):
                        raise KeyError(wanted)
                points: list[P] = self._engine.get_many(ids.astype(np.int64))
                return points
        with self._call_turn():
            self._begin()
            if point_id is None or not 0 <= point_id <= _MAX_ID or not self._engine.contains(point_id):
                raise KeyError(id)
            point: P = self._engine.get(point_id)
            return point

    def ids(self) -> npt.NDArray[np.int64]:
        """The ids of all live points, ascending (int64). No metric calls."""
        with self._call_turn():
            self._begin()
            ids: npt.NDArray[np.int64] = self._engine.ids()
            return ids

    def __iter__(self) -> Iterator[int]:
        """The ids of all live points, ascending (a snapshot)."""
        return iter(self.ids().tolist())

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
        needs ``allow_pickle=True``. The tree is stored too, so loading calls no metric. The file records
        the metric's qualified name.
        """
        with self._call_turn():
            self._begin()
            _file.write_atomically(path, self._write)

    @overload
    @classmethod
    def load(cls, path: PathArg, metric: Literal["levenshtein"], *, allow_pickle: bool = ...) -> Index[str]: ...

    @overload
    @classmethod
    def load(cls, path: PathArg, metric: VectorName, *, allow_pickle: bool = ...) -> Index[Vector]: ...

    @overload
    @classmethod
    def load(
        cls, path: PathArg, metric: str | _metrics.Metric | None = ..., *, allow_pickle: bool = ...
    ) -> Index[Any]: ...

    @overload
    @classmethod
    def load(cls, path: PathArg, metric: Metric[Q], *, allow_pickle: bool = ...) -> Index[Q]: ...

    @classmethod
    def load(
        cls, path: PathArg, metric: Metric[Q] | str | _metrics.Metric | None = None, *, allow_pickle: bool = False,
        verify: bool = False,
    ) -> Index[Q]:
        """Read an index that ``save`` wrote.

        Parameters
        ----------
        path : str, bytes or os.PathLike
            The file.
        metric : callable, compiled metric, its name, or None
            The metric, the same as the saved index's. The file records a Python metric's qualified name
            (a metric of another name loads with a ``UserWarning`` naming both), and a compiled metric's
            description: a built-in one needs no ``metric`` here, one given must be the same (else
            ValueError), and a :func:`zelk.metrics.compiled` one must be given again.
        allow_pickle : bool, default False
            Accept a file whose points are pickled. Unpickling runs code from the file: allow it only
            for files you trust.
        verify : bool, default False
            Under a Python metric, measure the stored tree's bounds against the points as a compiled
            metric's load always does (see Notes); this calls the metric.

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
        Every load checks the file's structure before anything is installed: each member's checksum,
        removal marks of 0 or 1, ids distinct and ascending below the next id, counts that agree, and
        every point of the tree named by exactly one node or leaf. Under a compiled metric it also
        measures each point against the pivots whose stored bounds count it (the radii of the nodes it
        lies below, and the ranges their siblings keep towards them), about the distance calls that
        building those bounds took, without the interpreter lock: a file whose tree was edited, even with
        its checksums recomputed, is a ValueError naming the point, the pivot and the bound, rather than
        wrong answers. Under a Python metric that costs calls of the metric, so only ``verify=True`` does
        it; otherwise loading calls no metric. What no load can tell is a point changed, or a mark flipped,
        so that the bounds still hold: that file describes another index, correctly.

        Files written by the first version of ``zelk`` (version 1) load too; their tree is rebuilt from
        the live points (about 20 to 30 calls per point).
        """
        if not isinstance(verify, bool):
            raise TypeError(f"verify must be a bool, got {type(verify).__name__}")
        name = _file.display_name(path)
        with _file.open_archive(path, name) as archive:
            return _read(archive, metric, allow_pickle, name, verify)

    def _write(self, archive: zipfile.ZipFile) -> None:
        metric = _metric_name(self._metric) if self._compiled is None else self._compiled.description
        _index_file.write(archive, self._engine, self._params, metric)

    # -- copies and display ------------------------------------------------------------------------------

    def __reduce__(self) -> tuple[Callable[[Metric[P], bytes], Index[P]], tuple[Metric[P], bytes]]:
        buffer = io.BytesIO()
        with self._call_turn():
            self._begin()
            with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
                self._write(archive)
        return _unpickle, (self._metric, buffer.getvalue())

    def __repr__(self) -> str:
        p = self._params
        return (
            f"<zelk.Index with {self._engine.size()} points: "
            f"metric={_metric_name(self._metric) if self._compiled is None else repr(self._compiled)}, "
            f"degree={p['degree']}, min_degree={p['min_degree']}, max_degree={p['max_degree']}, "
            f"leaf_size={p['leaf_size']}, removed_cache_size={p['removed_cache_size']}, "
            f"rebalancing={p['rebalancing']}, seed={p['seed']}>"
        )


def _read(archive: zipfile.ZipFile, metric: Any, allow_pickle: bool, name: str, verify: bool = False) -> Index[Any]:
    header = _index_file.read_header(archive, name)
    saved = header.get("metric")
    metric = _checks.loaded_metric(saved, metric, name)
    try:
        index: Index[Any] = Index(cast(Any, metric), **header["parameters"])
    except (TypeError, ValueError, KeyError) as exc:
        raise ValueError(f"{name}: bad parameters: {exc}") from exc
    _index_file.restore(archive, header, index._engine, allow_pickle, name, verify)
    if not isinstance(saved, dict) and saved != _metric_name(metric):
        warnings.warn(
            f"{name} was saved with metric {saved!r} and is loaded with metric {_metric_name(metric)!r}; "
            "its answers hold only if the two are the same function",
            UserWarning,
            stacklevel=3,
        )
    return index


def _unpickle(metric: Metric[P], data: bytes) -> Index[P]:
    name = "the pickled zelk.Index"
    with _file.open_archive(io.BytesIO(data), name) as archive:
        return _read(archive, metric, True, name)


__all__ = ["Index"]
