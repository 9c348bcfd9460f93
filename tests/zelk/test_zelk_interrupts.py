"""KeyboardInterrupt from a signal handler at any point of any zelk.Index call: the index stays usable.

A timer raises KeyboardInterrupt from its handler every few tens of microseconds while a fixed sequence of
calls runs. Which calls it hits depends on the machine's load; what is checked is the invariant afterwards:
the index answers like brute force over the points it says it holds, its lock is free, and it saves and
loads whole. The handler raises only while a call of the index is under way, so the test's own bookkeeping
is never hit.
"""

import functools
import gc
import math
import os
import random
import signal
import threading
import time

import numpy as np
import pytest
from helpers import INTERRUPTED, Alarm, from_zelk, start, stop
from zelk_helpers import brute_k, brute_r

import zelk

def assert_sound(index, attempted, confirmed, maybe_removed, dist, rng):
    """The index's lock is free, for another thread and for this one; it holds only attempted points, each
    once, and every confirmed point not possibly removed; it answers like brute force over what it holds."""
    answered = []
    other = threading.Thread(target=lambda: answered.append(index.ids().tolist()), daemon=True)
    other.start()
    other.join(timeout=30)
    assert answered, "another thread could not take the index's turn"
    ids = index.ids().tolist()
    assert ids == answered[0] and len(index) == len(ids) == len(set(ids))
    live = {i: index[i] for i in ids}
    assert all(p in attempted for p in live.values())
    assert len(set(live.values())) == len(live)
    assert all(i in live for i in confirmed if i not in maybe_removed)
    for _ in range(5):
        q = (rng.random(), rng.random())
        for k in (1, 4):
            distances, found = index.query(q, k=k)
            assert (distances.tolist(), found.tolist()) == brute_k(live, dist, q, k)
        distances, found = index.query_radius(q, 0.3)
        assert (distances.tolist(), found.tolist()) == brute_r(live, dist, q, 0.3)
    return live


# Small leaves and a small removal cache, so that splits, rebuilds and purges happen often.
SHAPES = {
    "small leaves": dict(leaf_size=4, degree=3, min_degree=2, max_degree=4, removed_cache_size=5),
    "defaults": {},
}


# An interrupt can land inside the standard library's zip writer itself, in the few bytecodes where
# zelk cannot yet (or no longer) detach it; collected later, it complains about its closed file.
# What is tested is zelk's state and files, which such a complaint does not touch.
@pytest.mark.filterwarnings("ignore:Exception ignored in. <function ZipFile.__del__:pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("interval", [5e-5, 3e-4], ids=["50us", "300us"])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_interrupts_at_any_point_leave_the_index_sound(alarm, tmp_path, interval, shape):
    rng = random.Random(24)
    dist = math.dist
    index = zelk.Index(dist, **shape)
    attempted, confirmed, maybe_removed = set(), set(), set()
    path = tmp_path / "index.zelk"
    start(interval)
    try:
        for step in range(2700):
            kind = step % 9
            if kind in (0, 1, 2):
                p = (rng.random(), rng.random())
                attempted.add(p)
                got = alarm.attempt(lambda: index.add(p))
                if got is not INTERRUPTED:
                    confirmed.add(got)
            elif kind == 3:
                batch = [(rng.random(), rng.random()) for _ in range(rng.randint(0, 6))]
                attempted.update(batch)
                got = alarm.attempt(lambda: index.add_many(batch))
                if got is not INTERRUPTED:
                    confirmed.update(got.tolist())
            elif kind in (4, 5):
                victim = rng.randrange(step // 2 + 1)
                maybe_removed.add(victim)
                alarm.attempt(lambda: index.remove(victim))
            elif kind == 6:
                q = (rng.random(), rng.random())
                alarm.attempt(lambda: index.query(q, k=3))
                alarm.attempt(lambda: index.query_radius(q, 0.2))
            elif kind == 7:
                alarm.attempt(lambda: len(index))
                alarm.attempt(lambda: 0 in index)
                alarm.attempt(lambda: index.ids())
            elif step % 45 == 8:
                alarm.attempt(lambda: index.save(path))
    finally:
        stop()

    live = assert_sound(index, attempted, confirmed, maybe_removed, dist, rng)
    # Still usable: a new point gets a new id, a removal takes effect, and the file round-trips.
    p = (rng.random(), rng.random())
    new = index.add(p)
    assert new not in live and new > max(confirmed | live.keys(), default=-1)
    live[new] = p
    if live:
        gone = min(live)
        assert index.remove(gone)
        del live[gone]
    index.save(path)
    loaded = zelk.Index.load(path, dist)
    assert loaded.ids().tolist() == sorted(live)
    for _ in range(5):
        q = (rng.random(), rng.random())
        distances, found = loaded.query(q, k=5)
        assert (distances.tolist(), found.tolist()) == brute_k(live, dist, q, 5)


@pytest.mark.parametrize("interval", [5e-5, 3e-4], ids=["50us", "300us"])
@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed where it can", "named"])
def test_interrupted_saves_leave_the_old_file_or_the_new_and_nothing_else(alarm, tmp_path, monkeypatch, interval,
                                                                          unnamed):
    if not unnamed:
        monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    rng = random.Random(3)
    index = zelk.Index(math.dist)
    index.add_many([(rng.random(), rng.random()) for _ in range(50)])
    path = tmp_path / "index.zelk"
    index.save(path)
    path.chmod(0o640)
    saved = {len(index)}
    start(interval)
    try:
        for step in range(1500):
            if step % 100 == 99:
                index.add((rng.random(), rng.random()))
                saved.add(len(index))
            alarm.attempt(lambda: index.save(path))
    finally:
        stop()
    assert os.listdir(tmp_path) == ["index.zelk"]
    assert path.stat().st_mode & 0o777 == 0o640
    assert len(zelk.Index.load(path, math.dist)) in saved


class QuietBar:
    """Stands in for tqdm's bar, whose own locks and threads an interrupt may leave broken: what is
    tested is zelk's counting, and that it stops when the batch does."""

    made = []

    def __init__(self, total, **kwargs):
        self.total, self.n = total, 0
        QuietBar.made.append(self)

    def update(self, count):
        self.n += count

    def close(self):
        pass


def test_interrupts_while_a_batch_counts_progress(alarm, monkeypatch):
    tqdm_auto = pytest.importorskip("tqdm.auto")
    monkeypatch.setattr(tqdm_auto, "tqdm", QuietBar)
    monkeypatch.setattr(QuietBar, "made", [])
    rng = random.Random(7)
    index = zelk.Index(math.dist, leaf_size=4, degree=3)
    attempted = {(rng.random(), rng.random()) for _ in range(200)}
    index.add_many(list(attempted))
    start(3e-4)
    try:
        for _ in range(100):
            batch = [(rng.random(), rng.random()) for _ in range(rng.randint(1, 4))]
            attempted.update(batch)
            alarm.attempt(lambda: index.add_many(batch, progress=True))
            alarm.attempt(lambda: index.query_many(batch, k=2, progress=True))
    finally:
        stop()
    assert_sound(index, attempted, set(), set(), math.dist, rng)
    counted = [bar.n for bar in QuietBar.made]
    index.add_many([(rng.random(), rng.random()) for _ in range(300)])  # thousands of calls, none counted
    assert [bar.n for bar in QuietBar.made] == counted, "calls outside a batch were counted"


# -- a real SIGINT during one long call ------------------------------------------------------------------

# Strings of 6,000 characters, whose edit distances take a tenth of a millisecond and more each.
WORDS = ["".join(np.random.default_rng(i).choice(list("abcd"), 6000)) for i in range(200)]
SMALL_LEAF = 50


@pytest.fixture(scope="module")
def long_calls():
    """Calls of a second or more each here (more on a slower machine), and the index each one is made on."""
    # Leaves smaller than the default's, so that building and adding measure many pairs of long words.
    held = zelk.Index("levenshtein", leaf_size=SMALL_LEAF)
    held.add_many(WORDS[:40])
    pair = zelk.Index("levenshtein")
    pair.add("ab" * 100_000)
    in_c = zelk.Index(functools.partial(zelk.metrics.levenshtein))
    in_c.add_many(WORDS[:10])
    return {
        "compiled build": (lambda: zelk.Index("levenshtein", leaf_size=SMALL_LEAF), lambda ix: ix.add_many(WORDS)),
        "compiled insertions": (lambda: held, lambda ix: ix.add_many(WORDS[40:])),
        "compiled query_many on 4 threads": (lambda: held, lambda ix: ix.query_many(WORDS * 4, k=3, workers=4)),
        "one long edit distance": (lambda: pair, lambda ix: ix.query("ba" * 100_000)),
        "a Python metric written in C": (lambda: in_c, lambda ix: ix.add_many(WORDS[10:])),
        "zelk.metrics pairwise": (lambda: held, lambda ix: zelk.metrics.levenshtein.pairwise(WORDS[:20], WORDS)),
    }


LONG_CALLS = [
    "compiled build", "compiled insertions", "compiled query_many on 4 threads", "one long edit distance",
    "a Python metric written in C", "zelk.metrics pairwise",
]


@pytest.mark.parametrize("name", LONG_CALLS)
def test_a_real_interrupt_stops_a_long_call_soon_and_undoes_it(long_calls, name):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("SIGINT is handled on the main thread")
    make, call = long_calls[name]
    index = make()
    before = index.ids().tolist()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    returned = []
    timer = threading.Timer(0.1, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(index)
            returned.append(True)
            timer.join()
            time.sleep(5)  # the interrupt lands here
        stopped = time.monotonic()
    finally:
        timer.cancel()
        timer.join()
    assert not returned, "the call ended before the interrupt came"
    assert stopped - sent[0] < 1.0, "the interrupt waited for the call"
    assert index.ids().tolist() == before


def test_an_interrupt_during_load_is_never_a_damaged_file(tmp_path, monkeypatch):
    # Any other exception than the interrupt (a ValueError calling the file damaged) fails the attempt.
    # An interrupt that lands between opening the file and handing it to its context manager leaves
    # the file to the collector, which closes it with a ResourceWarning: that is all zelk may report.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("needs interval timers on the main thread")
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    alarm = Alarm()
    previous = signal.signal(signal.SIGALRM, alarm.handle)
    rng = np.random.default_rng(9)
    index = zelk.Index("euclidean", leaf_size=8)
    index.add_many(rng.random((300, 4)))
    path = tmp_path / "index.zelk"
    index.save(path)
    expected = index.query([0.5] * 4, k=5)[1].tolist()
    loaded = 0
    start(3e-4)
    try:
        for _ in range(1000):
            loaded += alarm.attempt(lambda: zelk.Index.load(path)) is not INTERRUPTED
    finally:
        stop()
        signal.signal(signal.SIGALRM, previous)
    # Such a file may sit in a cycle with the interrupt's traceback: collected here, while the hook
    # still takes its warning, not in whichever test runs next.
    gc.collect()
    assert loaded < 1000, "no interrupt landed"
    # (The standard library's half-made archive may complain of itself as it goes, as for saves above.)
    assert [r for r in reports if r.exc_type not in (KeyboardInterrupt, ResourceWarning) and from_zelk(r.exc_traceback)] == []
    assert zelk.Index.load(path).query([0.5] * 4, k=5)[1].tolist() == expected
