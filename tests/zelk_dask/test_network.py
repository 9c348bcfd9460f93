"""A sharded index across real network links: the scheduler, each worker and the client on hosts of
their own (network namespaces joined by a bridge, real TCP), with a worker's link cut in the middle of
the calls and healed, and delay on the links. Every call answers right or raises ShardsLostError
within its bound, and restore() after the link heals loses nothing that was acknowledged.

The scheduler drops a worker it has not heard from for a while (its worker-ttl, at least ten
heartbeats); a call that waits on that worker's shards raises ShardsLostError once the worker is
dropped, or once Dask fails to reach it and ``lost_timeout`` passes without the scheduler confirming
the death. The bound of a call is the sum of those and of Dask's connect timeout, with a margin for a
busy machine. The workers run without nannies, so a dropped worker stays gone and restore() rebuilds
its shards on the others.
"""

import json
import os
import subprocess
import sys

import pytest

from netns import Network, no_delay, unavailable

WORKERS = ["w0", "w1", "w2"]
# The scheduler looks for silent workers every WORKER_TTL seconds and drops one silent for
# max(WORKER_TTL, 10 heartbeats), a heartbeat being half a second on a cluster this small.
WORKER_TTL = 1.0
SILENCE = max(WORKER_TTL, 10 * 0.5)
CONNECT_TIMEOUT = 5.0
LOST_TIMEOUT = 2.0
BOUND = SILENCE + WORKER_TTL + CONNECT_TIMEOUT + LOST_TIMEOUT + 5.0
DRIVER = os.path.join(os.path.dirname(__file__), "network_driver.py")


def dask_environment():
    env = {**os.environ, "PYTHONSAFEPATH": "1"}
    env.update({
        "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": f"{WORKER_TTL}s",
        "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": f"{CONNECT_TIMEOUT}s",
    })
    return env


@pytest.fixture
def network():
    reason = unavailable()
    if reason:
        pytest.skip(f"no hosts in network namespaces: {reason}")
    net = Network(["client", "sched", *WORKERS])
    try:
        net.start()
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        env = dask_environment()
        scheduler = f"tcp://{net.addresses['sched']}:8786"
        net.spawn("sched", [dask, "scheduler", "--host", net.addresses["sched"], "--port", "8786", "--no-dashboard"],
                  "scheduler.log", env)
        for worker in WORKERS:
            net.spawn(worker, [dask, "worker", scheduler, "--host", net.addresses[worker], "--nthreads", "1",
                               "--no-nanny", "--no-dashboard", "--memory-limit", "0", "--death-timeout", "60"], f"{worker}.log", env)
        net.scheduler = scheduler
        yield net
    finally:
        net.stop()


def drive(net, tmp_path, events, duration, seed):
    plan = {
        "scheduler": net.scheduler, "workers": len(WORKERS), "lost_timeout": LOST_TIMEOUT, "bound": BOUND,
        "duration": duration, "heal_time": 40, "seed": seed, "save": str(tmp_path / "saved"), "events": events,
    }
    command = ["ip", "netns", "exec", net.namespaces["client"], sys.executable, DRIVER, json.dumps(plan)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=dask_environment(),
                              timeout=duration + 120)
    except subprocess.TimeoutExpired:
        pytest.fail("the client did not finish: " + net.log("scheduler.log"))
    lines = done.stdout.strip().splitlines()
    report = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None
    assert report is not None, f"the client failed:\n{done.stderr[-4000:]}\n{net.log('scheduler.log')}"
    assert report["failures"] == [], (report["failures"][:5], report["outcomes"])
    return report


def link(net, host, state):
    return ["ip", "-n", net.switch, "link", "set", net.ports[host], state]


def test_a_link_cut_mid_call_and_healed(network, tmp_path):
    report = drive(network, tmp_path, [(2.0, link(network, "w1", "down")), (12.0, link(network, "w1", "up"))],
                   duration=16, seed=1)
    # The cut was seen: some calls lost shards, and the rest answered.
    assert any(key.endswith(" lost") for key in report["outcomes"]), network.log("scheduler.log")
    assert any(key.endswith(" right") for key in report["outcomes"]), report


def test_delayed_links_and_a_cut(network, tmp_path):
    reason = no_delay()
    if reason:
        pytest.skip(f"no delay on links: {reason}")
    for worker in WORKERS:
        network.delay(worker, 100, 20)
    report = drive(network, tmp_path, [(3.0, link(network, "w2", "down")), (13.0, link(network, "w2", "up"))],
                   duration=16, seed=2)
    assert any(key.endswith(" right") for key in report["outcomes"]), report
    # The delay was there: a query round trip to the workers and back takes two delayed crossings at least.
    queries = [took for _, kind, outcome, took in report["timeline"] if kind == "query_many" and outcome == "right"]
    assert queries and min(queries) >= 0.2, queries


@pytest.mark.slow
def test_links_cut_and_healed_again_and_again(network, tmp_path):
    events = []
    # Without nannies a dropped worker stays gone: two cuts leave one worker for every shard.
    for round_, worker in enumerate(["w0", "w1"]):
        events += [(2.0 + 14 * round_, link(network, worker, "down")), (12.0 + 14 * round_, link(network, worker, "up"))]
    drive(network, tmp_path, events, duration=34, seed=3)
