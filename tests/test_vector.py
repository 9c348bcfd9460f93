"""The Vector class: a point's text form, element access, length, iteration, growth and clearing."""

import gc
import pickle
import weakref

import numpy as np
import pytest

import _zelk


def vector(*coords):
    v = _zelk.Vector()
    for x in coords:
        v.push_back(x)
    return v


TEXT_FORMS = [  # (coordinate, text)
    (1.0, "1"),
    (2.5, "2.5"),
    (0.1, "0.1"),
    (1e5, "100000"),
    (1e6, "1e+06"),
    (1.234567e6, "1.23457e+06"),
    (123456.0, "123456"),
    (1234567.0, "1.23457e+06"),
    (1e-4, "0.0001"),
    (1e-5, "1e-05"),
    (1e-7, "1e-07"),
    (1e300, "1e+300"),
    (-0.0, "-0"),
    (-2.0, "-2"),
    (1 / 3, "0.333333"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (float("nan"), "nan"),
    (-float("nan"), "-nan"),
]


@pytest.mark.parametrize(("coordinate", "text"), TEXT_FORMS)
def test_text_form_of_one_coordinate(coordinate, text):
    v = vector(coordinate)
    assert repr(v) == text + " "
    assert str(v) == repr(v)


def test_text_form_lists_every_coordinate_with_a_trailing_blank():
    assert repr(vector(1.0, 2.5, 1e-7)) == "1 2.5 1e-07 "
    assert repr(vector(1, 2.5, True)) == "1 2.5 1 "
    assert repr(vector()) == ""


def test_an_empty_vector():
    v = _zelk.Vector()
    assert len(v) == 0 and not v and list(v) == [] and repr(v) == ""
    with pytest.raises(IndexError) as excinfo:
        v[0]
    assert str(excinfo.value) == ""


def test_push_back_converts_numbers_to_floats():
    v = vector(1, 2.5, True, np.float32(0.5), np.int64(-3), np.float64(1e-7))
    assert len(v) == 6 and bool(v)
    items = [v[i] for i in range(len(v))]
    assert items == list(v) == [1.0, 2.5, 1.0, 0.5, -3.0, 1e-7]
    assert all(type(x) is float for x in items + list(v))


@pytest.mark.parametrize("value", ["1.0", "x", None, [1.0], 1j, b"1"])
def test_push_back_refuses_what_is_not_a_number(value):
    v = vector(4.0)
    with pytest.raises(TypeError, match="incompatible"):
        v.push_back(value)
    assert list(v) == [4.0]


def test_indexing_in_and_past_the_end():
    v = vector(1.0, 2.5, 7.0)
    assert (v[0], v[2]) == (1.0, 7.0)
    assert v[True] == 2.5 and v[False] == 1.0
    assert v[np.uint8(2)] == 7.0
    for i in (3, 4, 2**32 - 1):
        with pytest.raises(IndexError) as excinfo:
            v[i]
        assert str(excinfo.value) == ""


@pytest.mark.parametrize("index", [-1, -3, 1.0, slice(0, 2), "0", None, 2**32])
def test_indexing_refuses_what_is_not_an_unsigned_int(index):
    with pytest.raises(TypeError, match="incompatible"):
        vector(1.0, 2.5, 7.0)[index]


def test_clear_empties_the_same_vector_and_it_grows_again_from_the_start():
    v = vector(1.0, 2.0, 3.0)
    same = v
    v.clear()
    assert same is v and len(v) == 0 and repr(v) == "" and list(v) == []
    v.push_back(9.0)
    assert list(v) == [9.0] and v[0] == 9.0
    v.clear()
    v.clear()
    assert len(v) == 0


def test_iterator_protocol_and_exhaustion():
    v = vector(1.0, 2.0)
    it = iter(v)
    assert iter(it) is it
    assert next(it) == 1.0 and next(it) == 2.0
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    # Every iterator starts afresh.
    assert list(iter(v)) == [1.0, 2.0]
    assert list(iter(_zelk.Vector())) == []


def test_an_exhausted_iterator_stays_exhausted_when_the_vector_grows():
    v = vector(1.0)
    it = iter(v)
    assert list(it) == [1.0]
    v.push_back(2.0)
    with pytest.raises(StopIteration):
        next(it)


def test_an_iterator_keeps_its_vector_alive():
    v = vector(0.5, 1.5, 2.5)
    alive = weakref.ref(v)
    it = iter(v)
    del v
    gc.collect()
    assert alive() is not None
    assert list(it) == [0.5, 1.5, 2.5]
    del it
    gc.collect()
    assert alive() is None


MUTATIONS = {  # applied once, after the given number of items was read
    "grow past capacity": lambda v: [v.push_back(float(i)) for i in range(1000)],
    "clear": lambda v: v.clear(),
    "clear and refill shorter": lambda v: (v.clear(), v.push_back(-1.0)),
    "clear and refill longer": lambda v: (v.clear(), [v.push_back(-2.0) for _ in range(20)]),
}


@pytest.mark.parametrize("after", [0, 1, 3, 4])
@pytest.mark.parametrize("mutate", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_changing_a_vector_while_iterating_never_reads_out_of_bounds(mutate, after):
    v = vector(1.0, 2.0, 3.0, 4.0)
    it = iter(v)
    seen = [next(it) for _ in range(after)]
    mutate(v)
    rest = []
    for x in it:  # must end, whatever it yields
        rest.append(x)
        assert len(rest) <= 2000
    assert seen == [1.0, 2.0, 3.0, 4.0][:after]
    assert all(type(x) is float for x in rest)
    # Only values the Vector really holds (or held) can come out: nothing read past its end.
    assert set(rest) <= {1.0, 2.0, 3.0, 4.0, -1.0, -2.0} | {float(i) for i in range(1000)}
    with pytest.raises(StopIteration):
        next(it)


def test_vector_takes_no_constructor_arguments():
    for args in ([1.0], [[1.0, 2.0]], [np.array([1.0])], [3]):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            _zelk.Vector(*args)


def test_members_refuse_a_receiver_that_is_not_a_vector():
    with pytest.raises(TypeError, match="incompatible"):
        _zelk.Vector.push_back([1.0], 2.0)
    with pytest.raises(TypeError, match="incompatible"):
        _zelk.Vector.__len__([1.0])


def test_vector_is_a_plain_object_with_identity_semantics():
    a, b = vector(1.0, 2.0), vector(1.0, 2.0)
    assert a == a and a != b and len({a, b}) == 2
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.label = "x"
    assert not isinstance(a, list)
    with pytest.raises(TypeError):
        memoryview(a)
    with pytest.raises(TypeError):
        pickle.dumps(a)
