"""Metric objects: by name or object, descriptions, pickling and copying, and the refusals of get."""

import copy
import math
import pickle

import numpy as np
import pytest

import zelk
from zelk import metrics

BUILT_IN = [  # (name or description, parameters, metric)
    ("euclidean", {}, metrics.euclidean), ("l2", {}, metrics.euclidean),
    ("manhattan", {}, metrics.manhattan), ("cityblock", {}, metrics.manhattan), ("l1", {}, metrics.manhattan),
    ("chebyshev", {}, metrics.chebyshev), ("angular", {}, metrics.angular), ("hamming", {}, metrics.hamming),
    ("levenshtein", {}, metrics.levenshtein), ("minkowski", {"p": 3}, metrics.minkowski(3.0)),
    ({"name": "minkowski", "p": 1.5}, {}, metrics.minkowski(1.5)), ({"name": "hamming"}, {}, metrics.hamming),
]


@pytest.mark.parametrize(("name", "params", "metric"), BUILT_IN)
def test_get_by_name_alias_or_description(name, params, metric):
    found = metrics.get(name, **params)
    assert found == metric and hash(found) == hash(metric)
    assert metrics.get(found) is found
    assert metrics.get(found.description) == found
    if not found.params:
        assert found is metric  # one object per parameterless metric


@pytest.mark.parametrize("metric", [m for _, _, m in BUILT_IN])
def test_pickle_and_copies_give_the_same_metric(metric):
    again = pickle.loads(pickle.dumps(metric))
    assert again == metric and again([1.0, 2.0] if "vector" in metric.kinds else "ab",
                                     [2.0, 0.5] if "vector" in metric.kinds else "ba") == metric(
        [1.0, 2.0] if "vector" in metric.kinds else "ab", [2.0, 0.5] if "vector" in metric.kinds else "ba")
    if not metric.params:
        assert again is metric
    assert copy.copy(metric) is metric and copy.deepcopy(metric) is metric


def test_descriptions_and_reprs_are_stable():
    assert metrics.cityblock.description == {"name": "manhattan"}
    assert metrics.minkowski(3).description == {"name": "minkowski", "p": 3.0}
    assert repr(metrics.cityblock) == "zelk.metrics.manhattan"
    assert repr(metrics.minkowski(2.5)) == "zelk.metrics.minkowski(2.5)"
    assert metrics.minkowski(3) != metrics.minkowski(4) and metrics.minkowski(2) != metrics.euclidean
    assert zelk.metrics is metrics
    assert [metrics.get(n).kinds for n in ("euclidean", "hamming", "levenshtein")] == [
        ("vector",), ("vector", "string"), ("string",)]


@pytest.mark.parametrize(("make", "error", "message"), [
    (lambda: metrics.minkowski(0.5), ValueError, "minkowski needs p >= 1, got 0.5"),
    (lambda: metrics.minkowski(math.nan), ValueError, "minkowski needs p >= 1, got nan"),
    (lambda: metrics.minkowski(-math.inf), ValueError, "got -inf"),
    (lambda: metrics.minkowski("3"), TypeError, "minkowski needs a real number p, got str"),
    (lambda: metrics.minkowski(True), TypeError, "got bool"),
    (lambda: metrics.get("minkowski"), TypeError, "minkowski takes one parameter, p, got none"),
    (lambda: metrics.get("minkowski", p=3, q=1), TypeError, "got p, q"),
    (lambda: metrics.get("euclidean", p=2), TypeError, "euclidean takes no parameters, got p"),
    (lambda: metrics.get("Euclidean"), ValueError, "unknown metric 'Euclidean'; the compiled metrics are angular"),
    (lambda: metrics.get("compiled"), ValueError, "pass zelk.metrics.compiled"),
    (lambda: metrics.get({"p": 3}), ValueError, "needs a name"),
    (lambda: metrics.get(3), TypeError, "got int"),
    (lambda: metrics.get(math.dist), TypeError, "got builtin_function_or_method"),
    (lambda: metrics.get(metrics.euclidean, p=2), TypeError, "no parameters with a metric object"),
])
def test_bad_names_and_parameters_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


ODD_VALUES = [
    np.arange(12.0).reshape(3, 4)[:, ::2][0], np.asfortranarray(np.ones((2, 2)))[0], np.ones(3, dtype=np.float32),
    np.array([1, -2, 3], dtype=np.int8), np.array([True, False]), np.array(2.5), np.array([None, 1.0]),
    np.array(["ab", "cd"]), memoryview(b"ab"), bytearray(b"ab"), range(3), (x for x in [1.0, 2.0]), {1: 2.0},
    {1.0, 2.0}, [[1.0], [2.0, 3.0]], [np.float32(1.0), 2], [2**63, -(2**70)], [1.0, "2"], "", "x" * 70, 3, None,
    object(), [], np.empty((0, 3)), [float("nan")], [1e308, -1e308],
]


@pytest.mark.parametrize("metric", [m for _, _, m in BUILT_IN[::2]] + [metrics.minkowski(4)])
def test_odd_values_get_an_answer_or_a_clear_error(metric):
    for a in ODD_VALUES:
        for b in (a, [1.0, 2.0], "ab", ODD_VALUES[0]):
            for call in (lambda: metric(a, b), lambda: metric.distances(a, [b]), lambda: metric.pairwise([a], [b])):
                try:
                    result = call()
                except (TypeError, ValueError):
                    continue
                assert isinstance(result, (float, np.ndarray))
