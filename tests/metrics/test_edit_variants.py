"""The edit distances beside levenshtein against their Python definitions, and inside an index."""

import math
import pickle
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracles
import zelk
from zelk import metrics

VARIANTS = [  # (metric, its definition)
    (metrics.damerau_levenshtein, oracles.damerau_levenshtein),
    (metrics.indel, oracles.indel),
    (metrics.weighted_levenshtein(), oracles.weighted_levenshtein(1.0, 1.0)),
    (metrics.weighted_levenshtein(insertion=0.7, deletion=0.7, substitution=0.3),
     oracles.weighted_levenshtein(0.7, 0.3)),
    (metrics.weighted_levenshtein(insertion=1, deletion=1, substitution=2.5), oracles.weighted_levenshtein(1.0, 2.5)),
]
IDS = ["damerau", "indel", "weighted-1", "weighted-0.7-0.3", "weighted-1-2.5"]

# Few characters, so that edits repeat and transpositions meet; either side of 255, astral ones, past 64.
CHARACTERS = st.sampled_from("ab\xff\u0100\U0001F600")
TEXTS = st.one_of(st.text(CHARACTERS, max_size=10), st.text(CHARACTERS, min_size=60, max_size=140))


@pytest.mark.parametrize(("metric", "definition"), VARIANTS, ids=IDS)
@settings(max_examples=60, deadline=None)
@given(a=TEXTS, others=st.lists(TEXTS, max_size=5))
def test_each_variant_is_its_definition(metric, definition, a, others):
    expected = [definition(a, b) for b in others]
    assert [metric(a, b) for b in others] == expected == [metric(b, a) for b in others]
    assert metric.distances(a, others).tolist() == expected
    assert metric.pairwise([a, a], others).tolist() == [expected, expected]


@pytest.mark.parametrize(("metric", "a", "b", "expected"), [
    (metrics.damerau_levenshtein, "ca", "abc", 2.0),  # the transposed pair edited again
    (metrics.damerau_levenshtein, "ca", "ac", 1.0),
    (metrics.damerau_levenshtein, "abcdef", "badcfe", 3.0),
    (metrics.damerau_levenshtein, "", "abc", 3.0),
    (metrics.indel, "kitten", "sitting", 5.0),
    (metrics.indel, "ab", "ba", 2.0),
    (metrics.indel, "a" * 100, "a" * 70 + "b" * 30, 60.0),
    (metrics.weighted_levenshtein(substitution=1.5), "kitten", "sitting", 4.0),
    (metrics.weighted_levenshtein(insertion=2, deletion=2, substitution=5), "ab", "ba", 4.0),  # a deletion and an insertion
])
def test_known_distances(metric, a, b, expected):
    assert metric(a, b) == expected


@pytest.mark.parametrize(("weights", "error", "message"), [
    ({"insertion": 1, "deletion": 2}, ValueError,
     "a metric only when insertion and deletion weigh the same, got insertion=1, deletion=2, substitution=1"),
    ({"substitution": 0}, ValueError, "finite weights above 0, got insertion=1, deletion=1, substitution=0"),
    ({"insertion": -1, "deletion": -1}, ValueError, "finite weights above 0"),
    ({"substitution": math.nan}, ValueError, "substitution=nan"),
    ({"insertion": math.inf, "deletion": math.inf}, ValueError, "insertion=inf"),
    ({"substitution": "2"}, TypeError, "needs a real number substitution, got str"),
    ({"deletion": True}, TypeError, "needs a real number deletion, got bool"),
])
def test_weights_that_make_no_metric_are_refused(weights, error, message):
    with pytest.raises(error, match=message):
        metrics.weighted_levenshtein(**weights)


def test_variants_by_name_description_and_pickle():
    weighted = metrics.weighted_levenshtein(insertion=0.5, deletion=0.5, substitution=0.75)
    assert weighted.description == {"name": "weighted_levenshtein", "insertion": 0.5, "deletion": 0.5,
                                    "substitution": 0.75}
    assert metrics.get(weighted.description) == weighted == pickle.loads(pickle.dumps(weighted))
    assert metrics.get("damerau_levenshtein") is metrics.damerau_levenshtein
    assert pickle.loads(pickle.dumps(metrics.indel)) is metrics.indel
    assert metrics.get("weighted_levenshtein") == metrics.weighted_levenshtein()
    with pytest.raises(TypeError, match="takes insertion, deletion and substitution, got p"):
        metrics.get("weighted_levenshtein", p=2)
    with pytest.raises(TypeError, match="needs a str for a, got list"):
        metrics.indel([1.0], [2.0])


@pytest.mark.parametrize(("metric", "definition"), VARIANTS, ids=IDS)
def test_index_answers_are_brute_force(metric, definition, tmp_path):
    rng = random.Random(str(metric))
    words = ["".join(rng.choice("abc\xff\u0100") for _ in range(rng.randrange(0, 10))) for _ in range(150)]
    index = zelk.Index(metric, leaf_size=4, degree=4, min_degree=2, max_degree=6)
    index.add_many(words)
    for i in range(0, 150, 4):
        index.remove(i)
    index.save(tmp_path / "variant.zelk")
    loaded = zelk.Index.load(tmp_path / "variant.zelk")
    live = [i for i in range(150) if i % 4]
    for query in ["", "ab", "ba\u0100c", "cccccccccccc"]:
        ranked = sorted((definition(query, words[i]), i) for i in live)
        for searched in (index, loaded):
            distances, ids = searched.query(query, k=6)
            assert list(zip(distances.tolist(), ids.tolist())) == ranked[:6]
            distances, ids = searched.query_radius(query, 1.5)
            assert list(zip(distances.tolist(), ids.tolist())) == [(d, i) for d, i in ranked if d <= 1.5]
