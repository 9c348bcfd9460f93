"""progress=True: a bar counted in calls of the metric that moves during a batch, and nothing when off."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tqdm.auto

import zelk


class RecordingBar(tqdm.auto.tqdm):
    """A bar that keeps every (count, total) it shows; the last one made is the class's."""

    last = None

    def __init__(self, *args, **kwargs):
        kwargs["disable"] = False
        super().__init__(*args, **kwargs)
        self.shown = []
        self.closed = False
        RecordingBar.last = self

    def update(self, n=1):
        super().update(n)
        self.shown.append((self.n, self.total))

    def close(self):
        self.closed = True
        super().close()


@pytest.fixture
def bar(monkeypatch):
    monkeypatch.setattr(tqdm.auto, "tqdm", RecordingBar)
    RecordingBar.last = None
    return RecordingBar


class Counted:
    """math.dist, counting its calls and noting who called it."""

    def __init__(self, fail_at=None):
        self.calls = 0
        self.callers = set()
        self.fail_at = fail_at

    def __call__(self, a, b):
        self.calls += 1
        self.callers.add(sys._getframe(1).f_code.co_name)
        if self.calls == self.fail_at:
            raise ZeroDivisionError("metric failed")
        return math.dist(a, b)


POINTS = np.random.default_rng(7).random((3000, 3))

BATCHES = [  # (points stored before, points in the batch)
    (0, 3000),  # one bulk load
    (500, 1500),  # one add per point
]


@pytest.mark.parametrize(("before", "count"), BATCHES)
def test_add_many_counts_every_call(bar, before, count):
    metric = Counted()
    index = zelk.Index(metric)
    index.add_many(POINTS[:before])
    metric.calls = 0
    index.add_many(POINTS[before:before + count], progress=True)
    shown = bar.last.shown
    assert bar.last.closed
    assert shown[-1] == (metric.calls, metric.calls)  # complete at the end
    moving = [n for n, _ in shown[:-1]]
    assert len(moving) > 10 and moving == sorted(moving)  # it moved during the batch
    # The estimate is the total until the count outgrows it: within a factor of two here.
    assert 0.5 < shown[0][1] / metric.calls < 2


def test_query_many_estimates_from_the_rows_done(bar):
    metric = Counted()
    index = zelk.Index(metric)
    index.add_many(POINTS)
    metric.calls = 0
    index.query_many(POINTS[:200] + 0.01, k=3, progress=True)
    shown = bar.last.shown
    assert shown[-1] == (metric.calls, metric.calls)
    halfway = [total for n, total in shown if metric.calls / 3 < n < 2 * metric.calls / 3]
    assert halfway and all(0.7 < total / metric.calls < 1.3 for total in halfway)


def test_progress_answers_like_no_progress(bar):
    index = zelk.Index(math.dist)
    ids = index.add_many(POINTS[:1000], progress=True)
    plain = zelk.Index(math.dist)
    assert ids.tolist() == plain.add_many(POINTS[:1000]).tolist()
    for got, expected in zip(index.query_many(POINTS[::7], k=4, progress=True), plain.query_many(POINTS[::7], k=4)):
        assert got.tolist() == expected.tolist()


def test_off_the_metric_is_called_directly(bar):
    metric = Counted()
    index = zelk.Index(metric)
    index.add_many(POINTS[:500])
    index.query_many(POINTS[:10])
    assert bar.last is None
    on = Counted()
    index = zelk.Index(on)
    index.add_many(POINTS[:500], progress=True)
    # The counting wrapper is between zelk and the metric only while a batch shows progress; otherwise
    # the engine calls the metric directly from the method of zelk.Index.
    assert metric.callers == {"add_many", "query_many"} and on.callers == {"counted"}
    on.callers.clear()
    index.query(POINTS[0], k=2)
    assert on.callers == {"query"}


def test_off_tqdm_is_not_even_imported():
    script = textwrap.dedent("""
        import math, sys
        import zelk
        index = zelk.Index(math.dist)
        index.add_many([(float(i), 0.0) for i in range(300)])
        index.query_many([(0.5, 0.5)], k=2)
        assert "tqdm" not in sys.modules, "tqdm was imported"
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_a_failing_metric_closes_the_bar_and_restores_the_metric(bar):
    metric = Counted()
    index = zelk.Index(metric)
    index.add_many(POINTS[:100])
    metric.fail_at = metric.calls + 700
    with pytest.raises(ZeroDivisionError, match="metric failed"):
        index.add_many(POINTS[100:1000], progress=True)
    assert bar.last.closed
    assert len(index) == 100
    metric.callers.clear()
    index.query(POINTS[0])
    assert metric.callers == {"query"}


def test_without_tqdm_progress_is_a_clear_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    index = zelk.Index(math.dist)
    index.add(POINTS[0])
    for call in (lambda: index.add_many(POINTS[1:50], progress=True),
                 lambda: index.query_many(POINTS[:5], progress=True)):
        with pytest.raises(ImportError, match=r"pip install 'zelk\[progress\]'"):
            call()
    assert len(index) == 1
    assert index.add_many(POINTS[1:50]).tolist() == list(range(1, 50))


# Batches of rows of uneven cost, as query_many meets them: (the first estimate, the calls of each row).
UNEVEN = [
    (1000, [930, 300, 50, 900, 20]),  # an estimate that the rows overtake, then fall behind, then overtake
    (5000, [10] * 20 + [3000]),  # a high estimate, re-estimated far down, then a costly last row
    (10, [500, 500]),  # an estimate far too low
]


@pytest.mark.parametrize(("estimate", "rows"), UNEVEN)
def test_the_bar_never_moves_back_and_its_total_never_falls(bar, estimate, rows):
    from zelk._progress import Meter

    meter = Meter(estimate, "query_many")
    counted = meter.counting(lambda a, b: 0.0)
    for done, cost in enumerate(rows, 1):
        for _ in range(cost):
            counted(None, None)
        meter.reestimate(done, len(rows))
    meter.close(finished=True)
    running, end = bar.last.shown[:-1], bar.last.shown[-1]
    totals = [total for _, total in running]
    shares = [n / total for n, total in running]
    assert totals == sorted(totals) and shares == sorted(shares)
    assert all(share < 1 for share in shares)  # the end only when the batch ends
    assert end == (sum(rows), sum(rows))


def test_query_many_of_uneven_queries_moves_forward(bar):
    metric = Counted()
    index = zelk.Index(metric)
    index.add_many(POINTS)
    # Queries inside the cloud cost few calls, queries far outside it many.
    queries = np.concatenate([POINTS[:100] + 0.001, POINTS[:60] * 40 - 20])
    index.query_many(np.random.default_rng(3).permutation(queries), k=5, progress=True)
    shown = bar.last.shown[:-1]
    # No total until a twentieth of the queries is through (a count only); from then on, one.
    first = next(i for i, (_, total) in enumerate(shown) if total is not None)
    running = shown[first:]
    assert len(running) > 10 and None not in [t for _, t in running]
    assert [t for _, t in running] == sorted(t for _, t in running)
    assert [n / t for n, t in running] == sorted(n / t for n, t in running)
