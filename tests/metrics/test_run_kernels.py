"""The run kernels of every instruction set this machine has: the pairwise kernels' bits, each against the others."""

import numpy as np
import pytest

from zelk import _metrics, metrics

TARGETS = _metrics.run_targets()
# Around every multiple of the eight lanes, and a sentence embedding's length.
DIMS = [0, 1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 24, 33, 384]


def rows_of(rng, dim, scale):
    rows = rng.normal(0.0, scale, size=(40, dim))
    rows[:5] = np.round(rows[:5])  # whole values: equal terms in many lanes
    rows[5] = rows[6]  # a distance of zero
    return rows


# Typical values, and sums that overflow or underflow, which the kernels recompute scaled.
SCALES = [1.0, 1e170, 1e-160]


# Angular takes no zero vectors, so no empty rows.
KERNELS = [(name, dim) for name in ("euclidean", "manhattan", "angular") for dim in DIMS
           if name != "angular" or dim > 0]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize(("name", "dim"), KERNELS)
def test_every_target_gives_the_pairwise_bits(name, dim, scale):
    rng = np.random.default_rng([dim, int(np.log10(scale)) + 200])
    rows = rows_of(rng, dim, scale)
    if name == "angular":
        rows[np.all(rows == 0, axis=1)] = 1.0
    query = rows[6]
    exact = metrics.get(name).distances(query, rows)
    bounds = [np.inf, 0.0, float(np.median(exact)), 1e149, 1e151]
    for bound in bounds:
        found = {target: _metrics.run_distances(target, name, query, rows, bound) for target in TARGETS}
        baseline = found[TARGETS[0]]
        for target, values in found.items():
            assert values.view(np.int64).tolist() == baseline.view(np.int64).tolist(), (target, bound)
        within = exact <= bound
        assert baseline[within].view(np.int64).tolist() == exact[within].view(np.int64).tolist()
        assert (baseline[~within] > bound).all()


def test_the_baseline_is_always_there_and_bad_requests_are_refused():
    assert TARGETS[0] == "sse2"
    with pytest.raises(ValueError, match="no kernels of target 'mmx'"):
        _metrics.run_distances("mmx", "euclidean", [0.0], [[1.0]])
    with pytest.raises(ValueError, match="no run kernel for metric 'chebyshev'"):
        _metrics.run_distances("sse2", "chebyshev", [0.0], [[1.0]])
    with pytest.raises(ValueError, match="equal length"):
        _metrics.run_distances("sse2", "euclidean", [0.0], [[1.0, 2.0]])
    with pytest.raises(ValueError, match="finite"):
        _metrics.run_distances("sse2", "euclidean", [0.0], [[np.nan]])


def _has_column_kernel(dim):
    try:
        _metrics.column_distances([0.0] * dim, [[1.0] * dim])
    except ValueError:
        return False
    return True


@pytest.mark.skipif(not _has_column_kernel(8), reason="no column kernel on this machine (AVX2)")
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("dim", range(1, 9))
def test_the_build_column_kernel_gives_the_pairwise_bits(dim, scale):
    # Four rows combined at once, then a tail of one to three: every count up to 7, and 41.
    rng = np.random.default_rng([dim, int(np.log10(scale)) + 300])
    rows = np.concatenate([rows_of(rng, dim, scale), rows_of(rng, dim, scale)[:1]])
    for query in (rows[6], rows[0] * 0.5):
        for count in (1, 2, 3, 4, 5, 6, 7, len(rows)):
            exact = metrics.euclidean.distances(query, rows[:count])
            found = _metrics.column_distances(query, rows[:count])
            assert found.view(np.int64).tolist() == exact.view(np.int64).tolist(), count


def test_the_column_kernel_refuses_rows_it_does_not_take():
    with pytest.raises(ValueError, match="no column kernel for rows of 9 coordinates"):
        _metrics.column_distances([0.0] * 9, [[1.0] * 9])
    with pytest.raises(ValueError, match="equal length"):
        _metrics.column_distances([0.0], [[1.0, 2.0]])
