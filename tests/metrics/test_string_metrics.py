"""String metrics against the plain edit-distance table, past one machine word and several."""

import concurrent.futures
import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracles
from zelk import _metrics, metrics

ASTRAL = "\U0001F600\U0001F601\U00010348"

PAIRS = [  # (a, b)
    ("", ""), ("", "abc"), ("abc", ""), ("abc", "abc"), ("kitten", "sitting"), ("flaw", "lawn"), ("ab", "ba"),
    ("é", "e"), ("naïve", "naive"), ("\u0100\u0101", "\u0101\u0100"),  # 1- and 2-byte code points
    (ASTRAL, ASTRAL[::-1]), ("a" + ASTRAL + "b", "ab"), (ASTRAL * 30, "x" + ASTRAL * 29),  # 4-byte ones
    ("a" * 63, "b" * 63), ("a" * 64, "a" * 63 + "b"), ("ab" * 32, "ba" * 32), ("x" * 65, "y" + "x" * 64),
    ("abc" * 43, "acb" * 43), ("a" * 129, "a" * 128), ("ab" * 100, "b" * 100 + "a" * 100),
    ("z" + "ab" * 300 + "z", "ab" * 300), ("q" * 200, ""), ("\U0001F600" * 70, "\U0001F600" * 69 + "a"),
]


@pytest.mark.parametrize(("a", "b"), PAIRS)
def test_levenshtein_is_the_edit_distance(a, b):
    expected = float(oracles.edit_distance(a, b))
    assert metrics.levenshtein(a, b) == metrics.levenshtein(b, a) == expected
    assert metrics.levenshtein.distances(a, [b, a]).tolist() == [expected, 0.0]
    assert metrics.levenshtein.distances(b, [a]).tolist() == [expected]


ALPHABET = st.sampled_from("abc\u00e9\u0100" + ASTRAL)


@settings(max_examples=300, deadline=None)
@given(st.text(ALPHABET, max_size=200), st.lists(st.text(ALPHABET, max_size=200), max_size=9))
def test_levenshtein_matches_the_table_on_random_strings(a, others):
    expected = [float(oracles.edit_distance(a, b)) for b in others]
    assert [metrics.levenshtein(a, b) for b in others] == expected
    assert metrics.levenshtein.distances(a, others).tolist() == expected
    assert metrics.levenshtein.pairwise([a], others).tolist() == ([expected] if others else [[]])


def test_pairwise_strings_and_threads_give_the_same_answers():
    words = ["".join(chr(97 + (i * j) % 5) for j in range(i % 90)) for i in range(60)]
    table = metrics.levenshtein.pairwise(words, words)
    assert table.tolist() == [[float(oracles.edit_distance(a, b)) for b in words] for a in words]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        rows = list(pool.map(lambda w: metrics.levenshtein.distances(w, words).tolist(), words))
    assert rows == table.tolist()


@pytest.mark.parametrize(("a", "b", "expected"), [
    ("", "", 0.0), ("abc", "abc", 0.0), ("abc", "abd", 1.0), ("karolin", "kathrin", 3.0), (ASTRAL, "abc", 3.0),
])
def test_hamming_on_strings(a, b, expected):
    assert metrics.hamming(a, b) == expected
    assert metrics.hamming.distances(a, [b]).tolist() == [expected]


REFUSED = [  # (metric, a, b, exception, message)
    (metrics.levenshtein, ["a"], "a", TypeError, "levenshtein needs a str for a, got list"),
    (metrics.levenshtein, "a", b"a", TypeError, "levenshtein needs a str for b, got bytes"),
    (metrics.levenshtein, "a", None, TypeError, "got NoneType"),
    (metrics.hamming, "ab", "abc", ValueError, "hamming needs strings of equal length, got 2 and 3"),
    (metrics.hamming, [1.0, 2.0], "ab", TypeError, "hamming needs two str or two sequences of numbers"),
]


@pytest.mark.parametrize(("metric", "a", "b", "error", "message"), REFUSED)
def test_bad_strings_are_refused_clearly(metric, a, b, error, message):
    with pytest.raises(error, match=message):
        metric(a, b)


@pytest.mark.parametrize(("metric", "query", "points", "error", "message"), [
    (metrics.levenshtein, "a", "abc", TypeError, "levenshtein needs a sequence of str for points, got str"),
    (metrics.levenshtein, "a", ["b", 3], TypeError, r"levenshtein needs a str for points\[1\], got int"),
    (metrics.levenshtein, "a", 5, TypeError, "got int"),
    (metrics.hamming, "ab", ["cd", "c"], ValueError, "equal length, got 2 and 1"),
])
def test_bad_string_batches_are_refused_clearly(metric, query, points, error, message):
    with pytest.raises(error, match=message):
        metric.distances(query, points)


@settings(max_examples=200, deadline=None)
@given(st.text(ALPHABET, max_size=150), st.lists(st.text(ALPHABET, max_size=150), max_size=6),
       st.sampled_from([-1, 0, 0.5, 1, 2, 3.7, 10, 100, math.inf]))
def test_levenshtein_within_keeps_the_near_and_drops_the_far(a, others, within):
    exact = [float(oracles.edit_distance(a, b)) for b in others]
    got = metrics.levenshtein.distances(a, others, within=within).tolist()
    assert got == [d if d <= within else math.inf for d in exact]


@pytest.mark.parametrize(("within", "error", "message"), [
    (math.nan, ValueError, "within must be a number, got nan"), ("2", TypeError, "within must be a real number"),
])
def test_a_bad_within_is_refused(within, error, message):
    with pytest.raises(error, match=message):
        metrics.levenshtein.distances("a", ["b"], within=within)


@pytest.fixture(params=_metrics.lane_levels(), ids=lambda b: f"{8 * b}-bit")
def lane_level(request):
    """Runs a test at each vector width the machine has, then goes back to the widest."""
    _metrics.use_lane_level(request.param)
    yield request.param
    _metrics.use_lane_level(_metrics.lane_levels()[-1])


# Lengths either side of every lane width (8, 16, 32, 64 bits) and of the 64-character word; code points
# either side of 255 (a table lookup against a hashed one) and astral ones.
LANE_LENGTHS = st.sampled_from([0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65])
LANE_ALPHABET = st.sampled_from("ab\u00fe\u00ff\u0100\u0101" + ASTRAL)
LANE_TEXTS = LANE_LENGTHS.flatmap(lambda n: st.text(LANE_ALPHABET, min_size=n, max_size=n))


@settings(max_examples=40, deadline=None)
@given(st.lists(LANE_TEXTS, min_size=1, max_size=5), st.lists(LANE_TEXTS, max_size=6),
       st.sampled_from([0, 1, 2, 5, math.inf]))
def test_every_lane_width_gives_the_table(queries, texts, within):
    table = [[float(oracles.edit_distance(q, t)) for t in texts] for q in queries]
    try:
        for level in _metrics.lane_levels():
            _metrics.use_lane_level(level)
            assert metrics.levenshtein.pairwise(queries, texts).tolist() == (table if texts else [[]] * len(queries))
            for q, row in zip(queries, table):
                assert metrics.levenshtein.distances(q, texts).tolist() == row
                assert metrics.levenshtein.distances(q, texts, within=within).tolist() == [
                    d if d <= within else math.inf for d in row]
    finally:
        _metrics.use_lane_level(_metrics.lane_levels()[-1])


def test_full_blocks_of_lanes_agree_with_the_pair_kernel(lane_level):
    # More queries than a block's lanes at every width, a query past one word, and texts past what a lane counts.
    rng = random.Random(lane_level)
    alphabet = "abcd\u00ff\u0100" + ASTRAL
    def word(n):
        return "".join(rng.choice(alphabet[:4] if rng.random() < 0.9 else alphabet) for _ in range(n))
    queries = [word(rng.choice([0, 3, 8, 12, 16, 25, 40, 64, 70])) for _ in range(150)]
    texts = [word(rng.randrange(0, 20)) for _ in range(120)] + [word(256), word(300), ""]
    got = metrics.levenshtein.pairwise(queries, texts)
    assert got.tolist() == [[metrics.levenshtein(q, t) for t in texts] for q in queries]
    assert [metrics.levenshtein.distances(q, texts).tolist() for q in queries] == got.tolist()
