"""scikit-learn's own conformance checks on both estimators.

They fit and query matrices of numbers, so the metric here is one on vectors; a leaf size of 4 makes the
checks' small data sets real trees. One check is expected to fail, for a reason of the checks' own:
``check_do_not_raise_errors_in_init_or_set_params`` passes the name of ``**index_params`` itself as a
parameter, and the estimators refuse a name that ``zelk.Index`` does not take (as Python's own
signatures refuse an unknown keyword).
"""

import math

from sklearn.utils.estimator_checks import parametrize_with_checks

from zelk.sklearn import KNeighborsTransformer, NearestNeighbors

ESTIMATORS = [
    KNeighborsTransformer(math.dist, n_neighbors=3, leaf_size=4),
    NearestNeighbors(math.dist, n_neighbors=3, leaf_size=4),
]


def expected_failures(estimator):
    return {
        "check_do_not_raise_errors_in_init_or_set_params":
            "passes the name of **index_params as a parameter, which zelk.Index does not take",
    }


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)
