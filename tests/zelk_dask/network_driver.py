"""The user's side of a network test: a client on its own host that adds, removes, queries and saves
while the test's plan cuts and heals a worker's link, then restores and checks that nothing
acknowledged is lost.

Run as ``python network_driver.py PLAN`` (PLAN a JSON object, see test_network.py) inside the client's
namespace. Every call is timed; each must answer right (against brute force over the points
acknowledged so far) or raise ShardsLostError, within the plan's bound. Prints one JSON object: the
counts of each outcome and every failure; exits 1 if there is a failure.
"""

import json
import math
import random
import subprocess
import sys
import threading
import time

from distributed import Client

from zelk.dask import ShardedIndex, ShardsLostError
from zelk.metrics import euclidean


def brute(live, query, k):
    ranked = sorted((euclidean(query, p), i) for i, p in live.items())[:k]
    return [d for d, _ in ranked], [i for _, i in ranked]


def main():
    plan = json.loads(sys.argv[1])
    rng = random.Random(plan["seed"])
    failures = []
    outcomes = {}
    timeline = []

    def point():
        return (rng.random(), rng.random(), rng.random())

    with Client(plan["scheduler"], timeout=30, set_as_default=False) as client:
        client.wait_for_workers(plan["workers"], timeout=60)
        sharded = ShardedIndex(client, "euclidean", shards=plan["workers"], lost_timeout=plan["lost_timeout"],
                               leaf_size=8)
        first = [point() for _ in range(200)]
        live = dict(zip(sharded.add_many(first).tolist(), first))
        sharded.save(plan["save"])
        held = client.run(lambda: __import__("zelk.dask._worker").dask._worker.held())

        def cut_and_heal():
            for at, action in plan["events"]:
                time.sleep(max(0.0, started + at - time.monotonic()))
                done = subprocess.run(action, capture_output=True, text=True, timeout=20)
                timeline.append((round(time.monotonic() - started, 2), " ".join(action[-2:]), done.returncode, 0))
                if done.returncode != 0:
                    failures.append(f"{' '.join(action)} failed: {done.stderr.strip()}")

        started = time.monotonic()
        events = threading.Thread(target=cut_and_heal, daemon=True)
        events.start()

        def call(kind, run, check):
            begun = time.monotonic()
            try:
                result = run()
            except ShardsLostError:
                outcome = "lost"
            except Exception as exc:  # noqa: BLE001 - any other error is what the test looks for
                failures.append(f"{kind}: {type(exc).__name__}: {exc}")
                outcome = "error"
            else:
                problem = check(result)
                if problem:
                    failures.append(f"{kind}: {problem}")
                outcome = "wrong" if problem else "right"
            took = time.monotonic() - begun
            timeline.append((round(begun - started, 2), kind, outcome, round(took, 2)))
            if took > plan["bound"]:
                failures.append(f"{kind} took {took:.1f} s, more than {plan['bound']} s")
            outcomes[f"{kind} {outcome}"] = outcomes.get(f"{kind} {outcome}", 0) + 1
            return outcome

        def added(ids, points):
            for i, p in zip(ids, points):
                if i in live:
                    return f"id {i} handed out twice"
                live[i] = p
            return None

        def answered(found, queries, k):
            for q, d, i in zip(queries, *found):
                kept = i >= 0
                if (d[kept].tolist(), i[kept].tolist()) != brute(live, q, k):
                    return f"a wrong answer for {q}"
            return None

        def within(found, q, r):
            expected = sorted((euclidean(q, p), i) for i, p in live.items() if euclidean(q, p) <= r)
            if list(zip(found[0].tolist(), found[1].tolist())) != expected:
                return f"a wrong radius answer for {q}"
            return None

        lost_since_restore = False
        while time.monotonic() < started + plan["duration"]:
            kind = rng.choice(["add", "add_many", "remove", "query_many", "query_radius", "save", "len"])
            if kind == "add":
                p = point()
                outcome = call(kind, lambda: sharded.add(p), lambda i: added([i], [p]))
            elif kind == "add_many":
                batch = [point() for _ in range(rng.randint(1, 30))]
                outcome = call(kind, lambda: sharded.add_many(batch), lambda ids: added(ids.tolist(), batch))
            elif kind == "remove":
                victim = rng.choice(sorted(live))
                outcome = call(kind, lambda: sharded.remove(victim),
                               lambda removed: None if removed and live.pop(victim) else "a live point not removed")
            elif kind == "query_many":
                queries = [point() for _ in range(3)]
                outcome = call(kind, lambda: sharded.query_many(queries, k=4), lambda found: answered(found, queries, 4))
            elif kind == "query_radius":
                q = point()
                outcome = call(kind, lambda: sharded.query_radius(q, 0.3), lambda found: within(found, q, 0.3))
            elif kind == "save":
                outcome = call(kind, lambda: sharded.save(plan["save"]), lambda _: None)
            else:
                outcome = call(kind, lambda: len(sharded), lambda n: None if n == len(live) else f"len {n}, not {len(live)}")
            lost_since_restore |= outcome == "lost"
            if lost_since_restore and rng.random() < 0.3:
                # Rebuilds the lost shards on the workers that can be reached, whether or not the link is back.
                if call("restore", sharded.restore, lambda _: None) == "right":
                    lost_since_restore = False
        events.join(timeout=30)

        # Healed: every acknowledged point is there, and nothing else, once restore() has rebuilt what was lost.
        deadline = time.monotonic() + plan["heal_time"]
        while True:
            try:
                sharded.restore()
                found = sharded.query_radius((0.5, 0.5, 0.5), math.inf)[1].tolist()
                count = len(sharded)
                break
            except ShardsLostError:
                if time.monotonic() > deadline:
                    failures.append("restore() did not bring every shard back after the link healed")
                    found, count = sorted(live), len(live)
                    break
                time.sleep(0.5)
        if sorted(found) != sorted(live) or count != len(live):
            failures.append(f"after restore: {len(found)} points found and len {count}, for {len(live)} acknowledged")
        queries = [point() for _ in range(10)]
        problem = answered(sharded.query_many(queries, k=5), queries, 5)
        if problem:
            failures.append(f"after restore: {problem}")
        sharded.close()
    slowest = sorted(timeline, key=lambda t: -t[3])[:5]
    print(json.dumps({"outcomes": outcomes, "failures": failures, "points": len(live), "slowest": slowest, "timeline": timeline, "held": held}))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
