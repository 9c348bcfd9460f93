"""The keyboard-typo example: its compiled metric is its Python one to the bit, and its script runs."""

import importlib.util
import random
import subprocess
import sys
from pathlib import Path

import pytest

import zelk
from zelk import metrics

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "keyboard_typos.py"
spec = importlib.util.spec_from_file_location("keyboard_typos", EXAMPLE)
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)


def test_the_compiled_metric_is_the_python_one():
    rng = random.Random(4)
    letters = "qwertasdfgzxcv\xe9\u0100\U0001F600"
    words = ["", "cat", "cst", "cpt"] + ["".join(rng.choice(letters) for _ in range(rng.randrange(12))) for _ in range(40)]
    metric = metrics.compiled(example.keyboard_distance, kind="string")
    assert metric.pairwise(words, words).tolist() == [
        [example.keyboard_distance_in_python(a, b) for b in words] for a in words]
    assert metric("cat", "cst") == 0.5 and metric("cat", "cpt") == 1.0  # 's' touches 'a', 'p' does not


def test_an_index_ranks_the_neighbouring_key_first():
    index = zelk.Index(metrics.compiled(example.keyboard_distance, kind="string"))
    index.add_many(["cot", "cat", "cut"])
    distances, ids = index.query("cst", k=2)
    assert ids.tolist() == [1, 0] and distances.tolist() == [0.5, 1.0]  # 's' touches 'a'; 'o' and 'u' do not


@pytest.mark.parametrize(("args", "code", "expected"), [
    (["--words", "400", "--queries", "5"], 0, "ms a typo in the index"),
    (["--k", "0"], 2, "argument --k: must be at least 1, got 0"),
])
def test_the_script(args, code, expected):
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == code, done.stderr
    output = done.stdout if code == 0 else done.stderr
    assert expected in output and (code == 0 or output.count("\n") == 1)
