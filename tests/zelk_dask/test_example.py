"""The sharded example runs end to end on a small LocalCluster."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).parents[2] / "examples" / "sharded_words.py"


def test_sharded_words_example(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--words", "400", "--workers", "2", "--save", str(tmp_path)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "399 words in 2 shards"
    assert lines[-1].endswith("the same answers: True")
    assert (tmp_path / "manifest.json").is_file()
