"""The everyday surface of zelk.Index: ids, membership, arguments, failures that leave it unchanged."""

import math
import pickle

import numpy as np
import pytest
from zelk_helpers import levenshtein

import zelk


class Word:
    """A point of the user's own class; the metric must receive this very object."""

    def __init__(self, text):
        self.text = text


def word_metric(a, b):
    assert type(a) is Word and type(b) is Word
    return levenshtein(a.text, b.text)


@pytest.fixture
def words():
    index = zelk.Index(levenshtein)
    index.add_many(["cat", "cart", "dog", "cot"])
    return index


def test_the_metric_receives_the_objects_as_given():
    points = [Word(w) for w in ["alpha", "alpine", "beta"]]
    index = zelk.Index(word_metric)
    assert index.add(points[0]) == 0
    assert index.add_many(points[1:]).tolist() == [1, 2]
    assert index[1] is points[1]
    distances, ids = index.query(Word("alps"), k=3)
    assert ids.tolist() == [0, 1, 2] and distances.tolist() == [2.0, 3.0, 4.0]


def test_ids_membership_and_lookup(words):
    assert len(words) == 4 and words.ids().tolist() == [0, 1, 2, 3]
    assert words.remove(1) is True and words.remove(1) is False and words.remove(99) is False
    assert 1 not in words and 2 in words and np.int64(2) in words and "2" not in words and 2.5 not in words
    assert words[np.int64(3)] == "cot" and list(words) == [0, 2, 3]
    for missing in (1, 99, -1, "x"):
        with pytest.raises(KeyError):
            words[missing]
    # Ids are never reused.
    assert words.add("cap") == 4
    assert words.ids().dtype == np.int64 and words.ids().tolist() == [0, 2, 3, 4]


def test_answers_are_ordered_by_distance_then_id(words):
    words.add_many(["cat", "cut"])
    assert_equal_answer(words.query("cat", k=3), [0.0, 0.0, 1.0], [0, 4, 1])
    assert_equal_answer(words.query("cat", k=2), [0.0, 0.0], [0, 4])
    assert_equal_answer(words.query_radius("cat", 1), [0.0, 0.0, 1.0, 1.0, 1.0], [0, 4, 1, 3, 5])


def assert_equal_answer(answer, distances, ids):
    assert answer[0].tolist() == distances and answer[1].tolist() == ids


@pytest.mark.parametrize("k", [0, 1, 4, 10])
def test_query_shapes(words, k):
    distances, ids = words.query("cat", k=k)
    assert distances.shape == ids.shape == (min(k, 4),)
    distances, ids = words.query_many(["cat", "dog", "xyz"], k=k)
    assert distances.shape == ids.shape == (3, k)
    assert (ids[:, 4:] == -1).all() and np.isinf(distances[:, 4:]).all()
    assert words.query_many([], k=k)[0].shape == (0, k)


def test_an_empty_index_answers_nothing():
    index = zelk.Index(math.dist)
    for answer in (index.query((0.0,), k=3), index.query_radius((0.0,), 5.0)):
        assert answer[0].shape == answer[1].shape == (0,)
    distances, ids = index.query_many([(0.0,)], k=2)
    assert ids.tolist() == [[-1, -1]] and np.isinf(distances).all()


def test_rows_of_a_2d_array_become_float64_arrays():
    data = np.arange(12, dtype=np.int32).reshape(4, 3)
    index = zelk.Index(lambda a, b: float(np.abs(a - b).sum()))
    index.add_many(data)
    data[0, 0] = 100  # the index holds copies
    assert index[0].dtype == np.float64 and index[0].shape == (3,) and index[0].tolist() == [0.0, 1.0, 2.0]
    assert_equal_answer(index.query_many(np.array([[3, 4, 5]]), k=1), [[0.0]], [[1]])


BAD_ARGUMENTS = [  # (call, exception, message)
    (lambda ix: ix.query("a", k=-1), ValueError, "^k must"),
    (lambda ix: ix.query("a", k=1.0), ValueError, "^k must"),
    (lambda ix: ix.query("a", k=True), ValueError, "^k must"),
    (lambda ix: ix.query_many(["a"], k="2"), ValueError, "^k must"),
    (lambda ix: ix.query_radius("a", -0.5), ValueError, "^r must"),
    (lambda ix: ix.query_radius("a", math.nan), ValueError, "^r must"),
    (lambda ix: ix.query_radius("a", "1"), TypeError, "^r must"),
    (lambda ix: ix.add_many(5), TypeError, "^points must"),
    (lambda ix: ix.add_many("abc"), TypeError, "^points must"),
    (lambda ix: ix.query_many(None), TypeError, "^points must"),
    (lambda ix: ix.remove("0"), TypeError, "^id must"),
    (lambda ix: ix.save(3), TypeError, "path"),
]


@pytest.mark.parametrize(("call", "error", "message"), BAD_ARGUMENTS)
def test_bad_arguments_are_refused_and_change_nothing(words, call, error, message):
    before = pickle.dumps(words)
    with pytest.raises(error, match=message):
        call(words)
    assert pickle.dumps(words) == before


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"metric": None}, TypeError, "^metric must be callable"),
        ({"metric": 3}, TypeError, "^metric must be callable"),
        ({"degree": 0}, ValueError, "^degree must"),
        ({"leaf_size": -1}, ValueError, "^leaf_size must"),
        ({"min_degree": 2.0}, TypeError, "^min_degree must"),
        ({"seed": 2**32}, ValueError, "^seed must"),
        ({"rebalancing": "yes"}, TypeError, "^rebalancing must"),
    ],
)
def test_bad_parameters_are_refused(kwargs, error, message):
    kwargs = {"metric": math.dist, **kwargs}
    with pytest.raises(error, match=message):
        zelk.Index(**kwargs)


def test_a_missing_metric_is_a_type_error():
    with pytest.raises(TypeError):
        zelk.Index()


class Boom(Exception):
    pass


class FailingMetric:
    """math.dist that raises Boom once ``budget`` calls are spent (never while budget is None)."""

    def __init__(self):
        self.budget = None

    def __call__(self, a, b):
        if self.budget is not None:
            if self.budget == 0:
                raise Boom
            self.budget -= 1
        return math.dist(a, b)


@pytest.mark.parametrize("existing", [0, 1, 60])
@pytest.mark.parametrize("budget", [0, 5, 200])
def test_a_batch_whose_metric_raises_leaves_nothing_behind(existing, budget):
    metric = FailingMetric()
    index = zelk.Index(metric, leaf_size=8, degree=3, min_degree=2, max_degree=4)
    points = [(float(i % 7), float(i // 7)) for i in range(existing + 100)]
    index.add_many(points[:existing])
    before = index.query_many(points, k=5)
    metric.budget = budget
    with pytest.raises(Boom):
        index.add_many(points[existing:])
    metric.budget = None
    after = index.query_many(points, k=5)
    assert index.ids().tolist() == list(range(existing)) and len(index) == existing
    assert (after[0] == before[0]).all() and (after[1] == before[1]).all()
    # The index goes on working, and hands out the ids the failed batch never gave.
    assert index.add_many(points[existing:]).tolist() == list(range(existing, existing + 100))
    assert len(index) == existing + 100


def test_an_add_whose_metric_raises_leaves_the_point_out():
    metric = FailingMetric()
    index = zelk.Index(metric, leaf_size=4)
    index.add_many([(float(i), 0.0) for i in range(30)])
    metric.budget = 0
    with pytest.raises(Boom):
        index.add((0.5, 0.5))
    metric.budget = None
    assert len(index) == 30 and index.query((0.5, 0.5), k=1)[1].tolist() == [0]
    assert index.add((0.5, 0.5)) == 30


def test_repr_names_the_class_size_metric_and_parameters(words):
    text = repr(words)
    assert text.startswith("<zelk.Index with 4 points: metric=zelk_helpers.levenshtein,")
    assert "degree=8" in text and "leaf_size=50" in text and "seed=None" in text
    assert "metric=math.dist" in repr(zelk.Index(math.dist))
