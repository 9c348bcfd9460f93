"""Refusals of bad arguments are zelk's own: they name the argument and say what it takes, and a point
given alone and the same point in a batch are taken, or refused, alike."""

import json
import zipfile
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import zelk

REFUSED = [  # (name, call on an index of 2-D points, exception, message)
    ("ragged batch", lambda ix: ix.add_many([[1, 2], [1]]), TypeError,
     r"euclidean needs rows of one length for points, got 2 coordinates in points\[0\] and 1 in points\[1\]"),
    ("nested coordinate", lambda ix: ix.add_many([[1, 2], [1, [2]]]), ValueError,
     r"1-D sequence of numbers for points\[1\], got a sequence at coordinate 1"),
    ("a Fraction alone", lambda ix: ix.add([Fraction(1, 3), 0]), TypeError,
     r"needs real numbers .* for the point, got coordinate 0 of type fractions.Fraction"),
    ("a Fraction in a batch", lambda ix: ix.add_many([[0, 0], [0, Fraction(1, 3)]]), TypeError,
     r"for points\[1\], got coordinate 1 of type fractions.Fraction"),
    ("a Decimal in a query", lambda ix: ix.query([Decimal(1), 0]), TypeError, "coordinate 0 of type decimal.Decimal"),
    ("an int beyond any float", lambda ix: ix.add_many([[2**1100, 0]]), ValueError,
     r"points\[0\] has coordinate 0, an int too large for a float"),
    ("an object array of strings", lambda ix: ix.add(np.array(["1", 2.0], dtype=object)), TypeError,
     "coordinate 0 of type str"),
    ("k too wide for the answer's rows", lambda ix: ix.query_many([[0, 0]], k=2**32), ValueError,
     "k must be at most 4294967295, since each row of the answer has k columns; got 4294967296"),
    ("a 2-D memoryview as one point", lambda ix: ix.add(memoryview(np.zeros((2, 2)))), ValueError,
     "1-D sequence of numbers for the point, got 2 dimensions"),
]


@pytest.fixture
def index():
    ix = zelk.Index("euclidean")
    ix.add_many([[5.0, 5.0], [6.0, 5.0]])
    return ix


@pytest.mark.parametrize(("call", "error", "message"), [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_bad_points_are_refused_in_our_words_and_change_nothing(index, call, error, message):
    with pytest.raises(error, match=message):
        call(index)
    assert index.ids().tolist() == [0, 1]


TAKEN = [  # (name, a point as given, the float64 row it stands for)
    ("an int beyond float64 precision", [2**70 + 1, 0], [2.0**70, 0.0]),
    ("an object array of floats", np.array([1.5, 2], dtype=object), [1.5, 2.0]),
    ("NumPy scalars and bools", [np.float32(0.5), True], [0.5, 1.0]),
]


@pytest.mark.parametrize(("point", "row"), [t[1:] for t in TAKEN], ids=[t[0] for t in TAKEN])
def test_a_point_alone_and_in_a_batch_is_the_same_point(index, point, row):
    alone = index.add(point)
    batch = index.add_many([point, point])
    for i in (alone, *batch):
        assert index[i].tolist() == row
    assert index.query(point, k=3)[1].tolist() == [alone, *batch]


def test_a_k_beyond_any_index_is_every_point(index):
    assert index.query([0, 0], k=2**40)[1].tolist() == [0, 1]


def test_a_batch_given_as_a_2d_memoryview_is_its_rows(index):
    assert index.add_many(memoryview(np.array([[1.0, 2.0], [3.0, 4.0]]))).tolist() == [2, 3]
    assert index[3].tolist() == [3.0, 4.0]


@pytest.mark.parametrize("recorded", [7, [1], True])
def test_a_file_recording_no_metric_we_know_is_damaged(tmp_path, index, recorded):
    path = tmp_path / "i.zelk"
    index.save(path)
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    header = json.loads(members["zelk.json"])
    header["metric"] = recorded
    members["zelk.json"] = json.dumps(header).encode()
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    with pytest.raises(ValueError, match="is damaged: it records the metric"):
        zelk.Index.load(path)
