"""Compiled metrics: distances between vectors and between strings, computed in C++.

Each metric is a :class:`Metric` object, usable by name (``get("euclidean")``) or as the object
itself (``zelk.metrics.euclidean``). Called on two points from Python, it returns exactly the value
that an index with this metric computes, so answers can be checked by brute force; ``distances``
and ``pairwise`` measure one or many queries against many points in one call.

Vectors are 1-D sequences of real numbers (a list, a tuple, a NumPy array); strings are ``str``,
compared by code point. A user's own compiled function becomes a metric with :func:`compiled`.

>>> from zelk import metrics
>>> metrics.euclidean([0, 0], [3, 4])
5.0
>>> metrics.levenshtein("kitten", "sitting")
3.0
>>> metrics.get("cityblock") is metrics.manhattan
True
>>> metrics.minkowski(3).description
{'name': 'minkowski', 'p': 3.0}
"""

from __future__ import annotations

import ctypes
from _ctypes import CFuncPtr
import numbers
from collections.abc import Mapping, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from zelk import _metrics

__all__ = [
    "Metric", "angular", "chebyshev", "cityblock", "compiled", "damerau_levenshtein", "euclidean", "get", "hamming",
    "indel", "levenshtein", "manhattan", "minkowski", "weighted_levenshtein",
]

Point = str | Sequence[float] | npt.NDArray[Any]
"""A point a compiled metric takes: a ``str`` (string metrics) or a 1-D sequence of numbers."""

_KINDS: Final[dict[str, tuple[str, ...]]] = {
    "euclidean": ("vector",), "manhattan": ("vector",), "chebyshev": ("vector",), "minkowski": ("vector",),
    "angular": ("vector",), "hamming": ("vector", "string"), "levenshtein": ("string",),
    "damerau_levenshtein": ("string",), "indel": ("string",), "weighted_levenshtein": ("string",),
    "compiled": ("vector",),
}


# The tree's parameters of a zelk.Index under each metric, where they are not given, chosen by
# bench/bench_defaults.py (bench/results/defaults*.md): the best query times at k = 1 and 10 (for strings
# radius 1 and 2 too) over 4-, 8- and 16-D uniform and 8-D clustered points under euclidean, words under
# levenshtein and strings of ACGT under hamming, for a build at most about twice as dear; among settings
# within the noise, the fewer nodes. The other vector metrics share euclidean's geometry and costs, so
# its choice; hamming on vectors is a count with few distinct values, as on strings. Levenshtein measures
# a leaf's words in vector lanes for a few nanoseconds each, so the tree's own work per node outweighs
# the words it saves: leaves of 400 under a fixed fan-out of 32 measure more words than leaves of 50 and
# answer single queries 20 to 30% sooner (bench/results/defaults-english-single.md).
_VECTOR_TREE: Final = {"degree": 32, "min_degree": 8, "max_degree": 64, "leaf_size": 100}
# Under euclidean, manhattan and chebyshev a leaf keeps its points in runs of 16, each with its box, and
# skips the runs beyond a search's answers: large leaves then cost little more than the nodes that would
# spare them, and one thread's queries at 4 to 16 coordinates ran 20 to 40% faster with leaves of 1,000
# than of 100 (single queries at 16 to 64 coordinates faster too), in less memory (102 B per 8-D point at
# 1,000,000 points against 125).
_BOXED_TREE: Final = {"degree": 32, "min_degree": 8, "max_degree": 64, "leaf_size": 1000}
_COUNT_TREE: Final = {"degree": 32, "min_degree": 16, "max_degree": 48, "leaf_size": 50}
_LEVENSHTEIN_TREE: Final = {"degree": 32, "min_degree": 32, "max_degree": 32, "leaf_size": 400}
_TREE_DEFAULTS: Final[dict[str, dict[str, int]]] = {
    **dict.fromkeys(("euclidean", "manhattan", "chebyshev"), _BOXED_TREE),
    **dict.fromkeys(("minkowski", "angular", "compiled"), _VECTOR_TREE),
    "levenshtein": _LEVENSHTEIN_TREE,
    "hamming": _COUNT_TREE,
    # The other edit distances are counts of edits too (weighted, a few sums of two weights), but measured
    # one word at a time: they keep the shape chosen for a count measured that way.
    **dict.fromkeys(("damerau_levenshtein", "indel", "weighted_levenshtein"), _COUNT_TREE),
}


class Metric:
    """A compiled metric: callable on two points, and what an index runs without the interpreter.

    Metrics are immutable values: two with the same description are equal, and copying one gives
    the same object. Make them with the objects and functions of this module, not with this class.

    Examples
    --------
    >>> from zelk import metrics
    >>> metrics.chebyshev.distances([0.0, 0.0], [[1.0, 2.0], [3.0, -1.0]])
    array([2., 3.])
    >>> metrics.hamming.kinds
    ('vector', 'string')
    """

    __slots__ = ("_kernel", "_kinds", "_name", "_params", "_source")

    def __init__(
        self, kernel: _metrics.Kernel, params: Mapping[str, float], source: object = None, kind: str = "vector"
    ) -> None:
        self._kernel = kernel
        self._name = kernel.name
        self._params = dict(params)
        self._source = source
        self._kinds = (kind,) if self._name == "compiled" else _KINDS[self._name]

    @property
    def name(self) -> str:
        """The canonical name (aliases resolve to it): ``"manhattan"`` for ``cityblock``."""
        return self._name

    @property
    def params(self) -> dict[str, float]:
        """The parameters, such as minkowski's ``p``; empty for most metrics."""
        return dict(self._params)

    @property
    def kinds(self) -> tuple[str, ...]:
        """The kinds of point it takes: ``"vector"``, ``"string"``, or both (hamming)."""
        return self._kinds

    @property
    def tree_defaults(self) -> dict[str, int]:
        """The tree's parameters that a :class:`zelk.Index` under this metric takes where they are not given.

        ``degree``, ``min_degree``, ``max_degree`` and ``leaf_size``, chosen by measurement: euclidean,
        manhattan and chebyshev 32, 8, 64 and 1000 (their leaves skip runs of points by their boxes, so
        large leaves pay); the other vector metrics (a :func:`compiled` one too) 32, 8, 64 and 100;
        hamming and the edit distances other than levenshtein 32, 16, 48 and 50 (wide nodes: a count of
        edits or of differing positions has few distinct values, so pruning needs many pivots);
        levenshtein 32, 32, 32 and 400 (its leaves' words are measured several at a time in vector
        registers, so large leaves cost less than the nodes that would spare them). The dict is a copy.

        >>> levenshtein.tree_defaults
        {'degree': 32, 'min_degree': 32, 'max_degree': 32, 'leaf_size': 400}
        """
        return dict(_TREE_DEFAULTS[self._name])

    @property
    def address(self) -> int:
        """The address of a :func:`compiled` metric's function, for an index that calls it; 0 for the others."""
        return _address_of(self._source, self._kinds[0]) if self._name == "compiled" else 0

    @property
    def description(self) -> dict[str, Any]:
        """Name and parameters as plain values, for a file: ``get(description)`` makes the metric again.

        A :func:`compiled` metric's description records only that it is one: its function cannot be
        written down, so it must be given again where it is needed.
        """
        return {"name": self._name, **self._params}

    def __call__(self, a: Point, b: Point) -> float:
        """The distance between two points.

        Raises
        ------
        TypeError
            A point of the wrong type (a non-string for levenshtein, a str for a vector metric).
        ValueError
            Vectors of different lengths, a coordinate the metric cannot use (NaN; infinity except for
            hamming), a zero vector for angular, strings of different lengths for hamming, or a
            compiled function's answer that is not a finite number >= 0.
        """
        return self._kernel(a, b)

    def distances(
        self, query: Point, points: Sequence[Any] | npt.NDArray[Any], *, within: float | None = None
    ) -> npt.NDArray[np.float64]:
        """The distance from ``query`` to each of ``points`` (a 2-D array of rows or a sequence of str).

        With ``within``, distances above it come back as ``inf``; levenshtein then stops on each
        string as soon as it is known to lie further, which makes a scan for near strings fast. The
        interpreter lock is released while the distances are computed. Raises as the call does, and
        ValueError for a ``within`` that is NaN.

        >>> levenshtein.distances("kitten", ["sitting", "mitten", "dog"], within=2)
        array([inf,  1., inf])
        """
        if within is None:
            return self._kernel.distances(query, points)
        if isinstance(within, bool) or not isinstance(within, numbers.Real):
            raise TypeError(f"within must be a real number, got {type(within).__name__}")
        return self._kernel.distances(query, points, float(within))

    def pairwise(
        self, queries: Sequence[Any] | npt.NDArray[Any], points: Sequence[Any] | npt.NDArray[Any]
    ) -> npt.NDArray[np.float64]:
        """The distance from each of ``queries`` to each of ``points``, of shape (queries, points)."""
        return self._kernel.pairwise(queries, points)

    def __repr__(self) -> str:
        if self._name == "compiled":
            kind = "" if self._kinds == ("vector",) else f", kind={self._kinds[0]!r}"
            return f"zelk.metrics.compiled({self._source!r}{kind})"
        if self._name == "minkowski":
            return f"zelk.metrics.minkowski({self._params['p']!r})"
        if self._name == "weighted_levenshtein":
            weights = ", ".join(f"{k}={v!r}" for k, v in self._params.items())
            return f"zelk.metrics.weighted_levenshtein({weights})"
        return f"zelk.metrics.{self._name}"

    def _key(self) -> tuple[Any, ...]:
        if self._name == "compiled":
            return ("compiled", id(self._source))
        return (self._name, tuple(sorted(self._params.items())))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Metric):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._name == "compiled":
            raise TypeError(
                "a compiled metric holds a pointer to a function in this process and cannot be pickled; "
                "make it again with zelk.metrics.compiled where it is needed"
            )
        return (get, (self.description,))

    def __copy__(self) -> Metric:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> Metric:
        return self


def _named(name: str) -> Metric:
    return Metric(_metrics.Kernel.named(name), {})


euclidean: Final = _named("euclidean")
"""sqrt(sum (a_i - b_i)^2), summed in the fixed order that metrics/Vector.hpp describes."""
manhattan: Final = _named("manhattan")
"""sum |a_i - b_i|, summed as euclidean is."""
cityblock: Final = manhattan
chebyshev: Final = _named("chebyshev")
"""max |a_i - b_i|."""
angular: Final = _named("angular")
"""The angle between two non-zero vectors in radians, in [0, pi]."""
hamming: Final = _named("hamming")
"""The number of positions where two vectors, or two strings of equal length, differ (a count, not a fraction)."""
levenshtein: Final = _named("levenshtein")
"""The edit distance between two strings: unit-cost insertions, deletions and substitutions of code points."""
damerau_levenshtein: Final = _named("damerau_levenshtein")
"""The edit distance that also counts a transposition of two adjacent code points as one edit.

The unrestricted distance: a transposed pair may be edited again ("ca" to "abc" is 2). The
optimal-string-alignment variant, which forbids that, is not offered: it breaks the triangle
inequality ("ca" to "ac" 1, "ac" to "abc" 1, "ca" to "abc" 3), so an index under it would miss answers.
"""
indel: Final = _named("indel")
"""The number of insertions and deletions of code points that turn one string into the other (no substitutions)."""

_BY_NAME: Final[dict[str, Metric]] = {
    "euclidean": euclidean, "l2": euclidean, "manhattan": manhattan, "cityblock": manhattan, "l1": manhattan,
    "chebyshev": chebyshev, "angular": angular, "hamming": hamming, "levenshtein": levenshtein,
    "damerau_levenshtein": damerau_levenshtein, "indel": indel,
}
_WEIGHTS: Final = ("insertion", "deletion", "substitution")


def minkowski(p: float) -> Metric:
    """``(sum |a_i - b_i|^p)^(1/p)`` for p >= 1 (infinity allowed).

    For p = 1, 2 and infinity the values are exactly those of manhattan, euclidean and chebyshev.

    Raises
    ------
    TypeError
        ``p`` is not a real number.
    ValueError
        ``p`` is below 1 (the triangle inequality fails) or NaN.

    Examples
    --------
    >>> minkowski(1)([0, 0], [3, 4]) == manhattan([0, 0], [3, 4])
    True
    """
    if isinstance(p, bool) or not isinstance(p, numbers.Real):
        raise TypeError(f"minkowski needs a real number p, got {type(p).__name__}")
    p = float(p)
    return Metric(_metrics.Kernel.named("minkowski", p), {"p": p})


def weighted_levenshtein(insertion: float = 1.0, deletion: float = 1.0, substitution: float = 1.0) -> Metric:
    """Levenshtein's edit distance with a weight per kind of edit; a metric when insertion and deletion weigh the same.

    Each cell of the table is the least of three sums of one addition, in doubles, so the value is
    the same whichever string comes first. With every weight 1 it is :data:`levenshtein`.

    Raises
    ------
    TypeError
        A weight that is not a real number.
    ValueError
        ``insertion`` and ``deletion`` differ (the distance from a to b would not be the one from b
        to a), or a weight is not finite and above 0; the message names the weights.

    Examples
    --------
    >>> weighted_levenshtein(insertion=1, deletion=1, substitution=1.5)("kitten", "sitting")
    4.0
    """
    weights = {"insertion": insertion, "deletion": deletion, "substitution": substitution}
    for name, value in weights.items():
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"weighted_levenshtein needs a real number {name}, got {type(value).__name__}")
    floats = {name: float(value) for name, value in weights.items()}
    return Metric(_metrics.Kernel.weighted(**floats), floats)


def get(metric: str | Metric | Mapping[str, Any], **params: float) -> Metric:
    """The compiled metric of a name, an alias, a description, or the metric itself.

    Names: euclidean (alias l2), manhattan (cityblock, l1), chebyshev, minkowski (needs ``p``),
    angular, hamming, levenshtein, damerau_levenshtein, indel, weighted_levenshtein (takes
    ``insertion``, ``deletion`` and ``substitution``).

    Raises
    ------
    ValueError
        An unknown name, or the description of a compiled metric, whose function is not recorded.
    TypeError
        Anything else as ``metric``, or parameters the metric does not take.

    Examples
    --------
    >>> get("minkowski", p=3) == minkowski(3)
    True
    >>> get({"name": "euclidean"}) is euclidean
    True
    """
    if isinstance(metric, Metric):
        if params:
            raise TypeError(f"get takes no parameters with a metric object, got {', '.join(params)}")
        return metric
    if isinstance(metric, Mapping):
        description = dict(metric)
        name = description.pop("name", None)
        if not isinstance(name, str):
            raise ValueError(f"a metric's description needs a name, got {metric!r}")
        return get(name, **description, **params)
    if not isinstance(metric, str):
        raise TypeError(f"get needs a metric's name, a zelk.metrics.Metric or a description, got {type(metric).__name__}")
    if metric == "minkowski":
        if set(params) != {"p"}:
            raise TypeError(f"minkowski takes one parameter, p, got {', '.join(params) or 'none'}")
        return minkowski(params["p"])
    if metric == "weighted_levenshtein":
        if not set(params) <= set(_WEIGHTS):
            raise TypeError(
                f"weighted_levenshtein takes insertion, deletion and substitution, got {', '.join(params)}"
            )
        return weighted_levenshtein(**params)
    if metric == "compiled":
        raise ValueError("a compiled metric cannot be made from its name: pass zelk.metrics.compiled(function)")
    found = _BY_NAME.get(metric)
    if found is None:
        names = ", ".join(sorted([*_BY_NAME, "minkowski", "weighted_levenshtein"]))
        raise ValueError(f"unknown metric {metric!r}; the compiled metrics are {names}")
    if params:
        raise TypeError(f"{found.name} takes no parameters, got {', '.join(params)}")
    return found


_SIGNATURES: Final = {
    "vector": "double f(const double* a, const double* b, intptr_t n)",
    "string": "double f(const uint32_t* a, intptr_t m, const uint32_t* b, intptr_t n)",
}
_ROW_TYPES: Final = (ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)
_TEXT_TYPES: Final = (ctypes.POINTER(ctypes.c_uint32), ctypes.c_void_p)
_SIZE_TYPES: Final = tuple(
    t for t in (ctypes.c_ssize_t, ctypes.c_size_t, ctypes.c_long, ctypes.c_ulong, ctypes.c_longlong, ctypes.c_ulonglong)
    if ctypes.sizeof(t) == ctypes.sizeof(ctypes.c_void_p)
)


def compiled(function: Any, kind: str = "vector") -> Metric:
    """A metric of your own compiled function: on vectors, or with ``kind="string"`` on strings.

    For vectors, ``double f(const double* a, const double* b, intptr_t n)``: a numba
    ``@cfunc("float64(CPointer(float64), CPointer(float64), intp)")`` object or a ctypes function pointer
    with that prototype declared, called with the two rows and their length. For strings,
    ``double f(const uint32_t* a, intptr_t m, const uint32_t* b, intptr_t n)``
    (numba: ``"float64(CPointer(uint32), intp, CPointer(uint32), intp)"``), called with the code points
    of the two strings and their lengths; the metric then takes ``str`` points. It must be a metric
    (symmetric, zero on equal points, the triangle inequality) for an index's answers to be exact.
    The metric keeps ``function`` alive. Every answer is checked: one that is not a finite number
    >= 0 raises ValueError. A function that is not what its prototype says, or that reads past its
    arguments, is the caller's responsibility, as with ctypes.

    A Python function behind ctypes, or a numba function compiled with ``error_model="python"``, that
    raises cannot return its exception through C: both hand it to :data:`sys.unraisablehook` and
    return an undefined answer. While one of zelk's calls runs such a function, a hook of zelk's stands
    in front of ``sys.unraisablehook`` and takes the exception, and the call (a distance, a query, an
    add, ...) raises it as soon as the function returns, before its answer is read, undoing what it
    did. A function that changes ``sys.unraisablehook`` itself while it runs hides its exceptions from
    zelk; a native function that fails without raising can only be caught by the check of its answer.

    Raises
    ------
    TypeError
        ``function`` is neither, or its declared prototype differs from the one of ``kind``.
    ValueError
        ``kind`` is not ``"vector"`` or ``"string"``, or the pointer is null.

    Examples
    --------
    >>> import ctypes, math
    >>> prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double),
    ...                              ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)
    >>> as_python = prototype(lambda a, b, n: math.fsum(abs(a[i] - b[i]) for i in range(n)))
    >>> compiled(as_python)([1.0, 2.0], [4.0, 6.0])
    7.0
    >>> on_text = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_uint32), ctypes.c_ssize_t,
    ...                            ctypes.POINTER(ctypes.c_uint32), ctypes.c_ssize_t)
    >>> lengths = on_text(lambda a, m, b, n: float(abs(m - n)))
    >>> compiled(lengths, kind="string")("kitten", "sit")
    3.0
    """
    if kind not in _SIGNATURES:
        raise ValueError(f"compiled takes kind='vector' or kind='string', got {kind!r}")
    address = _address_of(function, kind)
    if not address:
        raise ValueError("compiled needs a function, got a null pointer")
    return Metric(_metrics.Kernel.compiled(address, function, kind), {}, source=function, kind=kind)


def _address_of(function: Any, kind: str) -> int:
    """The address of a numba cfunc or a ctypes function pointer, once its prototype is checked."""
    address = getattr(function, "address", None)
    prototype = getattr(function, "ctypes", None) if isinstance(address, int) else function
    if not isinstance(prototype, CFuncPtr):
        raise TypeError(f"compiled needs a numba cfunc or a ctypes function pointer, got {type(function).__name__}")
    arguments = prototype.argtypes
    expected = (
        (_ROW_TYPES, _ROW_TYPES, _SIZE_TYPES) if kind == "vector" else (_TEXT_TYPES, _SIZE_TYPES, _TEXT_TYPES, _SIZE_TYPES)
    )
    if (
        prototype.restype is not ctypes.c_double
        or arguments is None
        or len(arguments) != len(expected)
        or any(argument not in allowed for argument, allowed in zip(arguments, expected))
    ):
        declared = getattr(prototype.restype, "__name__", repr(prototype.restype))
        argument_names = "undeclared" if arguments is None else ", ".join(t.__name__ for t in arguments)
        raise TypeError(
            f"compiled needs a function {_SIGNATURES[kind]}, got one declared to return {declared} from ({argument_names})"
        )
    if isinstance(address, int):
        return address
    pointer = ctypes.cast(prototype, ctypes.c_void_p).value
    return pointer or 0
