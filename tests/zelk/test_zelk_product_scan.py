"""A batch's scan with its candidates from a matrix product: the tree's answers and the kernel's distances, bit for bit."""

import threading

import numpy as np
import pytest

import zelk
from zelk import _blas, metrics
from zelk_helpers import brute_rows

N = 2600  # past the size from which a batch may scan


def brute(metric, points, query, k=None, r=None):
    return brute_rows(metric, points, range(len(points)), query, k=k, r=r)


def whole(rng, dim, scale=1.0):
    # Few whole coordinates: duplicates and equal distances everywhere, ties by id on every row.
    return rng.integers(1, 4, size=(N, dim)).astype(np.float64) * scale


def near(rng, dim, scale=1.0):
    # A few centres, each copied with changes in the last digits: the products cancel, the margin decides.
    centres = rng.random((5, dim)) + 0.5
    points = centres[rng.integers(0, 5, N)]
    return (points * (1.0 + rng.integers(-3, 4, size=points.shape) * 2.0**-50)) * scale


def uniform(rng, dim, scale=1.0):
    return (rng.random((N, dim)) + 0.01) * scale


def speckled(rng, dim, scale=1.0):
    # A single-precision model's rows hold values near 2**-126, and 0; some rows are far larger or smaller.
    points = uniform(rng, dim, scale)
    points[rng.random(points.shape) < 0.1] = 1.2e-38
    points[rng.random(points.shape) < 0.05] = -3e-300
    points[rng.random(points.shape) < 0.05] = 0.0
    points[rng.integers(0, N, 40)] *= 1e30
    points[rng.integers(0, N, 40)] *= 1e-30
    return points


DATA = [  # (metric, make, dim, scale)
    ("euclidean", whole, 40, 1.0),
    ("angular", whole, 40, 1.0),
    ("euclidean", near, 24, 1.0),
    ("angular", near, 24, 1.0),
    ("euclidean", uniform, 30, 1e-150),
    ("euclidean", uniform, 30, 1e150),
    ("angular", uniform, 30, 1e150),
    (metrics.minkowski(2), uniform, 33, 1.0),
    ("euclidean", speckled, 48, 1.0),
    ("angular", speckled, 48, 1.0),
]


@pytest.fixture(params=[True, False], ids=["product", "plain"])
def blas(request):
    assert _blas.available(), "the BLAS of the run-time dependencies did not load"
    _blas.switch(request.param)
    yield request.param
    _blas.switch(True)


@pytest.mark.parametrize(("metric", "make", "dim", "scale"), DATA, ids=lambda v: getattr(v, "__name__", str(v)))
def test_batches_are_the_tree_and_brute_force(blas, metric, make, dim, scale):
    rng = np.random.default_rng([dim, int(np.log10(scale)) + 200])
    points = make(rng, dim, scale)
    queries = np.vstack([make(rng, dim, scale)[:60], points[:4], points[100:102] * (1.0 + 2.0**-48)])
    index = zelk.Index(metric, **metrics.get(metric).tree_defaults)
    index.add_many(points)
    for k, workers in ((1, 1), (10, 4)):  # on threads, each a share of the points
        distances, ids = index.query_many(queries, k, workers=workers)
        for row in (0, 1, 33, 59, 60, 61, 64, 65):
            expected = brute(metric, points, queries[row], k=k)
            assert (distances[row].tolist(), ids[row].tolist()) == expected, (k, row)
            single = index.query(queries[row], k)
            assert (single[0].tolist(), single[1].tolist()) == expected
    radius = float(np.quantile(metrics.get(metric).distances(queries[0], points), 0.02))
    within = index.query_radius_many(queries, radius, workers=3)
    for row in (0, 33, 60, 65):
        assert (within[row][0].tolist(), within[row][1].tolist()) == brute(metric, points, queries[row], r=radius)


@pytest.mark.parametrize("metric", ["euclidean", "angular"])
def test_more_neighbours_than_points_and_removed_points(blas, metric):
    rng = np.random.default_rng(3)
    points = whole(rng, 40)
    index = zelk.Index(metric)
    index.add_many(points)
    removed = rng.choice(N, 200, replace=False)
    for i in removed.tolist():
        index.remove(i)
    live = np.setdiff1d(np.arange(N), removed)
    queries = whole(rng, 40)[:40]
    distances, ids = index.query_many(queries, N + 5, workers=2)
    for row in (0, 39):
        expected = brute(metric, points[live], queries[row])
        assert distances[row, : len(live)].tolist() == expected[0]
        assert ids[row, : len(live)].tolist() == live[expected[1]].tolist()
        assert np.isinf(distances[row, len(live) :]).all() and (ids[row, len(live) :] == -1).all()


def test_batches_on_several_threads_at_once_agree():
    # The library's products run on the calling threads at the same time.
    rng = np.random.default_rng(5)
    points = uniform(rng, 64)
    index = zelk.Index("euclidean")
    index.add_many(points)
    queries = uniform(rng, 64)[:200]
    expected = index.query_many(queries, 5)
    answers = [None] * 4

    def ask(slot):
        answers[slot] = index.query_many(queries, 5, workers=3)

    threads = [threading.Thread(target=ask, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for distances, ids in answers:
        assert distances.tolist() == expected[0].tolist() and ids.tolist() == expected[1].tolist()


@pytest.fixture(scope="module")
def grid_index():
    # Enough points for many stretches on many threads; whole coordinates tie everywhere, so a seeded
    # or shared bound a hair too small loses a tie's lower id.
    rng = np.random.default_rng(11)
    points = rng.integers(0, 5, size=(9000, 20)).astype(np.float64)
    index = zelk.Index("euclidean")
    index.add_many(points)
    queries = np.vstack([rng.integers(0, 5, size=(150, 20)).astype(np.float64), points[:10] + 0.5])
    expected = {k: [brute(metrics.euclidean, points, query, k=k) for query in queries] for k in (1, 10)}
    return index, queries, expected


@pytest.mark.parametrize("workers", [1, 2, 4, 15])
@pytest.mark.parametrize("k", [1, 10])
def test_every_query_on_any_number_of_threads_is_brute_force(blas, grid_index, workers, k):
    index, queries, expected = grid_index
    distances, ids = index.query_many(queries, k, workers=workers)
    for row in range(len(queries)):
        assert (distances[row].tolist(), ids[row].tolist()) == expected[k][row], row


def test_changes_between_batches_are_seen(blas, tmp_path):
    # A batch of an index whose last batch scanned must see every change made since.
    rng = np.random.default_rng(12)
    points = uniform(rng, 32)
    queries = uniform(rng, 32)[:80]
    index = zelk.Index("euclidean")
    index.add_many(points)
    live = dict(enumerate(points))

    def check():
        distances, ids = index.query_many(queries, 3, workers=4)
        rows = np.array(list(live.values()))
        names = np.array(list(live))
        for row in (0, 40, 79):
            d, at = brute(metrics.euclidean, rows, queries[row], k=3)
            assert (distances[row].tolist(), ids[row].tolist()) == (d, names[at].tolist()), row

    check()
    for i, added in zip(index.add_many(queries[:40] * (1 + 2.0**-40)), queries[:40] * (1 + 2.0**-40)):
        live[int(i)] = added
    check()
    for i in list(live)[:2000]:  # past the removals that trigger a purge
        index.remove(i)
        del live[i]
    check()
    index.save(tmp_path / "index")
    index = zelk.Index.load(tmp_path / "index", "euclidean")
    check()
    for i, added in zip(index.add_many(points[:600]), points[:600]):
        live[int(i)] = added
    check()
