"""scikit-learn estimators over :class:`zelk.Index`: neighbours under your own metric, in a Pipeline.

:class:`KNeighborsTransformer` turns points into the sparse graph of their nearest neighbours, the
input that scikit-learn's ``Isomap``, ``DBSCAN``, ``TSNE``, ``SpectralClustering`` and
``KNeighborsClassifier`` take with ``metric="precomputed"``. :class:`NearestNeighbors` answers
k-nearest and radius queries with scikit-learn's shapes. Both build one :class:`zelk.Index` of the
fitted points, so every answer is exact, and costs a fraction of a scan's metric calls where the
triangle inequality lets the tree skip points.

The points are the rows of a matrix (an array, a list of equal-length rows of numbers, a DataFrame),
which the metric receives as 1-D float64 arrays, or any other sequence of objects (strings, sets,
curves of different lengths), which it receives as they are. Install with
``pip install 'zelk[sklearn]'``.
"""

from __future__ import annotations

import inspect
import numbers
from collections.abc import Iterable, Sequence
from typing import Any, Final, Literal, Self, TypeAlias, overload

import numpy as np
import numpy.typing as npt

try:
    import scipy.sparse  # type: ignore[import-untyped]
    from sklearn import get_config  # type: ignore[import-untyped]
    from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin  # type: ignore[import-untyped]
    from sklearn.utils.validation import check_is_fitted, validate_data  # type: ignore[import-untyped]
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "zelk.sklearn needs scikit-learn, an optional dependency: pip install 'zelk[sklearn]'"
    ) from error

from zelk import Index

__all__ = ["KNeighborsTransformer", "NearestNeighbors"]

Mode: TypeAlias = Literal["distance", "connectivity"]
Answer: TypeAlias = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]
RadiusAnswer: TypeAlias = tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]

# The tree's parameters are zelk.Index's keyword-only ones; the estimators pass them on as they are.
_INDEX_PARAMETERS: Final = frozenset(
    name for name, p in inspect.signature(Index).parameters.items() if p.kind is inspect.Parameter.KEYWORD_ONLY
)


def _positive_count(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _radius(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"radius must be a real number, got {type(value).__name__}")
    radius = float(value)
    if not radius >= 0.0:
        raise ValueError(f"radius must be a non-negative number, got {radius!r}")
    return radius


def _mode(value: object) -> Mode:
    if value == "distance":
        return "distance"
    if value == "connectivity":
        return "connectivity"
    raise ValueError(f"mode must be 'distance' or 'connectivity', got {value!r}")


def _is_matrix(X: object) -> bool:
    """Whether ``X`` holds its points as the rows of a matrix of numbers.

    Sparse matrices, arrays and DataFrames of two or more dimensions are matrices (refused or converted
    by scikit-learn's input checks); so is anything NumPy reads as an array of numbers, which makes a
    1-D list of numbers an error, as in scikit-learn, rather than points of one number each. Anything
    else, a list of strings or of sequences of different lengths for example, is a sequence of objects.
    """
    if scipy.sparse.issparse(X):
        return True
    try:
        array = np.asarray(X)
    except (ValueError, TypeError):
        return False
    return array.dtype.kind in "biuf" or (array.ndim >= 2 and hasattr(X, "__array__"))


def _objects(X: object) -> list[Any]:
    if isinstance(X, (str, bytes)):
        raise TypeError(f"X must be a sequence of points; a single {type(X).__name__} is one point")
    if not isinstance(X, Iterable):
        raise TypeError(f"X must be a matrix or a sequence of points, got {type(X).__name__}")
    return list(X)


def _csr(data: npt.NDArray[np.float64], indices: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64],
         n_fit: int) -> Any:
    """The CSR graph of rows of ``lengths`` entries each, of the type scikit-learn's own graphs have."""
    indptr = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)
    graph = scipy.sparse.csr_array((data, indices, indptr), shape=(len(lengths), n_fit))
    if get_config().get("sparse_interface", "spmatrix") == "spmatrix":
        return scipy.sparse.csr_matrix(graph)
    return graph


def _object_array(rows: Sequence[npt.NDArray[Any]]) -> npt.NDArray[np.object_]:
    # Filled one by one: NumPy would make rows of equal length a 2-D array.
    out = np.empty(len(rows), dtype=object)
    for i, row in enumerate(rows):
        out[i] = row
    return out


class _Neighbors(BaseEstimator):  # type: ignore[misc]
    """What both estimators share: the parameters, ``fit`` and the k-nearest queries."""

    def __init__(self, metric: Any, *, n_neighbors: int = 5, **index_params: Any) -> None:
        unknown = sorted(set(index_params) - _INDEX_PARAMETERS)
        if unknown:
            raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {unknown[0]!r}")
        self.metric = metric
        self.n_neighbors = n_neighbors
        # Kept aside, not as attributes: scikit-learn's signature-based parameter handling does not see
        # them, so get_params and set_params add them.
        self._index_params = dict(index_params)

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The estimator's parameters, the tree's included (as scikit-learn's ``get_params``)."""
        params: dict[str, Any] = super().get_params(deep=deep)
        params.update(self._index_params)
        return params

    def set_params(self, **params: Any) -> Self:
        """Set parameters, the tree's included (as scikit-learn's ``set_params``); returns self."""
        tree = {name: params.pop(name) for name in list(params) if name in _INDEX_PARAMETERS}
        super().set_params(**params)
        self._index_params.update(tree)
        return self

    def _check_parameters(self) -> None:
        _positive_count("n_neighbors", self.n_neighbors)

    def fit(self, X: Any, y: object = None) -> Self:
        """Index the points of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or a sequence of objects
            The points: the rows of a matrix of numbers (given to the metric as 1-D float64 arrays), or
            any sequence of objects the metric takes, such as strings or sets.
        y : ignored

        Returns
        -------
        self
        """
        self._check_parameters()
        # scikit-learn's input checks note the columns on the estimator as they go: a fit that fails
        # puts everything back, so the estimator stays fitted as it was.
        before = dict(self.__dict__)
        try:
            matrix = _is_matrix(X)
            if matrix:
                points: Any = validate_data(self, X, dtype=np.float64, reset=True)
            else:
                points = _objects(X)
                if not points:
                    raise ValueError("Found an empty sequence of points, while a minimum of 1 is required")
                # Columns mean nothing here; a fit on a matrix before may have left them.
                for name in ("n_features_in_", "feature_names_in_"):
                    self.__dict__.pop(name, None)
            index: Index[Any] = Index(self.metric, **self._index_params)
            index.add_many(points)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        self.index_ = index
        self._matrix = matrix
        self.n_samples_fit_ = len(index)
        self._n_features_out = self.n_samples_fit_
        return self

    def _queries(self, X: Any) -> tuple[Any, int, bool]:
        """The query points, their number, and whether they are the fitted points (X is None)."""
        check_is_fitted(self)
        if X is None:
            points = [self.index_[i] for i in range(self.n_samples_fit_)]
            return points, len(points), True
        if self._matrix:
            matrix = validate_data(self, X, dtype=np.float64, reset=False)
            return matrix, len(matrix), False
        points = _objects(X)
        return points, len(points), False

    @overload
    def kneighbors(self, X: Any = ..., n_neighbors: int | None = ..., return_distance: Literal[True] = ...) -> Answer:
        ...

    @overload
    def kneighbors(self, X: Any, n_neighbors: int | None, return_distance: Literal[False]) -> npt.NDArray[np.int64]:
        ...

    @overload
    def kneighbors(self, X: Any = ..., n_neighbors: int | None = ..., *,
                   return_distance: Literal[False]) -> npt.NDArray[np.int64]:
        ...

    def kneighbors(self, X: Any = None, n_neighbors: int | None = None,
                   return_distance: bool = True) -> Answer | npt.NDArray[np.int64]:
        """The k nearest fitted points of each query.

        Parameters
        ----------
        X : matrix or sequence of objects, default None
            The queries, of the kind that was fitted. None: the fitted points, each without itself.
        n_neighbors : int, default None
            How many neighbours; None: the estimator's ``n_neighbors``.
        return_distance : bool, default True
            Whether to return the distances too.

        Returns
        -------
        distances : ndarray of float64, shape (n_queries, n_neighbors)
            Only if ``return_distance``.
        indices : ndarray of int64, shape (n_queries, n_neighbors)
            Positions in the fitted data, nearest first; equal distances in ascending position.

        Raises
        ------
        ValueError
            If there are fewer fitted points than neighbours asked for (than one more, for X None).
        """
        k = _positive_count("n_neighbors", self.n_neighbors if n_neighbors is None else n_neighbors)
        distances, ids = self._kneighbors(X, k)
        return (distances, ids) if return_distance else ids

    def _kneighbors(self, X: Any, k: int) -> Answer:
        points, n, own = self._queries(X)
        wanted = k + own
        if wanted > self.n_samples_fit_:
            relation = "<" if own else "<="
            raise ValueError(
                f"Expected n_neighbors {relation} n_samples_fit, but n_neighbors = {k}, "
                f"n_samples_fit = {self.n_samples_fit_}, n_samples = {n}"
            )
        distances, ids = self.index_.query_many(points, wanted)
        if not own:
            return distances, ids
        # Each point is its own nearest (distance 0, ties by id), unless k + 1 points at distance 0
        # come before it: then any one of them may go, and the last keeps the k smallest by (distance, id).
        itself = ids == np.arange(n)[:, None]
        itself[~itself.any(axis=1), -1] = True
        keep = ~itself
        return distances[keep].reshape(n, k), ids[keep].reshape(n, k)

    def kneighbors_graph(self, X: Any = None, n_neighbors: int | None = None, mode: Mode = "connectivity") -> Any:
        """The graph of each query's k nearest fitted points, as scikit-learn's ``kneighbors_graph``.

        Parameters
        ----------
        X, n_neighbors
            As for :meth:`kneighbors`.
        mode : {"connectivity", "distance"}, default "connectivity"
            The entries: ones, or the distances (a neighbour at distance 0 is an explicit zero).

        Returns
        -------
        scipy.sparse CSR matrix of shape (n_queries, n_samples_fit)
            A ``csr_matrix``, or a ``csr_array`` under scikit-learn's ``sparse_interface="sparray"``.
        """
        how = _mode(mode)
        k = _positive_count("n_neighbors", self.n_neighbors if n_neighbors is None else n_neighbors)
        distances, ids = self._kneighbors(X, k)
        data = distances.ravel() if how == "distance" else np.ones(ids.size)
        return _csr(data, ids.ravel(), np.full(len(ids), k, dtype=np.int64), self.n_samples_fit_)


class KNeighborsTransformer(ClassNamePrefixFeaturesOutMixin, TransformerMixin, _Neighbors):  # type: ignore[misc]
    """Points to the sparse graph of their nearest neighbours under any metric, for a Pipeline.

    ``transform(X)`` returns what scikit-learn's ``KNeighborsTransformer`` returns for the same data
    and metric: row i holds the ``n_neighbors`` nearest fitted points of ``X[i]`` (one more in
    ``"distance"`` mode, so that a fitted point has its own entry, an explicit 0, besides its
    ``n_neighbors`` neighbours). Estimators given ``metric="precomputed"`` take that graph.

    Parameters
    ----------
    metric : callable, or anything :class:`zelk.Index` takes
        ``metric(a, b) -> float``, the distance between two points.
    n_neighbors : int, default 5
        Neighbours per point.
    mode : {"distance", "connectivity"}, default "distance"
        The graph's entries: distances, or ones.
    **index_params
        Parameters of :class:`zelk.Index` (``leaf_size``, ``degree``, ``seed``, ...).

    Attributes
    ----------
    index_ : zelk.Index
        The index of the fitted points; its ids are their positions.
    n_samples_fit_ : int
        The number of fitted points.
    n_features_in_ : int
        The number of columns, when the fitted points were the rows of a matrix.

    Examples
    --------
    >>> import math
    >>> from zelk.sklearn import KNeighborsTransformer
    >>> graph = KNeighborsTransformer(math.dist, n_neighbors=1).fit_transform([[0.0], [1.0], [3.0]])
    >>> graph.toarray()
    array([[0., 1., 0.],
           [1., 0., 0.],
           [0., 2., 0.]])
    """

    def __init__(self, metric: Any, *, n_neighbors: int = 5, mode: Mode = "distance", **index_params: Any) -> None:
        super().__init__(metric, n_neighbors=n_neighbors, **index_params)
        self.mode = mode

    def _check_parameters(self) -> None:
        super()._check_parameters()
        _mode(self.mode)

    def transform(self, X: Any) -> Any:
        """The graph of each point's nearest fitted points.

        Parameters
        ----------
        X : matrix or sequence of objects
            The points, of the kind that was fitted.

        Returns
        -------
        scipy.sparse CSR matrix of shape (n_samples, n_samples_fit)
            ``n_neighbors`` entries per row, or ``n_neighbors + 1`` in ``"distance"`` mode.
        """
        mode = _mode(self.mode)
        k = _positive_count("n_neighbors", self.n_neighbors) + (mode == "distance")
        return self.kneighbors_graph(X, n_neighbors=k, mode=mode)


class NearestNeighbors(_Neighbors):
    """k-nearest and radius queries under any metric, with scikit-learn's ``NearestNeighbors`` API.

    Parameters
    ----------
    metric : callable, or anything :class:`zelk.Index` takes
        ``metric(a, b) -> float``, the distance between two points.
    n_neighbors : int, default 5
        Neighbours per query when :meth:`kneighbors` is not told.
    radius : float, default 1.0
        The radius when :meth:`radius_neighbors` is not told (inclusive).
    **index_params
        Parameters of :class:`zelk.Index` (``leaf_size``, ``degree``, ``seed``, ...).

    Attributes
    ----------
    index_ : zelk.Index
        The index of the fitted points; its ids are their positions.
    n_samples_fit_ : int
        The number of fitted points.
    n_features_in_ : int
        The number of columns, when the fitted points were the rows of a matrix.

    Examples
    --------
    >>> from zelk.sklearn import NearestNeighbors
    >>> def differing(a, b):
    ...     return sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))
    >>> neighbours = NearestNeighbors(differing, n_neighbors=1).fit(["cat", "cot", "dog", "dot"])
    >>> neighbours.kneighbors(["cog"])
    (array([[1.]]), array([[1]]))
    >>> distances, indices = neighbours.radius_neighbors(radius=1)
    >>> [row.tolist() for row in indices]  # each word's neighbours within 1, without itself
    [[1], [0, 3], [3], [1, 2]]
    """

    def __init__(self, metric: Any, *, n_neighbors: int = 5, radius: float = 1.0, **index_params: Any) -> None:
        super().__init__(metric, n_neighbors=n_neighbors, **index_params)
        self.radius = radius

    def _check_parameters(self) -> None:
        super()._check_parameters()
        _radius(self.radius)

    @overload
    def radius_neighbors(self, X: Any = ..., radius: float | None = ..., return_distance: Literal[True] = ...,
                         sort_results: bool = ...) -> RadiusAnswer:
        ...

    @overload
    def radius_neighbors(self, X: Any, radius: float | None, return_distance: Literal[False],
                         sort_results: bool = ...) -> npt.NDArray[np.object_]:
        ...

    @overload
    def radius_neighbors(self, X: Any = ..., radius: float | None = ..., *, return_distance: Literal[False],
                         sort_results: bool = ...) -> npt.NDArray[np.object_]:
        ...

    def radius_neighbors(self, X: Any = None, radius: float | None = None, return_distance: bool = True,
                         sort_results: bool = False) -> RadiusAnswer | npt.NDArray[np.object_]:
        """Every fitted point within ``radius`` of each query (inclusive).

        Parameters
        ----------
        X : matrix or sequence of objects, default None
            The queries, of the kind that was fitted. None: the fitted points, each without itself.
        radius : float, default None
            None: the estimator's ``radius``.
        return_distance : bool, default True
            Whether to return the distances too.
        sort_results : bool, default False
            Accepted for scikit-learn's API: the answers are always nearest first, equal distances in
            ascending position. Needs ``return_distance``, as in scikit-learn.

        Returns
        -------
        distances : ndarray of objects, shape (n_queries,)
            Row i is a float64 array; only if ``return_distance``.
        indices : ndarray of objects, shape (n_queries,)
            Row i is an int64 array of positions in the fitted data.
        """
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        distances, ids = self._radius_neighbors(X, self.radius if radius is None else radius)
        return (_object_array(distances), _object_array(ids)) if return_distance else _object_array(ids)

    def _radius_neighbors(self, X: Any, radius: object) -> tuple[list[npt.NDArray[np.float64]],
                                                                 list[npt.NDArray[np.int64]]]:
        r = _radius(radius)
        points, _, own = self._queries(X)
        rows = [self.index_.query_radius(point, r) for point in points]
        if own:
            rows = [(d[ids != i], ids[ids != i]) for i, (d, ids) in enumerate(rows)]
        return [d for d, _ in rows], [ids for _, ids in rows]

    def radius_neighbors_graph(self, X: Any = None, radius: float | None = None, mode: Mode = "connectivity",
                               sort_results: bool = False) -> Any:
        """The graph of the fitted points within ``radius`` of each query, as scikit-learn's.

        Parameters
        ----------
        X, radius, sort_results
            As for :meth:`radius_neighbors`.
        mode : {"connectivity", "distance"}, default "connectivity"
            The entries: ones, or the distances (a neighbour at distance 0 is an explicit zero).

        Returns
        -------
        scipy.sparse CSR matrix of shape (n_queries, n_samples_fit)
        """
        how = _mode(mode)
        distances, ids = self._radius_neighbors(X, self.radius if radius is None else radius)
        lengths = np.array([len(row) for row in ids], dtype=np.int64)
        indices = np.concatenate([np.zeros(0, dtype=np.int64), *ids])
        data = np.concatenate([np.zeros(0), *distances]) if how == "distance" else np.ones(len(indices))
        return _csr(data, indices, lengths, self.n_samples_fit_)
