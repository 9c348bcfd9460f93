"""The sharded index on a real cluster of worker processes, against one zelk.Index."""

import ctypes
import errno
import fractions
import hashlib
import io
import json
import math
import os
import stat
import subprocess
import sys
import threading
import zipfile

import cloudpickle
import numpy as np
import pytest
from distributed import Client, LocalCluster

import zelk
import zelk.dask
from zelk.dask import ShardedIndex, ShardsLostError

from dask_helpers import (  # noqa: I001
    WAIT, assert_same_answers, both, change_both, kill_worker_of, levenshtein, shards_on_workers, words,
)

# The workers cannot import this module: its metrics travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])
LOCK = threading.Lock()  # nothing that holds one can travel to a worker
# A compiled function of this process: its address means nothing on a worker.
L1 = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                      ctypes.c_ssize_t)(lambda a, b, n: sum(abs(a[i] - b[i]) for i in range(n)))


def norm(a, b):
    return float(np.linalg.norm(a - b))


def absolute(a, b):
    return abs(a - b)


def tuples(rng, n):
    return [tuple(rng.random() for _ in range(3)) for _ in range(n)]


def arrays(rng, n):
    return np.array(tuples(rng, n))  # a 2-D array: its rows become points


def small_ints(rng, n):
    return [rng.randint(0, 12) for _ in range(n)]  # many ties


def clusters(a, b):
    """An extended metric: |x - y| within a cluster (the first coordinate), +inf between clusters."""
    return abs(a[1] - b[1]) if a[0] == b[0] else math.inf


def huge(a, b):
    """Values up to the largest double; those of four units or more overflow to +inf."""
    return 2.0**1022 * (abs(a[0] - b[0]) + abs(a[1] - b[1]))


def clustered(rng, n):
    return [(rng.randint(0, 4), rng.randint(0, 20)) for _ in range(n)]


def close_pairs(rng, n):
    return [(rng.randint(0, 3), rng.randint(0, 3)) for _ in range(n)]


SPACES = {  # name: (metric, points)
    "words under Levenshtein": (levenshtein, words),
    "tuples under math.dist": (math.dist, tuples),
    "NumPy rows under a norm": (norm, arrays),
    "integers with many ties": (absolute, small_ints),
    "clusters at infinite distance": (clusters, clustered),
    "distances at the largest doubles": (huge, close_pairs),
    # Compiled metrics, by name, object and description: the shards hold the points in C++.
    "NumPy rows under euclidean": ("euclidean", arrays),
    "words under compiled levenshtein": (zelk.metrics.levenshtein, words),
    "tuples under minkowski 3": ({"name": "minkowski", "p": 3}, tuples),
}
KS = [1, 7, 500]


@pytest.mark.parametrize("space", SPACES)
def test_answers_equal_one_index(client, rng, space):
    metric, make = SPACES[space]
    sharded, single = both(client, metric, make(rng, 300))
    queries = make(rng, 12)
    for k in KS:
        assert_same_answers(sharded, single, queries, k)
    change_both(sharded, single, list(make(rng, 9)), rng.sample(range(309), 30) + [3, 3, 10**6])
    for k in KS:
        assert_same_answers(sharded, single, queries, k)
    sharded.close()


@pytest.mark.parametrize(("space", "replicas", "placement"), [
    ("words under Levenshtein", 2, "pivots"),
    ("integers with many ties", 2, "pivots"),
    ("words under Levenshtein", 1, "round-robin"),
    ("tuples under math.dist", 2, "round-robin"),
    ("NumPy rows under euclidean", 2, "round-robin"),
    ("words under compiled levenshtein", 2, "pivots"),
])
def test_copies_and_round_robin_answer_like_one_index(client, rng, space, replicas, placement):
    metric, make = SPACES[space]
    sharded, single = both(client, metric, make(rng, 200), shards=2, replicas=replicas, placement=placement)
    assert sharded.placement == placement
    change_both(sharded, single, list(make(rng, 5)), rng.sample(range(205), 20))
    queries = make(rng, 13)
    for k in KS:
        assert_same_answers(sharded, single, queries, k)
    sharded.close()


@pytest.mark.parametrize(("n", "shards"), [(0, 3), (2, 5), (1, 1)])
def test_fewer_points_than_shards(client, rng, n, shards):
    sharded, single = both(client, math.dist, tuples(rng, n), shards=shards)
    assert_same_answers(sharded, single, tuples(rng, 3), 4)
    assert sharded.query_many([], 2)[0].shape == (0, 2)
    sharded.close()


@pytest.mark.parametrize("placement", ["pivots", "round-robin"])
def test_save_and_load_on_another_number_of_workers(client, rng, tmp_path, placement):
    sharded, single = both(client, levenshtein, words(rng, 250), shards=5, placement=placement)
    change_both(sharded, single, words(rng, 5), range(0, 250, 7))
    sharded.save(tmp_path / "words")
    queries = words(rng, 10)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as other, \
            Client(other, timeout=WAIT) as other_client:
        loaded = ShardedIndex.load(other_client, tmp_path / "words", levenshtein, replicas=2)
        assert (len(loaded), loaded.shards, loaded.replicas, loaded.placement) == (len(single), 5, 2, placement)
        for k in KS:
            assert_same_answers(loaded, single, queries, k)
        # Ids saved are ids still: removals and additions go on as on one index.
        for index in (loaded, single):
            index.remove(1)
            index.remove(251)
        change_both(loaded, single, words(rng, 4), [2, 3, 0])
        assert_same_answers(loaded, single, queries, 7)
    sharded.close()


def test_failed_batch_leaves_nothing(client, rng):
    def picky(a, b):
        if "boom" in (a, b):
            raise ArithmeticError("no distance to boom")
        return levenshtein(a, b)

    # Small leaves: every insertion meets pivots, so the metric sees the bad point on its shard.
    sharded, single = both(client, picky, words(rng, 100), leaf_size=4)
    batch = words(rng, 30)
    batch[17] = "boom"
    for index in (sharded, single):
        with pytest.raises(ArithmeticError, match="no distance to boom"):
            index.add_many(batch)
    assert len(sharded) == len(single) == 100
    assert_same_answers(sharded, single, words(rng, 8), 7)
    # The failed call left nothing, not even a gap in the ids (one index may skip some).
    untouched = zelk.Index(picky, leaf_size=4)
    untouched.add_many(single[i] for i in range(100))
    change_both(sharded, untouched, ["abc", "boo"], [5])
    assert_same_answers(sharded, untouched, words(rng, 8), 7)
    sharded.close()


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda s: s.query("ab", -1), ValueError, "k"),
    (lambda s: s.query_many(["ab"], 1.5), ValueError, "k"),
    (lambda s: s.query_many(["ab"], 2**32), ValueError, "k must be at most 4294967295"),
    (lambda s: s.query_radius("ab", float("nan")), ValueError, "r"),
    (lambda s: s.remove("3"), TypeError, "str"),
    (lambda s: s.query(threading.Lock()), TypeError, "cannot be sent to the workers"),
    (lambda s: s.add_many(["ab", threading.Lock()]), TypeError, "cannot be sent to the workers"),
])
def test_bad_arguments_change_nothing(client, rng, call, error, match):
    sharded, single = both(client, levenshtein, words(rng, 40), shards=3)
    with pytest.raises(error, match=match):
        call(sharded)
    assert_same_answers(sharded, single, words(rng, 3), 5)
    sharded.close()


@pytest.mark.parametrize(("make", "error", "match"), [
    (lambda c: ShardedIndex(c, 3), TypeError, "callable"),
    (lambda c: ShardedIndex(c, "not callable"), ValueError, "unknown metric"),
    (lambda c: ShardedIndex(c, {"name": "minkowski", "p": 0.5}), ValueError, "minkowski"),
    (lambda c: ShardedIndex(c, zelk.metrics.compiled(L1)), TypeError, "Python callable, or a built-in metric"),
    (lambda c: ShardedIndex(c, math.dist, shards=0), ValueError, "shards"),
    (lambda c: ShardedIndex(c, math.dist, replicas=0), ValueError, "replicas"),
    (lambda c: ShardedIndex(c, math.dist, placement="random"), ValueError, "placement"),
    (lambda c: ShardedIndex(c, lambda a, b: (LOCK, 0.0)[1]), TypeError, "cannot be sent"),
    (lambda c: ShardedIndex(c, math.dist, degree="eight"), TypeError, "degree"),
    (lambda c: ShardedIndex("tcp://127.0.0.1:8786", math.dist), TypeError, "client"),
])
def test_bad_construction(client, make, error, match):
    before = shards_on_workers(client)
    with pytest.raises(error, match=match):
        make(client)
    assert shards_on_workers(client) == before


COMPILED_REFUSALS = [  # (metric, make, points, placement, call, error, match)
    ("euclidean", tuples, 40, "pivots", lambda s: s.add((0.5, 0.5)), ValueError, "equal length, got 3 and 2"),
    # Without pivots, only a point the index holds tells the length: shard 2 is empty and would take any.
    ("euclidean", tuples, 2, "round-robin", lambda s: s.add((1.0, 2.0, 3.0, 4.0)), ValueError, "equal length"),
    ("euclidean", tuples, 40, "round-robin", lambda s: s.add_many(np.ones((6, 4))), ValueError, "equal length"),
    ("euclidean", tuples, 40, "pivots", lambda s: s.add_many([(0.1, 0.2, 0.3), (0.1, math.nan, 0.3)]), ValueError,
     "nan"),
    ("euclidean", tuples, 40, "round-robin", lambda s: s.query_many(np.ones((2, 2)), 3), ValueError, "equal length"),
    ("euclidean", tuples, 40, "round-robin", lambda s: s.query_radius("abc", 1.0), TypeError, "numbers"),
    ("levenshtein", words, 40, "round-robin", lambda s: s.add_many(["ab", 3]), TypeError, "needs a str"),
    ("levenshtein", words, 40, "pivots", lambda s: s.add(b"ab"), TypeError, "needs a str"),
    ("levenshtein", words, 40, "pivots", lambda s: s.query_many(["ab", None], 2), TypeError, "needs a str"),
]


@pytest.mark.parametrize(("metric", "make", "n", "placement", "call", "error", "match"), COMPILED_REFUSALS)
def test_points_a_compiled_metric_refuses_change_nothing(client, rng, metric, make, n, placement, call, error, match):
    sharded, single = both(client, metric, make(rng, n), shards=3, placement=placement)
    with pytest.raises(error, match=match):
        call(sharded)
    assert len(sharded) == n
    change_both(sharded, single, make(rng, 3), [0])
    assert_same_answers(sharded, single, make(rng, 3), 5)
    sharded.close()


def test_the_client_keeps_copies_of_the_points_under_a_compiled_metric(client, rng):
    points = [list(point) for point in tuples(rng, 200)]
    sharded, single = both(client, "euclidean", points, shards=4)
    for point in points:  # moves the user's objects, and pivots that were them would move too
        point[:] = [10.0, 10.0, 10.0]
    assert_same_answers(sharded, single, tuples(rng, 10), 5)
    sharded.close()


def test_close_frees_the_workers(client, rng):
    before = shards_on_workers(client)
    with ShardedIndex(client, math.dist, shards=4) as sharded:
        sharded.add_many(tuples(rng, 20))
        assert shards_on_workers(client) == before + 4
    assert shards_on_workers(client) == before
    with pytest.raises(RuntimeError, match="closed"):
        sharded.query((0, 0, 0))


@pytest.mark.parametrize(("space", "saved", "replicas"), [
    ("words under Levenshtein", True, 1),
    ("words under Levenshtein", False, 2),
    # The log replays batches that travelled as arrays of rows.
    ("NumPy rows under euclidean", False, 1),
], ids=["saved before", "never saved, copies", "compiled, never saved"])
def test_lost_worker_is_named_then_restored(client, rng, tmp_path, space, saved, replicas):
    metric, make = SPACES[space]
    sharded, single = both(client, metric, make(rng, 200), shards=4, replicas=replicas)
    if saved:
        change_both(sharded, single, make(rng, 3), [4, 9])
        sharded.save(tmp_path)
    change_both(sharded, single, make(rng, 6), [0, 1, 2, 201])
    sharded.add_many(batch := make(rng, 20))
    single.add_many(batch)
    query = make(rng, 1)
    lost = kill_worker_of(client, sharded, 1)
    for call in (lambda: sharded.query_many(query, 3), lambda: sharded.add(query[0]),
                 lambda: sharded.remove(7), lambda: sharded.save(tmp_path / "other")):
        with pytest.raises(ShardsLostError, match=rf"shards \[{', '.join(map(str, lost))}\] of 4") as caught:
            call()
        assert caught.value.shards == tuple(lost)
    assert len(sharded) == len(single)
    client.wait_for_workers(3, timeout=WAIT)
    assert sharded.restore() == tuple(lost)
    assert sharded.restore() == ()
    assert_same_answers(sharded, single, make(rng, 10), 7)
    change_both(sharded, single, make(rng, 2), [5, 6])
    assert_same_answers(sharded, single, make(rng, 10), 7)
    sharded.close()


def read_manifest(directory):
    return json.loads((directory / "manifest.json").read_text())


@pytest.mark.parametrize(("metric", "make", "n", "placement", "wrong"), [
    ("euclidean", arrays, 150, "pivots", (0.5, 0.5)),
    # No pivots, and shard 2 empty: the loaded index learns the vectors' length from another shard.
    ({"name": "minkowski", "p": 3}, tuples, 2, "round-robin", (0.5, 0.5, 0.5, 0.5)),
    (zelk.metrics.levenshtein, words, 150, "round-robin", 7),
])
def test_a_compiled_metric_is_saved_by_its_description(client, rng, tmp_path, metric, make, n, placement, wrong):
    sharded, single = both(client, metric, make(rng, n), shards=3, placement=placement)
    sharded.save(tmp_path)
    sharded.close()
    resolved = zelk.metrics.get(metric)
    assert read_manifest(tmp_path)["metric"] == resolved.description
    queries = make(rng, 5)
    for given in (None, metric, resolved.description):
        loaded = ShardedIndex.load(client, tmp_path, given)
        assert_same_answers(loaded, single, queries, 4)
        loaded.close()
    loaded = ShardedIndex.load(client, tmp_path)
    with pytest.raises((TypeError, ValueError), match="equal length|needs a str"):
        loaded.add(wrong)
    change_both(loaded, single, make(rng, 3), [1, 2])
    assert_same_answers(loaded, single, queries, 4)
    loaded.close()


@pytest.mark.parametrize(("saved", "given", "error", "match"), [
    ("euclidean", "manhattan", ValueError, r"saved with metric \{'name': 'euclidean'\}, not 'manhattan'"),
    ("euclidean", {"name": "minkowski", "p": 4}, ValueError, "saved with metric"),
    ("euclidean", math.dist, ValueError, "saved with metric"),
    (math.dist, zelk.metrics.euclidean, ValueError, "saved with a Python metric"),
    (math.dist, None, TypeError, "saved with a Python metric, which load needs"),
])
def test_load_refuses_a_metric_other_than_the_saved_one(client, rng, tmp_path, saved, given, error, match):
    sharded, _ = both(client, saved, tuples(rng, 30), shards=2)
    sharded.save(tmp_path)
    sharded.close()
    before = shards_on_workers(client)
    with pytest.raises(error, match=match):
        ShardedIndex.load(client, tmp_path, given)
    assert shards_on_workers(client) == before


def test_a_manifest_that_is_a_fifo_is_neither_replaced_nor_read(client, rng, tmp_path):
    sharded, single = both(client, levenshtein, words(rng, 30), shards=2)
    manifest = tmp_path / "manifest.json"
    os.mkfifo(manifest)
    with pytest.raises(OSError, match="manifest.json' is a FIFO, not a regular file"):
        sharded.save(tmp_path)
    # A read would wait for a writer for ever.
    with pytest.raises(OSError, match="is a FIFO"):
        ShardedIndex.load(client, tmp_path, levenshtein)
    assert stat.S_ISFIFO(os.stat(manifest).st_mode) and os.listdir(tmp_path) == ["manifest.json"]
    assert_same_answers(sharded, single, words(rng, 3), 5)
    sharded.close()


def test_failed_save_keeps_the_previous_one(client, rng, tmp_path):
    sharded, single = both(client, levenshtein, words(rng, 120), shards=4)
    sharded.save(tmp_path)
    first = read_manifest(tmp_path)
    sharded.add_many(words(rng, 30))
    victim = sharded._cluster.placements[2].address

    def break_saving():
        def failing_save(self, path):
            raise OSError(28, "No space left on device")
        zelk.Index._real_save, zelk.Index.save = zelk.Index.save, failing_save

    def mend_saving():
        zelk.Index.save = zelk.Index._real_save

    client.run(break_saving, workers=[victim])
    try:
        with pytest.raises(OSError, match="No space left"):
            sharded.save(tmp_path)
    finally:
        client.run(mend_saving, workers=[victim])
    assert read_manifest(tmp_path) == first
    assert sorted(os.listdir(tmp_path)) == sorted(["manifest.json", first["generation"]])
    loaded = ShardedIndex.load(client, tmp_path, levenshtein)
    assert_same_answers(loaded, single, words(rng, 6), 5)
    loaded.close()
    # The index itself is as it was, and saves again.
    assert len(sharded) == 150
    sharded.save(tmp_path)
    assert read_manifest(tmp_path)["size"] == 150
    assert len(os.listdir(tmp_path)) == 2
    sharded.close()


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), OSError(errno.EIO, "Input/output error")],
                         ids=["interrupted", "EIO"])
def test_a_failure_after_the_manifest_rename_leaves_the_new_save(client, rng, tmp_path, monkeypatch, failure):
    sharded, single = both(client, levenshtein, words(rng, 100), shards=3)
    sharded.save(tmp_path)
    change_both(sharded, single, words(rng, 10), [])
    real_fsync = os.fsync

    def fsync(fd):
        # Only the sync of the save's own directory, which follows the manifest's rename.
        if os.readlink(f"/proc/self/fd/{fd}") == os.path.realpath(tmp_path):
            raise failure
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    try:
        sharded.save(tmp_path)
    except (KeyboardInterrupt, OSError):
        pass
    monkeypatch.undo()
    assert read_manifest(tmp_path)["size"] == 110
    loaded = ShardedIndex.load(client, tmp_path, levenshtein)
    assert_same_answers(loaded, single, words(rng, 6), 5)
    loaded.close()
    # The index goes on, restores from what it knows, and saves again.
    change_both(sharded, single, words(rng, 3), [0])
    sharded.save(tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted(["manifest.json", read_manifest(tmp_path)["generation"]])
    sharded.close()


def test_a_closed_client_is_a_clear_error_and_close_still_frees(cluster, client, rng):
    before = shards_on_workers(client)
    own = Client(cluster, timeout=WAIT, set_as_default=False)
    sharded = ShardedIndex(own, levenshtein, shards=3)
    sharded.add_many(words(rng, 30))
    own.close()
    for call in (lambda: sharded.add("ab"), lambda: sharded.add_many(["ab"]), lambda: sharded.remove(1),
                 lambda: sharded.query("ab"), lambda: sharded.query_many(["ab"]), lambda: sharded.query_radius("ab", 1),
                 lambda: sharded.save("never"), sharded.restore, lambda: ShardedIndex(own, levenshtein)):
        with pytest.raises(RuntimeError, match="client .* closed"):
            call()
    sharded.close()
    assert shards_on_workers(client) == before
    sharded.close()


def damage_manifest(edit):
    def damage(directory):
        manifest = read_manifest(directory)
        edit(manifest)
        (directory / "manifest.json").write_text(json.dumps(manifest))
    return damage


def damage_file(name):
    def damage(directory):
        path = directory / read_manifest(directory)["generation"] / name
        data = bytearray(path.read_bytes())
        data[-1] ^= 1
        path.write_bytes(bytes(data))
    return damage


damage_shard_file = damage_file("shard-00001.ids.npy")


def rewrite_partition(rewrite):
    """Replaces the partition's bytes by rewrite(bytes) and the checksum with them, as a deliberate edit would."""
    def damage(directory):
        manifest = read_manifest(directory)
        path = directory / manifest["generation"] / "partition.npz"
        path.write_bytes(rewrite(path.read_bytes()))
        manifest["partition"]["sha256"]["partition.npz"] = hashlib.sha256(path.read_bytes()).hexdigest()
        (directory / "manifest.json").write_text(json.dumps(manifest))
    return damage


def edit_partition(edit):
    """Changes the partition's numbers, as a deliberate edit would."""
    def rewrite(data):
        with np.load(io.BytesIO(data)) as saved:
            fields = dict(saved)
        edit(fields)
        out = io.BytesIO()
        np.savez(out, **fields)
        return out.getvalue()
    return rewrite_partition(rewrite)


def replace_member(member, data):
    """Rewrites the partition with one member's bytes replaced (None: left out)."""
    def rewrite(old):
        with zipfile.ZipFile(io.BytesIO(old)) as archive:
            members = {name: archive.read(name) for name in archive.namelist()}
        members[member] = data
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as archive:
            for name, content in members.items():
                if content is not None:
                    archive.writestr(name, content)
        return out.getvalue()
    return rewrite_partition(rewrite)


def npy_header(shape):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return header.getvalue()


def swap_shards(manifest):
    manifest["shards"][0], manifest["shards"][1] = manifest["shards"][1], manifest["shards"][0]


def empty_range(fields):
    fields["low"][:, 1], fields["high"][:, 1] = np.inf, -np.inf


DAMAGES = {  # name: (damage, message)
    "not JSON": (lambda d: (d / "manifest.json").write_text("{"), "not JSON"),
    "nested deeply": (lambda d: (d / "manifest.json").write_text("[" * 100_000 + "]" * 100_000), "nested more than"),
    "a number of 5000 digits": (lambda d: (d / "manifest.json").write_text('{"size": ' + "7" * 5000 + "}"),
                                "manifest.json: .*digits"),
    "another format": (damage_manifest(lambda m: m.update(format="x")), "format"),
    "a metric that is no description": (damage_manifest(lambda m: m.update(metric="euclidean")), "description"),
    "a newer version": (damage_manifest(lambda m: m.update(version=3)), "version"),
    "a path out of the save": (damage_manifest(lambda m: m["shards"][0].update(index="../x")), "shard 0"),
    "sizes that do not add up": (damage_manifest(lambda m: m.update(size=m["size"] + 1)), "size"),
    "a changed shard file": (damage_shard_file, "shard-00001.ids.npy"),
    "a changed partition": (damage_file("partition.npz"), "partition.npz"),
    "changed pivots": (damage_file("pivots.zelk"), "pivots.zelk"),
    "two shards swapped": (damage_manifest(swap_shards), "shard 0: expected the files shard-00000"),
    "ranges that are not a number": (edit_partition(lambda f: f["low"].fill(np.nan)), "partition.npz: distance ranges"),
    "reversed ranges": (edit_partition(lambda f: f.update(low=f["high"] + 1)), "partition.npz: distance ranges"),
    "a held shard's range emptied": (edit_partition(empty_range), "partition.npz: distance ranges"),
    "a partition that is not an archive": (rewrite_partition(lambda data: data[:100]),
                                           "partition.npz is not the numbers of a partition"),
    "a partition without its weights": (replace_member("weights.npy", None), "partition.npz: .*no weights"),
    "weights claiming 2**40 rows": (replace_member("weights.npy", npy_header((2**40,))),
                                    "partition.npz: weights: the npy header claims shape"),
    "weights of another shape": (replace_member("weights.npy", npy_header((1, 2)) + bytes(16)),
                                 "partition.npz: expected weights"),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_load_refuses_a_damaged_save(client, rng, tmp_path, damage):
    sharded, _ = both(client, levenshtein, words(rng, 60), shards=3)
    sharded.save(tmp_path)
    sharded.close()
    edit, message = DAMAGES[damage]
    edit(tmp_path)
    before = shards_on_workers(client)
    with pytest.raises(ValueError, match=message):
        ShardedIndex.load(client, tmp_path, levenshtein)
    assert shards_on_workers(client) == before


@pytest.mark.parametrize(("code", "expect"), [
    ("import zelk; print('ok')", "ok"),
    ("import zelk.dask", "zelk[dask]"),
])
def test_import_without_dask(code, expect):
    blocked = "import sys; sys.modules['dask'] = sys.modules['distributed'] = None; "
    done = subprocess.run([sys.executable, "-c", blocked + code], capture_output=True, text=True, timeout=WAIT)
    assert expect in done.stdout + done.stderr


def test_pickled_points_load_only_when_allowed(client, rng, tmp_path):
    points = [fractions.Fraction(rng.randint(0, 99), rng.randint(1, 9)) for _ in range(80)]
    sharded, single = both(client, absolute, points, shards=3)
    sharded.save(tmp_path)
    sharded.close()
    before = shards_on_workers(client)
    with pytest.raises(ValueError, match="pickle"):
        ShardedIndex.load(client, tmp_path, absolute)
    assert shards_on_workers(client) == before
    loaded = ShardedIndex.load(client, tmp_path, absolute, allow_pickle=True)
    assert_same_answers(loaded, single, points[:4], 5)
    loaded.close()


def test_saves_of_the_first_version_still_load(client, rng, tmp_path):
    """They placed point i on shard i % shards and had no partition: they load, and go on, round-robin."""
    sharded, single = both(client, levenshtein, words(rng, 90), shards=3)
    sharded.save(tmp_path)
    sharded.close()
    damage_manifest(lambda m: (m.pop("partition"), m.update(version=1)))(tmp_path)
    loaded = ShardedIndex.load(client, tmp_path, levenshtein)
    assert loaded.placement == "round-robin"
    assert_same_answers(loaded, single, words(rng, 6), 5)
    batch = words(rng, 200)
    assert np.array_equal(loaded.add_many(batch), single.add_many(batch))
    change_both(loaded, single, words(rng, 3), [0, 5, 95])
    assert_same_answers(loaded, single, words(rng, 6), 5)
    loaded.close()
