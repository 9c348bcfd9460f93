"""A whole-tree build under a compiled metric: the tree a metric called pair by pair builds, to the bit."""

import numpy as np
import pytest

import zelk
from zelk import metrics

# Past this many points a split measures its points against the centres a second time rather than
# keeping every distance; both ways must choose the same centres, children and bounds.
LARGE_SPLIT = 16_385


def tree_of(index):
    """The tree's nodes and bounds, and each leaf's points as a set: a compiled coordinate metric orders a
    leaf's points into runs of its own."""
    state = index._engine.state()
    tree = {key: state[key] for key in ("nodes", "radii", "ranges")}
    ends = np.cumsum(state["nodes"][:, 3])
    tree["leaves"] = np.concatenate([np.sort(leaf) for leaf in np.split(state["leaves"], ends[:-1])])
    return tree


# Whole coordinates in a small range: duplicates and equal distances everywhere, so every tie
# (closest centre, farthest point) is decided by order. Eight coordinates or fewer take the
# machine's column kernel, 4 its short path; 12 the kernel in a loop.
@pytest.mark.parametrize(("metric", "dim"), [("euclidean", 3), ("euclidean", 8), ("euclidean", 12),
                                              ("manhattan", 5)])
def test_a_large_split_builds_the_tree_of_a_metric_called_pair_by_pair(metric, dim):
    rng = np.random.default_rng(dim)
    points = rng.integers(0, 4, size=(LARGE_SPLIT + 200, dim)).astype(np.float64)
    # Few wide nodes below a root split of every point: a Python metric stays quick.
    shape = dict(degree=4, min_degree=2, max_degree=6, leaf_size=6_000)
    compiled = zelk.Index(metric, **shape)
    compiled.add_many(points)
    kernel = metrics.get(metric)
    paired = zelk.Index(lambda a, b: kernel(a, b), **shape)
    paired.add_many(list(points))
    ours, theirs = tree_of(compiled), tree_of(paired)
    assert len(ours["nodes"]) > 1
    for key in ("nodes", "leaves"):
        assert np.array_equal(ours[key], theirs[key]), key
    for key in ("radii", "ranges"):
        assert ours[key].view(np.int64).tolist() == theirs[key].view(np.int64).tolist(), key
    query = points[:50] + 0.5
    assert np.array_equal(compiled.query_many(query, 5)[1], paired.query_many(list(query), 5)[1])
