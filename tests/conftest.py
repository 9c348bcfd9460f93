import random
import signal
import sys
import threading

import pytest

from helpers import Alarm, RecordingMetric, from_zelk, new_index


@pytest.fixture
def rng():
    return random.Random(20261218)


@pytest.fixture
def recorder():
    return RecordingMetric()


@pytest.fixture
def index(recorder):
    return new_index(recorder)


@pytest.fixture
def alarm(monkeypatch):
    """An Alarm installed as SIGALRM's handler; afterwards, no report of an exception nobody could catch
    may come from zelk's code."""
    if not hasattr(signal, "setitimer") or threading.current_thread() is not threading.main_thread():
        pytest.skip("needs interval timers on the main thread")
    # An interrupt may also land in a finalizer or a weak reference's callback that the standard library
    # runs during a call (an import lock), where Python can only report it, or leave an object of the
    # standard library half made, whose finalizer then fails (a file or zip archive that save was opening).
    # A hook written in C cannot itself be interrupted; none of the reports may come from zelk's own code.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    state = Alarm()
    previous = signal.signal(signal.SIGALRM, state.handle)
    try:
        yield state
    finally:
        state.armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert [r for r in reports if r.exc_type is not KeyboardInterrupt and from_zelk(r.exc_traceback)] == []
