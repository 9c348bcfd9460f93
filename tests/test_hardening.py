"""Bounded memory under churn, failures that change nothing, degenerate data at sane cost, NaN distances.

Costs are counted in distance calls with a counting metric, never timed.
"""

import ctypes
import ctypes.util
import gc
import math
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zelk
from helpers import FaultyMetric, MetricFault, new_index


def small_params(**changes):
    # Tiny leaves and degrees: splits, cascades and rebuilds happen within a few calls.
    params = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=3, removed_cache_size=5)
    params.update(changes)
    return params


def grid_points(n, seed):
    # Three decimals survive the index file's rounding; a few exact duplicates make ties.
    rng = random.Random(seed)
    pts = [[round(rng.random(), 3), round(rng.random(), 3)] for _ in range(n)]
    return pts + pts[: n // 8]


POINTS = grid_points(64, 3)
QUERIES = [[0.5, 0.5], [0.1, 0.9], POINTS[7], [2.0, -1.0]]


def populated(metric, **changes):
    """40 points bulk-loaded, 10 added one by one, two removed and still in their slots."""
    index = _zelk.NearestNeighborsGNAT(**small_params(**changes))
    index.set_distance_function(metric)
    handles = list(index.add_list(np.array(POINTS[:40])))
    handles += [index.add(p) for p in POINTS[40:50]]
    for h in (handles[13], handles[29]):
        index.remove(h)
    return index, handles


def state(index, tmp_path):
    """What the index holds, read without changing it: size, list, and the saved file byte for byte."""
    path = tmp_path / "state.txt"
    index.save(str(path))
    return index.size(), [a.tolist() for a in index.list()], path.read_text()


def answers(index):
    """Which points queries find; the searches advance the rotation, so compare at equal counters.

    Sorted: among equal distances results come in slot-address order, which differs between builds.
    """
    return [sorted(search(q, arg)[0]) for q in QUERIES for search, arg in ((index.nearest_k, 6), (index.nearest_r, 0.3))]


OPERATIONS = {  # name: (constructor changes, a first step, the operation on (index, handles, new metric))
    "add_list": ({}, None, lambda index, handles, metric: index.add_list(np.array(POINTS[50:]))),
    "remove_pivot": ({}, None, lambda index, handles, metric: index.remove(handles[0])),
    # The second pending removal fills the cache of two and rebuilds.
    "remove_cache": (dict(removed_cache_size=2), lambda index, handles: index.remove(handles[33]),
                     lambda index, handles, metric: index.remove(handles[31])),
    "set_distance_function": ({}, None, lambda index, handles, metric: index.set_distance_function(metric)),
}


def run(name, tmp_path, fail_at=None):
    """populated(), then the operation; with fail_at, first a try that fails at that call of it.

    Returns the calls the operation made, the states before and after the failed try, and
    the state and answers after the operation succeeded.
    """
    changes, prepare, operation = OPERATIONS[name]
    metric = FaultyMetric()
    index, handles = populated(metric, **changes)
    if prepare is not None:
        assert prepare(index, handles)
    new_metric = FaultyMetric()
    in_force = new_metric if name == "set_distance_function" else metric
    before = after_failure = state(index, tmp_path)
    if fail_at is not None:
        in_force.arm(fail_at)
        with pytest.raises(MetricFault):
            operation(index, handles, new_metric)
        in_force.fail_at = None
        after_failure = state(index, tmp_path)
    start = in_force.calls
    operation(index, handles, new_metric)
    calls = in_force.calls - start
    return calls, before, after_failure, state(index, tmp_path), answers(index)


@pytest.mark.parametrize("name", OPERATIONS)
def test_an_operation_failing_at_any_call_changes_nothing(name, tmp_path):
    calls, _, _, done, done_answers = run(name, tmp_path)
    assert calls > 20
    for k in range(1, calls + 1):
        _, before, after_failure, retried, retried_answers = run(name, tmp_path, fail_at=k)
        assert after_failure == before, k
        # Done again, the operation leaves what it leaves without the failed try: that try
        # consumed no dataset index, no rotation and no draw of the generator.
        assert (retried, retried_answers) == (done, done_answers), k


@pytest.mark.parametrize("error", [MetricFault, KeyboardInterrupt])
def test_failed_add_list_into_a_tree_adds_none_of_the_batch(error):
    metric = FaultyMetric(error=error)
    index = _zelk.NearestNeighborsGNAT(**small_params())
    index.set_distance_function(metric)
    index.add_list(POINTS[:10])
    metric.arm(15)
    with pytest.raises(error):
        index.add_list(POINTS[10:20])
    metric.fail_at = None
    assert index.size() == 10
    assert sorted(a.tolist() for a in index.list()) == sorted(POINTS[:10])
    assert index.nearest([5.0, 5.0])[0] in range(10)
    index.add([5.0, 5.0])
    assert index.nearest([5.0, 5.0])[0] == 10


def thirty_points(error=MetricFault):
    metric = FaultyMetric(error=error)
    index = _zelk.NearestNeighborsGNAT(**small_params())
    index.set_distance_function(metric)
    return index, index.add_list(POINTS[:30]), metric


def calls_to_remove_the_root_pivot():
    # The root's pivot is the first point of the bulk load: removing it rebuilds at once,
    # and the last call of the removal is the rebuild's.
    index, handles, metric = thirty_points()
    before = metric.calls
    index.remove(handles[0])
    return metric.calls - before


def test_remove_whose_rebuild_fails_keeps_the_point():
    index, handles, metric = thirty_points()
    metric.arm(calls_to_remove_the_root_pivot())
    with pytest.raises(MetricFault):
        index.remove(handles[0])
    metric.fail_at = None
    assert index.size() == 30
    assert index.nearest(POINTS[0])[1].tolist() == POINTS[0]
    assert index.remove(handles[0])
    assert index.size() == 29


@pytest.mark.parametrize("when", ["set_distance_function", "remove_pivot"])
def test_a_rebuild_failing_for_memory_keeps_the_index(when, tmp_path):
    index, handles, metric = thirty_points(MemoryError)
    before = state(index, tmp_path)
    if when == "set_distance_function":
        new_metric = FaultyMetric(error=MemoryError)
        new_metric.arm(40)
        with pytest.raises(MemoryError):
            index.set_distance_function(new_metric)
    else:
        metric.arm(calls_to_remove_the_root_pivot())
        with pytest.raises(MemoryError):
            index.remove(handles[0])
        metric.fail_at = None
    assert state(index, tmp_path) == before


# A degree of 3 * 10^7: every node fills two range vectors of 240 MB. Under an address-space
# limit that leaves room for the index's root but not for a second one, the rebuild that
# installing a metric starts cannot be built aside.
OUT_OF_MEMORY = textwrap.dedent("""\
    import math, resource
    import _zelk
    index = _zelk.NearestNeighborsGNAT(degree=3 * 10**7, min_degree=1, max_degree=3 * 10**7, max_num_pts_per_leaf=2)
    index.add_list([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (360 << 20), resource.RLIM_INFINITY))
    try:
        index.set_distance_function(math.dist)
    except MemoryError:
        print("MemoryError", index.size(), sorted(a.tolist() for a in index.list()))
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_a_rebuild_that_runs_out_of_memory_keeps_the_index():
    out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "MemoryError 3 [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]\n"


def test_a_file_claiming_a_degree_no_node_shows_is_refused(tmp_path):
    small = new_index(degree=2, min_degree=1, max_degree=2, max_num_pts_per_leaf=2)
    small.add_list([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    path = tmp_path / "absurd.txt"
    small.save(str(path))
    text = path.read_text()
    path.write_text(text.replace("degree: 2\n", "degree: 268435456\n", 1)
                    .replace("maxDegree: 2\n", "maxDegree: 268435456\n"))
    index = new_index()
    index.add([5.0, 5.0])
    with pytest.raises(ValueError, match="line 2: degree 268435456 exceeds 65536 and no node of the file has"):
        index.load(str(path))
    assert index.size() == 1
    # Up to the bound a degree needs no proof: a file whose tree is one leaf loads.
    path.write_text(text.replace("degree: 2\n", "degree: 65536\n", 1).replace("maxDegree: 2\n", "maxDegree: 65536\n"))
    index.load(str(path))
    assert index.size() == 3


# --- Memory under churn -----------------------------------------------------------------

def dataset_and_removed(text):
    lines = text.split("\n")
    dataset = lines[lines.index("Dataset:") + 1: lines.index("Removed:") - 1]
    removed = lines[lines.index("Removed:") + 1: lines.index("Tree:") - 1]
    return [int(x) for x in dataset[::2]], [int(x) for x in removed]


def heap_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc), or None elsewhere."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


DIM = 128  # points large enough that each one kept alive shows in the heap


def churn(index, rng, cycles):
    for _ in range(cycles):
        handle = index.add([rng.random() for _ in range(DIM)])
        assert index.remove(handle)


def test_churn_keeps_only_the_points_the_tree_holds(tmp_path):
    rng = random.Random(8)

    def first_coordinate(a, b):
        return abs(a[0] - b[0])

    index = _zelk.NearestNeighborsGNAT(removed_cache_size=50)
    index.set_distance_function(first_coordinate)
    index.add_list([[rng.random() for _ in range(DIM)] for _ in range(100)])
    churn(index, rng, 200)  # warm-up: allocator pools, the removed set's buckets
    gc.collect()
    heap = heap_in_use()
    churn(index, rng, 3000)
    gc.collect()
    if heap is not None:
        kept = (heap_in_use() - heap) / (DIM * 8)
        assert kept < 60, f"about {kept:.0f} more points are alive than before the churn"
    path = tmp_path / "churned.txt"
    index.save(str(path))
    dataset, removed = dataset_and_removed(path.read_text())
    assert index.size() == 100
    # Removed points still in a slot keep their entry; purged ones are gone.
    assert len(dataset) == 100 + len(removed) and set(removed) <= set(dataset)

    index.clear()
    index.save(str(path))
    dataset, removed = dataset_and_removed(path.read_text())
    assert dataset == [] and removed == []
    assert "nextDataIndex: 3300\n" in path.read_text()
    handle = index.add([0.5] * DIM)
    assert index.nearest([0.5] * DIM)[0] == 3300
    assert list(handle) == [0.5] * DIM


def test_a_handle_keeps_its_point_after_the_index_forgets_it():
    index = _zelk.NearestNeighborsGNAT(removed_cache_size=1)
    index.set_distance_function(math.dist)
    handles = index.add_list([[float(i), 0.0] for i in range(60)])
    assert index.remove(handles[30])
    index.clear()
    assert list(handles[30]) == [30.0, 0.0]
    assert not index.remove(handles[30])


# Dataset index 1 in two slots, one of them removed; a cache of one rebuilds while loading.
STORED_TWICE = "\n".join([
    "GNAT parameters:", "degree: 8", "minDegree: 4", "maxDegree: 12", "maxNumPtsPerLeaf: 50", "size: 3",
    "rebuildSize: 4294967295", "removedCacheSize: 1", "offset: 0", "nextDataIndex: 3", "",
    "Dataset:", "0", "0 0 ", "1", "1 0.5 ", "2", "2 2 ", "",
    "Removed:", "1", "",
    "Tree:", "N: ", ": 8", ": inf", ": -inf", ": " + "inf " * 8, ": " + "-inf " * 8, ": 0", ": 1 2 1 ", ": ",
]) + "\n"


def test_a_point_stored_twice_keeps_its_entry_while_one_slot_holds_it(tmp_path):
    path = tmp_path / "twice.txt"
    path.write_text(STORED_TWICE)
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.load(str(path))
    index.save(str(path))
    dataset, removed = dataset_and_removed(path.read_text())
    assert dataset == [0, 1, 2] and removed == []
    assert index.size() == 3
    assert index.nearest([1.0, 0.5])[0] == 1


def test_file_entries_for_points_in_no_slot_load_and_are_dropped(tmp_path):
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[0.0, 0.0], [1.0, 0.5], [2.0, 2.0]])
    path = tmp_path / "extra.txt"
    index.save(str(path))
    text = path.read_text()
    text = text.replace("nextDataIndex: 3\n", "nextDataIndex: 9\n").replace("2 2 \n\nRemoved:", "2 2 \n7\n7 7 \n\nRemoved:")
    path.write_text(text)
    loaded = _zelk.NearestNeighborsGNAT()
    loaded.set_distance_function(math.dist)
    loaded.load(str(path))
    assert loaded.size() == 3
    assert loaded.nearest([7.0, 7.0])[0] == 2
    loaded.save(str(path))
    dataset, _ = dataset_and_removed(path.read_text())
    assert dataset == [0, 1, 2]
    assert loaded.add([7.0, 7.0]) is not None and loaded.nearest([7.0, 7.0])[0] == 9


# --- Degenerate data -------------------------------------------------------------------

def test_identical_points_cost_linear_work():
    metric = FaultyMetric()
    index = new_index(metric)
    handles = index.add_list([[0.5, 0.5]] * 3000)
    assert metric.calls <= 200 * 3000
    worst = 0
    for _ in range(100):
        before = metric.calls
        handles.append(index.add([0.5, 0.5]))
        worst = max(worst, metric.calls - before)
    assert worst <= 1000
    for h in (handles[0], handles[1500], handles[-1]):
        before = metric.calls
        assert index.remove(h)
        assert metric.calls - before <= 200 * index.size()
    assert index.size() == 3097
    indices, _ = index.nearest_k([0.5, 0.5], 5)
    assert len(set(indices)) == 5


def random_cloud(n, scale, seed=4):
    rng = np.random.default_rng(seed)
    return rng.random((n, 3)) * scale


def cost_at_scale(scale):
    metric = FaultyMetric()
    index = new_index(metric)
    cloud = random_cloud(3000, scale)
    index.add_list(cloud)
    build = metric.calls
    for q in cloud[:50]:
        index.nearest_k(q, 3)
    return build, metric.calls - build


@pytest.mark.parametrize("scale", [1e-17, 1e-200, 1e200])
def test_tiny_and_huge_scales_cost_what_scale_one_costs(scale):
    build, queries = cost_at_scale(1.0)
    scaled_build, scaled_queries = cost_at_scale(scale)
    assert scaled_build <= 3 * build
    assert scaled_queries <= 3 * queries


def test_a_leaf_limit_of_zero_with_rebalancing_grows_its_threshold():
    plain, rebalanced = FaultyMetric(), FaultyMetric()
    points = random_cloud(2000, 1.0).tolist()
    for metric, rebalancing in ((plain, False), (rebalanced, True)):
        index = new_index(metric, max_num_pts_per_leaf=0, rebalancing=rebalancing)
        for p in points:
            index.add(p)
        assert index.size() == 2000
    assert rebalanced.calls <= 4 * plain.calls


def test_a_file_with_rebuild_size_zero_grows_its_threshold(tmp_path):
    metric = FaultyMetric()
    index = new_index(metric, rebalancing=True)
    path = tmp_path / "zero.txt"
    index.save(str(path))
    path.write_text(path.read_text().replace("rebuildSize: 400\n", "rebuildSize: 0\n"))
    index.load(str(path))
    fresh = FaultyMetric()
    reference = new_index(fresh, rebalancing=True)
    for p in random_cloud(1500, 1.0).tolist():
        index.add(p)
        reference.add(p)
    assert metric.calls <= 3 * fresh.calls  # a few more rebuilds on the way up from 1


# --- NaN distances ---------------------------------------------------------------------

def first_coordinate(a, b):
    return abs(a[0] - b[0])


@pytest.mark.parametrize("position", [0, 1, 3])
def test_a_nan_distance_never_beats_a_number(position):
    points = [[0.0], [1.0], [2.0]]
    points.insert(position, [math.nan])
    index = new_index(first_coordinate)
    index.add_list(points)
    nan_index = position
    assert index.nearest([1.1])[1].tolist() == [1.0]
    indices, arrays = index.nearest_k([1.1], 2)
    assert [a.tolist() for a in arrays] == [[1.0], [2.0]]
    indices, arrays = index.nearest_k([1.1], 4)
    assert indices[-1] == nan_index and [a.tolist() for a in arrays[:3]] == [[1.0], [2.0], [0.0]]
    assert nan_index not in index.nearest_r([1.1], 10.0)[0]


@pytest.mark.parametrize("seed", range(6))
def test_nan_points_in_a_split_tree_leave_every_search_exact(seed):
    rng = random.Random(seed)
    values = [rng.uniform(0, 100) for _ in range(300)]
    points = [[v] for v in values]
    for i in rng.sample(range(300), 12):
        points[i] = [math.nan]
    index = new_index(first_coordinate, degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=4)
    if seed % 2:
        index.add_list(points)
    else:
        for p in points:
            index.add(p)
    numbers = sorted((abs(p[0] - 50.5), i) for i, p in enumerate(points) if not math.isnan(p[0]))
    for k in (1, 5, 40):
        indices, arrays = index.nearest_k([50.5], k)
        assert [abs(a[0] - 50.5) for a in arrays] == [d for d, _ in numbers[:k]]
    assert index.nearest([50.5])[0] == numbers[0][1]
