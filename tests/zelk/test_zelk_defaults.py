"""The tree's parameters that zelk.Index takes where they are not given: the metric's, and then the values in force."""

import copy
import json
import math
import pickle
import zipfile

import numpy as np
import pytest

import zelk
from zelk import metrics
from zelk.sklearn import NearestNeighbors

TREE = ("degree", "min_degree", "max_degree", "leaf_size")
PYTHON_TREE = {"degree": 8, "min_degree": 4, "max_degree": 12, "leaf_size": 50}


def recorded(index, tmp_path):
    """The parameters the index's file records."""
    path = tmp_path / "recorded.zelk"
    index.save(path)
    with zipfile.ZipFile(path) as archive:
        return json.loads(archive.read("zelk.json"))["parameters"]


VECTORS = np.random.default_rng(5).uniform(0.1, 1.0, size=(300, 3))
TUPLES = [tuple(row) for row in VECTORS.tolist()]
WORDS = [f"w{i % 37}x{i}" for i in range(300)]

# (label, metric, the parameters given, the parameters in force, points)
CASES = [
    ("python metric", math.dist, {}, PYTHON_TREE, TUPLES),
    ("euclidean by name", "euclidean", {}, metrics.euclidean.tree_defaults, VECTORS),
    ("minkowski", metrics.minkowski(3), {}, metrics.minkowski(3).tree_defaults, VECTORS),
    ("hamming", "hamming", {}, metrics.hamming.tree_defaults, [w.ljust(8, "z")[:8] for w in WORDS]),
    ("levenshtein", "levenshtein", {}, metrics.levenshtein.tree_defaults, WORDS),
    ("levenshtein, leaf given", "levenshtein", {"leaf_size": 7}, {**metrics.levenshtein.tree_defaults, "leaf_size": 7},
     WORDS),
    ("euclidean, degree given", "euclidean", {"degree": 3}, {**metrics.euclidean.tree_defaults, "degree": 3}, VECTORS),
    ("python metric, degree given", math.dist, {"degree": 20}, {**PYTHON_TREE, "degree": 20}, TUPLES),
]


@pytest.mark.parametrize("label, metric, given, in_force, points", CASES, ids=[c[0] for c in CASES])
def test_unsaid_parameters_are_the_metrics_and_are_recorded(label, metric, given, in_force, points, tmp_path):
    index = zelk.Index(metric, **given)
    spelt_out = zelk.Index(metric, **in_force)
    index.add_many(points)
    spelt_out.add_many(points)
    parameters = recorded(index, tmp_path)
    assert {name: parameters[name] for name in TREE} == in_force
    # The same tree: an index writes the same bytes as one given every value.
    index.save(tmp_path / "a.zelk")
    spelt_out.save(tmp_path / "b.zelk")
    assert (tmp_path / "a.zelk").read_bytes() == (tmp_path / "b.zelk").read_bytes()
    assert all(f"{name}={value}," in repr(index) for name, value in in_force.items())


def test_every_compiled_metric_has_a_whole_table_of_valid_defaults():
    for metric in (metrics.euclidean, metrics.manhattan, metrics.chebyshev, metrics.minkowski(1.5), metrics.angular,
                   metrics.hamming, metrics.levenshtein):
        defaults = metric.tree_defaults
        assert sorted(defaults) == sorted(TREE)
        assert 1 <= defaults["min_degree"] <= defaults["degree"] <= defaults["max_degree"]
        assert defaults["leaf_size"] >= 1
        defaults["degree"] = 0  # a copy: the table itself stays as it was
        assert metric.tree_defaults["degree"] >= 1


def test_a_file_keeps_the_parameters_it_recorded(tmp_path):
    # As a file saved before compiled metrics had defaults of their own: the old values, written out.
    words = [f"word{i}" for i in range(200)]
    old = zelk.Index("levenshtein", **PYTHON_TREE)
    old.add_many(words)
    path = tmp_path / "old.zelk"
    old.save(path)
    for again in (zelk.Index.load(path), pickle.loads(pickle.dumps(old)), copy.deepcopy(old)):
        assert {name: value for name, value in recorded(again, tmp_path).items() if name in TREE} == PYTHON_TREE
        assert again.query_many(words[:20], 3)[1].tolist() == old.query_many(words[:20], 3)[1].tolist()


@pytest.mark.parametrize("name, value, error", [("degree", 0, ValueError), ("max_degree", "8", TypeError),
                                               ("leaf_size", 2.0, TypeError), ("min_degree", True, TypeError)])
def test_a_bad_value_is_refused_under_a_compiled_metric_too(name, value, error):
    with pytest.raises(error, match=f"^{name} must"):
        zelk.Index("levenshtein", **{name: value})


def test_scikit_learn_passes_given_parameters_and_leaves_the_rest_to_the_metric(tmp_path):
    X = np.random.default_rng(2).uniform(size=(100, 4))
    fitted = NearestNeighbors(metric="euclidean", n_neighbors=2, leaf_size=9).fit(X)
    parameters = recorded(fitted.index_, tmp_path)
    # leaf_size in scikit-learn's scale, whose default 30 is the metric's own.
    leaf = round(metrics.euclidean.tree_defaults["leaf_size"] * 9 / 30)
    assert {name: parameters[name] for name in TREE} == {**metrics.euclidean.tree_defaults, "leaf_size": leaf}
