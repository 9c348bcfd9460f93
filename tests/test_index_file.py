import json
import math
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _zelk
from helpers import (
    SCRIPT_ENV, FaultyMetric, MetricFault, assert_knn_result, assert_radius_result, euclidean, new_index, saved_by_two_processes,
)

HERE = Path(__file__).resolve().parent

# The three-point example: defaults, points (0, 0), (1, 0.5), (2, 2) added in this order.
EXAMPLE = "\n".join([
    "GNAT parameters:", "degree: 8", "minDegree: 4", "maxDegree: 12", "maxNumPtsPerLeaf: 50", "size: 3",
    "rebuildSize: 4294967295", "removedCacheSize: 500", "offset: 0", "nextDataIndex: 3", "",
    "Dataset:", "0", "0 0 ", "1", "1 0.5 ", "2", "2 2 ", "",
    "Removed:", "",
    "Tree:", "N: ", ": 8", ": inf", ": -inf", ": " + "inf " * 8, ": " + "-inf " * 8, ": 0", ": 1 2 ", ": ",
]) + "\n"

EMPTY = "\n".join([
    "GNAT parameters:", "degree: 8", "minDegree: 4", "maxDegree: 12", "maxNumPtsPerLeaf: 50", "size: 0",
    "rebuildSize: 4294967295", "removedCacheSize: 500", "offset: 0", "nextDataIndex: 0", "",
    "Dataset:", "", "Removed:", "", "Tree:",
]) + "\n"

# A two-level tree as another program would write it, with bounds at 6 significant
# digits as older saves wrote them: seven points, index 6 removed.
# Line numbers in the comments are the file's own, for the edits below.
BASE_LINES = [
    "GNAT parameters:", "degree: 2", "minDegree: 1", "maxDegree: 3", "maxNumPtsPerLeaf: 2",  # 1-5
    "size: 6", "rebuildSize: 4294967295", "removedCacheSize: 500", "offset: 1", "nextDataIndex: 7",  # 6-10
    "", "Dataset:", "0", "0 0 ", "1", "1 0 ", "2", "10 0 ", "3", "11 0 ",  # 11-20
    "4", "5 5 ", "5", "6 5 ", "6", "0 1 ", "", "Removed:", "6", "",  # 21-30
    "Tree:", "N: ", ": 2", ": inf", ": -inf", ": inf inf ", ": -inf -inf ", ": 0", ": ", ": 0x1 0x2 ",  # 31-40
    "", "N: ", ": 1", ": 1", ": 7.07107", ": 0 7.81025 ", ": 7.07107 11.0454 ", ": 3", ": 2 5 ", ": ",  # 41-50
    "", "N: ", ": 1", ": 0", ": 6.40312", ": 7.07107 0 ", ": 10 6.40312 ", ": 1", ": 4 6 ", ": ",  # 51-60
]
BASE = "\n".join(BASE_LINES) + "\n"
BASE_LIVE = sorted([(0, 0), (1, 0), (10, 0), (11, 0), (5, 5), (6, 5)])


def edited(changes):
    """BASE with some lines replaced: {line number: new text}."""
    lines = list(BASE_LINES)
    for number, text in changes.items():
        lines[number - 1] = text
    return "\n".join(lines) + "\n"


def cut(after_line, extra=""):
    """BASE ending after the given line (and its line feed)."""
    return "\n".join(BASE_LINES[:after_line]) + "\n" + extra


def shuffled_dataset():
    lines = list(BASE_LINES)
    pairs = [lines[i : i + 2] for i in range(12, 26, 2)]
    random.Random(5).shuffle(pairs)
    lines[12:26] = [line for pair in pairs for line in pair]
    return "\n".join(lines) + "\n"


def normalized(text, offset=True):
    """The text with, if asked, the offset masked."""
    if not offset:
        text = re.sub(r"(?m)^offset: \d+$", "offset: *", text)
    return text


def saved_text(index, path):
    index.save(str(path))
    return path.read_bytes().decode()


def load_text(index, text, path):
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    index.load(str(path))


def dataset_section(text):
    """{dataset index: coordinates} from a file's text."""
    lines = text.split("\n")
    start = lines.index("Dataset:") + 1
    entries = {}
    i = start
    while lines[i] != "":
        entries[int(lines[i])] = tuple(float(v) for v in lines[i + 1].split())
        i += 2
    return entries


def live_points(index):
    return sorted(tuple(p) for p in index.list())


@pytest.fixture
def populated(tmp_path):
    """An index with content of its own, and a way to check that it is still exactly that."""
    metric = FaultyMetric()
    index = new_index(metric, degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=2)
    for p in ([0.0, 0.0], [3.0, 1.0], [1.0, 4.0], [2.0, 2.0], [5.0, 5.0], [4.0, 0.5]):
        index.add(p)
    before = saved_text(index, tmp_path / "before.txt")

    class Populated:
        def __init__(self):
            self.index = index
            self.metric = metric

        def unchanged(self):
            return saved_text(index, tmp_path / "after.txt") == before

    return Populated()


# ---------------------------------------------------------------- the format itself


def test_example_is_written_byte_for_byte(tmp_path):
    index = new_index()
    for p in ([0, 0], [1, 0.5], [2, 2]):
        index.add(p)
    assert saved_text(index, tmp_path / "ex.txt") == EXAMPLE


def test_example_written_elsewhere_loads_and_answers(tmp_path):
    index = new_index()
    load_text(index, EXAMPLE, tmp_path / "ex.txt")
    assert index.size() == 3
    found, coords = index.nearest([1, 0.5])
    assert found == 1 and list(coords) == [1.0, 0.5]
    assert saved_text(index, tmp_path / "again.txt") == EXAMPLE


def test_empty_index_saves_four_bare_sections_and_loads_into_a_populated_one(tmp_path, recorder):
    assert saved_text(new_index(), tmp_path / "empty.txt") == EMPTY

    index = new_index(recorder, degree=3, min_degree=1, max_degree=3, max_num_pts_per_leaf=9)
    index.add([1.0])
    index.add([2.0])
    recorder.reset()
    index.load(str(tmp_path / "empty.txt"))
    assert recorder.calls == []
    assert index.size() == 0 and index.list() == []
    assert saved_text(index, tmp_path / "again.txt") == EMPTY
    index.add([1.0, 2.0])
    assert index.nearest([3.0, 4.0])[0] == 0
    assert recorder.calls == [((3.0, 4.0), (1.0, 2.0))], "the distance function was kept"


def test_file_name_may_be_bytes(tmp_path):
    index = new_index()
    index.add([1.0, 2.0])
    index.save(os.fsencode(tmp_path / "b.txt"))
    other = new_index()
    other.load(os.fsencode(tmp_path / "b.txt"))
    assert live_points(other) == [(1.0, 2.0)]


# Values that a fixed precision loses or mangles, with the text each is saved as.
AWKWARD = [  # (value, as written)
    (0.5, "0.5"), (2.0, "2"), (1e-05, "1e-05"), (123456.0, "123456"), (0.1, "0.1"),
    (1234567.0, "1234567"), (1234568.0, "1234568"), (0.1234567, "0.1234567"),
    (1700000123.0, "1700000123"), (37.774929, "37.774929"), (496.4902743, "496.4902743"),
    (1 / 3, "0.3333333333333333"), (0.1 + 0.2, "0.30000000000000004"), (2.0**53, "9007199254740992"),
    (1e23, "1e+23"), (-2.5e-300, "-2.5e-300"), (-0.0, "-0"),
    (5e-324, "4.94066e-324"), (2.225073858507201e-308, "2.225073858507201e-308"),
    (2.2250738585072014e-308, "2.2250738585072014e-308"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (-1.7976931348623157e308, "-1.7976931348623157e+308"),
    (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan"), (-math.nan, "-nan"),
]


def bits(values):
    return [struct.pack("<d", v) for v in values]


def listed_bits(index):
    return sorted(tuple(bits(p)) for p in index.list())


def shortest_g(value):
    """The %g text at the smallest precision from 6 to 17 that reads back as the value."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "%g" % value
    return next(t for t in ("%.*g" % (p, value) for p in range(6, 18)) if float(t) == value)


def coordinate_lines(text):
    lines = text.split("\n")
    start = lines.index("Dataset:") + 1
    return lines[start + 1 : lines.index("", start) : 2]


def test_awkward_values_are_written_at_the_shortest_exact_precision_and_read_back_bit_for_bit(tmp_path):
    values = [v for v, _ in AWKWARD]
    index = new_index()
    index.add(values)
    text = saved_text(index, tmp_path / "n.txt")
    assert coordinate_lines(text) == ["".join(w + " " for _, w in AWKWARD)]
    assert [shortest_g(v) for v in values] == [w for _, w in AWKWARD]
    other = new_index()
    other.load(str(tmp_path / "n.txt"))
    (loaded,) = other.list()
    assert bits(loaded) == bits(values), "every coordinate comes back, also after inf and nan"
    assert saved_text(other, tmp_path / "again.txt") == text


@pytest.mark.parametrize("kind", ["any_bits", "uniform", "six_digits"])
def test_random_doubles_round_trip_exactly(kind, tmp_path):
    gen = np.random.default_rng(7)
    if kind == "any_bits":
        values = gen.integers(0, 2**64, 4400, dtype=np.uint64, endpoint=False).view(np.float64)
        values = values[np.isfinite(values)][:4000]  # a NaN's payload is not kept
    elif kind == "uniform":
        values = gen.random(4000)
    else:
        values = np.round(gen.random(4000) * 1000, 3)
    points = values.reshape(-1, 4)
    index = new_index(lambda a, b: 1.0)
    for p in points:
        index.add(p)
    text = saved_text(index, tmp_path / "r.txt")
    assert coordinate_lines(text) == ["".join(shortest_g(v) + " " for v in p) for p in points]
    other = new_index(metric=None)
    other.load(str(tmp_path / "r.txt"))
    assert listed_bits(other) == sorted(tuple(bits(p)) for p in points)


def test_numbers_ignore_the_process_locale(tmp_path):
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(
        ["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")], capture_output=True
    )
    if made.returncode not in (0, 1) or not (locales / "de_DE.UTF-8").exists():
        pytest.skip("cannot build a locale with a decimal comma")
    script = textwrap.dedent(
        """
        import locale, math, sys
        import _zelk
        def build():
            index = _zelk.NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=2)
            index.set_distance_function(math.dist)
            for i in range(30):
                index.add([i * 0.37, (i * i) % 7 / 3.0])
            return index
        out = sys.argv[1]
        build().save(out + "/c.txt")
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        build().save(out + "/de.txt")
        loaded = _zelk.NearestNeighborsGNAT()
        loaded.set_distance_function(math.dist)
        loaded.load(out + "/c.txt")
        loaded.save(out + "/reloaded.txt")
        loaded.load(out + "/underflow.txt")
        loaded.save(out + "/underflow_again.txt")
        """
    )
    # A number below every subnormal is read by the C library's conversion, which a
    # decimal comma would stop at the point.
    (tmp_path / "underflow.txt").write_text(edited({14: "0 1.5e-400 "}))
    env = dict(os.environ, LOCPATH=str(locales))
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], check=True, env=env)
    reference = normalized((tmp_path / "c.txt").read_text())
    assert "," not in reference and "." in reference
    assert normalized((tmp_path / "de.txt").read_text()) == reference
    assert normalized((tmp_path / "reloaded.txt").read_text()) == reference
    underflow = normalized((tmp_path / "underflow_again.txt").read_text(), offset=False)
    assert underflow == normalized(BASE, offset=False)


def test_two_processes_save_the_same_index_as_the_same_bytes(tmp_path):
    # Several levels, removed points waiting for a rebuild, and a rebuild already done.
    script = """
        import math, random, sys
        import _zelk
        index = _zelk.NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=3,
                                           removed_cache_size=8)
        index.set_distance_function(math.dist)
        index.set_seed(11)
        gen = random.Random(4)
        handles = [index.add([gen.uniform(0, 9), gen.uniform(0, 9)]) for _ in range(400)]
        for handle in gen.sample(handles, 12):
            index.remove(handle)
        index.save(sys.argv[1])
    """
    first, second = saved_by_two_processes(script, tmp_path)
    assert first == second
    text = first.decode()
    assert "\nRemoved:\n\n" not in text
    children_lines = [line for line in text.split("\n") if line.startswith(": 0x")]
    assert children_lines
    for line in children_lines:
        count = len(line.split()) - 1
        assert line == ": " + "".join(f"{n:#x} " for n in range(1, count + 1))
    for section in ("Dataset", "Removed"):
        lines = text.split(f"{section}:\n")[1].split("\n\n")[0].split("\n")
        indices = [int(v) for v in lines[:: 2 if section == "Dataset" else 1]]
        assert indices == sorted(indices)


def test_files_with_addresses_as_child_tokens_still_load(tmp_path):
    """Earlier writers put the children's memory addresses where the ordinals are now."""
    with_addresses = edited({40: ": 0x55f0a4769900 0x55f0a47699f0 "})
    index = new_index()
    load_text(index, with_addresses, tmp_path / "old.txt")
    assert live_points(index) == BASE_LIVE
    assert normalized(saved_text(index, tmp_path / "new.txt"), offset=False) == normalized(BASE, offset=False)
    seeded = new_index()
    seeded.load(str(HERE / "fuzz" / "seeds" / "two-levels"))
    assert seeded.size() == 4


# ---------------------------------------------------------------- round trips


def random_points(rng, n, dim):
    return [[rng.uniform(0, 10) for _ in range(dim)] for _ in range(n)]


def grid_with_duplicates(rng, n, dim):
    points = [[float(rng.randint(0, 6)) for _ in range(dim)] for _ in range(n)]
    return points + [list(p) for p in points[: n // 2]]


ROUND_TRIPS = {  # id: (parameters, points, number of removals)
    "defaults": ({}, lambda rng: random_points(rng, 200, 3), 0),
    "several_levels": (dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4),
                       lambda rng: random_points(rng, 300, 2), 0),
    "removed_points": (dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4),
                       lambda rng: random_points(rng, 300, 2), 25),
    # Equal points: re-marking a removed one must mark that very point, not its twin.
    "duplicates_removed": (dict(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=4),
                           lambda rng: grid_with_duplicates(rng, 120, 2), 20),
    "rebalancing": (dict(degree=4, max_num_pts_per_leaf=5, rebalancing=True),
                    lambda rng: random_points(rng, 200, 2), 10),
    "leaf_limit_zero": (dict(degree=3, min_degree=1, max_degree=3, max_num_pts_per_leaf=0),
                        lambda rng: random_points(rng, 60, 2), 5),
    "no_coordinates": (dict(degree=2, min_degree=1, max_num_pts_per_leaf=1), lambda rng: [[]] * 12, 0),
}


@pytest.mark.parametrize("case", list(ROUND_TRIPS))
def test_round_trip_restores_the_whole_index(case, rng, tmp_path):
    params, make_points, removals = ROUND_TRIPS[case]
    original = new_index(**params)
    handles = [original.add(p) for p in make_points(rng)]
    for handle in rng.sample(handles, removals):
        assert original.remove(handle)
    first = saved_text(original, tmp_path / "a.txt")
    once = new_index()
    once.load(str(tmp_path / "a.txt"))
    second = saved_text(once, tmp_path / "b.txt")
    twice = new_index()
    twice.load(str(tmp_path / "b.txt"))
    third = saved_text(twice, tmp_path / "c.txt")

    # Parameters, counters, dataset, removed marks and the tree node by node, every
    # number exact; only the searches that re-mark removed points may move the offset.
    assert normalized(second, offset=removals == 0) == normalized(first, offset=removals == 0)
    assert normalized(third, offset=removals == 0) == normalized(second, offset=removals == 0)
    dim = len(original.list()[0])
    live = {i: tuple(a) for i, a in zip(*original.nearest_k([0.0] * dim, original.size()))}
    for loaded in (once, twice):
        assert loaded.size() == original.size()
        assert listed_bits(loaded) == listed_bits(original)
        for _ in range(10):
            query = [rng.uniform(0, 10) for _ in range(dim)]
            assert_knn_result(loaded.nearest_k(query, 5), live, query, 5)
            assert_radius_result(loaded.nearest_r(query, 2.0), live, query, 2.0)

    point = [-1.5] * dim
    added = twice.add(point)
    assert dataset_section(saved_text(twice, tmp_path / "d.txt"))[len(handles)] == tuple(point)
    assert twice.remove(added)


def test_lines_longer_than_any_read_buffer_round_trip(tmp_path):
    point = [i / 7 for i in range(300000)]
    index = new_index()
    index.add(point)
    index.add([1.0])
    text = saved_text(index, tmp_path / "long.txt")
    assert len(text.split("\n")[13]) > 2**21
    loaded = new_index()
    loaded.load(str(tmp_path / "long.txt"))
    assert [len(p) for p in loaded.list()] == [300000, 1]
    assert saved_text(loaded, tmp_path / "again.txt") == text


def test_deep_tree_loads_and_saves_without_recursion(tmp_path):
    depth = 20000
    lines = ["GNAT parameters:", "degree: 1", "minDegree: 1", "maxDegree: 1", "maxNumPtsPerLeaf: 1",
             f"size: {depth + 1}", "rebuildSize: 4294967295", "removedCacheSize: 500", "offset: 0",
             f"nextDataIndex: {depth + 1}", "", "Dataset:"]
    for i in range(depth + 1):
        lines += [str(i), f"{i} "]
    lines += ["", "Removed:", "", "Tree:"]
    for i in range(depth):
        # Node i holds point i; its one child lies at distances 1 to depth - i below it.
        lines += ["N: ", ": 1", ": 1", f": {depth - i}", ": 1 ", f": {depth - i} ", f": {i}", ": ", ": 0x1 ", ""]
    lines += ["N: ", ": 1", ": 0", ": 0", ": 1 ", ": 1 ", f": {depth}", ": ", ": "]
    text = "\n".join(lines) + "\n"
    index = new_index(lambda a, b: abs(a[0] - b[0]))
    load_text(index, text, tmp_path / "deep.txt")
    assert index.size() == depth + 1
    assert normalized(saved_text(index, tmp_path / "again.txt")) == normalized(text)
    assert len(index.list()) == depth + 1
    assert index.nearest([depth - 0.2])[0] == depth


# ---------------------------------------------------------------- files from elsewhere


READABLE = {  # id: text that must load exactly as BASE does
    "as_written": BASE,
    "labels_not_compared": edited({n: "x: " + BASE_LINES[n - 1].split(": ")[1] for n in range(2, 11)}
                                  | {1: "parameters", 12: "D", 28: "R", 31: "T"}),
    "child_tokens_are_any_words": edited({40: ": left right "}),
    "no_trailing_spaces": "\n".join(line.rstrip(" ") for line in BASE_LINES) + "\n",
    "dataset_in_another_order": shuffled_dataset(),
    "earlier_duplicate_index_replaced": edited({21: "4\n9 9 \n4"}),
    "null_entry_skipped": edited({26: "0 1 \n3\nnull"}),
    "no_final_line_feed": BASE[:-1],
    "blank_lines_after_the_tree": BASE + "\n\n",
    "other_spellings_of_numbers": edited({14: "+0 0.0e+00 ", 16: "1. 0e0 ", 18: "1e1 .0 ", 45: ": +7.07107E0"}),
}


@pytest.mark.parametrize("case", list(READABLE))
def test_files_from_another_writer_load(case, tmp_path):
    index = new_index()
    load_text(index, READABLE[case], tmp_path / "in.txt")
    assert index.size() == 6
    assert live_points(index) == BASE_LIVE
    assert index.nearest([0.0, 0.9])[0] == 0, "the removed point 6 at (0, 1) stays removed"
    expected = normalized(BASE, offset=False)
    assert normalized(saved_text(index, tmp_path / "out.txt"), offset=False) == expected


def test_sparse_dataset_indices_load(tmp_path):
    text = (EXAMPLE.replace("nextDataIndex: 3", "nextDataIndex: 2000000000")
            .replace("\n2\n2 2 \n", "\n1999999990\n2 2 \n").replace(": 1 2 ", ": 1 1999999990 "))
    index = new_index()
    load_text(index, text, tmp_path / "sparse.txt")
    assert index.nearest([2, 1.9])[0] == 1999999990
    assert saved_text(index, tmp_path / "again.txt") == text


REFUSED = {  # id: (file text, exception, message pattern)
    "empty_file": ("", ValueError, "file is empty"),
    "not_an_index_file": ("hello\nworld wide web\n", ValueError,
                          "line 2: expected an unsigned 32-bit integer for degree, found .wide web.$"),
    "ends_in_the_header": (cut(6), ValueError, 'expected the header line "rebuildSize: "'),
    "header_value_too_large": (edited({7: "rebuildSize: 4294967296"}), ValueError, "for rebuildSize"),
    "degree_zero": (edited({2: "degree: 0"}), ValueError, "degree must be at least 1, got 0"),
    "min_degree_zero": (edited({3: "minDegree: 0"}), ValueError, "minDegree must be at least 1, got 0"),
    "min_degree_above_degree": (edited({3: "minDegree: 3"}), ValueError, "must not exceed degree"),
    "max_degree_below_degree": (edited({4: "maxDegree: 1"}), ValueError, "must not be below degree"),
    "size_too_large": (edited({6: "size: 7"}), ValueError, "do not add up"),
    "size_too_small": (edited({6: "size: 2"}), ValueError, "do not add up"),
    "size_without_tree": ("\n".join(BASE_LINES[:28] + BASE_LINES[29:31]) + "\n", ValueError, "do not add up"),
    "index_not_below_next": (edited({10: "nextDataIndex: 6"}), ValueError, "not below nextDataIndex 6"),
    "ends_in_the_dataset": (cut(20), ValueError, "ends inside the Dataset section"),
    "crlf_line_ends": (BASE.replace("\n", "\r\n"), ValueError, "expected a dataset index, found '\\\\x0d'"),
    "pivot_undefined": (edited({48: ": 9"}), IndexError, "^_Map_base::at$"),
    "leaf_point_undefined": (edited({49: ": 2 99 "}), IndexError, "^_Map_base::at$"),
    "removed_undefined": (edited({29: "9"}), IndexError, "^_Map_base::at$"),
    "removed_not_in_tree": (edited({59: ": 4 ", 6: "size: 5"}), ValueError, "but is not stored in the tree"),
    "removed_twice": (edited({29: "6\n6"}), ValueError, "more often than the tree stores it"),
    "coordinate_not_a_number": (edited({14: "0 abc "}), ValueError, r"line 14: expected a number \(a coordinate\), found 'abc'$"),
    "coordinate_hexadecimal": (edited({16: "0x10 0 "}), ValueError, "line 16: .* found '0x10'$"),
    "coordinate_two_points": (edited({18: "1.5.5 0 "}), ValueError, "line 18: .* found '1.5.5'$"),
    "coordinate_with_a_suffix": (edited({18: "10 0abc "}), ValueError, "line 18: .* found '0abc'$"),
    "coordinate_exponent_without_digits": (edited({14: "1e 0 "}), ValueError, "line 14: .* found '1e'$"),
    "coordinate_decimal_comma": (edited({14: "0,5 0 "}), ValueError, "line 14: .* found '0,5'$"),
    "coordinate_too_large": (edited({14: "0 1e400 "}), ValueError,
                             r"line 14: '1e400' \(a coordinate\) is beyond the largest double$"),
    "coordinate_not_utf8": (edited({14: "0 \xff\xfe "}).encode("latin-1"), ValueError, r"line 14: .* found '\\xff\\xfe'$"),
    "coordinate_cut_in_the_message": (edited({14: "0 x" + "\u00e9" * 70 + " "}).encode(), ValueError,
                                      "line 14: .* found 'x\u00e9{59}[.][.][.]'$"),
    "coordinate_spelled_out": (edited({14: "0 infinity "}), ValueError, "line 14: .* found 'infinity'$"),
    "radius_not_a_number": (edited({44: ": abc"}), ValueError, r"line 44: expected a number \(minRadius\), found 'abc'$"),
    "radius_with_a_suffix": (edited({45: ": 7.07107x"}), ValueError, "line 45: .* found '7.07107x'$"),
    "radius_missing": (edited({45: ": "}), ValueError, r"line 45: expected a number \(maxRadius\) after .*found nothing"),
    "radius_too_large": (edited({45: ": 1e400"}), ValueError, r"line 45: '1e400' \(maxRadius\) is beyond"),
    "range_not_a_number": (edited({47: ": 7.07107 x "}), ValueError,
                           r"line 47: expected a number \(maxRange\), found 'x'$"),
    "range_too_large": (edited({46: ": 0 -1e400 "}), ValueError, r"line 46: '-1e400' \(minRange\) is beyond"),
    "degree_not_a_number": (edited({43: ": x"}), ValueError, "line 43: expected the node's degree .* found 'x'$"),
    "child_record_cut": (cut(52), ValueError, "line 53: the file ends inside a node record; expected its degree"),
    "child_missing": (cut(50), ValueError, "line 51: the file ends inside a node record"),
    "more_children_than_ranges": (edited({40: ": 0x1 0x2 0x3 "}), ValueError, "line 42: a node with 3 siblings .* has 2 range entries"),
    "ranges_too_short": (edited({46: ": 0 "}), ValueError, "has 1 range entries"),
    "node_degree_zero": (edited({43: ": 0"}), ValueError, "between 1 and the index's degree 2, got 0"),
    "node_degree_above_index": (edited({53: ": 3"}), ValueError, "between 1 and the index's degree 2, got 3"),
    "inner_node_with_points": (edited({39: ": 4 ", 6: "size: 7"}), ValueError, "must hold no leaf points"),
    "pivot_missing": (edited({48: ":"}), ValueError, "line 48: expected the dataset index of the node's pivot .*found nothing$"),
    "ends_in_a_record": (cut(58), ValueError, "line 59: the file ends inside a node record"),
    "text_after_the_tree": (BASE + "N: \n", ValueError, "expected the end of the file after the tree"),
    "not_a_node_record": (cut(31, "garbage\n"), ValueError, "expected a node record"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_inconsistent_files_are_refused_and_change_nothing(case, populated, tmp_path):
    text, error, pattern = REFUSED[case]
    with pytest.raises(error, match=pattern):
        load_text(populated.index, text, tmp_path / "bad.txt")
    assert populated.unchanged()


@pytest.mark.parametrize(
    ("make_name", "pattern"),
    [
        (lambda d: d / "missing.txt", r"^Could not open file for reading\.$"),
        (lambda d: d, "Could not read file .*Is a directory"),
    ],
)
def test_unreadable_files_raise_runtime_error(make_name, pattern, populated, tmp_path):
    with pytest.raises(RuntimeError, match=pattern):
        populated.index.load(str(make_name(tmp_path)))
    assert populated.unchanged()


def test_removed_points_need_a_distance_function(tmp_path):
    index = new_index(metric=None)
    with pytest.raises(RuntimeError):
        load_text(index, BASE, tmp_path / "in.txt")
    assert index.size() == 0
    load_text(index, EXAMPLE, tmp_path / "ex.txt")
    assert index.size() == 3, "a file without removed points needs no distance"


def test_metric_failing_while_re_marking_leaves_the_index_as_it_was(populated, tmp_path):
    populated.metric.failing = True
    populated.metric.calls = 0
    with pytest.raises(MetricFault):
        load_text(populated.index, BASE, tmp_path / "in.txt")
    assert populated.metric.calls == 1
    populated.metric.failing = False
    assert populated.unchanged()


def test_load_replaces_earlier_dataset_entries(tmp_path):
    index = new_index()
    old = [index.add([float(i), 0.0]) for i in range(5)]
    load_text(index, EXAMPLE, tmp_path / "ex.txt")
    added = index.add([7.0, 7.0])
    text = saved_text(index, tmp_path / "after.txt")
    assert sorted(dataset_section(text)) == [0, 1, 2, 3]
    assert dataset_section(text)[3] == (7.0, 7.0)
    assert index.nearest([7.0, 7.0])[0] == 3
    assert not index.remove(old[4]), "a handle from before the load names no loaded point"
    assert index.remove(added)


def test_pivot_choice_after_load_follows_the_loading_index_generator(tmp_path):
    params = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=2)
    empty = saved_text(new_index(**params), tmp_path / "empty.txt")

    def after_load(seed):
        index = new_index()
        if seed is not None:
            index.set_seed(seed)
        load_text(index, empty, tmp_path / "e.txt")
        for i in range(40):
            index.add([float((i * 7) % 23), float((i * 5) % 17)])
        return normalized(saved_text(index, tmp_path / "s.txt"))

    assert after_load(11) == after_load(11)
    assert after_load(11) != after_load(None)
    assert after_load(None) == after_load(5489)


# ---------------------------------------------------------------- saving safely

SAVE_WORKER = textwrap.dedent(
    """
    import ctypes, json, math, resource, signal, sys
    import _zelk

    def drop_file_permission_overrides():
        # Root ignores file modes through these capabilities; without them it obeys them.
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        libc = ctypes.CDLL(None, use_errno=True)
        header, data = Header(0x20080522, 0), (Data * 2)()
        if libc.capget(ctypes.byref(header), data) != 0:
            raise OSError(ctypes.get_errno(), "capget")
        data[0].effective &= ~((1 << 1) | (1 << 2) | (1 << 3)) & 0xFFFFFFFF
        if libc.capset(ctypes.byref(header), data) != 0:
            raise OSError(ctypes.get_errno(), "capset")

    target, size_limit = sys.argv[1], int(sys.argv[2])
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[i * 0.5, i * 0.25] for i in range(3000)])
    drop_file_permission_overrides()
    if size_limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))
    try:
        index.save(target)
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
    """
)


def save_in_worker(target, size_limit=0):
    done = subprocess.run(
        [sys.executable, "-c", SAVE_WORKER, str(target), str(size_limit)],
        capture_output=True, text=True, check=True,
    )
    return json.loads(done.stdout)


def read_only_directory(d):
    d.chmod(0o555)
    return d / "index.txt"


def read_only_target(d):
    (d / "index.txt").chmod(0o444)
    return d / "index.txt"


def full_device(d):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    (d / "index.txt").rename(d / "kept.txt")
    (d / "index.txt").symlink_to("/dev/full")
    return d / "index.txt"


def parent_is_a_file(d):
    return d / "index.txt" / "child.txt"


FAILING_SAVES = {  # id: (set-up giving the target, file size limit, message pattern)
    "directory_made_read_only": (read_only_directory, 0, r"^Could not open file for writing\.$"),
    "read_only_target": (read_only_target, 0, r"^Could not open file for writing\.$"),
    "disk_full": (lambda d: d / "index.txt", 20000, r"^Could not write file '.*index\.txt': File too large$"),
    "full_device": (full_device, 0, r"^Could not write file .*: No space left on device$"),
    "parent_is_a_file": (parent_is_a_file, 0, r"^Could not open file for writing\.$"),
}


@pytest.mark.parametrize("case", list(FAILING_SAVES))
def test_failing_save_raises_and_keeps_the_old_file(case, tmp_path):
    setup, size_limit, pattern = FAILING_SAVES[case]
    directory = tmp_path / "d"
    directory.mkdir()
    old = b"GNAT parameters:\nthe previous contents\n"
    (directory / "index.txt").write_bytes(old)
    target = setup(directory)
    names = sorted(os.listdir(directory))
    try:
        outcome = save_in_worker(target, size_limit)
    finally:
        directory.chmod(0o755)
    assert outcome is not None, "the save reported success"
    assert outcome[0] == "RuntimeError" and re.search(pattern, outcome[1]), outcome
    kept = directory / ("kept.txt" if case == "full_device" else "index.txt")
    assert kept.read_bytes() == old
    assert sorted(os.listdir(directory)) == names, "no temporary file is left behind"


def test_save_replaces_the_file_a_link_names_and_keeps_its_mode(tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("old\n")
    real.chmod(0o640)
    link = tmp_path / "link.txt"
    link.symlink_to(real.name)
    index = new_index()
    index.add([1.0, 2.0])
    index.save(str(link))
    assert link.is_symlink() and os.readlink(link) == real.name
    assert real.read_text().startswith("GNAT parameters:\n")
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.txt", "real.txt"]


# ---------------------------------------------------------------- damaged files


@pytest.mark.slow
def test_damaged_files_never_crash(tmp_path):
    env = dict(SCRIPT_ENV, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, str(HERE / "index_file_fuzz.py"), "20261218", "6000", str(tmp_path)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr[-3000:]}"
    accepted, refused = map(int, re.fullmatch(r"accepted (\d+) refused (\d+)\n", done.stdout).groups())
    assert accepted > 100 and refused > 1000, "the mutations reach both outcomes"


# BASE's dataset indices 0..6 moved to the top of the range, out of order, with the counter at its end.
TOP = [4294967290, 4294967294, 4294967281, 4294967286, 4294967293, 4294967200, 4294967292]
COORDINATES = [(0, 0), (1, 0), (10, 0), (11, 0), (5, 5), (6, 5), (0, 1)]  # of BASE's indices 0..6


def late(removed=(6,)):
    """BASE with every dataset index i written as TOP[i], the counter at its end and these points removed."""
    lines = list(BASE_LINES)
    for number in range(13, 27, 2):
        lines[number - 1] = str(TOP[int(lines[number - 1])])
    for record in (32, 42, 52):  # the node records' first lines: the 7th names the pivot, the 8th the data
        lines[record + 5] = f": {TOP[int(lines[record + 5][2:])]}"
        lines[record + 6] = ": " + "".join(f"{TOP[int(i)]} " for i in lines[record + 6][2:].split())
    lines[9] = "nextDataIndex: 4294967295"
    lines[5] = f"size: {7 - len(removed)}"
    lines[28:29] = [str(TOP[i]) for i in removed]
    return "\n".join(lines) + "\n"


LATE = {  # id: the points of BASE removed in the file
    "a removed leaf point": (6,),
    # Re-marking a removed pivot rebuilds the tree, and renumbers there.
    "a removed pivot": (3, 6),
}


@pytest.mark.parametrize("case", list(LATE))
def test_a_load_renumbers_the_points_when_the_counter_nears_its_end(case, tmp_path):
    # The indices keep their order and come down below the number of points; new points follow them.
    removed = LATE[case]
    index = new_index()
    load_text(index, late(removed), tmp_path / "late.txt")
    saved = saved_text(index, tmp_path / "again.txt")
    entries = dataset_section(saved)
    next_index = int(re.search(r"(?m)^nextDataIndex: (\d+)$", saved).group(1))
    assert max(entries) < next_index <= len(TOP)
    old = [TOP[COORDINATES.index(entries[i])] for i in sorted(entries)]
    assert old == sorted(old)
    live = [i for i in range(len(TOP)) if i not in removed]
    assert live_points(index) == sorted(COORDINATES[i] for i in live)
    for i in live:
        assert entries[index.nearest([float(x) for x in COORDINATES[i]])[0]] == COORDINATES[i]
    index.add([50.0, 50.0])
    assert index.nearest([50.0, 50.0])[0] == next_index


def test_an_empty_index_whose_counter_reached_its_end_takes_points_again(tmp_path):
    index = new_index()
    load_text(index, EMPTY.replace("nextDataIndex: 0", "nextDataIndex: 4294967295"), tmp_path / "empty.txt")
    index.add_list([[1.0], [2.0]])
    assert sorted(index.nearest_k([0.0], 2)[0]) == [0, 1]


def test_below_half_of_the_range_a_load_keeps_every_dataset_index(tmp_path):
    # Indices then stay as the file has them, up to the last one the counter can hand out.
    index = new_index()
    load_text(index, edited({10: "nextDataIndex: 2147483646"}), tmp_path / "kept.txt")
    index.add([50.0, 50.0])
    assert index.nearest([50.0, 50.0])[0] == 2147483646 and index.nearest([5.0, 5.0])[0] == 4
    saved = saved_text(index, tmp_path / "again.txt")
    assert "nextDataIndex: 2147483647\n" in saved


def test_save_computes_no_distance(tmp_path):
    metric = FaultyMetric()
    index = new_index(metric, degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=3)
    handles = index.add_list([[i / 7.0, 1.0 / (i + 3)] for i in range(60)])
    index.remove(handles[5])
    metric.failing = True
    metric.calls = 0
    index.save(str(tmp_path / "a.txt"))
    assert metric.calls == 0
    assert "0.14285714285714285 0.25 \n" in (tmp_path / "a.txt").read_text()


def test_subnormal_bounds_are_written_and_read_back_exactly(tmp_path):
    def tiny(a, b):
        return abs(a[0] - b[0]) * 1e-310

    index = new_index(tiny, degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=2)
    index.add_list([[float(i)] for i in range(12)])
    text = saved_text(index, tmp_path / "tiny.txt")
    assert re.search(r"(?m)^: [0-9.]+e-3[01][0-9]$", text), "radii below the smallest normal number"
    loaded = new_index(tiny)
    loaded.load(str(tmp_path / "tiny.txt"))
    assert normalized(saved_text(loaded, tmp_path / "again.txt")) == normalized(text)
    assert [loaded.nearest([float(i)])[0] for i in range(12)] == list(range(12))


def test_many_small_indexes_find_every_stored_point_after_loading(tmp_path):
    # With bounds that the file moved by a rounding, searches of a loaded index missed
    # stored points: a handful of these one-dimensional trees of small leaves showed it.
    gen = np.random.default_rng(3)
    for trial in range(500):
        points = gen.random((int(gen.integers(2, 60)), 1)) * 10 ** int(gen.integers(-3, 6))
        index = new_index(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=2)
        index.add_list(points)
        loaded = new_index()
        load_text(loaded, saved_text(index, tmp_path / "small.txt"), tmp_path / "small.txt")
        for p in loaded.list():
            assert any(np.array_equal(p, a) for a in loaded.nearest_r(p, 0.0)[1]), trial


def test_a_large_loaded_index_answers_as_the_saved_one(tmp_path):
    gen = np.random.default_rng(5)
    points = gen.random((3000, 2)) * 1000 + 5000
    index = new_index()
    handles = index.add_list(points)
    for h in gen.choice(len(handles), 200, replace=False):
        assert index.remove(handles[h])
    index.save(str(tmp_path / "large.txt"))
    loaded = new_index()
    loaded.load(str(tmp_path / "large.txt"))
    assert listed_bits(loaded) == listed_bits(index)
    for q in gen.random((100, 2)) * 1000 + 5000:
        expected_k = index.nearest_k(q, 5)
        got_k = loaded.nearest_k(q, 5)
        assert got_k[0] == expected_k[0] and bits(np.concatenate(got_k[1])) == bits(np.concatenate(expected_k[1]))
        assert sorted(loaded.nearest_r(q, 30.0)[0]) == sorted(index.nearest_r(q, 30.0)[0])
