"""What every estimator shares: the fit, the checks of its input, and the two queries.

The estimators are scikit-learn's own classes with this search put first in their order of bases:
scikit-learn's graphs, votes, averages, transforms and checks of parameters run as they are, and
call ``kneighbors`` and ``radius_neighbors`` here, which answer from a :mod:`zelk.sklearn._search`.
"""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Iterable
from typing import Any, Final, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt
import scipy.sparse  # type: ignore[import-untyped]
from sklearn.base import is_classifier  # type: ignore[import-untyped]
from sklearn.exceptions import DataConversionWarning  # type: ignore[import-untyped]
from sklearn.metrics import DistanceMetric  # type: ignore[import-untyped]
from sklearn.neighbors import VALID_METRICS_SPARSE, sort_graph_by_row_values  # type: ignore[import-untyped]
from sklearn.utils._param_validation import Interval  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_array as _check_array,
    check_consistent_length,
    check_is_fitted,
    validate_data,
)

from zelk.sklearn import _metrics
from zelk import metrics
from zelk.sklearn._search import (
    Answer,
    EuclideanScan,
    GraphSearch,
    Ids,
    ScanSearch,
    Search,
    TreeSearch,
    count,
    threads,
)

# Typed loosely: it takes more kinds of accept_sparse than its defaults say.
check_array: Any = _check_array
RadiusAnswer: TypeAlias = tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]

TREE_CONSTRAINTS: Final = {
    "degree": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "min_degree": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "max_degree": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "seed": [Interval(numbers.Integral, 0, None, closed="left"), None],
}
"""The tree's own parameters, beside scikit-learn's (``leaf_size`` is the tree's leaf size)."""

_SIMPLEST: Final = {1: "manhattan", 2: "euclidean", math.inf: "chebyshev"}
_DEFAULT_LEAF_SIZE: Final = 30  # scikit-learn's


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


def _precomputed(X: Any) -> Any:
    """A matrix of distances, checked as scikit-learn checks one; a sparse one as CSR, each row's
    entries by distance."""
    if not scipy.sparse.issparse(X):
        return check_array(X, ensure_non_negative=True, input_name="X")
    if X.format not in ("csr", "csc", "coo", "lil"):
        raise TypeError(f"Sparse matrix in {X.format!r} format is not supported due to its handling of explicit zeros")
    graph = check_array(X, accept_sparse="csr", ensure_non_negative=True, input_name="precomputed distance matrix")
    return sort_graph_by_row_values(graph, copy=graph is X, warn_when_not_sorted=False)


def _radii(radius: object, n: int) -> npt.NDArray[np.float64]:
    """One radius for every query (a 0-D array) or one per query."""
    if isinstance(radius, (str, bytes)):
        raise TypeError(f"radius must be a number or an array of one per query, got {type(radius).__name__}")
    radii = np.asarray(radius, dtype=np.float64)
    if radii.ndim > 1 or (radii.ndim == 1 and len(radii) != n):
        raise ValueError(f"radius must be a number or one per query ({n}), got shape {radii.shape}")
    if not np.all(radii >= 0):
        raise ValueError(f"radius must be non-negative, got {radius!r}")
    return radii


def _object_array(rows: list[npt.NDArray[Any]]) -> npt.NDArray[np.object_]:
    # Filled one by one: NumPy would make rows of equal length a 2-D array.
    out = np.empty(len(rows), dtype=object)
    for i, row in enumerate(rows):
        out[i] = row
    return out


class FittedSearch:
    """The fit: the checked points, the metric's plan, and the search that answers for them."""

    metric: Any
    metric_params: dict[str, Any] | None
    p: float | None
    algorithm: str
    leaf_size: int
    n_jobs: int | None
    degree: int | None
    min_degree: int | None
    max_degree: int | None
    seed: int | None

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()  # type: ignore[misc]
        # scikit-learn's kernels on sparse rows exist for a few metrics only; the others refuse sparse input.
        tags.input_tags.sparse = self._takes_sparse()
        return tags

    def _takes_sparse(self) -> bool:
        metric = self.metric
        if callable(metric) or isinstance(metric, DistanceMetric):
            return True
        if metric == "minkowski":
            params = self.metric_params or {}
            p: Any = params.get("p", self.p)
            metric = _SIMPLEST.get(p, "minkowski") if params.get("w") is None else "minkowski"
        return metric in VALID_METRICS_SPARSE["brute"]

    def _takes_objects(self) -> bool:
        return callable(self.metric) and not isinstance(self.metric, DistanceMetric)

    def _fit(self, X: Any, y: Any = None) -> Any:
        # scikit-learn's input checks note the columns on the estimator as they go: a fit that fails
        # puts everything back, so the estimator stays fitted as it was.
        before = dict(self.__dict__)
        try:
            self._fit_points(X, y)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        return self

    def _finite(self) -> bool | str:
        return "allow-nan" if self.metric == "nan_euclidean" else True

    def _fit_points(self, X: Any, y: Any) -> None:
        supervised = self.__sklearn_tags__().target_tags.required
        objects = self._takes_objects() and not _is_matrix(X)
        if objects:
            X = _objects(X)
            if not X:
                raise ValueError("Found an empty sequence of points, while a minimum of 1 is required")
            # Columns mean nothing here; a fit on a matrix before may have left them.
            for name in ("n_features_in_", "feature_names_in_"):
                self.__dict__.pop(name, None)
            if supervised:
                y = validate_data(self, y=y, multi_output=True)
                check_consistent_length(X, y)
        elif supervised:
            X, y = validate_data(self, X, y, accept_sparse="csr", multi_output=True, order="C",
                                 ensure_all_finite=self._finite())
        else:
            X = validate_data(self, X, accept_sparse="csr", order="C", ensure_all_finite=self._finite())
        if supervised:
            self._targets(np.asarray(y) if objects else y)
        self._check_algorithm_metric()  # type: ignore[attr-defined]
        metric, params = self._effective_metric()
        sparse = scipy.sparse.issparse(X)
        if self.metric == "precomputed":
            X = _precomputed(X)
            if X.shape[0] != X.shape[1]:
                raise ValueError(f"Precomputed matrix must be square. Input is a {X.shape[0]}x{X.shape[1]} matrix.")
        if sparse:
            if self.algorithm not in ("auto", "brute"):
                warnings.warn("cannot use tree with sparse input: using brute force", stacklevel=4)
            if metric not in VALID_METRICS_SPARSE["brute"] and not callable(metric) \
                    and not isinstance(metric, DistanceMetric):
                raise ValueError(
                    f"Metric '{metric}' not valid for sparse input. Use sorted(sklearn.neighbors."
                    "VALID_METRICS_SPARSE['brute']) to get valid options. Metric can also be a callable function."
                )
        self._check_minkowski(metric, params)
        plan = _metrics.plan(metric, params, 0 if objects else X.shape[1], sparse)
        search: Search
        if plan.graph:
            search = GraphSearch()
        elif self.algorithm == "brute" and plan.tree is metrics.euclidean:
            search = EuclideanScan(plan)
        elif self.algorithm == "brute":
            search = ScanSearch(plan.scanned())
        elif plan.tree is not None:
            search = TreeSearch(plan, self._index_params(plan))
        else:
            search = ScanSearch(plan)
        search.fit(X)
        self._search = search
        # The tree, for a user who wants zelk's own queries of it (its ids are the positions); None for a scan.
        self.index_ = search.index if isinstance(search, TreeSearch) else None
        self._objects = objects
        self._fit_X = X
        self._fit_method = "tree" if isinstance(search, TreeSearch) else "scan"
        self.n_samples_fit_ = count(X)

    def _index_params(self, plan: _metrics.Plan) -> dict[str, Any]:
        leaf = self.leaf_size
        if plan.compiled:
            # In scikit-learn's scale: its default is the leaf size measured best for the compiled metric.
            leaf = max(1, round(plan.tree.tree_defaults["leaf_size"] * leaf / _DEFAULT_LEAF_SIZE))
        return {"leaf_size": leaf, "degree": self.degree, "min_degree": self.min_degree,
                "max_degree": self.max_degree, "seed": self.seed}

    def _effective_metric(self) -> tuple[Any, dict[str, Any]]:
        """scikit-learn's ``effective_metric_`` and ``effective_metric_params_``: minkowski of p 1, 2 or
        infinity without weights is named by its simpler metric."""
        params = dict(self.metric_params or {})
        metric = self.metric
        if metric == "minkowski":
            p = params.pop("p", self.p)
            weights = params.pop("w", None)
            if weights is None and p in _SIMPLEST:
                metric = _SIMPLEST[p]
            else:
                params.update(p=p, w=weights)
        self.effective_metric_ = metric
        self.effective_metric_params_ = params
        return metric, params

    def _check_minkowski(self, metric: Any, params: dict[str, Any]) -> None:
        if metric != "minkowski":
            return
        if params["p"] < 1:
            # Below 1 the triangle inequality fails: no tree can answer.
            if self.algorithm in ("ball_tree", "kd_tree"):
                raise ValueError(
                    f'algorithm="{self.algorithm}" does not support 0 < p < 1 for the Minkowski metric. To resolve '
                    'this problem either set p >= 1 or algorithm="brute".'
                )
            warnings.warn("Mind that for 0 < p < 1, Minkowski metrics are not distance metrics. Continuing the "
                          "execution with `algorithm='brute'`.", stacklevel=5)
        if self.algorithm == "kd_tree" and params.get("w") is not None:
            raise ValueError("algorithm='kd_tree' is not valid for metric='minkowski' with a weight parameter 'w': "
                             "try algorithm='ball_tree' or algorithm='brute' instead.")

    def _targets(self, y: Any) -> None:
        """The targets as scikit-learn's neighbour estimators keep them: class codes, or values."""
        if not is_classifier(self):
            # Floats, as every prediction is: an empty neighbourhood's NaN has no place among integers.
            self._y = y if y.dtype.kind == "f" else y.astype(np.float64)
            return
        column = y.ndim == 1 or (y.ndim == 2 and y.shape[1] == 1)
        if column and y.ndim != 1:
            warnings.warn("A column-vector y was passed when a 1d array was expected. Please change the shape of y "
                          "to (n_samples,), for example using ravel().", DataConversionWarning, stacklevel=5)
        self.outputs_2d_ = not column
        y = y.reshape((-1, 1)) if column else y
        check_classification_targets(y)
        codes = np.empty(y.shape, dtype=np.intp)
        classes = []
        for k in range(y.shape[1]):
            found, codes[:, k] = np.unique(y[:, k], return_inverse=True)
            classes.append(found)
        self.classes_ = classes if self.outputs_2d_ else classes[0]
        self._y = codes if self.outputs_2d_ else codes.ravel()

    def _queries(self, X: Any) -> Any:
        """The query points, checked as the fitted ones were; None: the fitted points themselves."""
        if X is None:
            return self._fit_X
        if self._objects:
            return _objects(X)
        if self.metric == "precomputed":
            X = _precomputed(X)
            if X.shape[1] != self.n_samples_fit_:
                raise ValueError(f"Precomputed metric requires shape (n_queries, n_indexed). Got ({X.shape[0]}, "
                                 f"{X.shape[1]}) for {self.n_samples_fit_} indexed.")
            return X
        return validate_data(self, X, accept_sparse="csr", reset=False, order="C", ensure_all_finite=self._finite())

    def _workers(self) -> int:
        return threads(self.n_jobs)


class KSearch(FittedSearch):
    """``kneighbors``, with scikit-learn's arguments, errors and answers."""

    n_neighbors: int

    @overload
    def kneighbors(self, X: Any = ..., n_neighbors: int | None = ..., return_distance: Literal[True] = ...) -> Answer:
        ...

    @overload
    def kneighbors(self, X: Any, n_neighbors: int | None, return_distance: Literal[False]) -> Ids:
        ...

    @overload
    def kneighbors(self, X: Any = ..., n_neighbors: int | None = ..., *, return_distance: Literal[False]) -> Ids:
        ...

    def kneighbors(self, X: Any = None, n_neighbors: int | None = None,
                   return_distance: bool = True) -> Answer | Ids:
        """The k nearest fitted points of each query, as scikit-learn's ``kneighbors``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features), a sequence of objects, or None
            The queries, of the kind that was fitted (with ``metric="precomputed"`` their distances to
            the fitted points). None: the fitted points, each without itself.
        n_neighbors : int, default None
            How many neighbours; None: the estimator's ``n_neighbors``.
        return_distance : bool, default True
            Whether to return the distances too.

        Returns
        -------
        neigh_dist : ndarray of float64, shape (n_queries, n_neighbors)
            Only if ``return_distance``.
        neigh_ind : ndarray of int64, shape (n_queries, n_neighbors)
            Positions in the fitted data, nearest first; equal distances in ascending position (scikit-learn
            promises no order among them).

        Raises
        ------
        ValueError
            If there are fewer fitted points than neighbours asked for (than one more, for X None).
        """
        check_is_fitted(self)
        if n_neighbors is None:
            n_neighbors = self.n_neighbors
        elif n_neighbors <= 0:
            raise ValueError(f"Expected n_neighbors > 0. Got {n_neighbors}")
        elif not isinstance(n_neighbors, numbers.Integral):
            raise TypeError(f"n_neighbors does not take {type(n_neighbors)} value, enter integer value")
        own = X is None
        queries = self._queries(X)
        k = int(n_neighbors) + own
        n_fit = self.n_samples_fit_
        if k > n_fit:
            relation = "<" if own else "<="
            raise ValueError(f"Expected n_neighbors {relation} n_samples_fit, but n_neighbors = {k - own}, "
                             f"n_samples_fit = {n_fit}, n_samples = {count(queries)}")
        distances, ids = self._search.kneighbors(queries, k, self._workers())
        if own:
            # Each point is its own nearest, unless more than k points lie at distance 0 from it: then the
            # first of them goes, as in scikit-learn.
            n = len(ids)
            others = ids != np.arange(n)[:, None]
            others[others.all(axis=1), 0] = False
            distances, ids = distances[others].reshape(n, k - 1), ids[others].reshape(n, k - 1)
        return (distances, ids) if return_distance else ids


class RadiusSearch(FittedSearch):
    """``radius_neighbors``, with scikit-learn's arguments, errors and answers."""

    radius: float

    @overload
    def radius_neighbors(self, X: Any = ..., radius: Any = ..., return_distance: Literal[True] = ...,
                         sort_results: bool = ...) -> RadiusAnswer:
        ...

    @overload
    def radius_neighbors(self, X: Any, radius: Any, return_distance: Literal[False],
                         sort_results: bool = ...) -> npt.NDArray[np.object_]:
        ...

    @overload
    def radius_neighbors(self, X: Any = ..., radius: Any = ..., *, return_distance: Literal[False],
                         sort_results: bool = ...) -> npt.NDArray[np.object_]:
        ...

    def radius_neighbors(self, X: Any = None, radius: Any = None, return_distance: bool = True,
                         sort_results: bool = False) -> RadiusAnswer | npt.NDArray[np.object_]:
        """Every fitted point within ``radius`` of each query (inclusive), as scikit-learn's.

        Parameters
        ----------
        X : {array-like, sparse matrix}, a sequence of objects, or None
            The queries, as for ``kneighbors``. None: the fitted points, each without itself.
        radius : float or array-like of shape (n_queries,), default None
            One radius for all queries or one per query; None: the estimator's ``radius``.
        return_distance : bool, default True
            Whether to return the distances too.
        sort_results : bool, default False
            True: each row nearest first, equal distances in ascending position; False: in ascending
            position (scikit-learn's scan order). Needs ``return_distance``.

        Returns
        -------
        neigh_dist : ndarray of objects, shape (n_queries,)
            Row i is a float64 array; only if ``return_distance``.
        neigh_ind : ndarray of objects, shape (n_queries,)
            Row i is an int64 array of positions in the fitted data.
        """
        check_is_fitted(self)
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        own = X is None
        queries = self._queries(X)
        radii = _radii(self.radius if radius is None else radius, count(queries))
        rows = self._search.radius(queries, radii, self._workers())
        # All rows at once: one sort of every answer by (row, distance, position) or (row, position).
        lengths = np.array([len(ids) for _, ids in rows], dtype=np.int64)
        distances = np.concatenate([np.zeros(0), *(d for d, _ in rows)])
        ids = np.concatenate([np.zeros(0, dtype=np.int64), *(i for _, i in rows)])
        row = np.repeat(np.arange(len(rows)), lengths)
        if own:
            keep = ids != row
            distances, ids, row = distances[keep], ids[keep], row[keep]
            lengths = np.bincount(row, minlength=len(rows))
        order = np.lexsort((ids, distances, row) if sort_results else (ids, row))
        bounds = np.cumsum(lengths)[:-1]
        all_distances = np.split(distances[order], bounds)
        all_ids = np.split(ids[order], bounds)
        found = _object_array(all_ids)
        return (_object_array(all_distances), found) if return_distance else found
