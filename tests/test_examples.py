"""The examples run at small sizes and do what they say they do."""

import importlib.util
import json
import math
import random
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from helpers import SCRIPT_ENV

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))  # as when an example runs: they share examples/_output.py


def load(name):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


words = load("words")
planner = load("planner")
robot_arm = load("robot_arm")
sliding_window = load("sliding_window")
sharded_words = load("sharded_words")
globe_clusters = load("globe_clusters")


def run_script(name, *args, timeout=120):
    done = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), *args], capture_output=True, text=True,
                          timeout=timeout, env=SCRIPT_ENV)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_quickstart_runs():
    assert run_script("quickstart").strip()


def test_readme_quick_start_runs_as_pasted(tmp_path, monkeypatch):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    monkeypatch.chdir(tmp_path)  # it saves a file where it runs
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {"__name__": "readme"})
    assert (tmp_path / "words.zelk").exists()


@pytest.mark.parametrize("name", ["robotarm", "_output", "../bench/bench_guard", ""])
def test_example_script_refuses_an_unknown_name_listing_the_examples(name):
    # Refused before anything is set up, so this runs no installation.
    done = subprocess.run(["bash", str(ROOT / "scripts" / "example.sh"), name], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    listed = done.stderr.split("the examples are: ")[1].split()
    assert listed == sorted(p.stem for p in EXAMPLES.glob("*.py") if not p.stem.startswith("_"))
    assert "robot_arm" in listed and "words" in listed


BAD_ARGUMENTS = [  # (example, arguments, what the one line names)
    ("quickstart", ["extra"], "unrecognized arguments: extra"),
    ("words", ["--words", "-5"], "argument --words: a whole number of at least 1"),
    ("words", ["--words", "many"], "argument --words: a whole number of at least 1"),
    ("words", ["--word-file", "{tmp}/absent"], "argument --word-file: a file that exists"),
    ("planner", ["--out", "{tmp}/absent/plan.png"], "argument --out: a file in a directory that exists"),
    ("planner", ["--out", "{tmp}"], "argument --out: a picture file ending in .png"),
    ("planner", ["--out", "plan.txt"], "argument --out: a picture file ending in .png"),
    ("planner", ["--step", "nan"], "argument --step: a finite number above 0"),
    ("planner", ["--max-nodes", "0"], "argument --max-nodes: a whole number of at least 1"),
    ("robot_arm", ["--configurations", "0"], "argument --configurations: a whole number of at least 1"),
    ("robot_arm", ["--queries", "-1"], "argument --queries: a whole number of at least 1"),
    ("sliding_window", ["--window", "-3"], "argument --window: a whole number of at least 1"),
    ("sliding_window", ["--steps", "1.5"], "argument --steps: a whole number of at least 1"),
    ("numba_metric", ["--poses", "0"], "argument --poses: a whole number of at least 1"),
    ("sharded_words", ["--workers", "0"], "argument --workers: a whole number of at least 1"),
    ("sharded_words", ["--save", "{tmp}/absent/saved"], "argument --save: a new directory in a directory that exists"),
    ("sharded_words", ["--save", "{tmp}/file"], "argument --save: a directory, got the file"),
    ("globe_clusters", ["--eps", "-1"], "argument --eps: a finite number above 0"),
    ("globe_clusters", ["--out", "{tmp}/absent/globe.png"], "argument --out: a file in a directory that exists"),
]


@pytest.mark.parametrize(("name", "arguments", "named"), BAD_ARGUMENTS)
def test_a_bad_argument_is_one_line_and_exit_2_before_any_work(name, arguments, named, tmp_path, monkeypatch,
                                                                 capsys):
    if name == "numba_metric":
        pytest.importorskip("numba")
    example = load(name)
    (tmp_path / "file").write_text("")
    before = sorted(tmp_path.rglob("*"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        example.main([a.format(tmp=tmp_path) for a in arguments])
    out, err = capsys.readouterr()
    assert refused.value.code == 2
    assert out == "" and err.count("\n") == 1 and named in err, err
    assert sorted(tmp_path.rglob("*")) == before  # nothing written


@pytest.mark.parametrize(("count", "noun", "plural", "expected"), [
    (0, "word", None, "0 words"), (1, "word", None, "1 word"), (2, "word", None, "2 words"),
    (1, "query", "queries", "1 query"), (7, "query", "queries", "7 queries"),
])
def test_counts_take_the_plural_except_for_one(count, noun, plural, expected):
    from _output import counted

    assert counted(count, noun, plural) == expected


# ---- words under edit distance

EDIT_PAIRS = [  # (a, b, distance)
    ("", "", 0), ("", "abc", 3), ("kitten", "sitting", 3), ("flaw", "lawn", 2), ("abc", "abc", 0),
    ("ab", "ba", 2), ("zelk", "elk", 1), ("a" * 30, "b" * 30, 30),
]


@pytest.mark.parametrize(("a", "b", "expected"), EDIT_PAIRS)
def test_pure_python_edit_distance(a, b, expected):
    assert words.levenshtein(a, b) == words.levenshtein(b, a) == expected


def test_pure_python_edit_distance_agrees_with_the_package(rng):
    from Levenshtein import distance

    for _ in range(300):
        a, b = ("".join(rng.choice("abc") for _ in range(rng.randrange(8))) for _ in range(2))
        assert words.levenshtein(a, b) == distance(a, b)


@pytest.mark.parametrize("implementation", ["pure", "package"])
def test_word_lookups_match_a_scan(implementation):
    metric = words.levenshtein if implementation == "pure" else words.fastest_edit_distance()[0]
    vocabulary = words.made_up_words(600)
    queries = words.misspell(vocabulary, 6) + [vocabulary[0], "", "zzzzzzzzzzzzzzzzz"]
    for found in words.look_up(vocabulary, queries, metric, k=4):
        scan = sorted((words.levenshtein(found.word, w), w) for w in vocabulary)
        assert [d for _, d in found.nearest] == [d for d, _ in scan[:4]]
        assert all(words.levenshtein(found.word, w) == d for w, d in found.nearest)
        assert found.within_one == sorted(w for d, w in scan if d <= 1)
        assert found.within_two == sorted(w for d, w in scan if d <= 2)
        assert 0 < found.distance_calls


def test_misspelt_words_are_one_edit_from_the_list():
    vocabulary = words.made_up_words(300)
    for query in words.misspell(vocabulary, 20):
        assert min(words.levenshtein(query, w) for w in vocabulary) <= 1


def test_word_file_keeps_lower_case_words_once(tmp_path):
    path = tmp_path / "words"
    path.write_text("apple\nApple\nbanana's\nbanana\n\napple\ncherry\nd\u00e9j\u00e0\n", encoding="utf-8")
    assert words.read_words(path) == ["apple", "banana", "cherry", "d\u00e9j\u00e0"]


@pytest.mark.parametrize("query", ["", "a", "speling", "tiam", "zzzzzzzzzzzz"])
def test_words_within_two_edits_are_those_the_metric_finds(query):
    vocabulary = words.made_up_words(3000) + ["spelling", "spieling", "sapling", "a", "i", "team", "tim"]
    expected = {w for w in vocabulary if words.levenshtein(query, w) <= 2}
    assert words.within_two_edits([query], vocabulary) == expected


def test_a_sample_spans_the_list_and_keeps_the_queries_neighbours():
    vocabulary = words.made_up_words(4000)
    queries = words.misspell(vocabulary, 5) + ["zz"]
    picked = words.sample(vocabulary, 400, queries)
    assert picked == [w for w in vocabulary if w in set(picked)]  # list order, no duplicates
    assert words.within_two_edits(queries, vocabulary) <= set(picked)
    assert 400 <= len(picked) < 500
    # Drawn from the whole list, not its start.
    assert sum(vocabulary.index(w) >= 3000 for w in picked) > 50
    assert words.sample(vocabulary, 4000, queries) == vocabulary


def test_packaged_word_list_holds_the_words_misspellings_mean():
    pytest.importorskip("english_words")
    listed = words.packaged_words()
    assert {"spelling", "machine", "receive"} <= set(listed)
    assert all(w.isalpha() and w.islower() for w in listed) and len(set(listed)) == len(listed)


def test_words_script(tmp_path):
    path = tmp_path / "words"
    vocabulary = words.made_up_words(200)
    path.write_text("\n".join(vocabulary))
    output = run_script("words", "--word-file", str(path), "--words", "150")
    header = re.match(rf"(\d+) of the 200 words from {re.escape(str(path))} \(a sample of 150, ", output)
    assert header and 150 <= int(header[1]) < 200
    assert output.count("within one edit") == 5
    # A query with one word of the list within two edits, whichever metric runs.
    lonely = next(w for w in vocabulary if sum(words.levenshtein(w, v) <= 2 for v in vocabulary) == 1)
    output = run_script("words", "--word-file", str(path), lonely)
    assert output.startswith(f"200 words from {path}")
    assert f"\n{lonely}: nearest {lonely} (0)" in output
    assert f"within two edits: 1 word, e.g. {lonely}\n" in output
    assert " 1 words" not in output


# ---- the planner

def outside_every_obstacle(p, margin):
    for o in planner.OBSTACLES:
        if isinstance(o, planner.Circle):
            if math.dist(p, o.centre) < o.radius + margin:
                return False
        elif (o.low[0] - margin < p[0] < o.high[0] + margin) and (o.low[1] - margin < p[1] < o.high[1] + margin):
            return False
    return True


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_planner_path_reaches_the_goal_and_avoids_the_obstacles(seed):
    step, clearance = 0.3, 0.1
    result = planner.plan(step=step, clearance=clearance, seed=seed)
    path = result.path
    assert path[0] == planner.START and path[-1] == planner.GOAL
    by_point = {p: i for i, p in result.nodes.items()}
    for a, b in zip(path, path[1:]):
        assert result.parents[by_point[b]] == by_point[a]
        assert math.dist(a, b) <= step + 1e-12
        for t in np.linspace(0, 1, 50):
            point = (a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]))
            # A little less than the clearance: the boxes are kept clear by a box around them.
            assert outside_every_obstacle(point, clearance * 0.999), (a, b, point)


def test_planner_attaches_each_node_to_the_nearest_older_node():
    # A parent is the node nearest to the sample, and the child lies between the two,
    # so by the triangle inequality no older node is nearer to the child either.
    result = planner.plan(max_nodes=400, seed=5)
    for child, parent in result.parents.items():
        c = result.nodes[child]
        nearest_older = min(math.dist(c, p) for i, p in result.nodes.items() if i < child)
        assert parent < child
        assert math.dist(c, result.nodes[parent]) <= nearest_older + 1e-12


def test_planner_gives_up_at_the_node_limit(tmp_path):
    result = planner.plan(max_nodes=20)
    assert result.path == [] and len(result.nodes) == 20
    planner.draw(result, planner.OBSTACLES, tmp_path / "unfinished.png")
    assert (tmp_path / "unfinished.png").stat().st_size > 0


def test_planner_draws_tree_and_path(tmp_path):
    import matplotlib.image

    out = tmp_path / "plan.png"
    output = run_script("planner", "--out", str(out), "--max-nodes", "3000")
    assert "reached the goal" in output
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    pixels = matplotlib.image.imread(out)[..., :3]
    assert pixels.shape == (660, 600, 3)

    red, green, blue = pixels[..., 0], pixels[..., 1], pixels[..., 2]
    assert np.sum((red - blue > 0.4) & (red - green > 0.4)) > 500  # the path
    assert np.sum(blue - red > 0.25) > 500  # the tree
    assert np.sum(np.all(np.abs(pixels - 0.55) < 0.02, axis=-1)) > 10000  # the obstacles


# ---- the robot arm on a torus

TORUS_PAIRS = [  # (a, b, distance)
    ((0.0, 0.0), (0.0, 0.0), 0.0),
    ((6.25, 1.0), (0.05, 1.0), 2 * math.pi - 6.2),
    ((0.1, 6.2), (6.2, 0.1), math.hypot(2 * math.pi - 6.1, 2 * math.pi - 6.1)),
    ((0.0, 0.0), (math.pi, math.pi), math.hypot(math.pi, math.pi)),
    ((1.0, 2.0), (1.5, 2.5), math.hypot(0.5, 0.5)),
]


@pytest.mark.parametrize(("a", "b", "expected"), TORUS_PAIRS)
def test_torus_distance_goes_the_short_way_round(a, b, expected):
    assert robot_arm.torus_distance(a, b) == pytest.approx(expected)
    assert robot_arm.torus_distance(b, a) == pytest.approx(expected)


def test_the_metric_decides_which_configuration_is_near():
    stored = [(0.05, 1.0), (5.9, 1.0)]
    query = (6.25, 1.0)
    result = robot_arm.compare(stored, [query])
    assert result.nearest == {"torus": [0], "angles": [1]}
    assert result.differing() == [0]
    assert result.hand_error["torus"][0] < result.hand_error["angles"][0]
    assert result.turn["torus"][0] < result.turn["angles"][0]


def test_arm_answers_are_the_nearest_on_the_torus():
    rng = random.Random(4)
    stored = robot_arm.random_configurations(500, rng)
    queries = robot_arm.near_the_wrap(60, rng) + robot_arm.random_configurations(20, rng)
    result = robot_arm.compare(stored, queries)
    for q, turn in zip(queries, result.turn["torus"]):
        assert turn == min(robot_arm.torus_distance(c, q) for c in stored)
    assert result.differing(), "near the wrap the two metrics should disagree somewhere"
    assert all(result.turn["torus"][q] < result.turn["angles"][q] for q in result.differing())


# ---- clusters on the globe, DBSCAN on zelk.sklearn's graph

def test_globe_clusters_are_dbscans_with_the_metric_and_whole_across_the_wrap():
    from sklearn.cluster import DBSCAN

    points, places = globe_clusters.sightings(1000, seed=2)
    result = globe_clusters.cluster(points, eps_km=100.0, min_samples=8)
    np.testing.assert_array_equal(
        result.great_circle, DBSCAN(eps=100.0, min_samples=8, metric=globe_clusters.great_circle_km).fit_predict(points))
    for place in range(len(globe_clusters.PLACES)):
        assert len(result.clusters(result.great_circle, places, place)) == 1
    # Across the 180th meridian and near the pole, plain degrees cut a place apart.
    assert len(result.clusters(result.degrees, places, 0)) >= 2
    assert len(result.clusters(result.degrees, places, 1)) >= 2
    assert 0 < result.metric_calls < len(points) ** 2 / 4


def test_globe_clusters_script_draws_both_maps(tmp_path):
    out = tmp_path / "globe.png"
    output = run_script("globe_clusters", "--sightings", "1000", "--seed", "2", "--out", str(out))
    assert "Fiji, across the 180th meridian: 1 cluster(s) on the globe" in output
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- the sliding window

def test_window_holds_the_last_points_and_answers_exactly():
    window = 80
    run = sliding_window.slide(window, 1500, seed=3)
    assert [m.size for m in run.checkpoints] == [min(m.step, window) for m in run.checkpoints]
    assert sorted(run.index.ids().tolist()) == [i for i, _ in run.window]
    assert 0 < run.spikes < 10
    rng = random.Random(5)
    for _ in range(20):
        query = tuple(p + rng.gauss(0, 0.3) for p in run.window[rng.randrange(window)][1])
        distances, ids = run.index.query(query, k=5)
        scan = sorted((math.dist(query, p), i) for i, p in run.window)[:5]
        assert distances.tolist() == [d for d, _ in scan]
        assert ids.tolist() == [i for _, i in scan]


@pytest.mark.slow  # and meaningless under the sanitizers, which hold freed memory back on purpose
def test_window_memory_stays_flat():
    # Its own process, so that nothing else the suite allocates is counted.
    script = (
        "import json, sys; sys.path.insert(0, sys.argv[1]); import sliding_window as s; "
        "print(json.dumps([m.resident_bytes for m in s.slide(300, 60000, checkpoints=12).checkpoints]))"
    )
    done = subprocess.run([sys.executable, "-c", script, str(EXAMPLES)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    resident = json.loads(done.stdout)
    # After the first checkpoints (5,000 points each, many rebuilds), growth would be a leak:
    # a few bytes per point streamed would already add up to megabytes.
    growth = max(resident[2:]) - resident[2]
    assert growth < 1_500_000, [r / 1e6 for r in resident]
