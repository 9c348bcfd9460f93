"""The sharded example runs end to end on a small LocalCluster."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).parents[2]
EXAMPLE = ROOT / "examples" / "sharded_words.py"


def test_sharded_words_example(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--words", "400", "--workers", "2", "--save", str(tmp_path)],
        capture_output=True, text=True, timeout=120,
        # The package of this checkout, not an installed copy.
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))},
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "399 words in 2 shards"
    assert lines[-1].endswith("the same answers: True")
    assert (tmp_path / "manifest.json").is_file()
