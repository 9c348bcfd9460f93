"""Vector metrics: the documented value bit for bit, close to the exact one, and refusals of bad points."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracles
from zelk import metrics

METRICS = [  # (metric, its Python definition, an independent accurate value or None)
    (metrics.euclidean, oracles.euclidean, lambda a, b: math.hypot(*(x - y for x, y in zip(a, b)))),
    (metrics.manhattan, oracles.manhattan, lambda a, b: math.fsum(abs(x - y) for x, y in zip(a, b))),
    (metrics.chebyshev, oracles.chebyshev, None),
    (metrics.minkowski(1), oracles.minkowski(1), None),
    (metrics.minkowski(2), oracles.minkowski(2), None),
    (metrics.minkowski(3), oracles.minkowski(3), None),
    (metrics.minkowski(7.5), oracles.minkowski(7.5), None),
    (metrics.minkowski(math.inf), oracles.minkowski(math.inf), None),
    (metrics.angular, oracles.angular, None),
    (metrics.hamming, oracles.hamming, None),
]

AWKWARD = [  # pairs of points of equal length
    ([], []),
    ([0.0], [0.0]),
    ([0.0, -0.0, 0.0], [-0.0, 0.0, -0.0]),
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
    ([3.0, 4.0], [0.0, 0.0]),
    ([1e300, -1e300, 1e300], [-1e300, 1e300, 5.0]),  # the squares overflow, the norm does not
    ([1.7e308, 1.7e308], [-1.7e308, 0.0]),  # a difference overflows: infinite
    ([1e-300, 3e-300], [0.0, -1e-300]),  # the squares underflow
    ([5e-324, 0.0], [0.0, 5e-324]),  # subnormal
    ([1e-200, 1.0], [0.0, 1.0 + 2**-52]),
    ([1, 2, 3, 4, 5], [5, 4, 3, 2, 1]),  # integers
    (list(range(17)), [x * 1.5 - 3 for x in range(17)]),  # past two rounds of the eight lanes, and a tail
    ([0.1] * 33, [0.2] * 33),
    ([1.0, 1e16, 1.0, -1e16], [0.0, 0.0, 0.0, 0.0]),  # cancels in another order
]


AWKWARD_CASES = [  # angular refuses zero vectors
    pytest.param(metric, definition, accurate, a, b, id=f"{metric!r}-{i}")
    for metric, definition, accurate in METRICS
    for i, (a, b) in enumerate(AWKWARD)
    if metric is not metrics.angular or (any(a) and any(b))
]


@pytest.mark.parametrize(("metric", "definition", "accurate", "a", "b"), AWKWARD_CASES)
def test_the_documented_value_bit_for_bit(metric, definition, accurate, a, b):
    expected = definition([float(x) for x in a], [float(x) for x in b])
    for x, y in ((a, b), (np.array(a, dtype=float), tuple(b))):
        got = metric(x, y)
        assert type(got) is float
        assert got == expected or (math.isnan(got) and math.isnan(expected))
    assert metric(b, a) == expected
    if accurate is not None and math.isfinite(expected):
        assert expected == pytest.approx(accurate(a, b), rel=1e-14, abs=0)


def test_random_rows_bit_for_bit_and_close_to_the_textbook_formulas():
    rng = np.random.default_rng(7)
    for dim in (1, 2, 3, 4, 7, 8, 16, 100):
        rows = rng.normal(scale=10.0 ** rng.integers(-3, 4), size=(20, dim))
        q = rows[0]
        for metric, definition, _ in METRICS:
            got = metric.distances(q, rows)
            assert got.tolist() == [definition(q.tolist(), r.tolist()) for r in rows]
        assert metrics.euclidean.distances(q, rows) == pytest.approx(np.linalg.norm(rows - q, axis=1), rel=1e-13)
        cosines = rows @ q / (np.linalg.norm(rows, axis=1) * np.linalg.norm(q))
        assert metrics.angular.distances(q, rows) == pytest.approx(np.arccos(np.clip(cosines, -1, 1)), abs=1e-7)


@pytest.mark.parametrize(("a", "b", "expected"), [
    ([1.0, 0.0], [1.0, 0.0], 0.0),
    ([1.0, 0.0], [0.0, 2.0], math.pi / 2),
    ([1.0, 0.0], [-3.0, 0.0], math.pi),
    ([1.0, 1e-9], [1.0, 0.0], 1e-9),  # nearly parallel: the arc cosine of the cosine would give 0
])
def test_angular_stays_accurate_and_in_range(a, b, expected):
    got = metrics.angular(a, b)
    assert 0.0 <= got <= math.pi
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-300)


def test_minkowski_one_two_and_infinity_are_the_named_metrics_exactly():
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(50, 9))
    for p, named in ((1, metrics.manhattan), (2, metrics.euclidean), (math.inf, metrics.chebyshev)):
        assert metrics.minkowski(p).distances(rows[0], rows).tolist() == named.distances(rows[0], rows).tolist()


def test_distances_and_pairwise_agree_with_calls():
    rng = np.random.default_rng(11)
    queries, rows = rng.normal(size=(3, 5)), rng.normal(size=(40, 5))
    table = metrics.euclidean.pairwise(queries, rows)
    assert table.shape == (3, 40) and table.dtype == np.float64
    assert table.tolist() == [[metrics.euclidean(q, r) for r in rows] for q in queries]
    assert metrics.euclidean.distances(queries[0], rows.tolist()).tolist() == table[0].tolist()
    assert metrics.euclidean.distances(queries[0], []).shape == (0,)
    assert metrics.euclidean.pairwise([], rows).shape == (0, 40)


def test_within_turns_the_far_into_infinity():
    rows = [[3.0, 4.0], [1.0, 0.0], [0.0, 2.0]]
    assert metrics.euclidean.distances([0.0, 0.0], rows, within=2.0).tolist() == [math.inf, 1.0, 2.0]
    assert metrics.hamming.distances("abc", ["abd", "xyz"], within=1).tolist() == [1.0, math.inf]


COORDINATES = st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e300, -1e300, 1e-300, 5e-324, 1.7e308]),
                        st.floats(-1e3, 1e3))


@settings(max_examples=300, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.lists(st.lists(COORDINATES, min_size=n, max_size=n), min_size=2,
                                                      max_size=6)),
       st.sampled_from([metrics.euclidean, metrics.manhattan, metrics.chebyshev, metrics.hamming]),
       st.sampled_from(["exact", "below", "above", 0.0, 1.0, 1e149, 1e151, math.inf, -1.0]))
def test_within_stops_early_only_past_the_bound(rows, metric, within):
    # Rows past eight coordinates stop the sum once it is past the bound; the bound may be the
    # distance itself, or a neighbour of it, where only the exact sum decides.
    exact = metric.distances(rows[0], rows[1:]).tolist()
    if isinstance(within, str):
        d = exact[0]
        within = d if within == "exact" else math.nextafter(d, -math.inf if within == "below" else math.inf)
    got = metric.distances(rows[0], rows[1:], within=within).tolist()
    assert got == [d if d <= within else math.inf for d in exact]


def test_hamming_counts_positions_and_takes_infinity_as_a_value():
    assert metrics.hamming([1, 2, 3, 4], [1, 0, 3, 5]) == 2.0
    assert metrics.hamming([math.inf, -0.0], [math.inf, 0.0]) == 0.0
    assert metrics.hamming([True, False], [True, True]) == 1.0


REFUSED = [  # (metric, a, b, exception, message)
    (metrics.euclidean, [1.0, 2.0], [1.0, 2.0, 3.0], ValueError, "euclidean needs vectors of equal length, got 2 and 3"),
    (metrics.euclidean, [1.0, math.nan], [0.0, 0.0], ValueError, "a has coordinate 1 = nan; euclidean needs finite"),
    (metrics.manhattan, [0.0], np.array([-math.inf]), ValueError, "b has coordinate 0 = -inf"),
    (metrics.minkowski(3), [math.inf], [0.0], ValueError, "minkowski needs finite coordinates"),
    (metrics.chebyshev, [math.nan], [math.nan], ValueError, "chebyshev needs finite"),
    (metrics.hamming, [math.nan], [math.nan], ValueError, "hamming cannot compare nan"),
    (metrics.angular, [0.0, -0.0], [1.0, 0.0], ValueError, "a is a zero vector; angular needs non-zero vectors"),
    (metrics.euclidean, "ab", [1.0, 2.0], TypeError, "euclidean needs a sequence of numbers for a, got str"),
    (metrics.euclidean, [1.0], b"a", TypeError, "got bytes"),
    (metrics.euclidean, [[1.0, 2.0]], [[1.0, 2.0]], ValueError, "needs a 1-D sequence of numbers for a, got a sequence at coordinate 0"),
    (metrics.euclidean, 3.0, 4.0, TypeError, "needs a sequence of numbers for a, got float"),
    (metrics.euclidean, None, [1.0], TypeError, "got NoneType"),
    (metrics.euclidean, [1j], [1.0], TypeError, "needs real numbers .* for a, got coordinate 0 of type complex"),
    (metrics.euclidean, ["1.5"], [1.0], TypeError, "needs real numbers"),
    (metrics.euclidean, [None, 1.0], [1.0, 1.0], TypeError, "got coordinate 0 of type NoneType"),
    (metrics.euclidean, np.array([1j]), [1.0], TypeError, "needs real numbers for a, got an array of complex128"),
    (metrics.euclidean, [10**400], [1.0], ValueError, "a has coordinate 0, an int too large for a float"),
    (metrics.hamming, "ab", [1.0, 2.0], TypeError, "hamming needs two str or two sequences of numbers, got str and list"),
]


@pytest.mark.parametrize(("metric", "a", "b", "error", "message"), REFUSED)
def test_bad_points_are_refused_clearly(metric, a, b, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        metric(a, b)


BATCH_REFUSED = [  # (query, points, exception, message)
    ([0.0, 0.0], [[1.0, 2.0], [1.0]], TypeError, r"rows of one length for points, got 2 coordinates in points\[0\] and 1 in points\[1\]"),
    ([0.0, 0.0], [[1.0, 2.0, 3.0]], ValueError, "equal length, got 2 and 3"),
    ([0.0, 0.0], [[1.0, 2.0], [0.0, math.nan]], ValueError, r"points\[1\] has coordinate 1 = nan"),
    ([0.0, 0.0], [1.0, 2.0], ValueError, "a 2-D array of rows for points, got 1 dim"),
    ([0.0, 0.0], "ab", TypeError, "got str"),
]


@pytest.mark.parametrize(("query", "points", "error", "message"), BATCH_REFUSED)
def test_bad_batches_are_refused_clearly(query, points, error, message):
    with pytest.raises(error, match=message):
        metrics.euclidean.distances(query, points)
    with pytest.raises(error, match=message):
        metrics.euclidean.pairwise([query], points)


def test_a_refused_batch_leaves_the_user_data_alone():
    rows = np.array([[1.0, 2.0], [np.nan, 0.0]])
    before = rows.copy()
    with pytest.raises(ValueError, match=r"points\[1\]"):
        metrics.euclidean.distances([0.0, 0.0], rows)
    np.testing.assert_array_equal(rows, before)
