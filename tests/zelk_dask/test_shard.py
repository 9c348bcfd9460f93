"""A shard on its own, in this process: a batch given back when another shard failed it."""

import pickle

import numpy as np
import pytest

import zelk
from zelk.dask._shard import Shard

from dask_helpers import levenshtein, words  # noqa: I001


@pytest.mark.parametrize(("kept", "batch"), [(100, 400), (0, 50), (400, 5)])
def test_a_batch_given_back_leaves_the_shard_as_before(rng, kept, batch):
    calls = []

    def counted(a, b):
        calls.append(None)
        return levenshtein(a, b)

    before, added = words(rng, kept), words(rng, batch)
    shard = Shard(zelk.Index(counted, leaf_size=8), np.empty(0, np.int64), counted, {"leaf_size": 8})
    shard.add_pieces([(np.arange(kept), before)])
    calls.clear()
    shard.add_pieces([(np.arange(kept, kept + batch), added)])
    adding = len(calls)
    calls.clear()
    shard.discard(np.arange(kept, kept + batch))
    # Giving the batch back costs no more than taking it did (not a search per point of it).
    assert len(calls) <= adding
    alone = zelk.Index(levenshtein)
    alone.add_many(before)
    np.testing.assert_array_equal(shard.live_ids(), np.arange(kept))
    for query in words(rng, 6):
        for k in (1, 7):
            got, want = shard.query(pickle.dumps(query), k), alone.query(query, k)
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
    # The shard goes on: its next points get the next ids.
    shard.add(pickle.dumps("abc"), kept + batch)
    assert shard.live_ids()[-1] == kept + batch
