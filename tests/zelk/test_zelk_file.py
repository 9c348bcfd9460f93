"""Saving, loading, pickling and copying zelk.Index: every point comes back as it was, bad files are refused."""

import copy
import io
import json
import math
import os
import pathlib
import pickle
import struct
import zipfile
from fractions import Fraction

import numpy as np
import pytest
from zelk_helpers import l1_norm, levenshtein

import zelk
from helpers import saved_by_two_processes


def anything(a, b):
    """A (pseudo)metric on any objects, with many ties: how much their type names differ in length."""
    return abs(len(type(a).__name__) - len(type(b).__name__))


# Points that are stored without pickle, and come back equal and of the same types.
SAFE_POINTS = [
    "word", "", "ünïcødé", b"\x00bytes", 0, -7, 2**200, 10**5000, 1.5, -0.0, math.inf, math.nan, 3 + 4j,
    True, None, (1, "a", (None,)), [1, [2.5, b"x"]], (), [],
    np.arange(6, dtype=np.int16).reshape(2, 3), np.array(["ab", "c"]), np.array([1.5, np.nan]),
    np.zeros((0, 3)), np.array(3.25), np.float32(1.25), np.int64(-4), np.bool_(True), np.str_("s"),
    np.datetime64("2026-12-18"), np.array([1, 2], dtype=">i4"),
]


def same(a, b):
    """Equal, of the same type, all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, np.floating)):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return bool(a == b)


def assert_same_index(a, b, queries):
    assert a.ids().tolist() == b.ids().tolist()
    for i in a.ids():
        assert same(a[i], b[i])
    for q in queries:
        for got, want in zip(a.query(q, k=5), b.query(q, k=5)):
            assert got.tolist() == want.tolist()


@pytest.fixture
def mixed():
    index = zelk.Index(anything, leaf_size=4, degree=3, min_degree=2, max_degree=4)
    index.add_many(SAFE_POINTS)
    index.remove(3)
    return index


PATH_TYPES = [str, os.fsencode, pathlib.Path]


@pytest.mark.parametrize("as_path", PATH_TYPES, ids=["str", "bytes", "PathLike"])
def test_safe_points_round_trip_without_pickle(mixed, tmp_path, as_path):
    path = as_path(str(tmp_path / "mixed.zelk"))
    mixed.save(path)
    with zipfile.ZipFile(tmp_path / "mixed.zelk") as archive:
        assert "points.json" in archive.namelist()
    loaded = zelk.Index.load(path, anything)
    assert_same_index(mixed, loaded, ["word", 7, (1,)])
    assert repr(loaded) == repr(mixed)
    assert loaded.add("new") == mixed.add("new") == len(SAFE_POINTS)


def test_equal_arrays_are_stored_as_one_matrix(tmp_path):
    index = zelk.Index(lambda a, b: float(np.abs(a - b).sum()))
    index.add_many(np.arange(20.0).reshape(10, 2))
    index.save(tmp_path / "rows.zelk")
    with zipfile.ZipFile(tmp_path / "rows.zelk") as archive:
        assert "points.npy" in archive.namelist()
    loaded = zelk.Index.load(tmp_path / "rows.zelk", index._metric)
    assert_same_index(index, loaded, [np.array([3.0, 3.0])])


# Points stored as JSON and as one matrix, with removals of every kind: points removed from the tree and
# waiting for a rebuild, and points loaded from a file and hidden since.
TWO_PROCESS_POINTS = {
    "words": "[''.join(gen.choice('abcde') for _ in range(gen.randint(1, 6))) for _ in range(300)]",
    "vectors": "np.array([[gen.random(), gen.random()] for _ in range(300)])",
}


@pytest.mark.parametrize("points", TWO_PROCESS_POINTS.values(), ids=TWO_PROCESS_POINTS.keys())
def test_two_processes_save_the_same_index_as_the_same_bytes(tmp_path, points):
    script = f"""
        import random, sys
        import numpy as np
        import zelk
        def metric(a, b):
            if isinstance(a, str):
                return float(sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b)))
            return float(np.abs(a - b).sum())
        gen = random.Random(8)
        index = zelk.Index(metric, leaf_size=3, degree=3, min_degree=2, max_degree=5, seed=5)
        index.add_many({points})
        for i in gen.sample(range(300), 20):
            index.remove(i)
        index.save(sys.argv[1])
        index = zelk.Index.load(sys.argv[1], metric)
        for i in gen.sample(list(index.ids()), 5):
            index.remove(int(i))
        index.save(sys.argv[1])
    """
    first, second = saved_by_two_processes(script, tmp_path)
    assert first == second


class Custom:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is Custom and other.value == self.value

    def __repr__(self):
        return f"Custom({self.value!r})"


PICKLED_POINTS = [Custom(1), Fraction(1, 3), {"a": 1}, bytearray(b"ab"), (1, Custom(2))]


@pytest.mark.parametrize("point", PICKLED_POINTS, ids=repr)
def test_other_objects_need_allow_pickle(tmp_path, point):
    index = zelk.Index(anything)
    index.add_many(["x", point])
    index.save(tmp_path / "p.zelk")
    with pytest.raises(ValueError, match="allow_pickle=True"):
        zelk.Index.load(tmp_path / "p.zelk", anything)
    loaded = zelk.Index.load(tmp_path / "p.zelk", anything, allow_pickle=True)
    assert loaded[1] == point and loaded[0] == "x"


@pytest.mark.parametrize("clone", [lambda ix: pickle.loads(pickle.dumps(ix)), copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_copies_answer_like_the_original_and_are_independent(mixed, clone):
    twin = clone(mixed)
    assert_same_index(mixed, twin, ["word", None])
    twin.remove(0)
    twin.add("only in the twin")
    assert 0 in mixed and len(mixed) == len(SAFE_POINTS) - 1


def test_an_index_with_an_unpicklable_metric_cannot_be_pickled(mixed):
    lam = zelk.Index(lambda a, b: 0.0)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(lam)
    assert copy.deepcopy(lam) is not lam


def test_a_failed_save_leaves_the_old_file(tmp_path):
    index = zelk.Index(anything)
    index.add_many(["a", "b"])
    target = tmp_path / "keep.zelk"
    index.save(target)
    before = target.read_bytes()
    index.add(lambda: None)  # cannot be pickled
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        index.save(target)
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.zelk"]
    with pytest.raises(OSError):
        index.save(tmp_path / "missing-dir" / "x.zelk")


def test_save_replaces_through_a_symbolic_link_and_keeps_the_mode(tmp_path):
    index = zelk.Index(anything)
    index.add("a")
    real = tmp_path / "real.zelk"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.zelk"
    link.symlink_to(real)
    index.save(link)
    assert link.is_symlink() and (real.stat().st_mode & 0o777) == 0o640
    assert zelk.Index.load(link, anything)[0] == "a"


def rewrite(path, change, compression=zipfile.ZIP_STORED):
    """Rewrites an index file with ``change(members)`` applied to its dict of member bytes."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    change(members)
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def header_change(**fields):
    def change(members):
        header = json.loads(members["zelk.json"])
        header.update(fields)
        members["zelk.json"] = json.dumps(header).encode()
    return change


def replace_in(member, old, new):
    def change(members):
        assert old in members[member]
        members[member] = members[member].replace(old, new, 1)
    return change


def npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def array_change(member, change):
    """Rewrites one array member with ``change(array)``, which returns the new array."""
    def apply(members):
        members[member] = npy(change(np.load(io.BytesIO(members[member]))))
    return apply


def cell(row, column, value):
    def change(array):
        array[row, column] = value
        return array
    return change


DAMAGE = [  # (name, change of the members, message); the file holds "a", "b", "c" in one leaf
    ("no header", lambda m: m.pop("zelk.json"), "has no 'zelk.json'"),
    ("no nodes", lambda m: m.pop("nodes.npy"), "has no 'nodes.npy'"),
    ("header not json", lambda m: m.update({"zelk.json": b"{"}), "damaged header"),
    ("other format", header_change(format="other"), "not a zelk index file"),
    ("future version", header_change(version=99), "unknown version"),
    ("bad parameters", header_change(parameters={"degree": -1}), "bad parameters"),
    ("unknown parameter", header_change(parameters={"colour": 1}), "bad parameters"),
    ("bad next id", header_change(next_id=1), "bad next id"),
    ("next id not an int", header_change(next_id="7"), "bad next id"),
    ("bad rotation", header_change(rotation=-1), "bad rotation"),
    ("unknown storage", header_change(points="yaml"), "unknown point storage"),
    ("points not json", lambda m: m.update({"points.json": b"[1,"}), "damaged point list"),
    ("too few points", lambda m: m.update({"points.json": b'["a"]'}), "expected 3 points"),
    ("unknown tag", lambda m: m.update({"points.json": b'["a", {"set": []}, "c"]'}), "unknown tag"),
    ("bad array", lambda m: m.update({"points.json": b'["a", {"ndarray": ["<f8", [3], "AAAA"]}, "c"]'}),
     "bytes of data"),
    ("object dtype", lambda m: m.update({"points.json": b'["a", {"ndarray": ["|O", [1], "AAAAAAAAAAA="]}, "c"]'}),
     "cannot be stored without pickle"),
    ("ids not int64", lambda m: m.update({"ids.npy": npy(np.zeros(3))}), "'ids' is not a 1-D int64 array"),
    ("ids not an array", lambda m: m.update({"ids.npy": b"hello"}), "damaged 'ids' array"),
    ("ids repeated", lambda m: m.update({"ids.npy": npy(np.array([0, 0, 2]))}), "distinct ascending"),
    ("ids beyond next", lambda m: m.update({"ids.npy": npy(np.array([0, 1, 5]))}), "bad next id"),
    ("marks missing", lambda m: m.update({"removed.npy": npy(np.array([False, False]))}), "3 ids, but 2 marks"),
    ("radii of ints", lambda m: m.update({"radii.npy": npy(np.zeros((1, 2), dtype=np.int64))}),
     "'radii' is not a 2-D float64 array"),
    ("pivot beyond the points", array_change("nodes.npy", cell(0, 0, 7)), "names point 7 of 3"),
    ("a point in two places", array_change("leaves.npy", lambda a: np.zeros_like(a)), "lies in two places"),
    ("a point nowhere", lambda m: (array_change("nodes.npy", cell(0, 3, 1))(m),
                                   array_change("leaves.npy", lambda a: a[:1])(m)), "lies nowhere"),
    ("degree zero", array_change("nodes.npy", cell(0, 1, 0)), "has degree 0"),
    ("degree beyond max_degree", array_change("nodes.npy", cell(0, 1, 2**31)), "has degree 2147483648"),
    ("ranges beyond max_degree", array_change("nodes.npy", cell(0, 4, 13)), "has 13 ranges"),
    ("children missing", lambda m: (array_change("nodes.npy", cell(0, 1, 1))(m),
                                    array_change("nodes.npy", cell(0, 2, 1))(m)), "ends before"),
    ("negative count", array_change("nodes.npy", cell(0, 3, -1)), "bad count"),
    ("ranges do not add up", array_change("nodes.npy", cell(0, 4, 9)), "does not add up"),
]


@pytest.mark.parametrize(("change", "message"), [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_files_are_refused_naming_the_fault(tmp_path, change, message):
    index = zelk.Index(anything)
    index.add_many(["a", "b", "c"])
    path = tmp_path / "d.zelk"
    index.save(path)
    rewrite(path, change)
    with pytest.raises(ValueError, match=message):
        zelk.Index.load(path, anything)


FIRST_VERSION = pathlib.Path(__file__).parent / "data" / "format1.zelk"

DAMAGE_FIRST_VERSION = [  # (name, change of the members, message) of a file of version 1
    ("no tree", lambda m: m.pop("tree.txt"), "has no 'tree.txt'"),
    ("bad next id", header_change(next_id=1), "bad next id"),
    ("hidden not slots", header_change(hidden=["x"]), "hidden slots"),
    ("purging shares a slot", header_change(purging=[0]), "a slot holds two points"),
    ("ids not int64", lambda m: m.update({"ids.npy": npy(np.zeros((3, 2)))}), r"int64 array of \(id, slot\)"),
    ("ids repeated", lambda m: m.update({"ids.npy": npy(np.array([[0, 0], [0, 1], [2, 2]]))}), "distinct ascending"),
    ("slots repeated", lambda m: m.update({"ids.npy": npy(np.array([[0, 0], [1, 0], [2, 2]]))}), "slots are not"),
    ("too few points", lambda m: m.update({"points.json": b'["a"]'}), "expected 120 points"),
]


@pytest.mark.parametrize(("change", "message"), [d[1:] for d in DAMAGE_FIRST_VERSION],
                         ids=[d[0] for d in DAMAGE_FIRST_VERSION])
def test_damaged_files_of_the_first_version_are_refused(tmp_path, change, message):
    path = tmp_path / "v1.zelk"
    path.write_bytes(FIRST_VERSION.read_bytes())
    rewrite(path, change)
    with pytest.raises(ValueError, match=message):
        zelk.Index.load(path, levenshtein)


def test_compressed_members_are_refused(tmp_path):
    index = zelk.Index(anything)
    index.add_many(["a", "b", "c"])
    path = tmp_path / "z.zelk"
    index.save(path)
    rewrite(path, lambda members: None, compression=zipfile.ZIP_DEFLATED)
    with pytest.raises(ValueError, match="is compressed"):
        zelk.Index.load(path, anything)


@pytest.mark.parametrize("content", [b"", b"not a zip at all", b"PK\x03\x04garbage"])
def test_files_that_are_no_archive_are_refused(tmp_path, content):
    path = tmp_path / "x.zelk"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="is not a zelk index file"):
        zelk.Index.load(path, anything)


def saved(path, points=("a", "b", "c")):
    """``path``, now an index file of ``points``."""
    index = zelk.Index(anything)
    index.add_many(list(points))
    index.save(path)
    return path


def test_a_flipped_byte_is_caught_by_the_checksum(tmp_path):
    path = saved(tmp_path / "c.zelk", ["alpha", "beta", "gamma"])
    data = bytearray(path.read_bytes())
    data[data.index(b"gamma")] ^= 1
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="damaged|Bad CRC"):
        zelk.Index.load(path, anything)


def npy_claiming(shape, data, dtype="<i8"):
    """An .npy member whose header claims ``shape`` whatever data follows it."""
    shape = shape if isinstance(shape, str) else repr(shape)
    header = f"{{'descr': {dtype!r}, 'fortran_order': False, 'shape': {shape}, }}".encode()
    header += b" " * (-(len(header) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header + data


def in_directory(offset, value):
    """Sets the byte at ``offset`` of the zip central directory (each entry's record) to ``value``."""
    def damage(data):
        start = data.index(b"PK\x01\x02")
        data[start + offset] = value
    return damage


def claimed_size(size):
    """Every entry of the central directory claims ``size`` bytes, packed and unpacked."""
    def damage(data):
        at = 0
        while (at := data.find(b"PK\x01\x02", at)) >= 0:
            data[at + 20:at + 28] = struct.pack("<II", size, size)
            at += 4
    return damage


HOSTILE_MEMBERS = [  # (name, change of the members, message): files that must not exhaust memory or stack
    ("header nested deeply", lambda m: m.update({"zelk.json": b"[" * 100_000 + b"]" * 100_000}), "nested more than"),
    ("header nested in a string is fine to read", lambda m: m.update({"zelk.json": b'"' + b"[" * 100_000 + b'"'}),
     "not a zelk index file"),
    ("header number of 5000 digits", lambda m: m.update({"zelk.json": b'{"next_id": ' + b"7" * 5000 + b"}"}),
     "damaged header: .*digits"),
    ("header not utf-8", lambda m: m.update({"zelk.json": b'{"\xff": 1}'}), "not UTF-8"),
    ("points nested deeply", lambda m: m.update({"points.json": b"[" * 100_000 + b"]" * 100_000}),
     "damaged point list: JSON nested too deeply"),
    ("ids claim 2**40 rows", lambda m: m.update({"ids.npy": npy_claiming((2**40,), bytes(24))}),
     "damaged 'ids' array: .*claims shape"),
    ("nodes claim 2**40 rows", lambda m: m.update({"nodes.npy": npy_claiming((2**40, 6), b"")}),
     "damaged 'nodes' array: .*claims shape"),
    ("ids of objects", lambda m: m.update({"ids.npy": npy_claiming((3,), bytes(24), "|O")}), "objects"),
    ("ids header of 5000 digits", lambda m: m.update({"ids.npy": npy_claiming("(" + "7" * 5000 + ",)", b"")}),
     "damaged 'ids' array"),
    ("ids of no bytes each", lambda m: m.update({"ids.npy": npy_claiming((2**40,), b"", "|V0")}),
     "damaged 'ids' array"),
    ("ids not npy", lambda m: m.update({"ids.npy": b"\x93NUMPY\x07\x00"}), "damaged 'ids' array"),
]


@pytest.mark.parametrize(("change", "message"), [d[1:] for d in HOSTILE_MEMBERS], ids=[d[0] for d in HOSTILE_MEMBERS])
def test_hostile_members_are_a_value_error_naming_the_file(tmp_path, change, message):
    path = saved(tmp_path / "hostile.zelk")
    rewrite(path, change)
    with pytest.raises(ValueError, match=message) as refused:
        zelk.Index.load(path, anything)
    assert "hostile.zelk" in str(refused.value)


def test_a_point_matrix_claiming_more_rows_than_it_holds_is_refused(tmp_path):
    index = zelk.Index(l1_norm)
    index.add_many(np.zeros((3, 0)))  # rows of no bytes: only the header says how many
    path = tmp_path / "rows.zelk"
    index.save(path)
    rewrite(path, lambda m: m.update({"points.npy": npy_claiming((2**40, 0), b"", "<f8")}))
    with pytest.raises(ValueError, match="rows.zelk.*expected 3 points"):
        zelk.Index.load(path, l1_norm)


DAMAGED_ARCHIVES = [  # (name, change of the file's bytes)
    ("version needed 23.5", in_directory(6, 235)),
    ("encrypted flag", in_directory(8, 1)),
    ("unknown compression", in_directory(10, 99)),
    ("name length beyond the directory", in_directory(28, 0xFF)),
    ("members claim 4 GiB", claimed_size(2**32 - 1)),
    ("members claim more than the file", claimed_size(10_000)),
    ("directory offset beyond the file", lambda data: data.__setitem__(slice(-6, -2), (2**31).to_bytes(4, "little"))),
    ("directory size beyond the file", lambda data: data.__setitem__(slice(-10, -6), (2**31).to_bytes(4, "little"))),
]


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGED_ARCHIVES], ids=[d[0] for d in DAMAGED_ARCHIVES])
def test_damaged_archives_are_a_value_error_naming_the_file(tmp_path, damage):
    path = saved(tmp_path / "damaged.zelk")
    data = bytearray(path.read_bytes())
    damage(data)
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="damaged.zelk"):
        zelk.Index.load(path, anything)


def test_every_byte_of_the_zip_directory_flipped_loads_the_same_or_is_a_value_error(tmp_path):
    path = saved(tmp_path / "f.zelk", ["a", "bb", "ccc"])
    data = path.read_bytes()
    with zipfile.ZipFile(path) as archive:
        directory = archive.start_dir
    for at in range(directory, len(data)):
        damaged = bytearray(data)
        damaged[at] ^= 0x81
        path.write_bytes(bytes(damaged))
        try:
            loaded = zelk.Index.load(path, anything)
        except ValueError as refused:
            assert "f.zelk" in str(refused)
        else:
            assert [loaded[i] for i in loaded] == ["a", "bb", "ccc"]


def test_load_needs_a_callable_metric(tmp_path, mixed):
    mixed.save(tmp_path / "m.zelk")
    with pytest.raises(TypeError, match="metric must be callable"):
        zelk.Index.load(tmp_path / "m.zelk", None)


def test_an_index_saves_and_loads_after_a_large_failed_batch(tmp_path):
    def metric(a, b):
        if "boom" in (a, b):
            raise ArithmeticError("boom")
        return abs(len(a) - len(b))

    index = zelk.Index(metric, leaf_size=2)
    index.add_many(["a", "bb", "ccc", "dddd"])
    with pytest.raises(ArithmeticError):
        index.add_many(["x" * i for i in range(2000)] + ["boom"])
    index.add_many(["ee", "f"])
    index.save(tmp_path / "after.zelk")
    loaded = zelk.Index.load(tmp_path / "after.zelk", metric)
    assert loaded.ids().tolist() == [0, 1, 2, 3, 4, 5]
    assert loaded.query("zz", k=3)[1].tolist() == [1, 4, 0]


def test_random_damage_to_the_stored_tree_is_refused_or_harmless(tmp_path):
    rng = np.random.default_rng(11)
    index = zelk.Index(anything, leaf_size=3, degree=3, min_degree=2, max_degree=4)
    index.add_many(SAFE_POINTS)
    for i in (0, 5, 9):
        index.remove(i)
    path = tmp_path / "t.zelk"
    index.save(path)
    pristine = path.read_bytes()
    for _ in range(150):
        path.write_bytes(pristine)
        member = str(rng.choice(["nodes.npy", "leaves.npy", "removed.npy", "ids.npy"]))

        def change(array):
            flat = array.reshape(-1)
            at = int(rng.integers(flat.size))
            flat[at] = not flat[at] if array.dtype == np.bool_ else int(rng.integers(-2, 40))
            return array

        rewrite(path, array_change(member, change))
        try:
            loaded = zelk.Index.load(path, anything)
        except ValueError:
            continue
        # Accepted: a tree of the right shape, whatever its bounds; it answers and changes safely.
        loaded.query("word", k=3)
        loaded.add("more")
        for i in list(loaded)[:4]:
            loaded.remove(i)
        loaded.query_radius(7, 2.0)
