"""An index that points stream through (add the new, remove the old) stays the size of what it holds."""

import math
import random

import pytest

import zelk


@pytest.mark.parametrize("removed_cache_size", [500, 10])
def test_saved_file_does_not_grow_with_the_points_that_passed(tmp_path, removed_cache_size):
    rng = random.Random(3)
    index = zelk.Index(math.dist, removed_cache_size=removed_cache_size)
    window = 50
    sizes = []
    for step in range(1, 4001):
        point_id = index.add((rng.random(), rng.random()))
        if step > window:
            assert index.remove(point_id - window)
        if step % 1000 == 0:
            path = tmp_path / f"{step}.zelk"
            index.save(path)
            sizes.append(path.stat().st_size)
            assert zelk.Index.load(path, math.dist).ids().tolist() == list(range(step - window, step))
    # Every point that ever passed through would add about 40 bytes (its id and coordinates).
    assert max(sizes) < 1.3 * min(sizes), sizes
    query = (0.5, 0.5)
    live = {i: index[i] for i in index.ids().tolist()}
    expected = sorted((math.dist(query, p), i) for i, p in live.items())[:5]
    distances, ids = index.query(query, k=5)
    assert list(zip(distances.tolist(), ids.tolist())) == expected
