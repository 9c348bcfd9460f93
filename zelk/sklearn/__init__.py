"""scikit-learn's neighbour estimators over :class:`zelk.Index`: swap one import, keep every answer.

Each estimator has the constructor of scikit-learn's class of the same name (the same parameters and
defaults, plus the tree's own ``degree``, ``min_degree``, ``max_degree`` and ``seed``), takes the same
metric names, ``metric_params``, callables and ``DistanceMetric`` objects, and gives the same
neighbours and distances; ``n_jobs`` sets the threads of every query (None: one; -1: every core).

- :class:`NearestNeighbors`: ``kneighbors``, ``radius_neighbors`` and their graphs;
- :class:`KNeighborsTransformer`, :class:`RadiusNeighborsTransformer`: points to the sparse graph of
  their neighbours, the input of ``Isomap``, ``DBSCAN``, ``TSNE`` or a classifier with
  ``metric="precomputed"`` in a Pipeline;
- :class:`KNeighborsClassifier`, :class:`KNeighborsRegressor`, :class:`RadiusNeighborsClassifier`,
  :class:`RadiusNeighborsRegressor`: scikit-learn's votes and averages over zelk's search.

How each metric is answered, always exactly (each estimator's docstring lists which metric takes which
path): the tree under a compiled metric wherever the metric is one, or a monotone function of one; an
exact scan on ``n_jobs`` threads for the distances that are no metric, for sparse input and for
``"brute"``; the tree under the user's callable, called from Python. Beyond scikit-learn, a callable (or
a :mod:`zelk.metrics` metric) may take points that are not rows of numbers, such as strings or sets.
``hamming`` here is scikit-learn's fraction of differing features; :data:`zelk.metrics.hamming` is
their count.

Install with ``pip install 'zelk[sklearn]'``.

>>> from zelk.sklearn import NearestNeighbors
>>> distances, ids = NearestNeighbors(n_neighbors=1).fit([[0.0, 0.0], [3.0, 4.0]]).kneighbors([[3.0, 3.0]])
>>> distances, ids
(array([[1.]]), array([[1]]))
"""

try:
    import scipy.sparse  # type: ignore[import-untyped]  # noqa: F401
    import sklearn  # type: ignore[import-untyped]  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "zelk.sklearn needs scikit-learn, an optional dependency: pip install 'zelk[sklearn]'"
    ) from error

from zelk.sklearn._estimators import (
    KNeighborsClassifier,
    KNeighborsRegressor,
    KNeighborsTransformer,
    NearestNeighbors,
    RadiusNeighborsClassifier,
    RadiusNeighborsRegressor,
    RadiusNeighborsTransformer,
)

__all__ = [
    "KNeighborsClassifier", "KNeighborsRegressor", "KNeighborsTransformer", "NearestNeighbors",
    "RadiusNeighborsClassifier", "RadiusNeighborsRegressor", "RadiusNeighborsTransformer",
]
