import random

import pytest

from helpers import RecordingMetric, new_index


@pytest.fixture
def rng():
    return random.Random(20261218)


@pytest.fixture
def recorder():
    return RecordingMetric()


@pytest.fixture
def index(recorder):
    return new_index(recorder)
