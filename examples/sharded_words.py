# mypy: disallow-untyped-calls=False
# (distributed's Client and LocalCluster carry no annotations.)
"""A sharded index of words on a Dask cluster: build, query a batch, save, load, query again.

    .venv/bin/python examples/sharded_words.py                      # a LocalCluster of 4 workers
    .venv/bin/python examples/sharded_words.py --scheduler tcp://10.0.0.5:8786

With --scheduler the same code runs on a real cluster; the save directory must then
be a path that the client and every worker can reach (a shared file system).
"""

import contextlib
import random
import tempfile
import time
from collections.abc import Sequence

from distributed import Client, LocalCluster

from zelk.dask import ShardedIndex
from _arguments import Parser, output_directory, whole_number


def levenshtein(a: str, b: str) -> int:
    """Edit distance in pure Python: one call costs microseconds, so the shards pay off."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ber", "dan", "gel", "hor", "pin", "str", "qu"]


def pseudo_words(n: int, seed: int = 0) -> list[str]:
    """n distinct words of one to four syllables, the same for the same seed."""
    possible = sum(len(SYLLABLES) ** k for k in range(1, 5))
    if n > possible:
        raise ValueError(f"there are only {possible} distinct words of one to four syllables, not {n}")
    rng = random.Random(seed)
    words: dict[str, None] = {}
    while len(words) < n:
        words.setdefault("".join(rng.choices(SYLLABLES, k=rng.randint(1, 4))))
    return list(words)


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="A sharded index of words on a Dask cluster.")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a LocalCluster)")
    parser.add_argument("--workers", type=whole_number(1), default=4, help="workers of the LocalCluster")
    parser.add_argument("--words", type=whole_number(1), default=20_000, help="words in the index")
    parser.add_argument("--save", type=output_directory, help="directory to save into (default: a temporary one)")
    args = parser.parse_args(argv)

    start = time.perf_counter()

    def done(what: str) -> None:
        nonlocal start
        print(f"{what} ({time.perf_counter() - start:.1f} s)", flush=True)
        start = time.perf_counter()

    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
            done(f"connected to {args.scheduler}")
        else:
            print(f"starting a LocalCluster of {args.workers} workers ...", flush=True)
            cluster = stack.enter_context(
                LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0")
            )
            client = stack.enter_context(Client(cluster))
            done("started")
        directory = args.save or stack.enter_context(tempfile.TemporaryDirectory())

        words = pseudo_words(args.words)
        index = ShardedIndex(client, levenshtein)  # one shard per worker
        ids = index.add_many(words)
        index.remove(int(ids[0]))
        done(f"{len(ids)} distinct words in {index.shards} shards, one removed")

        queries = ["kalomi", "strqu", "danber", "xyz"]
        distances, nearest = index.query_many(queries, k=3)
        done(f"the 3 nearest of {len(queries)} words")
        for query, row_d, row_i in zip(queries, distances, nearest):
            print(f"  {query!r}: " + ", ".join(f"{words[i]!r} ({d:g})" for d, i in zip(row_d, row_i)))

        index.save(directory)
        index.close()
        loaded = ShardedIndex.load(client, directory, levenshtein)
        again = loaded.query_many(queries, k=3)
        same = (again[0] == distances).all() and (again[1] == nearest).all()
        done(f"saved, loaded {len(loaded)} words from {directory} and asked again; the same answers: {same}")
        loaded.close()

if __name__ == "__main__":
    main()
