"""The metric table: what each of scikit-learn's metric names means, and which path answers it.

Two paths, both exact:

- the tree (a :class:`zelk.Index`), under a compiled metric on rows made for it, wherever the metric
  is a metric or a monotone function of one: the tree searches by the metric, the estimator reports
  scikit-learn's value, and a radius goes the same way back (``reach``), a little wider, with the
  answers kept by their reported value;
- a scan: every distance of a block of queries to every fitted point, in scikit-learn's own values,
  for the distances that are no metric (the tree could prune wrongly), sparse input, ``"brute"`` and
  ``DistanceMetric`` objects.

A user's callable (or a :mod:`zelk.metrics` metric) runs in the tree as it is, trusted to be a metric,
as scikit-learn's ball tree trusts it; ``algorithm="brute"`` scans with it instead.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, TypeAlias

import numpy as np
import numpy.typing as npt

import scipy.sparse  # type: ignore[import-untyped]
from sklearn.metrics import DistanceMetric  # type: ignore[import-untyped]
from sklearn.metrics import pairwise_distances as _pairwise_distances
from sklearn.metrics.pairwise import PAIRWISE_BOOLEAN_FUNCTIONS  # type: ignore[import-untyped]

# Typed loosely: its metric is a name or any callable, more than its annotations say.
pairwise_distances: Any = _pairwise_distances

from zelk import metrics

Rows: TypeAlias = npt.NDArray[np.float64]

# The names of the compiled metrics the tree runs on rows as they are.
_PLAIN: Final[dict[str, metrics.Metric]] = {
    "euclidean": metrics.euclidean, "l2": metrics.euclidean,
    "manhattan": metrics.manhattan, "cityblock": metrics.manhattan, "l1": metrics.manhattan,
    "chebyshev": metrics.chebyshev, "infinity": metrics.chebyshev,
}
# The minkowski metric of each p with a kernel of its own.
_BY_P: Final[dict[float, metrics.Metric]] = {1.0: metrics.manhattan, 2.0: metrics.euclidean,
                                             math.inf: metrics.chebyshev}

TREE_METRICS: Final = frozenset([*_PLAIN, "minkowski", "p", "sqeuclidean", "cosine", "correlation", "seuclidean",
                                 "mahalanobis", "haversine", "hamming"])
"""The names that the tree answers (given the parameters it needs); every other name is scanned."""


@dataclass(frozen=True)
class Plan:
    """How one metric is answered.

    ``rows`` makes the points the search takes from the user's (the unit rows under cosine, for
    example). With ``tree`` (the metric the index runs on those rows), the index answers, ``value``
    turns its distances into scikit-learn's (non-decreasing; None: the same) and ``reach`` a value
    into the index's distance, for radii. Otherwise ``pairwise`` gives a block of scikit-learn's values
    from query rows to fitted rows, and the search scans. ``graph``: the points are a precomputed
    sparse graph of distances, whose explicit entries are the only candidates.
    """

    rows: Callable[[Any], Any]
    tree: Any = None
    value: Callable[[Rows], Rows] | None = None
    reach: Callable[[float], float] | None = None
    pairwise: Callable[[Any, Any], Rows] | None = None
    graph: bool = False

    @property
    def compiled(self) -> bool:
        """Whether the tree's metric runs without the interpreter, so that threads share the work."""
        return isinstance(self.tree, metrics.Metric)

    def scanned(self) -> Plan:
        """The same metric, by a scan (``algorithm="brute"``)."""
        if self.tree is None:
            return self
        if isinstance(self.tree, metrics.Metric):
            return Plan(rows=self.rows, pairwise=functools.partial(_by_kernel, self.tree, self.value))
        return Plan(rows=self.rows, pairwise=functools.partial(_by_callable, self.tree))


def _dense(X: Any) -> Rows:
    if scipy.sparse.issparse(X):
        return np.asarray(X.toarray(), dtype=np.float64)
    return np.ascontiguousarray(X, dtype=np.float64)


def _as_given(X: Any) -> Any:
    return X


def _unit_rows(X: Any) -> Rows:
    """Rows on the unit sphere, and a zero row off it at distance sqrt(2) from all of them.

    For unit rows, |u - v|^2 / 2 = 1 - u.v, the cosine distance; the extra coordinate keeps scikit-learn's
    cosine distance of 1 between a zero row and any other.
    """
    rows = _dense(X)
    norms = np.sqrt(np.einsum("ij,ij->i", rows, rows))
    zero = norms == 0
    out = np.zeros((len(rows), rows.shape[1] + 1))
    out[~zero, :-1] = rows[~zero] / norms[~zero, None]
    out[zero, -1] = 1.0
    return out


def _centred_unit_rows(X: Any) -> Rows:
    rows = _dense(X)
    return _unit_rows(rows - rows.mean(axis=1, keepdims=True))


def _on_the_sphere(X: Any) -> Rows:
    """(latitude, longitude) in radians to the point of the unit sphere; the chord between two of
    them is 2 sin(h / 2) for their great-circle distance h."""
    rows = _dense(X)
    if rows.shape[1] != 2:
        raise ValueError("Haversine distance only valid in 2 dimensions")
    latitude, longitude = rows[:, 0], rows[:, 1]
    return np.column_stack([np.cos(latitude) * np.cos(longitude), np.cos(latitude) * np.sin(longitude),
                            np.sin(latitude)])


def _scaled(factors: Rows, X: Any) -> Rows:
    return _dense(X) * factors


def _transformed(matrix: Rows, X: Any) -> Rows:
    return np.ascontiguousarray(_dense(X) @ matrix)


def _vector(params: dict[str, Any], name: str, n_features: int) -> Rows:
    vector = np.asarray(params[name], dtype=np.float64).ravel()
    if vector.shape != (n_features,):
        raise ValueError(f"{name} must have one entry per feature ({n_features}), got shape {vector.shape}")
    return vector


def _sparse_rows(X: Any) -> Any:
    """CSR with 32-bit indices where they fit, which scikit-learn's sparse kernels need."""
    if scipy.sparse.issparse(X) and X.indices.dtype != np.int32 and X.nnz < 2**31 and max(X.shape) < 2**31:
        X = scipy.sparse.csr_matrix((X.data, X.indices.astype(np.int32), X.indptr.astype(np.int32)), shape=X.shape)
    return X


def _by_name(name: str, params: dict[str, Any], queries: Any, points: Any) -> Rows:
    found = pairwise_distances(_sparse_rows(queries), _sparse_rows(points), metric=name, n_jobs=1, **params)
    return np.asarray(found, dtype=np.float64)


def _by_kernel(kernel: metrics.Metric, value: Callable[[Rows], Rows] | None, queries: Any, points: Any) -> Rows:
    found = np.asarray(kernel.pairwise(queries, points), dtype=np.float64)
    return found if value is None else value(found)


def _by_callable(function: Callable[..., Any], queries: Any, points: Any) -> Rows:
    if isinstance(queries, np.ndarray) or scipy.sparse.issparse(queries):
        return np.asarray(pairwise_distances(queries, points, metric=function, n_jobs=1), dtype=np.float64)
    return np.array([[function(a, b) for b in points] for a in queries], dtype=np.float64).reshape(
        len(queries), len(points))


def _by_distance_metric(metric: Any, queries: Any, points: Any) -> Rows:
    return np.asarray(metric.pairwise(queries, points), dtype=np.float64)


def _precomputed(queries: Any, points: Any) -> Rows:
    return _dense(queries)


def _squared(d: Rows) -> Rows:
    return d * d


def _half_squared(d: Rows) -> Rows:
    return d * d / 2


def _great_circle(d: Rows) -> Rows:
    angles: Rows = 2.0 * np.arcsin(np.minimum(d / 2.0, 1.0))
    return angles


def _chord(r: float) -> float:
    return math.inf if r >= math.pi else 2.0 * math.sin(r / 2.0)


def plan(metric: Any, params: dict[str, Any], n_features: int, sparse: bool) -> Plan:
    """How to answer ``metric`` (scikit-learn's effective metric, with its effective parameters).

    ``n_features`` is the fitted points' number of columns (0 for points that are objects); ``sparse``
    whether they came as a sparse matrix.
    """
    if metric == "precomputed":
        return Plan(rows=_as_given, pairwise=_precomputed, graph=sparse)
    if isinstance(metric, DistanceMetric):
        return Plan(rows=_dense, pairwise=functools.partial(_by_distance_metric, metric))
    if callable(metric):
        function: Callable[..., Any] = functools.partial(metric, **params) if params else metric
        if sparse:
            return Plan(rows=_as_given, pairwise=functools.partial(_by_callable, function))
        return Plan(rows=_as_given, tree=function)
    if sparse:
        # scikit-learn's kernels on sparse rows: nothing is densified beyond a block of distances.
        return Plan(rows=_as_given, pairwise=functools.partial(_by_name, metric, params))
    found = _tree_plan(metric, params, n_features)
    if found is not None:
        return found
    # The boolean metrics take the points as they are: scikit-learn warns when it makes booleans of numbers.
    rows = _as_given if metric in PAIRWISE_BOOLEAN_FUNCTIONS else _dense
    return Plan(rows=rows, pairwise=functools.partial(_by_name, metric, params))


def _tree_plan(name: str, params: dict[str, Any], n_features: int) -> Plan | None:
    """The tree's plan of a metric name, or None where the metric (with these parameters) is no metric
    or has no compiled kernel: a scan answers those."""
    extra = set(params)
    if name in _PLAIN and not extra:
        return Plan(rows=_dense, tree=_PLAIN[name])
    if name in ("minkowski", "p") and extra <= {"p", "w"}:
        p = float(params.get("p", 2))
        weights = params.get("w")
        if p < 1 or (weights is not None and not math.isfinite(p)):
            return None
        kernel = _BY_P.get(p) or metrics.minkowski(p)
        if weights is None:
            return Plan(rows=_dense, tree=kernel)
        w = _vector(params, "w", n_features)
        if np.any(w < 0):
            return None
        return Plan(rows=functools.partial(_scaled, w ** (1.0 / p)), tree=kernel)
    if extra:
        return _parametrised(name, params, n_features)
    if name == "sqeuclidean":
        return Plan(rows=_dense, tree=metrics.euclidean, value=_squared, reach=math.sqrt)
    if name == "cosine":
        return Plan(rows=_unit_rows, tree=metrics.euclidean, value=_half_squared, reach=_root_of_double)
    if name == "correlation":
        return Plan(rows=_centred_unit_rows, tree=metrics.euclidean, value=_half_squared, reach=_root_of_double)
    if name == "haversine":
        return Plan(rows=_on_the_sphere, tree=metrics.euclidean, value=_great_circle, reach=_chord)
    if name == "hamming" and n_features > 0:
        width = float(n_features)
        return Plan(rows=_dense, tree=metrics.hamming, value=functools.partial(_fraction, width),
                    reach=functools.partial(_count_of, width))
    return None


def _fraction(width: float, d: Rows) -> Rows:
    return d / width


def _count_of(width: float, r: float) -> float:
    return r * width


def _root_of_double(r: float) -> float:
    return math.sqrt(2.0 * r)


def _parametrised(name: str, params: dict[str, Any], n_features: int) -> Plan | None:
    if name == "seuclidean" and set(params) == {"V"}:
        variances = _vector(params, "V", n_features)
        if np.all(variances > 0):
            return Plan(rows=functools.partial(_scaled, 1.0 / np.sqrt(variances)), tree=metrics.euclidean)
    if name == "mahalanobis" and set(params) in ({"VI"}, {"V"}):
        given = np.asarray(params.get("VI", params.get("V")), dtype=np.float64)
        if given.shape != (n_features, n_features):
            raise ValueError(f"{next(iter(params))} must be a {n_features} x {n_features} matrix, got shape "
                             f"{given.shape}")
        if not np.array_equal(given, given.T):
            return None
        try:
            inverse = given if "VI" in params else np.linalg.inv(given)
            # (x - y)' VI (x - y) = |(x - y) L|^2 where VI = L L'; no such L where VI is not positive definite.
            lower: Rows = np.asarray(np.linalg.cholesky(inverse), dtype=np.float64)
        except np.linalg.LinAlgError:
            return None
        return Plan(rows=functools.partial(_transformed, lower), tree=metrics.euclidean)
    return None
