"""Files edited with care (a member changed, its checksum recomputed): load refuses every edit that
would make the tree answer wrongly, naming what does not hold, and never refuses a file that zelk wrote."""

import io
import math
import zipfile

import numpy as np
import pytest

import zelk

PARAMS = {"degree": 3, "min_degree": 2, "max_degree": 4, "leaf_size": 4}


def python_euclidean(a, b):
    return math.dist(a, b)


def rewrite(path, member, change):
    """Rewrites one .npy member as ``change(array)``; the zip module writes the new checksum."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    array = np.load(io.BytesIO(members[member]))
    buffer = io.BytesIO()
    np.save(buffer, change(array.copy()))
    members[member] = buffer.getvalue()
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def swap_pivots(nodes):
    nodes[[1, -1], 0] = nodes[[-1, 1], 0]
    return nodes


def swap_leaves(leaves):
    leaves[[0, -1]] = leaves[[-1, 0]]
    return leaves


def shift_a_leaf_point(nodes):
    """The last point of one node becomes the first of the next node holding points: the counts still add up."""
    holding = np.flatnonzero(nodes[:, 3] > 0)
    nodes[holding[1], 3] -= 1
    nodes[holding[2], 3] += 1
    return nodes


def halve(column):
    def change(radii):
        radii[1:, column] = radii[1:, column] / 2
        return radii
    return change


def narrow_ranges(column):
    def change(ranges):
        ranges[:, column] = ranges[:, 1 - column]
        return ranges
    return change


def move_point(points):
    points[7] += 100.0
    return points


def mark_of_two(removed):
    removed.view(np.uint8)[3] = 2
    return removed


EDITS = [  # (name, member, change, message)
    ("radii halved", "radii.npy", halve(1), "outside the radii"),
    ("radii raised", "radii.npy", lambda r: (r.__setitem__((slice(1, None), 0), r[1:, 1]), r)[1], "outside the radii"),
    ("ranges narrowed from below", "ranges.npy", narrow_ranges(0), "outside the range towards its sibling"),
    ("ranges narrowed from above", "ranges.npy", narrow_ranges(1), "outside the range towards its sibling"),
    ("a point moved", "points.npy", move_point, "the pivot's node keeps"),
    ("two pivots swapped", "nodes.npy", swap_pivots, "the pivot's node keeps"),
    ("two leaf points swapped", "leaves.npy", swap_leaves, "the pivot's node keeps"),
    ("a point counted in the next node", "nodes.npy", shift_a_leaf_point, "the pivot's node keeps"),
    ("a removal mark of 2", "removed.npy", mark_of_two, "removal mark 3 is 2, not 0 or 1"),
]

METRICS = [  # (metric at build time, what load is given, load's keywords)
    ("euclidean", None, {}),
    (python_euclidean, python_euclidean, {"verify": True}),
]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A deep tree of 2-D points, some removed, saved under each metric."""
    rng = np.random.default_rng(5)
    points = rng.normal(size=(120, 2))
    paths = {}
    for metric, _, _ in METRICS:
        index = zelk.Index(metric, **PARAMS)
        index.add_many(points[:100])
        for p in points[100:]:
            index.add(p)
        for i in range(0, 120, 9):
            index.remove(i)
        path = tmp_path_factory.mktemp("edits") / "index.zelk"
        index.save(path)
        paths[metric] = path
    return paths


@pytest.mark.parametrize(("metric", "given", "keywords"), METRICS, ids=["compiled", "python, verify"])
@pytest.mark.parametrize(("member", "change", "message"), [e[1:] for e in EDITS], ids=[e[0] for e in EDITS])
def test_an_edit_with_a_recomputed_checksum_is_refused(saved, tmp_path, metric, given, keywords, member, change, message):
    path = tmp_path / "edited.zelk"
    path.write_bytes(saved[metric].read_bytes())
    rewrite(path, member, change)
    with pytest.raises(ValueError, match=f"edited.zelk.*the stored tree is damaged: .*{message}"):
        zelk.Index.load(path, given, **keywords)


def test_a_python_metric_is_called_only_when_asked(saved, tmp_path):
    calls = []

    def counted(a, b):
        calls.append(1)
        return python_euclidean(a, b)

    path = tmp_path / "edited.zelk"
    path.write_bytes(saved[python_euclidean].read_bytes())
    rewrite(path, "radii.npy", halve(1))
    with pytest.warns(UserWarning, match="saved with metric"):
        zelk.Index.load(path, counted)
    assert calls == []
    with pytest.raises(ValueError, match="outside the radii"):
        zelk.Index.load(path, counted, verify=True)
    assert calls


def test_a_metric_that_raises_while_verifying_raises_through_load(saved):
    class Refusal(Exception):
        pass

    def refusing(a, b):
        raise Refusal("no")

    with pytest.raises(Refusal):
        zelk.Index.load(saved[python_euclidean], refusing, verify=True)


def words(rng, n):
    return ["".join(rng.choice(list("abcde"), size=rng.integers(0, 9))) for _ in range(n)]


SPACES = [  # (metric, points from a generator)
    ("euclidean", lambda rng: rng.normal(size=(400, 3))),
    ("manhattan", lambda rng: rng.integers(0, 3, size=(400, 2)).astype(float)),  # many ties and duplicates
    ("chebyshev", lambda rng: np.zeros((300, 2))),  # every point alike
    ("angular", lambda rng: rng.normal(size=(400, 4))),
    (zelk.metrics.minkowski(3), lambda rng: rng.normal(size=(400, 3))),
    ("hamming", lambda rng: ["".join(rng.choice(list("ab"), size=6)) for _ in range(400)]),
    ("levenshtein", lambda rng: words(rng, 400)),
]


@pytest.mark.parametrize(("metric", "make"), SPACES, ids=[str(s[0]) for s in SPACES])
def test_every_file_zelk_writes_passes_the_check(tmp_path, metric, make):
    rng = np.random.default_rng(8)
    points = make(rng)
    index = zelk.Index(metric, **PARAMS)
    index.add_many(points[:200])
    for p in points[200:260]:
        index.add(p)
    # Enough removals for purges, then more points into the purged tree.
    for i in rng.permutation(260)[:150]:
        index.remove(int(i))
    index.add_many(points[260:])
    path = tmp_path / "i.zelk"
    index.save(path)
    loaded = zelk.Index.load(path)
    for q in points[:20]:
        assert [a.tolist() for a in loaded.query(q, k=7)] == [a.tolist() for a in index.query(q, k=7)]
