"""A user's compiled function on strings: numba and ctypes, every answer checked, inside an index too."""

import ctypes
import math
import random

import numba
import numpy as np
import pytest

import oracles
import zelk
from zelk import metrics

TEXT = ctypes.POINTER(ctypes.c_uint32)
PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_double, TEXT, ctypes.c_ssize_t, TEXT, ctypes.c_ssize_t)


@numba.cfunc("float64(CPointer(uint32), intp, CPointer(uint32), intp)")
def numba_edit_distance(a, m, b, n):
    row = np.arange(n + 1).astype(np.float64)
    for i in range(1, m + 1):
        diagonal = row[0]
        row[0] = i
        for j in range(1, n + 1):
            above = row[j]
            row[j] = min(above + 1.0, row[j - 1] + 1.0, diagonal + (0.0 if a[i - 1] == b[j - 1] else 1.0))
            diagonal = above
    return row[n]


def python_code_points(a, m, b, n):
    """The sum of the two strings' code points, apart: it shows that each string arrives whole, in order."""
    return float(abs(sum(a[i] for i in range(m)) - sum(b[j] for j in range(n))))


# One str per width that Python stores (1, 2 and 4 bytes a code point), with lengths past 64 too.
WORDS = ["", "a", "kitten", "sitting", "naïve", "ÿÿa", "\u0100b\u0101", "\U0001F600x", "ab" * 40, "b" + "ab" * 39]


@pytest.mark.parametrize("function", [numba_edit_distance, PROTOTYPE(python_code_points)], ids=["numba", "ctypes"])
def test_the_function_sees_the_code_points_of_every_width(function):
    metric = metrics.compiled(function, kind="string")
    assert metric.kinds == ("string",) and metric.name == "compiled" and "kind='string'" in repr(metric)
    reference = oracles.edit_distance if function is numba_edit_distance else (
        lambda a, b: float(abs(sum(map(ord, a)) - sum(map(ord, b)))))
    table = [[reference(a, b) for b in WORDS] for a in WORDS]
    assert metric.pairwise(WORDS, WORDS).tolist() == table
    assert [metric.distances(a, WORDS).tolist() for a in WORDS] == table
    assert [[metric(a, b) for b in WORDS] for a in WORDS] == table


@pytest.mark.parametrize(("answer", "text"), [(-1.0, "-1"), (math.nan, "nan"), (math.inf, "inf")])
def test_an_answer_that_is_no_distance_is_refused_and_leaves_the_index_as_it_was(answer, text):
    metric = metrics.compiled(PROTOTYPE(lambda a, m, b, n: answer if m != n else float(m != n)), kind="string")
    for call in (lambda: metric("ab", "abc"), lambda: metric.distances("ab", ["abc"]),
                 lambda: metric.pairwise(["ab"], ["abc"])):
        with pytest.raises(ValueError, match=f"the compiled metric returned {text}; a distance must be"):
            call()
    index = zelk.Index(metric)
    index.add_many(["ab", "cd"])
    for query in (lambda: index.query("xyz", k=2), lambda: index.query_many(["ab", "xyz"], k=1, workers=2)):
        with pytest.raises(ValueError, match="the compiled metric returned"):
            query()
    assert index.ids().tolist() == [0, 1] and index.query("ab", k=1)[1].tolist() == [0]


@pytest.mark.parametrize(("function", "message"), [
    (ctypes.CFUNCTYPE(ctypes.c_double, TEXT, TEXT, ctypes.c_ssize_t)(lambda a, b, n: 0.0),
     r"from \(LP_c_uint, LP_c_uint, c_long\)"),
    (ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t, TEXT, ctypes.c_ssize_t)(
        lambda a, m, b, n: 0.0), "from \\(LP_c_double"),
    (ctypes.CFUNCTYPE(ctypes.c_float, TEXT, ctypes.c_ssize_t, TEXT, ctypes.c_ssize_t)(lambda a, m, b, n: 0.0),
     "declared to return c_float"),
])
def test_a_function_of_another_prototype_is_refused(function, message):
    with pytest.raises(TypeError, match=message):
        metrics.compiled(function, kind="string")


def test_a_null_function_and_vectors_are_refused():
    with pytest.raises(ValueError, match="null pointer"):
        metrics.compiled(PROTOTYPE(), kind="string")
    metric = metrics.compiled(numba_edit_distance, kind="string")
    with pytest.raises(TypeError, match="needs a str for a, got list"):
        metric([1.0], [2.0])
    with pytest.raises(TypeError, match="str"):
        zelk.Index(metric).add_many([[1.0, 2.0]])


def test_a_function_that_calls_back_in_gets_its_own_buffers():
    # The callback measures with the same metric while its own arguments are in use.
    def nested(a, m, b, n):
        inner = metric("".join(chr(a[i]) for i in range(m)), "".join(chr(b[j]) for j in range(n)) + "!")
        return float(abs(m - n)) + 0.0 * inner
    metric = metrics.compiled(PROTOTYPE(nested), kind="string")
    assert metric.distances("abc", ["a", "abcde", "x" * 100]).tolist() == [2.0, 2.0, 97.0]


def test_index_answers_are_brute_force():
    rng = random.Random(3)
    words = ["".join(rng.choice("ab\xff\u0100") for _ in range(rng.randrange(0, 12))) for _ in range(150)]
    metric = metrics.compiled(numba_edit_distance, kind="string")
    index = zelk.Index(metric, leaf_size=4, degree=4, min_degree=2, max_degree=6)
    index.add_many(words)
    for i in range(0, 150, 3):
        index.remove(i)
    live = [i for i in range(150) if i % 3]
    for query in ["", "ab", "\u0100\u0100ab", "bbbbbbbbbbbbbbb"]:
        ranked = sorted((oracles.edit_distance(query, words[i]), i) for i in live)
        distances, ids = index.query(query, k=7)
        assert list(zip(distances.tolist(), ids.tolist())) == ranked[:7]
        distances, ids = index.query_radius(query, 2)
        assert list(zip(distances.tolist(), ids.tolist())) == [(d, i) for d, i in ranked if d <= 2]
    assert index[live[1]] == words[live[1]]
