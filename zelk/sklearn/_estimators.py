"""The estimators: scikit-learn's neighbour classes, with zelk's search underneath.

Each keeps the signature of scikit-learn's class of its name (parameters, defaults, order), plus the
tree's own keyword-only ``degree``, ``min_degree``, ``max_degree`` and ``seed``.
"""

from __future__ import annotations

from typing import Any

from sklearn import neighbors  # type: ignore[import-untyped]

from zelk.sklearn._base import TREE_CONSTRAINTS, KSearch, RadiusSearch

# Untyped, as bases: their parameters' types would be only what their defaults suggest (p=2 an int).
_sk: Any = neighbors

_SHARED_DOC = """
    Attributes
    ----------
    index_ : zelk.Index or None
        The tree of the fitted points, whose ids are their positions; None where a scan answers.
    n_samples_fit_, effective_metric_, effective_metric_params_, n_features_in_
        As scikit-learn's.

    Notes
    -----
    How each metric is answered, always exactly:

    - the tree under a compiled metric: ``euclidean``/``l2``, ``manhattan``/``cityblock``/``l1``,
      ``chebyshev``/``infinity``, ``minkowski`` for p >= 1 (weights ``w`` too), and, through a monotone
      function of one, ``sqeuclidean``, ``cosine`` and ``correlation`` (the angle, on unit and centred
      unit rows), ``haversine`` (the chord on the sphere), ``hamming`` (the count of differing
      features; reported, as in scikit-learn, as their fraction), ``seuclidean`` with ``V`` and
      ``mahalanobis`` with a positive definite ``VI`` (euclidean on scaled rows); ``n_jobs`` threads;
    - an exact scan of every distance, in blocks on ``n_jobs`` threads: distances that are no metric
      (``braycurtis``, ``nan_euclidean``, ``minkowski`` for p < 1, the boolean ``dice``, ``jaccard``,
      ``rogerstanimoto``, ``russellrao``, ``sokalsneath``, ``yule``), ``canberra``, ``precomputed``
      (a sparse graph: its explicit entries), ``DistanceMetric`` objects, the metrics above without the
      parameters they need, sparse input (scikit-learn's kernels on sparse rows), and
      ``algorithm="brute"`` (under euclidean and the metrics reached through it, by matrix products
      whose candidates, within a bound of their rounding, are then measured exactly);
    - the tree under a callable, called from Python on the rows as 1-D float64 arrays, or on points
      of any kind (strings, sets: any sequence that is not a matrix of numbers). The callable is
      trusted to be a metric, as scikit-learn's ball tree trusts it; pass ``algorithm="brute"`` for
      one that is not. A :mod:`zelk.metrics` metric runs compiled, on every thread.

    Where scikit-learn's value is no distance, these are: two zero rows are at cosine distance 0 (scikit-learn
    says 1, even for a zero row from itself), and two constant rows at correlation distance 0 (scikit-learn:
    NaN); either is at distance 1 from every other row.

    ``algorithm``: ``"auto"``, ``"ball_tree"`` and ``"kd_tree"`` choose as above, and refuse the
    metrics scikit-learn's trees refuse; ``"brute"`` scans. ``leaf_size`` is the tree's leaf size, in
    scikit-learn's scale under a compiled metric: its default, 30, is the leaf size measured best for
    the metric (:attr:`zelk.metrics.Metric.tree_defaults`: 1,000 under euclidean, manhattan and
    chebyshev, 100 for the other vector metrics), and other values scale it in proportion; under a
    Python callable, the number of points itself.
    Equal distances come in ascending position (scikit-learn promises no order among them).
"""

_TREE_DOC = """
    degree, min_degree, max_degree : int or None, default None
        The tree's degrees (:class:`zelk.Index`); None: the metric's default.
    seed : int or None, default None
        The seed of the tree's pivots.
"""


def _documented(cls: type) -> type:
    cls.__doc__ = (cls.__doc__ or "") + _TREE_DOC + _SHARED_DOC
    return cls


@_documented
class NearestNeighbors(KSearch, RadiusSearch, _sk.NearestNeighbors):  # type: ignore[misc]
    """Unsupervised neighbour queries with scikit-learn's ``NearestNeighbors`` API.

    Parameters
    ----------
    n_neighbors, radius, algorithm, leaf_size, metric, p, metric_params, n_jobs
        As scikit-learn's ``NearestNeighbors``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.NearestNeighbors._parameter_constraints, **TREE_CONSTRAINTS}

    def __init__(self, *, n_neighbors: int = 5, radius: float = 1.0, algorithm: str = "auto", leaf_size: int = 30,
                 metric: Any = "minkowski", p: float = 2, metric_params: dict[str, Any] | None = None,
                 n_jobs: int | None = None, degree: int | None = None, min_degree: int | None = None,
                 max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.NearestNeighbors.__init__(
            self, n_neighbors=n_neighbors, radius=radius, algorithm=algorithm, leaf_size=leaf_size, metric=metric,
            p=p, metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class KNeighborsTransformer(KSearch, _sk.KNeighborsTransformer):  # type: ignore[misc]
    """Points to the sparse graph of their k nearest neighbours, as scikit-learn's ``KNeighborsTransformer``.

    Row i of ``transform(X)`` holds the ``n_neighbors`` nearest fitted points of ``X[i]`` (one more in
    ``"distance"`` mode, so that a fitted point has its own entry, an explicit 0); estimators given
    ``metric="precomputed"`` take that graph.

    Parameters
    ----------
    mode, n_neighbors, algorithm, leaf_size, metric, p, metric_params, n_jobs
        As scikit-learn's ``KNeighborsTransformer``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.KNeighborsTransformer._parameter_constraints, **TREE_CONSTRAINTS}

    def __init__(self, *, mode: str = "distance", n_neighbors: int = 5, algorithm: str = "auto", leaf_size: int = 30,
                 metric: Any = "minkowski", p: float = 2, metric_params: dict[str, Any] | None = None,
                 n_jobs: int | None = None, degree: int | None = None, min_degree: int | None = None,
                 max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.KNeighborsTransformer.__init__(
            self, mode=mode, n_neighbors=n_neighbors, algorithm=algorithm, leaf_size=leaf_size, metric=metric, p=p,
            metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class RadiusNeighborsTransformer(RadiusSearch, _sk.RadiusNeighborsTransformer):  # type: ignore[misc]
    """Points to the sparse graph of their neighbours within a radius, as scikit-learn's
    ``RadiusNeighborsTransformer``.

    Parameters
    ----------
    mode, radius, algorithm, leaf_size, metric, p, metric_params, n_jobs
        As scikit-learn's ``RadiusNeighborsTransformer``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.RadiusNeighborsTransformer._parameter_constraints,
                                              **TREE_CONSTRAINTS}

    def __init__(self, *, mode: str = "distance", radius: float = 1.0, algorithm: str = "auto", leaf_size: int = 30,
                 metric: Any = "minkowski", p: float = 2, metric_params: dict[str, Any] | None = None,
                 n_jobs: int | None = None, degree: int | None = None, min_degree: int | None = None,
                 max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.RadiusNeighborsTransformer.__init__(
            self, mode=mode, radius=radius, algorithm=algorithm, leaf_size=leaf_size, metric=metric, p=p,
            metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class KNeighborsClassifier(KSearch, _sk.KNeighborsClassifier):  # type: ignore[misc]
    """The vote of the k nearest neighbours, as scikit-learn's ``KNeighborsClassifier``.

    Parameters
    ----------
    n_neighbors, weights, algorithm, leaf_size, p, metric, metric_params, n_jobs
        As scikit-learn's ``KNeighborsClassifier``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.KNeighborsClassifier._parameter_constraints, **TREE_CONSTRAINTS}

    def __init__(self, n_neighbors: int = 5, *, weights: Any = "uniform", algorithm: str = "auto",
                 leaf_size: int = 30, p: float = 2, metric: Any = "minkowski",
                 metric_params: dict[str, Any] | None = None, n_jobs: int | None = None, degree: int | None = None,
                 min_degree: int | None = None, max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.KNeighborsClassifier.__init__(
            self, n_neighbors, weights=weights, algorithm=algorithm, leaf_size=leaf_size, p=p, metric=metric,
            metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class KNeighborsRegressor(KSearch, _sk.KNeighborsRegressor):  # type: ignore[misc]
    """The mean of the k nearest neighbours' targets, as scikit-learn's ``KNeighborsRegressor``.

    Parameters
    ----------
    n_neighbors, weights, algorithm, leaf_size, p, metric, metric_params, n_jobs
        As scikit-learn's ``KNeighborsRegressor``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.KNeighborsRegressor._parameter_constraints, **TREE_CONSTRAINTS}

    def __init__(self, n_neighbors: int = 5, *, weights: Any = "uniform", algorithm: str = "auto",
                 leaf_size: int = 30, p: float = 2, metric: Any = "minkowski",
                 metric_params: dict[str, Any] | None = None, n_jobs: int | None = None, degree: int | None = None,
                 min_degree: int | None = None, max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.KNeighborsRegressor.__init__(
            self, n_neighbors, weights=weights, algorithm=algorithm, leaf_size=leaf_size, p=p, metric=metric,
            metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class RadiusNeighborsClassifier(RadiusSearch, _sk.RadiusNeighborsClassifier):  # type: ignore[misc]
    """The vote of the neighbours within a radius, as scikit-learn's ``RadiusNeighborsClassifier``.

    Parameters
    ----------
    radius, weights, algorithm, leaf_size, p, metric, outlier_label, metric_params, n_jobs
        As scikit-learn's ``RadiusNeighborsClassifier``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.RadiusNeighborsClassifier._parameter_constraints,
                                              **TREE_CONSTRAINTS}

    def __init__(self, radius: float = 1.0, *, weights: Any = "uniform", algorithm: str = "auto",
                 leaf_size: int = 30, p: float = 2, metric: Any = "minkowski", outlier_label: Any = None,
                 metric_params: dict[str, Any] | None = None, n_jobs: int | None = None, degree: int | None = None,
                 min_degree: int | None = None, max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.RadiusNeighborsClassifier.__init__(
            self, radius, weights=weights, algorithm=algorithm, leaf_size=leaf_size, p=p, metric=metric,
            outlier_label=outlier_label, metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed


@_documented
class RadiusNeighborsRegressor(RadiusSearch, _sk.RadiusNeighborsRegressor):  # type: ignore[misc]
    """The mean of the targets of the neighbours within a radius, as scikit-learn's ``RadiusNeighborsRegressor``.

    Parameters
    ----------
    radius, weights, algorithm, leaf_size, p, metric, metric_params, n_jobs
        As scikit-learn's ``RadiusNeighborsRegressor``.
    """

    _parameter_constraints: dict[str, Any] = {**_sk.RadiusNeighborsRegressor._parameter_constraints,
                                              **TREE_CONSTRAINTS}

    def __init__(self, radius: float = 1.0, *, weights: Any = "uniform", algorithm: str = "auto",
                 leaf_size: int = 30, p: float = 2, metric: Any = "minkowski",
                 metric_params: dict[str, Any] | None = None, n_jobs: int | None = None, degree: int | None = None,
                 min_degree: int | None = None, max_degree: int | None = None, seed: int | None = None) -> None:
        _sk.RadiusNeighborsRegressor.__init__(
            self, radius, weights=weights, algorithm=algorithm, leaf_size=leaf_size, p=p, metric=metric,
            metric_params=metric_params, n_jobs=n_jobs)
        self.degree, self.min_degree, self.max_degree, self.seed = degree, min_degree, max_degree, seed
