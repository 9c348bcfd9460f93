"""The numba example: its compiled metric is the Python one, and its script runs."""

import importlib.util
import math
import subprocess
import sys
from pathlib import Path

import numpy as np

from helpers import SCRIPT_ENV

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "numba_metric.py"
sys.path.insert(0, str(EXAMPLE.parent))  # as when the example runs: the examples share modules of their own
spec = importlib.util.spec_from_file_location("numba_metric", EXAMPLE)
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)


def test_the_compiled_torus_metric_finds_the_nearest_poses():
    from zelk import metrics

    rng = np.random.default_rng(2)
    poses = rng.uniform(-math.pi, math.pi, size=(500, 3))
    query = poses[7] + np.array([2 * math.pi, -4 * math.pi, 0.0])  # the same pose, turned round
    distances, rows = example.nearest(metrics.compiled(example.torus_distance), poses, query, k=4)
    scan = sorted((example.torus_distance_in_python(query, pose), i) for i, pose in enumerate(poses))
    assert rows.tolist() == [i for _, i in scan[:4]] and rows[0] == 7
    np.testing.assert_allclose(distances, [d for d, _ in scan[:4]], rtol=1e-12, atol=1e-12)


def test_the_script_runs():
    done = subprocess.run([sys.executable, str(EXAMPLE), "--poses", "3000", "--queries", "2"], capture_output=True,
                          text=True, timeout=120, env=SCRIPT_ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("nearest to") == 2
