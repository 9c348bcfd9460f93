"""The sharded example runs end to end on a small LocalCluster."""

import ast
import pathlib
import re
import subprocess
import sys

from helpers import SCRIPT_ENV

ROOT = pathlib.Path(__file__).parents[2]
EXAMPLE = ROOT / "examples" / "sharded_words.py"


def test_sharded_words_example(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--words", "400", "--workers", "2", "--save", str(tmp_path)],
        capture_output=True, text=True, timeout=120,
        env=SCRIPT_ENV,
    )
    assert done.returncode == 0, done.stderr
    lines = [re.sub(r" \(\d+\.\d s\)$", "", line) for line in done.stdout.splitlines()]
    assert lines[:3] == ["starting a LocalCluster of 2 workers ...", "started", "400 distinct words in 2 shards, one removed"]
    answers = [line for line in lines if line.startswith("  '")]
    assert len(answers) == 4
    for line in answers:
        found = [ast.literal_eval(word) for word in re.findall(r"('[a-z]+') \(\d+\)", line)]
        assert len(found) == 3 and len(set(found)) == 3, line
    assert lines[-1].startswith("saved, loaded 399 words from ") and lines[-1].endswith("the same answers: True")
    assert (tmp_path / "manifest.json").is_file()
