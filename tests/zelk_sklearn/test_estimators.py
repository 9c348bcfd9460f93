"""zelk.sklearn against scikit-learn's own estimators on the same data and metric, alone and in pipelines."""

import inspect
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse
import sklearn
from Levenshtein import distance as levenshtein
from sklearn import neighbors as sk
from sklearn.base import clone
from sklearn.cluster import DBSCAN
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.manifold import Isomap
from sklearn.model_selection import GridSearchCV
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline

from zelk import metrics
from zelk import sklearn as zs
from zelk.sklearn import KNeighborsTransformer, NearestNeighbors


def euclidean(a, b):
    return math.dist(a, b)


def manhattan(a, b):
    return float(np.abs(a - b).sum())


METRICS = [euclidean, manhattan, metrics.euclidean]  # Python functions, and a compiled metric
CASES = [  # (n, dim, n_neighbors); leaf_size 4 makes a tree of the smallest sets too
    (1, 2, 1), (12, 2, 3), (150, 3, 5), (200, 6, 10),
]
WORDS = ["kitten", "sitting", "mitten", "fitting", "smitten", "knitting", "bitten", "written", "kitchen", "sit",
         "sat", "set", "mat", "mate", "meat", "team", "steam", "stream", "dream", "drum"]


def data(rng, n, dim):
    return rng.random((n, dim)), rng.random((7, dim))


def same_graph(ours, theirs):
    assert type(ours) is type(theirs) and ours.shape == theirs.shape
    ours, theirs = ours.copy(), theirs.copy()
    ours.sort_indices()
    theirs.sort_indices()
    np.testing.assert_array_equal(ours.indptr, theirs.indptr)
    np.testing.assert_array_equal(ours.indices, theirs.indices)
    np.testing.assert_array_equal(ours.data, theirs.data)


def same_rows(ours, theirs):
    assert ours.shape == theirs.shape and ours.dtype == theirs.dtype == object
    for a, b in zip(ours, theirs):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


@pytest.fixture
def np_rng():
    return np.random.default_rng(20261219)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize(("n", "dim", "k"), CASES)
@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_transformer_gives_scikit_learns_graph(n, dim, k, metric, mode, np_rng):
    X, Q = data(np_rng, n, dim)
    k = min(k, n - (mode == "distance")) or 1
    if k + (mode == "distance") > n:
        X = np.vstack([X, X + 1])
    ours = KNeighborsTransformer(metric=metric, n_neighbors=k, mode=mode, leaf_size=4)
    theirs = sk.KNeighborsTransformer(metric=metric, n_neighbors=k, mode=mode)
    same_graph(ours.fit_transform(X), theirs.fit_transform(X))
    same_graph(ours.transform(Q), theirs.transform(Q))
    # The fitted points' own entries are explicit zeros, as in scikit-learn's graph.
    if mode == "distance":
        assert ours.transform(X).nnz == len(X) * (k + 1)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize(("n", "dim", "k"), CASES[1:])
def test_nearest_neighbors_give_scikit_learns_answers(n, dim, k, metric, np_rng):
    X, Q = data(np_rng, n, dim)
    radius = 0.15 * dim
    ours = NearestNeighbors(metric=metric, n_neighbors=k, radius=radius, leaf_size=4).fit(X)
    theirs = sk.NearestNeighbors(metric=metric, n_neighbors=k, radius=radius).fit(X)
    for queries in (None, Q):
        for got, expected in zip(ours.kneighbors(queries), theirs.kneighbors(queries)):
            assert got.dtype == expected.dtype
            np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(ours.kneighbors(queries, 2, return_distance=False),
                                      theirs.kneighbors(queries, 2, return_distance=False))
        for got, expected in zip(ours.radius_neighbors(queries, sort_results=True),
                                 theirs.radius_neighbors(queries, sort_results=True)):
            same_rows(got, expected)
        for mode in ("distance", "connectivity"):
            same_graph(ours.kneighbors_graph(queries, mode=mode), theirs.kneighbors_graph(queries, mode=mode))
            same_graph(ours.radius_neighbors_graph(queries, radius / 2, mode=mode),
                       theirs.radius_neighbors_graph(queries, radius / 2, mode=mode))


def test_graphs_follow_scikit_learns_sparse_interface(np_rng):
    X, _ = data(np_rng, 30, 2)
    with sklearn.config_context(sparse_interface="sparray"):
        graph = KNeighborsTransformer(metric=euclidean).fit_transform(X)
        radius_graph = NearestNeighbors(metric=euclidean).fit(X).radius_neighbors_graph()
    assert isinstance(graph, scipy.sparse.csr_array) and isinstance(radius_graph, scipy.sparse.csr_array)
    assert isinstance(KNeighborsTransformer(metric=euclidean).fit_transform(X), scipy.sparse.csr_matrix)


def grid(n):
    """Points of a small integer grid, each twice: ties everywhere, and every point has a duplicate."""
    points = np.array([(x, y) for x in range(n) for y in range(n)], dtype=np.float64)
    return np.vstack([points, points])


@pytest.mark.parametrize("k", [1, 3, 8])
def test_ties_give_the_same_distances_and_true_neighbours(k):
    X = grid(4)
    ours = NearestNeighbors(metric=manhattan, n_neighbors=k, leaf_size=4).fit(X)
    theirs = sk.NearestNeighbors(metric=manhattan, n_neighbors=k).fit(X)
    for queries in (None, X[:5] + 0.5):
        distances, ids = ours.kneighbors(queries)
        np.testing.assert_array_equal(distances, theirs.kneighbors(queries)[0])
        rows = X if queries is None else queries
        for i, (row, found) in enumerate(zip(distances, ids)):
            assert len(set(found)) == k and (queries is not None or i not in found)
            np.testing.assert_array_equal(row, [manhattan(rows[i], X[j]) for j in found])
            # Ties go by position: everything left out is farther, or as far and later.
            left_out = [(manhattan(rows[i], X[j]), j) for j in range(len(X)) if j not in found and j != i]
            assert all(d > row[-1] or (d == row[-1] and j > found[-1]) for d, j in left_out)
        for got, expected in zip(ours.radius_neighbors(queries, 1.0)[1], theirs.radius_neighbors(queries, 1.0)[1]):
            assert sorted(got) == sorted(expected)


@pytest.mark.parametrize("copies", [2, 4, 7])
def test_each_fitted_point_leaves_itself_out_among_its_duplicates(copies):
    # With more duplicates than neighbours, the point itself may not be among the nearest found.
    X = np.zeros((copies, 2))
    k = copies - 1
    distances, ids = NearestNeighbors(metric=euclidean, n_neighbors=k).fit(X).kneighbors()
    assert np.all(distances == 0)
    for i, row in enumerate(ids):
        assert i not in row and len(set(row)) == k
    indices = NearestNeighbors(metric=euclidean).fit(X).radius_neighbors(radius=0, return_distance=False)
    assert [sorted(row) for row in indices] == [[j for j in range(copies) if j != i] for i in range(copies)]


def test_objects_answer_as_scikit_learn_on_the_distance_matrix():
    queries = ["kitten", "mittens", "stem", "a"]
    fitted = np.array([[levenshtein(a, b) for b in WORDS] for a in WORDS], dtype=np.float64)
    asked = np.array([[levenshtein(a, b) for b in WORDS] for a in queries], dtype=np.float64)
    theirs = sk.NearestNeighbors(metric="precomputed", n_neighbors=3, radius=2).fit(fitted)
    ours = NearestNeighbors(metric=levenshtein, n_neighbors=3, radius=2, leaf_size=3).fit(WORDS)
    # sklearn's X=None answers on the fitted matrix; a matrix of queries stands for the words asked.
    for mine, sklearns in ((None, None), (queries, asked)):
        distances, ids = ours.kneighbors(mine)
        np.testing.assert_array_equal(distances, theirs.kneighbors(sklearns)[0])
        for row, found, word in zip(distances, ids, WORDS if mine is None else mine):
            assert [levenshtein(word, WORDS[j]) for j in found] == row.tolist()
        for got, expected in zip(ours.radius_neighbors(mine)[1], theirs.radius_neighbors(sklearns)[1]):
            assert sorted(got) == sorted(expected)
    graph = KNeighborsTransformer(metric=levenshtein, n_neighbors=2).fit_transform(WORDS)
    assert graph.shape == (len(WORDS), len(WORDS)) and graph.nnz == 3 * len(WORDS)
    assert all(graph[i, i] == 0 and i in graph[[i]].indices for i in range(len(WORDS)))


def sets_distance(a, b):
    """Jaccard distance of two sets."""
    return 1.0 - len(a & b) / len(a | b) if a | b else 0.0


def hausdorff(a, b):
    """Hausdorff distance of two finite sets of numbers, given as tuples of any length."""
    return max(max(min(abs(x - y) for y in b) for x in a), max(min(abs(x - y) for x in a) for y in b))


OBJECTS = [  # (points, metric): none of them a matrix of numbers
    ([frozenset("abc"), frozenset("abd"), frozenset("xyz"), frozenset("xy"), frozenset("a")], sets_distance),
    ([{"a", "b"}, {"b"}, {"c", "d"}, {"d"}, set()], sets_distance),
    ([(0.0,), (0.0, 1.0), (5.0, 6.0, 7.0), (6.0,), (1.0, 2.0, 3.0, 4.0)], hausdorff),
]


@pytest.mark.parametrize(("points", "metric"), OBJECTS)
def test_objects_reach_the_metric_as_they_are(points, metric):
    seen = []

    def recording(a, b):
        seen.append((type(a), type(b)))
        return metric(a, b)

    distances, ids = NearestNeighbors(metric=recording, n_neighbors=1).fit(points).kneighbors()
    for i, (d, j) in enumerate(zip(distances[:, 0], ids[:, 0])):
        assert d == min(metric(points[i], p) for m, p in enumerate(points) if m != i)
        assert d == metric(points[i], points[j])
    assert set(seen) == {(type(points[0]), type(points[0]))}


def test_isomap_on_the_graph_embeds_as_isomap_with_the_metric(np_rng):
    t = np.sort(np_rng.random(120)) * 3 * np.pi
    X = np.column_stack([t * np.cos(t), t * np.sin(t), np_rng.random(120)])
    ours = make_pipeline(KNeighborsTransformer(metric=euclidean, n_neighbors=8, leaf_size=8),
                         Isomap(n_neighbors=8, metric="precomputed", n_components=2))
    theirs = make_pipeline(sk.KNeighborsTransformer(metric=euclidean, n_neighbors=8),
                           Isomap(n_neighbors=8, metric="precomputed", n_components=2))
    np.testing.assert_array_equal(ours.fit_transform(X), theirs.fit_transform(X))
    np.testing.assert_allclose(ours.fit_transform(X), Isomap(n_neighbors=8, metric=euclidean, n_components=2)
                               .fit_transform(X), atol=1e-8)


def test_dbscan_on_words_finds_the_clusters_of_the_distance_matrix():
    eps = 2
    graph = NearestNeighbors(metric=levenshtein, radius=eps).fit(WORDS).radius_neighbors_graph(mode="distance")
    matrix = np.array([[levenshtein(a, b) for b in WORDS] for a in WORDS], dtype=np.float64)
    labels = DBSCAN(eps=eps, min_samples=3, metric="precomputed").fit_predict(graph)
    expected = DBSCAN(eps=eps, min_samples=3, metric="precomputed").fit_predict(matrix)
    np.testing.assert_array_equal(labels, expected)
    assert len(set(labels) - {-1}) >= 2


def test_classifier_on_the_graph_predicts_as_with_the_metric(np_rng):
    X = np_rng.random((200, 4))
    y = (X[:, 0] + X[:, 1] > 1).astype(int)
    test = np_rng.random((50, 4))
    pipeline = make_pipeline(KNeighborsTransformer(metric=manhattan, n_neighbors=5, leaf_size=10),
                             KNeighborsClassifier(n_neighbors=5, metric="precomputed")).fit(X, y)
    expected = KNeighborsClassifier(n_neighbors=5, metric=manhattan).fit(X, y).predict(test)
    np.testing.assert_array_equal(pipeline.predict(test), expected)


CLASSES = [  # (ours, scikit-learn's)
    (zs.NearestNeighbors, sk.NearestNeighbors), (zs.KNeighborsTransformer, sk.KNeighborsTransformer),
    (zs.RadiusNeighborsTransformer, sk.RadiusNeighborsTransformer), (zs.KNeighborsClassifier, sk.KNeighborsClassifier),
    (zs.KNeighborsRegressor, sk.KNeighborsRegressor), (zs.RadiusNeighborsClassifier, sk.RadiusNeighborsClassifier),
    (zs.RadiusNeighborsRegressor, sk.RadiusNeighborsRegressor),
]
TREE = {"degree": None, "min_degree": None, "max_degree": None, "seed": None}


@pytest.mark.parametrize(("ours", "theirs"), CLASSES)
def test_signatures_are_scikit_learns_with_the_trees_parameters(ours, theirs):
    def parameters(cls):
        return [(p.name, p.kind, p.default) for p in inspect.signature(cls).parameters.values()]
    expected = parameters(theirs) + [(name, inspect.Parameter.KEYWORD_ONLY, None) for name in TREE]
    assert parameters(ours) == expected
    assert ours().get_params() == {**theirs().get_params(), **TREE}


def test_tree_parameters_are_parameters(np_rng):
    X, _ = data(np_rng, 60, 2)
    estimator = KNeighborsTransformer(metric=euclidean, n_neighbors=3, leaf_size=5, seed=7)
    assert estimator.get_params()["leaf_size"] == 5 and "leaf_size=5" in repr(estimator)
    copy = clone(estimator).set_params(degree=3, n_neighbors=4)
    assert "degree=3, min_degree=4, max_degree=12, leaf_size=5" in repr(copy.fit(X).index_)
    assert estimator.get_params()["n_neighbors"] == 3 and estimator.get_params()["degree"] is None
    search = GridSearchCV(make_pipeline(KNeighborsTransformer(), zs.KNeighborsClassifier(metric="precomputed")),
                          {"kneighborstransformer__leaf_size": [2, 50]}, cv=2)
    search.fit(X, (X[:, 0] > 0.5).astype(int))
    assert search.best_estimator_[0].leaf_size in (2, 50)
    again = pickle.loads(pickle.dumps(estimator.fit(X)))
    same_graph(again.transform(X), estimator.transform(X))


SUPERVISED = [  # (ours, theirs, parameters)
    (zs.KNeighborsClassifier, sk.KNeighborsClassifier, {"n_neighbors": 4}),
    (zs.KNeighborsClassifier, sk.KNeighborsClassifier, {"n_neighbors": 4, "weights": "distance", "metric": "cosine"}),
    (zs.KNeighborsRegressor, sk.KNeighborsRegressor, {"n_neighbors": 6, "metric": "braycurtis"}),
    (zs.KNeighborsRegressor, sk.KNeighborsRegressor, {"weights": "distance", "metric": manhattan}),
    (zs.RadiusNeighborsClassifier, sk.RadiusNeighborsClassifier, {"radius": 0.2, "outlier_label": "most_frequent"}),
    (zs.RadiusNeighborsClassifier, sk.RadiusNeighborsClassifier, {"radius": 0.05, "metric": "sqeuclidean",
                                                                  "weights": "distance", "outlier_label": 1}),
    (zs.RadiusNeighborsRegressor, sk.RadiusNeighborsRegressor, {"radius": 0.3, "metric": "chebyshev"}),
]


@pytest.mark.parametrize(("ours", "theirs", "parameters"), SUPERVISED)
def test_classifiers_and_regressors_predict_as_scikit_learns(ours, theirs, parameters, np_rng):
    X, Q = np_rng.random((150, 3)), np_rng.random((40, 3))
    y = (X[:, 0] + X[:, 1] > 1).astype(int) + (X[:, 2] > 0.7)
    if "Regressor" in ours.__name__:
        y = X @ [1.0, 2.0, -1.0]
    mine = ours(**parameters, leaf_size=8).fit(X, y)
    expected = theirs(**parameters).fit(X, y)
    for method in ("predict", "predict_proba"):
        if hasattr(expected, method):
            np.testing.assert_allclose(getattr(mine, method)(Q), getattr(expected, method)(Q), rtol=1e-12)
    assert mine.score(Q, mine.predict(Q)) == 1.0


def test_a_pipeline_on_digits_predicts_as_scikit_learns():
    X, y = load_digits(return_X_y=True)
    train, test = slice(0, 1200), slice(1200, None)
    ours = make_pipeline(zs.KNeighborsTransformer(n_neighbors=10, mode="distance"),
                         zs.KNeighborsClassifier(n_neighbors=10, metric="precomputed")).fit(X[train], y[train])
    theirs = make_pipeline(sk.KNeighborsTransformer(n_neighbors=10, mode="distance"),
                           sk.KNeighborsClassifier(n_neighbors=10, metric="precomputed")).fit(X[train], y[train])
    np.testing.assert_array_equal(ours.predict(X[test]), theirs.predict(X[test]))
    # The votes too, but where the tenth nearest ties with the eleventh: either may vote.
    nearest = sk.NearestNeighbors(n_neighbors=11).fit(X[train]).kneighbors(X[test])[0]
    clear = nearest[:, 9] < nearest[:, 10]
    np.testing.assert_allclose(ours.predict_proba(X[test])[clear], theirs.predict_proba(X[test])[clear])


def raising(a, b):
    raise ZeroDivisionError("the metric failed")


NN, KT, KC, RT = "NearestNeighbors", "KNeighborsTransformer", "KNeighborsClassifier", "RadiusNeighborsTransformer"
BAD = [  # (estimator, parameters set after fitting, method, arguments): scikit-learn raises too
    (NN, {"n_neighbors": 0}, "fit", ()),
    (NN, {"n_neighbors": 2.5}, "fit", ()),
    (NN, {"radius": -1}, "fit", ()),
    (NN, {"algorithm": "cover_tree"}, "fit", ()),
    (NN, {"metric": "levenshtein"}, "fit", ()),
    (NN, {"metric": "cosine", "algorithm": "ball_tree"}, "fit", ()),
    (NN, {"metric": "haversine", "algorithm": "kd_tree"}, "fit", ()),
    (NN, {"metric": euclidean, "algorithm": "kd_tree"}, "fit", ()),
    (NN, {"metric": "minkowski", "p": 0.5, "algorithm": "ball_tree"}, "fit", ()),
    (NN, {"metric_params": {"w": np.ones(2)}, "algorithm": "kd_tree"}, "fit", ()),
    (NN, {"metric": "braycurtis"}, "fit", (scipy.sparse.csr_matrix(np.eye(3)),)),
    (NN, {"metric": "precomputed"}, "fit", (np.ones((3, 2)),)),
    (NN, {"metric": "precomputed"}, "fit", (-np.ones((3, 3)),)),
    (NN, {"leaf_size": 0}, "fit", ()),
    (NN, {"n_jobs": 1.5}, "fit", ()),
    (KT, {"mode": "weights"}, "fit", ()),
    (RT, {"mode": "weights"}, "fit", ()),
    (NN, {}, "fit", (np.zeros(4),)),
    (NN, {}, "fit", (np.zeros((0, 2)),)),
    (NN, {}, "fit", (np.array([[0.0, np.nan]]),)),
    (NN, {"metric": raising}, "fit", ()),
    (NN, {}, "kneighbors", (None, 60)),
    (NN, {}, "kneighbors", (np.zeros((1, 2)), 61)),
    (NN, {}, "kneighbors", (None, 0)),
    (NN, {}, "kneighbors", (None, 2.5)),
    (NN, {}, "kneighbors", (np.zeros((1, 3)),)),
    (NN, {}, "kneighbors", ([["ab", "cd"]],)),
    (NN, {}, "radius_neighbors", (None, None, False, True)),
    (NN, {}, "kneighbors_graph", (None, 2, "weights")),
    (NN, {}, "radius_neighbors_graph", (None, 1.0, "weights")),
    (KC, {}, "fit", (np.zeros((60, 2)), np.zeros(59))),
    (KC, {}, "fit", (np.zeros((60, 2)), np.linspace(0, 1, 60))),
]


@pytest.mark.parametrize(("name", "parameters", "method", "arguments"), BAD)
def test_bad_input_raises_as_scikit_learn_and_changes_nothing(name, parameters, method, arguments):
    points = np.arange(120.0).reshape(60, 2)  # more than a leaf: fitting builds a tree
    labels = np.arange(60) % 3
    raised = []
    for module in (sk, zs):
        estimator = getattr(module, name)(n_neighbors=2) if name != RT else getattr(module, name)()
        fitted = estimator.fit(points, labels)
        graph = fitted.kneighbors_graph(n_neighbors=1, mode="distance") if name != RT else None
        fitted.set_params(**parameters)
        with pytest.raises((ValueError, TypeError, ZeroDivisionError)) as caught:
            getattr(fitted, method)(*(arguments or (points, labels)))
        raised.append(caught.value)
        if module is zs:
            assert fitted.n_features_in_ == 2 and fitted.n_samples_fit_ == 60
            if graph is not None:
                same_graph(fitted.kneighbors_graph(n_neighbors=1, mode="distance"), graph)
    theirs, ours = raised
    assert type(ours) is type(theirs)
    assert str(ours) == str(theirs) or method == "fit" and "metric" in parameters and parameters["metric"] is raising


@pytest.mark.parametrize(("radius", "message"), [("far", "radius must be a number"), (np.nan, "non-negative"),
                                                 (np.zeros((2, 2)), "one per query")])
def test_a_bad_radius_is_a_clear_error(radius, message):
    fitted = NearestNeighbors().fit(np.zeros((5, 2)))
    with pytest.raises((TypeError, ValueError), match=message):
        fitted.radius_neighbors(np.zeros((2, 2)), radius)


def test_misuse_before_fitting():
    with pytest.raises(NotFittedError):
        NearestNeighbors().kneighbors([[0.0, 0.0]])
    with pytest.raises(NotFittedError):
        KNeighborsTransformer().transform([[0.0, 0.0]])
    with pytest.raises(TypeError, match="unexpected keyword argument 'leafsize'"):
        NearestNeighbors(leafsize=4)
    with pytest.raises(ValueError, match="Invalid parameter 'leafsize'"):
        NearestNeighbors().set_params(leafsize=4)


def test_a_fit_on_objects_after_one_on_a_matrix_forgets_the_columns():
    estimator = NearestNeighbors(metric=levenshtein, n_neighbors=1).fit(np.zeros((3, 2)))
    assert estimator.n_features_in_ == 2
    estimator.set_params(metric=levenshtein).fit(WORDS)
    assert not hasattr(estimator, "n_features_in_")
    assert estimator.kneighbors(["mitten"], return_distance=False).tolist() == [[WORDS.index("mitten")]]
    for bad, error in (("abc", "a single str is one point"), (iter([]), "empty")):
        with pytest.raises((TypeError, ValueError), match=error):
            NearestNeighbors(metric=levenshtein).fit(bad)


def test_hamming_is_scikit_learns_fraction_and_zelks_a_count():
    X = np.array([[0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 0.0]])
    assert NearestNeighbors(metric="hamming", n_neighbors=1).fit(X[1:]).kneighbors(X[:1])[0][0, 0] == 0.5
    assert NearestNeighbors(metric=metrics.hamming, n_neighbors=1).fit(X[1:]).kneighbors(X[:1])[0][0, 0] == 2.0


@pytest.mark.parametrize(("code", "expect"), [
    ("import zelk; print('ok')", "ok"),
    ("import zelk.sklearn", "pip install 'zelk[sklearn]'"),
])
def test_import_without_scikit_learn(code, expect):
    blocked = "import sys; sys.modules['sklearn'] = None; "
    done = subprocess.run([sys.executable, "-c", blocked + code], capture_output=True, text=True, timeout=60)
    assert expect in done.stdout + done.stderr


def test_classifiers_and_regressors_take_objects_under_a_callable():
    labels = [int(len(word) > 5) for word in WORDS]
    queries = ["kitten", "mat", "streams"]
    classifier = zs.KNeighborsClassifier(n_neighbors=3, metric=levenshtein).fit(WORDS, labels)
    matrix = np.array([[levenshtein(a, b) for b in WORDS] for a in WORDS], dtype=np.float64)
    asked = np.array([[levenshtein(a, b) for b in WORDS] for a in queries], dtype=np.float64)
    expected = sk.KNeighborsClassifier(n_neighbors=3, metric="precomputed").fit(matrix, labels)
    nearest = sk.NearestNeighbors(n_neighbors=4, metric="precomputed").fit(matrix).kneighbors(asked)[0]
    clear = nearest[:, 2] < nearest[:, 3]  # no tie at the third: the vote is the same whichever way ties go
    np.testing.assert_array_equal(classifier.predict(queries)[clear], expected.predict(asked)[clear])
    regressor = zs.RadiusNeighborsRegressor(radius=1, metric=levenshtein).fit(WORDS, np.arange(len(WORDS)))
    assert regressor.predict(["mitten"])[0] == np.mean([i for i, w in enumerate(WORDS) if levenshtein(w, "mitten") <= 1])
