import random

import pytest
from dask_helpers import WAIT
from distributed import Client, LocalCluster


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with Client(cluster, timeout=WAIT) as client:
        yield client


@pytest.fixture
def rng():
    return random.Random(20261218)
