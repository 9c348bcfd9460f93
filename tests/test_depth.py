"""Very deep trees on a small stack: no walk may recurse once per tree level.

With degree 1 every split makes a single child, so points that are all alike make a
chain: every overflow adds one level, and n such points make a tree about n levels deep.
(With a larger degree alike points stay in one leaf, which a split could not separate.) The work runs in a thread with
a 64 KiB stack. A walk that recursed per level would need at least ~100 bytes a level
(a recursive descent with its distance array, built with -O3, takes 112), so 1500 levels
would want some 165 KiB and overflow; the loops and explicit stacks need a few frames.
The thread runs in a child interpreter so that an overflow fails this test rather than
killing the test session.
"""

import json
import subprocess
import sys
import textwrap

LEVELS = 1500
STACK = 64 * 1024

WORKER = textwrap.dedent(
    """
    import gc, json, math, sys, threading
    import numpy as np
    import _zelk

    N, STACK, PATH = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    report = {}

    def work():
        calls = [0]

        def metric(a, b):
            calls[0] += 1
            return math.dist(a, b)

        here = [0.25, -1.5]
        # Degree 1 and leaf limit 1: each overflow splits a leaf of 2 into one child.
        index = _zelk.NearestNeighborsGNAT(degree=1, min_degree=1, max_degree=1, max_num_pts_per_leaf=1)
        index.set_distance_function(metric)
        handles = [index.add(here) for _ in range(N)]
        calls[0] = 0
        handles.append(index.add(here))
        report["descent calls"] = calls[0]
        report["size"] = index.size()
        report["listed"] = len(index.list())
        found, coords = index.nearest(here)
        report["nearest"] = [found, coords.tolist()]
        report["nearest_k"] = len(index.nearest_k(here, 7)[0])
        report["nearest_r"] = sorted(index.nearest_r(here, 0.0)[0]) == list(range(N + 1))
        report["removed"] = [index.remove(handles[0]), index.remove(handles[-1]), index.remove(handles[0])]
        report["size after remove"] = index.size()
        index.clear()
        report["size after clear"] = index.size()
        handles = index.add_list(np.array([here] * N))
        report["bulk size"] = index.size()
        report["bulk nearest_r"] = len(index.nearest_r(here, 0.0)[0])
        calls[0] = 0
        index.add(here)
        report["bulk descent calls"] = calls[0]
        index.set_distance_function(lambda a, b: 2 * math.dist(a, b))  # a rebuild
        report["size after rebuild"] = index.size()
        index.remove(handles[5])
        index.save(PATH)
        loaded = _zelk.NearestNeighborsGNAT()
        loaded.set_distance_function(metric)
        loaded.load(PATH)  # re-marks the removed point: a search down the chain
        report["loaded size"] = loaded.size()
        report["loaded nearest_r"] = len(loaded.nearest_r(here, 0.0)[0])
        del index, loaded
        gc.collect()
        report["done"] = True

    threading.stack_size(STACK)
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    print(json.dumps(report))
    """
)


def test_a_chain_of_alike_points_is_built_searched_saved_loaded_and_destroyed_on_a_small_stack(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", WORKER, str(LEVELS), str(STACK), str(tmp_path / "chain.txt")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, f"worker died ({result.returncode}): {result.stderr[-2000:]}"
    report = json.loads(result.stdout)
    assert report.pop("done") is True
    # One call per level on the way down: the chain really is that deep.
    assert report.pop("descent calls") >= LEVELS - 5
    assert report.pop("bulk descent calls") >= LEVELS - 5
    assert report == {
        "size": LEVELS + 1,
        "listed": LEVELS + 1,
        "nearest": [report["nearest"][0], [0.25, -1.5]],
        "nearest_k": 7,
        "nearest_r": True,
        "removed": [True, True, False],
        "size after remove": LEVELS - 1,
        "size after clear": 0,
        "bulk size": LEVELS,
        "bulk nearest_r": LEVELS,
        "size after rebuild": LEVELS + 1,
        "loaded size": LEVELS,
        "loaded nearest_r": LEVELS,
    }
    assert 0 <= report["nearest"][0] <= LEVELS
