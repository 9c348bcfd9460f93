"""scikit-learn's own conformance checks on every estimator, as built with no argument and under a few
metrics that take each of the paths: the tree under a compiled metric (directly, and through a monotone
function of one), the scan, and a Python callable."""

import math

from sklearn.utils.estimator_checks import parametrize_with_checks

from zelk import sklearn as zs

CLASSES = [zs.NearestNeighbors, zs.KNeighborsTransformer, zs.RadiusNeighborsTransformer, zs.KNeighborsClassifier,
           zs.KNeighborsRegressor, zs.RadiusNeighborsClassifier, zs.RadiusNeighborsRegressor]
ESTIMATORS = [cls() for cls in CLASSES] + [
    zs.NearestNeighbors(metric="cosine", leaf_size=4),
    zs.KNeighborsClassifier(metric="manhattan", algorithm="brute", n_jobs=2),
    zs.KNeighborsRegressor(metric="braycurtis"),
    zs.KNeighborsTransformer(metric=math.dist, n_neighbors=3, leaf_size=4),
    zs.RadiusNeighborsClassifier(radius=2.0, metric="sqeuclidean", weights="distance", outlier_label="most_frequent"),
]


@parametrize_with_checks(ESTIMATORS)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)
