"""zelk.sklearn's answers against scikit-learn's under every metric name it accepts, dense and sparse,
float32 and float64, one radius or one per query, in every order and on any number of threads."""

import math
import warnings

import numpy as np
import pytest
import scipy.sparse
from sklearn import neighbors as sk
from sklearn.metrics import DistanceMetric, pairwise_distances

from zelk import sklearn as zs


def euclidean(a, b):
    return math.dist(a, b)


def points(kind, rng, n):
    """n points of a kind of data, and which kind of values a metric of it needs."""
    if kind == "bool":
        return rng.random((n, 6)) < 0.4
    if kind == "counts":  # few distinct values: hamming has something to count
        return rng.integers(0, 3, size=(n, 6)).astype(np.float64)
    if kind == "sphere":  # latitude, longitude
        return np.column_stack([rng.uniform(-1.5, 1.5, n), rng.uniform(-3.1, 3.1, n)])
    if kind == "holes":
        X = rng.random((n, 4))
        X[rng.random((n, 4)) < 0.15] = np.nan
        X[:, 0] = np.where(np.isnan(X[:, 0]), 0.5, X[:, 0])  # every pair shares a coordinate
        return X
    return rng.random((n, 4))


_SPD = np.array([[2.0, 0.3, 0.0, 0.1], [0.3, 1.0, 0.2, 0.0], [0.0, 0.2, 1.5, 0.4], [0.1, 0.0, 0.4, 0.8]])
METRICS = [  # (metric, metric_params, kind of data); every name scikit-learn's NearestNeighbors takes
    ("minkowski", None, "uniform"), ("euclidean", None, "uniform"), ("l2", None, "uniform"),
    ("manhattan", None, "uniform"), ("cityblock", None, "uniform"), ("l1", None, "uniform"),
    ("chebyshev", None, "uniform"), ("infinity", None, "uniform"), ("minkowski", {"p": 3}, "uniform"),
    ("minkowski", {"p": 1.5, "w": np.array([1.0, 0.5, 2.0, 0.0])}, "uniform"),
    ("minkowski", {"p": 2, "w": np.array([1.0, 0.5, 2.0, 3.0])}, "uniform"),
    ("minkowski", {"p": 0.5}, "uniform"), ("sqeuclidean", None, "uniform"), ("cosine", None, "uniform"),
    ("correlation", None, "uniform"), ("seuclidean", {"V": np.array([0.5, 1.0, 2.0, 0.1])}, "uniform"),
    ("mahalanobis", {"VI": _SPD}, "uniform"), ("haversine", None, "sphere"), ("hamming", None, "counts"),
    ("braycurtis", None, "uniform"), ("canberra", None, "uniform"), ("nan_euclidean", None, "holes"),
    ("dice", None, "bool"), ("jaccard", None, "bool"), ("rogerstanimoto", None, "bool"),
    ("russellrao", None, "bool"), ("sokalsneath", None, "bool"), ("yule", None, "bool"),
    (euclidean, None, "uniform"), (DistanceMetric.get_metric("minkowski", p=3), None, "uniform"),
]


def label(case):
    metric, params, _ = case
    name = metric if isinstance(metric, str) else type(metric).__name__
    return name + ("" if params is None else "-" + "-".join(params))


@pytest.fixture
def rng():
    return np.random.default_rng(20270104)


def same_rows(ours, theirs, rtol=1e-12):
    """The same distances row by row and the same ids, up to the order and choice among equal distances."""
    (d, ids), (d_expected, ids_expected) = ours, theirs
    np.testing.assert_allclose(d, d_expected, rtol=rtol, atol=1e-13)
    for row, found, expected_row, expected in zip(d, ids, d_expected, ids_expected):
        last = np.isclose(row, row[-1], rtol=1e-9, atol=1e-12) if len(row) else []
        # All but the farthest distance: the same points; at the farthest, any of the tied ones.
        assert set(found[~last]) == set(expected[~np.isclose(expected_row, row[-1], rtol=1e-9, atol=1e-12)])


def same_radius_rows(ours, theirs, rtol=1e-12):
    for d, ids, d_expected, ids_expected in zip(*ours, *theirs):
        order, expected = np.argsort(ids), np.argsort(ids_expected)
        np.testing.assert_array_equal(ids[order], ids_expected[expected])
        np.testing.assert_allclose(d[order], d_expected[expected], rtol=rtol, atol=1e-13)


def fitted(cls, case, X, **params):
    metric, metric_params, _ = case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # minkowski below p = 1 warns, as scikit-learn's
        if cls is sk.NearestNeighbors and isinstance(metric, DistanceMetric):
            params["algorithm"] = "ball_tree"  # scikit-learn's scan cannot take the object for radius queries
        if metric_params and "p" in metric_params:
            params["p"] = None  # else scikit-learn warns that the p given twice is ignored
        return cls(metric=metric, metric_params=metric_params, **params).fit(X)


@pytest.mark.parametrize("case", METRICS, ids=label)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_every_metric_answers_as_scikit_learn(case, dtype, rng):
    X, Q = points(case[2], rng, 70), points(case[2], rng, 6)
    exact_X, exact_Q = X, Q
    if case[2] != "bool":
        # float32 points are the float64 numbers they hold: the answers are the exact ones for those.
        X, Q = X.astype(dtype), Q.astype(dtype)
        exact_X, exact_Q = X.astype(np.float64), Q.astype(np.float64)
    ours = fitted(zs.NearestNeighbors, case, X, n_neighbors=5, leaf_size=4)
    theirs = fitted(sk.NearestNeighbors, case, exact_X, n_neighbors=5)
    for mine, sklearns in ((None, None), (Q, exact_Q)):
        same_rows(ours.kneighbors(mine), theirs.kneighbors(sklearns))
        # Between two distances of the first query: no distance of any query lies on the sphere but by chance.
        radius = float(theirs.kneighbors(sklearns)[0][0, 2:4].mean())
        got = ours.radius_neighbors(mine, radius, sort_results=True)
        same_radius_rows(got, theirs.radius_neighbors(sklearns, radius))
        for d in got[0]:
            assert np.all(np.diff(d) >= 0)


PRECOMPUTED = [np.asarray, scipy.sparse.csr_matrix]


@pytest.mark.parametrize("form", PRECOMPUTED, ids=["dense", "graph"])
def test_precomputed_distances_answer_as_scikit_learn(form, rng):
    X, Q = rng.random((40, 3)), rng.random((5, 3))
    fit, asked = pairwise_distances(X), pairwise_distances(Q, X)
    if form is scipy.sparse.csr_matrix:
        # A graph keeps its explicit entries only: the 8 nearest of each point (itself among them).
        fit = sk.KNeighborsTransformer(n_neighbors=7).fit_transform(X)
        asked = sk.KNeighborsTransformer(n_neighbors=8).fit(X).transform(Q)
    ours = zs.NearestNeighbors(metric="precomputed", n_neighbors=4, radius=0.3).fit(form(fit))
    theirs = sk.NearestNeighbors(metric="precomputed", n_neighbors=4, radius=0.3).fit(form(fit))
    for queries in (None, form(asked)):
        same_rows(ours.kneighbors(queries), theirs.kneighbors(queries))
        same_radius_rows(ours.radius_neighbors(queries), theirs.radius_neighbors(queries))
    if form is scipy.sparse.csr_matrix:
        for estimator in (ours, theirs):
            with pytest.raises(ValueError, match="10 neighbors per samples are required, but some samples have only 9"):
                estimator.kneighbors(form(asked), 10)


def sparse_manhattan(a, b):
    return float(abs(a - b).sum())


SPARSE = ["euclidean", "manhattan", "cosine", "l1", ("minkowski", {"p": 1}), sparse_manhattan]


@pytest.mark.parametrize("metric", SPARSE, ids=str)
@pytest.mark.parametrize("form", [scipy.sparse.csr_matrix, scipy.sparse.csc_matrix])
def test_sparse_input_answers_as_scikit_learn(metric, form, rng):
    metric, params = metric if isinstance(metric, tuple) else (metric, None)
    X, Q = rng.random((60, 8)), rng.random((6, 8))
    X[X < 0.6], Q[Q < 0.6] = 0, 0
    p = None if params else 2
    ours = zs.NearestNeighbors(metric=metric, metric_params=params, p=p, n_neighbors=4).fit(form(X))
    theirs = sk.NearestNeighbors(metric=metric, metric_params=params, p=p, n_neighbors=4).fit(form(X))
    for queries in (None, form(Q), Q):
        same_rows(ours.kneighbors(queries), theirs.kneighbors(queries))
        radius = float(theirs.kneighbors(queries)[0][0, 1:3].mean())
        same_radius_rows(ours.radius_neighbors(queries, radius), theirs.radius_neighbors(queries, radius))
    # Dense queries of a sparse fit, and sparse queries of a dense one, give the dense answers.
    dense = zs.NearestNeighbors(metric=metric, metric_params=params, p=p, n_neighbors=4).fit(X)
    same_rows(dense.kneighbors(form(Q)), dense.kneighbors(Q), rtol=1e-9)
    same_rows(ours.kneighbors(Q), dense.kneighbors(Q), rtol=1e-9)


@pytest.mark.parametrize("metric", ["braycurtis", ("minkowski", {"p": 3}), "cosine"], ids=str)
def test_sparse_input_is_refused_where_scikit_learn_refuses_it(metric):
    metric, params = metric if isinstance(metric, tuple) else (metric, None)
    X = scipy.sparse.random(10, 4, density=0.5, format="csr", random_state=0)
    for cls in (zs.NearestNeighbors, sk.NearestNeighbors):
        estimator = cls(metric=metric, metric_params=params, p=None if params else 2)
        if metric == "cosine":
            estimator.fit(X)
            continue
        with pytest.raises(ValueError, match="not valid for sparse input"):
            estimator.fit(X)


# Metrics reached through a monotone function of the tree's: a radius at a reported distance keeps the
# point, one just below it drops it.
TRANSFORMED = [("sqeuclidean", None, "uniform"), ("cosine", None, "uniform"), ("correlation", None, "uniform"),
               ("haversine", None, "sphere"), ("hamming", None, "counts"),
               ("seuclidean", {"V": np.array([0.5, 1.0, 2.0, 0.1])}, "uniform")]


@pytest.mark.parametrize("case", TRANSFORMED, ids=label)
def test_a_radius_at_a_reported_distance_is_inclusive(case, rng):
    X, Q = points(case[2], rng, 80), points(case[2], rng, 10)
    ours = zs.NearestNeighbors(metric=case[0], metric_params=case[1], leaf_size=4).fit(X)
    distances, ids = ours.kneighbors(Q, 6)
    for column in range(6):
        at = distances[:, column]
        inside = ours.radius_neighbors(Q, at, sort_results=True)
        below = ours.radius_neighbors(Q, np.maximum(np.nextafter(at, -np.inf), 0))
        for i in range(len(Q)):
            assert ids[i, column] in inside[1][i]
            assert np.all(inside[0][i] <= at[i])
            if at[i] > 0:
                assert np.all(below[0][i] < at[i]) and ids[i, column] not in below[1][i]
            shared = min(len(inside[0][i]), 6)
            np.testing.assert_array_equal(inside[0][i][:shared], distances[i, :shared])


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "braycurtis", euclidean], ids=str)
def test_a_radius_per_query_is_each_querys_own(metric, rng):
    X, Q = rng.random((90, 3)), rng.random((8, 3))
    ours = zs.NearestNeighbors(metric=metric, leaf_size=4).fit(X)
    # Query i: between its (i + 1)-th and (i + 2)-th nearest, so that i + 1 points lie inside.
    nearest = ours.kneighbors(Q, 9)[0]
    radii = (nearest[np.arange(8), np.arange(8)] + nearest[np.arange(8), np.arange(1, 9)]) / 2
    distances, ids = ours.radius_neighbors(Q, radii)
    for i, r in enumerate(radii):
        alone = ours.radius_neighbors(Q[i:i + 1], float(r))
        np.testing.assert_array_equal(ids[i], alone[1][0])
        np.testing.assert_array_equal(distances[i], alone[0][0])
        assert len(ids[i]) == i + 1
    if metric == "euclidean":
        theirs = sk.NearestNeighbors(algorithm="ball_tree").fit(X).radius_neighbors(Q, radii)
        same_radius_rows((distances, ids), theirs)
    with pytest.raises(ValueError, match="one per query"):
        ours.radius_neighbors(Q, radii[:-1])
    with pytest.raises(ValueError, match="non-negative"):
        ours.radius_neighbors(Q, -radii)


@pytest.mark.parametrize("metric", ["manhattan", "cosine", "braycurtis", "hamming"])
def test_sort_results_orders_by_distance_else_by_position(metric):
    X = np.array([[0.0, 0.0], [3.0, 1.0], [1.0, 0.0], [0.0, 1.0], [2.0, 2.0], [1.0, 0.0], [1.0, 1.0]])
    query = [[0.5, 0.25]]
    ours = zs.NearestNeighbors(metric=metric, radius=10.0, leaf_size=2).fit(X)
    theirs = sk.NearestNeighbors(metric=metric, radius=10.0, algorithm="brute").fit(X)
    for sort in (False, True):
        got = ours.radius_neighbors(query, sort_results=sort)
        expected = theirs.radius_neighbors(query, sort_results=sort)
        if sort:
            key = list(zip(got[0][0], got[1][0]))
            assert key == sorted(key)  # nearest first, equal distances by position
            np.testing.assert_allclose(got[0][0], expected[0][0], rtol=1e-12)
        else:
            np.testing.assert_array_equal(got[1][0], expected[1][0])  # scikit-learn's scan order
            np.testing.assert_allclose(got[0][0], expected[0][0], rtol=1e-12)


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "braycurtis", ("minkowski", {"w": np.arange(1.0, 6.0)})],
                         ids=str)
@pytest.mark.parametrize("algorithm", ["auto", "brute"])
def test_every_number_of_threads_gives_the_same_answers(metric, algorithm, rng):
    metric, params = metric if isinstance(metric, tuple) else (metric, None)
    X, Q = rng.random((2500, 5)), rng.random((1200, 5))
    answers = []
    for n_jobs in (None, 3, -1):
        estimator = zs.NearestNeighbors(metric=metric, metric_params=params, algorithm=algorithm, n_jobs=n_jobs,
                                        n_neighbors=6, radius=0.15).fit(X)
        answers.append((estimator.kneighbors(Q), estimator.radius_neighbors(Q, sort_results=True),
                        estimator.kneighbors_graph(Q[:50], mode="distance").toarray()))
    for (k, r, g) in answers[1:]:
        np.testing.assert_array_equal(k[0], answers[0][0][0])
        np.testing.assert_array_equal(k[1], answers[0][0][1])
        for rows, expected in zip(r, answers[0][1]):
            for a, b in zip(rows, expected):
                np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(g, answers[0][2])


@pytest.mark.parametrize(("metric", "degenerate"), [("cosine", [0.0, 0.0, 0.0]), ("correlation", [2.0, 2.0, 2.0])])
def test_rows_without_a_direction_are_at_distance_0_from_each_other_and_1_from_the_rest(metric, degenerate):
    # scikit-learn says 1 (cosine, even for a zero row from itself) or NaN (correlation): no distance.
    X = np.array([degenerate, [1.0, 0.0, 0.0], [0.0, 1.0, 3.0], degenerate, [1.0, 2.0, 0.0]])
    distances, ids = zs.NearestNeighbors(metric=metric, n_neighbors=5).fit(X).kneighbors(X[:1])
    assert ids[0, :2].tolist() == [0, 3]
    np.testing.assert_allclose(distances[0], [0.0, 0.0, 1.0, 1.0, 1.0], rtol=1e-15, atol=0)


EUCLIDEAN_FAMILY = [  # (case, offset of the points)
    (("euclidean", None, "uniform"), 0.0), (("euclidean", None, "uniform"), 1e6),
    (("sqeuclidean", None, "uniform"), 1e6), (("cosine", None, "uniform"), 0.0), (("haversine", None, "sphere"), 0.0),
    (("mahalanobis", {"VI": _SPD}, "uniform"), 0.0),
]


@pytest.mark.parametrize(("case", "offset"), EUCLIDEAN_FAMILY, ids=lambda value: label(value) if isinstance(
    value, tuple) else f"offset{value:g}")
def test_the_scan_by_matrix_products_answers_as_the_tree(case, offset, rng):
    # Far from the origin, |q|^2 + |p|^2 - 2 q.p cancels to noise: the candidates' margin must hold anyway.
    X, Q = points(case[2], rng, 300) + offset, points(case[2], rng, 40) + offset
    tree = fitted(zs.NearestNeighbors, case, X, n_neighbors=7)
    scan = fitted(zs.NearestNeighbors, case, X, n_neighbors=7, algorithm="brute", n_jobs=2)
    for queries in (None, Q):
        same_rows(scan.kneighbors(queries), tree.kneighbors(queries), rtol=1e-12)
        radius = float(tree.kneighbors(queries)[0][0, 3:5].mean())
        same_radius_rows(scan.radius_neighbors(queries, radius), tree.radius_neighbors(queries, radius), rtol=1e-12)
