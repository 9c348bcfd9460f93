"""Brute force and the metrics that the tests of zelk.Index share."""

import math

import numpy as np

from zelk import metrics


def levenshtein(a, b):
    """Edit distance of two strings."""
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def l1_norm(a, b):
    return float(np.linalg.norm(a - b, ord=1))


def ring(a, b):
    """Distance of two ints on a ring of 12: few values, so many ties."""
    d = abs(a - b) % 12
    return min(d, 12 - d)


def brute_k(live, metric, query, k):
    """The k smallest (distance, id) of the live points (a dict id -> point), as two lists."""
    ranked = sorted((float(metric(query, p)), i) for i, p in live.items())[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


def brute_rows(metric, points, live, query, k=None, r=None):
    """The k nearest, or those within r, of the rows of points whose ids are live, under a compiled metric:
    (distances, ids), ties by id."""
    ids = np.array(sorted(live))
    distances = metrics.get(metric).distances(query, points[ids])
    ranked = sorted(zip(distances.tolist(), ids.tolist()))
    if r is not None:
        ranked = [(d, i) for d, i in ranked if d <= r]
    if k is not None:
        ranked = ranked[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


def brute_r(live, metric, query, r):
    ranked = sorted((float(metric(query, p)), i) for i, p in live.items())
    ranked = [(d, i) for d, i in ranked if d <= r]
    return [d for d, _ in ranked], [i for _, i in ranked]


def assert_answer(answer, expected):
    distances, ids = answer
    assert distances.dtype == np.float64 and ids.dtype == np.int64
    assert distances.tolist() == expected[0]
    assert ids.tolist() == expected[1]


def words(rng, n):
    letters = "abcde"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(0, 6))) for _ in range(n)]


def tuples(rng, n):
    return [(rng.random(), rng.random(), rng.random()) for _ in range(n)]


def arrays(rng, n):
    # Whole numbers: sums of them are exact, so the triangle inequality holds in floating point too
    # and radii that meet points exactly are fair tests.
    return [np.array([rng.randint(0, 20), rng.randint(0, 20)], dtype=np.float64) for _ in range(n)]


def float_arrays(rng, n):
    # Sums of these round: the triangle inequality can fail by a unit in the last place.
    return [np.array([rng.randint(0, 9), rng.random()]) for _ in range(n)]


def ints(rng, n):
    return [rng.randint(0, 40) for _ in range(n)]


# (name, metric, point maker): one row per kind of space the index must serve exactly.
SPACES = [
    ("strings-levenshtein", levenshtein, words),
    ("tuples-dist", math.dist, tuples),
    ("arrays-l1", l1_norm, arrays),
    ("float-arrays-l1", l1_norm, float_arrays),
    ("ints-ring", ring, ints),
]
