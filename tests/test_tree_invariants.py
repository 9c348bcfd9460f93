"""The saved tree, read back node by node: every point in one slot, every bound true."""

import random

import numpy as np
import pytest

import _zelk
from helpers import manhattan


def read_index_file(path):
    """Parses a saved file into (header, dataset, removed, root) with nodes as dicts."""
    with open(path) as f:
        lines = f.read().split("\n")
    header = dict(line.split(": ") for line in lines[1:10])
    header = {k: int(v) for k, v in header.items()}
    pos = 12
    dataset = {}
    while lines[pos] != "":
        dataset[int(lines[pos])] = tuple(float(x) for x in lines[pos + 1].split())
        pos += 2
    pos += 2
    removed = []
    while lines[pos] != "":
        removed.append(int(lines[pos]))
        pos += 1
    pos += 2  # empty line, "Tree:"
    if lines[pos] != "N: ":
        return header, dataset, removed, None

    def parse_node(at):
        fields = [line[2:] for line in lines[at + 1 : at + 9]]
        node = {
            "degree": int(fields[0]),
            "min_radius": float(fields[1]),
            "max_radius": float(fields[2]),
            "min_range": [float(x) for x in fields[3].split()],
            "max_range": [float(x) for x in fields[4].split()],
            "pivot": int(fields[5]),
            "data": [int(x) for x in fields[6].split()],
            "children": [],
        }
        return node, len(fields[7].split()), at + 9

    root, count, pos = parse_node(pos)
    stack = [(root, count)]
    while stack:
        node, remaining = stack[-1]
        if remaining == 0:
            stack.pop()
            continue
        stack[-1] = (node, remaining - 1)
        assert lines[pos] == ""
        child, child_count, pos = parse_node(pos + 1)
        node["children"].append(child)
        stack.append((child, child_count))
    return header, dataset, removed, root


def subtree_points(node):
    out, stack = [], [node]
    while stack:
        n = stack.pop()
        out.append(n["pivot"])
        out.extend(n["data"])
        stack.extend(n["children"])
    return out


def check_tree(path, metric):
    header, dataset, removed, root = read_index_file(path)
    if root is None:
        assert header["size"] == 0
        return 0
    slots = subtree_points(root)
    assert len(slots) == header["size"] + len(removed)
    stack = [root]
    while stack:
        node = stack.pop()
        if node["children"]:
            assert node["data"] == [] and node["degree"] == len(node["children"])
        kids = node["children"]
        members = [subtree_points(k) for k in kids]
        for i, child in enumerate(kids):
            pivot = dataset[child["pivot"]]
            below = members[i][1:]  # the pivot's own slot comes first
            for x in below:
                d = metric(pivot, dataset[x])
                assert child["min_radius"] <= d <= child["max_radius"]
            for c, sibling in enumerate(members):
                for x in sibling:
                    d = metric(pivot, dataset[x])
                    assert child["min_range"][c] <= d <= child["max_range"][c]
            stack.append(child)
    return len(slots)


SHAPES = [  # (params, n, duplicates)
    (dict(), 400, False),
    (dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4), 300, False),
    (dict(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=2, removed_cache_size=4), 200, True),
    (dict(degree=6, min_degree=6, max_degree=6, max_num_pts_per_leaf=3, rebalancing=True), 300, True),
]


@pytest.mark.parametrize(("params", "n", "duplicates"), SHAPES)
@pytest.mark.parametrize("bulk", [False, True])
def test_saved_tree_keeps_every_point_once_within_true_bounds(tmp_path, params, n, duplicates, bulk):
    rng = random.Random(n)
    span = 3 if duplicates else 1000
    pts = [[float(rng.randint(0, span)), float(rng.randint(0, span))] for _ in range(n)]
    index = _zelk.NearestNeighborsGNAT(**params)
    index.set_distance_function(manhattan)
    if bulk:
        handles = index.add_list(np.array(pts[: n // 2]))
    else:
        handles = [index.add(p) for p in pts[: n // 2]]
    handles += [index.add(p) for p in pts[n // 2 :]]
    for h in handles[::5]:
        index.remove(h)
    path = tmp_path / "tree.txt"
    index.save(str(path))
    assert check_tree(str(path), manhattan) >= index.size()
