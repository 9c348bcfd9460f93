"""Reference counts, the cycle collector and resident memory over many operations."""

import gc
import math
import os
import random
import sys
import weakref

import numpy as np
import pytest

import _zelk


def metric(a, b):
    return math.dist(a, b)


def build(n=300, seed=1, dist=metric):
    rng = random.Random(seed)
    index = _zelk.NearestNeighborsGNAT(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=6,
                                       removed_cache_size=10)
    index.set_distance_function(dist)
    handles = index.add_list(np.array([[rng.random(), rng.random()] for _ in range(n)]))
    return index, handles


def test_reference_counts_stay_put_over_thousands_of_calls():
    index, handles = build()
    handle = handles[17]
    stranger = _zelk.Vector()
    stranger.push_back(0.25)
    stranger.push_back(0.75)
    before = sys.getrefcount(metric), sys.getrefcount(handle)
    for i in range(2000):
        q = [i / 2000.0, 0.5]
        i_near, coords = index.nearest(q)
        indices, arrays = index.nearest_k(q, 5)
        index.nearest_r(q, 0.05)
        assert sys.getrefcount(coords) == 2
        assert [sys.getrefcount(arrays[j]) for j in range(len(arrays))] == [2] * len(arrays)
        assert not index.remove(stranger)
        index.list()
    assert (sys.getrefcount(metric), sys.getrefcount(handle)) == before
    # Removing and re-adding churns handles and rebuilds; the counts still hold.
    for h in handles[:100]:
        index.remove(h)
    for h in handles[:100]:
        index.add(list(h))
    assert sys.getrefcount(metric) == before[0]


@pytest.mark.parametrize("n", [5, 80])  # one leaf, or a split tree
def test_an_index_in_a_cycle_with_its_metric_is_collected(n):
    index = _zelk.NearestNeighborsGNAT()

    def closure(a, b):
        index.size  # the metric refers back to the index
        return math.dist(a, b)

    index.set_distance_function(closure)
    index.add_list([[float(i), 0.0] for i in range(n)])
    alive_index, alive_metric = weakref.ref(index), weakref.ref(closure)
    del index, closure
    gc.collect()
    assert alive_index() is None and alive_metric() is None


def test_handles_outlive_a_collected_index():
    index, handles = build(120)
    del index
    gc.collect()
    assert [len(h) for h in handles[:3]] == [2, 2, 2]


def resident_pages():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])


def test_memory_stays_flat_over_build_query_save_load_delete_cycles(tmp_path):
    path = str(tmp_path / "cycle.txt")

    def cycle(seed):
        index, handles = build(200, seed)
        for h in handles[::7]:
            index.remove(h)
        index.nearest_k([0.5, 0.5], 10)
        index.save(path)
        other = _zelk.NearestNeighborsGNAT()
        other.set_distance_function(metric)
        other.load(path)
        other.nearest([0.1, 0.1])
        del index, other, handles

    for seed in range(30):  # warm-up: allocator pools, NumPy caches
        cycle(seed)
    gc.collect()
    start = resident_pages()
    for seed in range(300):
        cycle(seed)
    gc.collect()
    grown_kib = (resident_pages() - start) * os.sysconf("SC_PAGE_SIZE") / 1024
    assert grown_kib < 2048, f"resident size grew by {grown_kib:.0f} KiB"
