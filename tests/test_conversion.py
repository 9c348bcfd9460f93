"""Which Python values are points and batches, and what a refused one leaves behind."""

import math

import numpy as np
import pytest

import _zelk

POINT_SHAPE = "Data point must be a 1D NumPy array or a list of floats."
POINT_DIMS = "Data point NumPy array must be 1D."
BATCH_SHAPE = "add_list expects a 2D NumPy array or a list of 1D arrays/lists."
NO_COLUMNS = "index 0 is out of bounds for axis 1 with size 0"
CAST = "Unable to cast Python instance of type"


class Indexable:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 0.25


class ListSubclass(list):
    pass


class ArraySubclass(np.ndarray):
    pass


POINTS = [  # (value, coordinates it is stored with)
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ([], []),
    (np.array([]), []),
    (np.array([1, 2]), [1.0, 2.0]),
    (np.array([1, 2], dtype=np.uint8), [1.0, 2.0]),
    (np.array([True, False]), [1.0, 0.0]),
    (np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
    (np.arange(10.0)[::2], [0.0, 2.0, 4.0, 6.0, 8.0]),
    (np.arange(6.0)[::-2], [5.0, 3.0, 1.0]),
    (np.arange(12.0).reshape(3, 4)[:, 1], [1.0, 5.0, 9.0]),
    (np.array([3.0, 4.0]).view(ArraySubclass), [3.0, 4.0]),
    ([np.float64(0.5), np.int64(3), np.float32(0.25), np.bool_(True)], [0.5, 3.0, 0.25, 1.0]),
    ([Indexable(), Floaty()], [7.0, 0.25]),
    (ListSubclass([1.0, 2.0]), [1.0, 2.0]),
    ([float("inf"), -0.0, 1e308], [float("inf"), -0.0, 1e308]),
]

REFUSED_POINTS = [  # (value, exception, message)
    (np.zeros((1, 2)), ValueError, POINT_DIMS),
    (np.array(1.0), ValueError, POINT_DIMS),
    (np.zeros((2, 2, 2)), ValueError, POINT_DIMS),
    (np.float64(1.0), ValueError, POINT_SHAPE),
    ((1.0, 2.0), ValueError, POINT_SHAPE),
    (_zelk.Vector(), ValueError, POINT_SHAPE),
    ("1.0 2.0", ValueError, POINT_SHAPE),
    (None, ValueError, POINT_SHAPE),
    (memoryview(b"ab"), ValueError, POINT_SHAPE),
    (range(3), ValueError, POINT_SHAPE),
    ([1.0, "2.0"], RuntimeError, CAST),
    ([None], RuntimeError, CAST),
    ([[1.0]], RuntimeError, CAST),
    ([1.0, 1j], RuntimeError, CAST),
    ([2**1100], RuntimeError, CAST),
    (np.array(["a"], dtype=object), ValueError, "could not convert string to float"),
]


@pytest.fixture
def filled(index):
    """An index holding a split tree of 60 points, dataset indices 0 to 59."""
    index.add_list([[math.cos(i), math.sin(i * 0.7)] for i in range(60)])
    return index


def state(index):
    """Everything a refused input must leave as it was, including the next dataset index."""
    return index.size(), [a.tolist() for a in index.list()], sorted(index.nearest_k([0.0, 0.0], 1000)[0])


def next_index(index):
    """Adds a far point and returns the dataset index it received."""
    index.add([100.0, 100.0])
    return index.nearest([100.0, 100.0])[0]


@pytest.mark.parametrize(("value", "coords"), POINTS)
def test_accepted_points_store_their_coordinates(value, coords):
    index = _zelk.NearestNeighborsGNAT()
    handle = index.add(value)
    assert isinstance(handle, _zelk.Vector)
    assert list(handle) == coords
    (stored,) = index.list()
    assert stored.dtype == np.float64 and stored.tolist() == coords


@pytest.mark.parametrize(("value", "error", "message"), REFUSED_POINTS)
def test_refused_points_leave_the_index_unchanged(filled, recorder, value, error, message):
    before = state(filled)
    recorder.reset()
    for call in (filled.add, filled.nearest, lambda v: filled.nearest_k(v, 3), lambda v: filled.nearest_r(v, 1.0)):
        with pytest.raises(error) as excinfo:
            call(value)
        assert str(excinfo.value).startswith(message)
    # Refused before the index was touched: not a single distance.
    assert recorder.calls == []
    assert state(filled) == before
    assert next_index(filled) == 60


BATCHES = [  # (value, coordinates of the stored points, in order)
    (np.array([[1.0, 2.0], [3.0, 4.0]]), [[1.0, 2.0], [3.0, 4.0]]),
    (np.array([[1, 2], [3, 4]], dtype=np.int32), [[1.0, 2.0], [3.0, 4.0]]),
    (np.asfortranarray(np.arange(6.0).reshape(2, 3)), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
    (np.arange(16.0).reshape(4, 4)[::2, 1::2], [[1.0, 3.0], [9.0, 11.0]]),
    ([[1.0], np.array([2.0, 3.0]), []], [[1.0], [2.0, 3.0], []]),
    ([[1.0], [2.0, 3.0]], [[1.0], [2.0, 3.0]]),
    (np.zeros((0, 3)), []),
    ([], []),
]

REFUSED_BATCHES = [  # (value, exception, message)
    (np.zeros(3), ValueError, BATCH_SHAPE),
    (np.zeros((2, 2, 2)), ValueError, BATCH_SHAPE),
    (np.array(1.0), ValueError, BATCH_SHAPE),
    (([1.0], [2.0]), ValueError, BATCH_SHAPE),
    (None, ValueError, BATCH_SHAPE),
    (np.zeros((2, 0)), IndexError, NO_COLUMNS),
    ([[1.0], (1.0,)], ValueError, POINT_SHAPE),
    ([[1.0], np.zeros((1, 2))], ValueError, POINT_DIMS),
    ([[1.0], [1.0, "x"]], RuntimeError, CAST),
    ([[1.0], 2.0], ValueError, POINT_SHAPE),
    (np.array([["a"]], dtype=object), ValueError, "could not convert string to float"),
]


@pytest.mark.parametrize("populated", [False, True])
@pytest.mark.parametrize(("value", "coords"), BATCHES)
def test_accepted_batches_store_their_points_in_order(value, coords, populated):
    index = _zelk.NearestNeighborsGNAT()
    if populated:
        index.add([0.0])
    before = index.size()
    handles = index.add_list(value)
    assert type(handles) is list and [list(h) for h in handles] == coords
    assert len({id(h) for h in handles}) == len(handles)
    assert index.size() == before + len(coords)
    stored = [a.tolist() for a in index.list()]
    assert stored[before:] == coords


@pytest.mark.parametrize("populated", [False, True])
@pytest.mark.parametrize(("value", "error", "message"), REFUSED_BATCHES)
def test_refused_batches_add_nothing(index, recorder, value, error, message, populated):
    if populated:
        index.add_list([[math.cos(i), math.sin(i)] for i in range(60)])
    before = state(index)
    recorder.reset()
    with pytest.raises(error) as excinfo:
        index.add_list(value)
    assert str(excinfo.value).startswith(message)
    assert recorder.calls == []
    assert state(index) == before
    assert next_index(index) == (60 if populated else 0)


def test_an_empty_batch_consumes_no_index_and_builds_no_tree(index, recorder):
    assert index.add_list(np.zeros((0, 3))) == []
    assert index.add_list([]) == []
    assert index.size() == 0 and index.list() == []
    with pytest.raises(RuntimeError, match="No nearest neighbor found."):
        index.nearest([0.0])
    assert recorder.calls == []
    assert next_index(index) == 0


def test_a_handle_is_the_stored_point_itself():
    index = _zelk.NearestNeighborsGNAT()
    first = index.add([1.0, 2.0])
    batch = index.add_list(np.array([[3.0, 4.0], [5.0, 6.0]]))
    first.push_back(9.0)
    batch[1].clear()
    assert [a.tolist() for a in index.list()] == [[1.0, 2.0, 9.0], [3.0, 4.0], []]


def test_inputs_are_copied_in():
    index = _zelk.NearestNeighborsGNAT()
    values = [1.0, 2.0]
    array = np.array([3.0, 4.0])
    matrix = np.array([[5.0, 6.0]])
    handles = [index.add(values), index.add(array), *index.add_list(matrix)]
    values.append(7.0)
    array[0] = -1.0
    matrix[0, 0] = -1.0
    assert [list(h) for h in handles] == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    assert [a.tolist() for a in index.list()] == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


def test_a_handle_outlives_its_index():
    index = _zelk.NearestNeighborsGNAT()
    handle = index.add([1.5, 2.5])
    del index
    assert list(handle) == [1.5, 2.5]


def test_remove_finds_points_by_identity(filled, recorder):
    handles = filled.add_list([[5.0, 5.0], [5.0, 5.0]])
    twin = _zelk.Vector()
    twin.push_back(5.0)
    twin.push_back(5.0)
    recorder.reset()
    assert filled.remove(twin) is False
    assert recorder.calls and recorder.calls[0][0] == (5.0, 5.0)
    assert filled.remove(handles[1]) is True
    assert filled.remove(handles[1]) is False
    assert filled.size() == 61
    assert filled.nearest_r([5.0, 5.0], 0.0)[0] == [60]
    for bad in ([5.0, 5.0], np.array([5.0, 5.0]), 5):
        with pytest.raises(TypeError, match="incompatible"):
            filled.remove(bad)
