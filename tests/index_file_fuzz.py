"""Loads damaged index files over and over; meant to run in a process of its own.

Usage: python index_file_fuzz.py SEED ITERATIONS WORKDIR

Every file is a real saved index, mutated or truncated. A refused file must raise
one of the index's own exceptions and leave the loading index as it was; an
accepted one must then serve a query, a removal, an insertion, a listing and a save,
and the saved file must load again. A crash of this process is the failure the
caller looks for; any other broken rule ends it with a message and exit status 1.
"""

import math
import os
import random
import resource
import sys

from helpers import new_index

REFUSALS = (ValueError, IndexError, RuntimeError, MemoryError)
ALPHABET = "0123456789 \n:-+.eEinfaxN\t\x00"
EXTREMES = [
    "0", "1", "2", "4294967295", "4294967296", "-1", "99999999999999999999",
    "1e999", "-1e999", "1e-310", "nan", "inf", "-inf", "0x10", "", "N",
]


def tolerant(a, b):
    """Euclidean distance that treats missing coordinates as zero, so points may differ in length."""
    n = min(len(a), len(b))
    total = 0.0
    for i in range(n):
        d = a[i] - b[i]
        total += d * d
    for x in a[n:]:
        total += x * x
    for x in b[n:]:
        total += x * x
    return math.sqrt(total)


def base_files(rng, workdir):
    """Texts of real saved indexes: small trees, a deep tree of identical points, removed points."""
    texts = []

    def save(index):
        path = os.path.join(workdir, "base.txt")
        index.save(path)
        with open(path, "rb") as f:
            texts.append(f.read())

    small = new_index(tolerant, degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=3)
    for _ in range(40):
        small.add([rng.uniform(0, 10), rng.uniform(0, 10)])
    save(small)

    deep = new_index(tolerant, degree=2, min_degree=1, max_degree=2, max_num_pts_per_leaf=1)
    deep.add_list([[1.0, 1.0]] * 150)
    save(deep)

    with_removed = new_index(tolerant, degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=4)
    handles = [with_removed.add([rng.uniform(0, 5), rng.uniform(0, 5)]) for _ in range(60)]
    for handle in rng.sample(handles, 8):
        with_removed.remove(handle)
    save(with_removed)

    mixed = new_index(tolerant, degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=2, rebalancing=True)
    for length in range(12):
        mixed.add([rng.uniform(-1, 1) for _ in range(length % 4)])
    save(mixed)
    return texts


def mutate(rng, data):
    for _ in range(rng.randint(1, 3)):
        choice = rng.randrange(8)
        if choice == 0 and data:
            data = data[: rng.randrange(len(data))]
        elif choice == 1 and data:
            i = rng.randrange(len(data))
            data = data[:i] + rng.choice(ALPHABET).encode() + data[i + 1 :]
        elif choice == 2 and data:
            i = rng.randrange(len(data))
            data = data[:i] + data[i + rng.randint(1, 8) :]
        elif choice == 3:
            i = rng.randrange(len(data) + 1)
            extra = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 6)))
            data = data[:i] + extra.encode() + data[i:]
        else:
            lines = data.split(b"\n")
            i = rng.randrange(len(lines))
            if choice == 4:
                del lines[i]
            elif choice == 5:
                lines.insert(i, lines[i])
            elif choice == 6:
                j = rng.randrange(len(lines))
                lines[i], lines[j] = lines[j], lines[i]
            else:
                words = lines[i].split(b" ")
                w = rng.randrange(len(words))
                words[w] = rng.choice(EXTREMES).encode()
                lines[i] = b" ".join(words)
            data = b"\n".join(lines)
    return data


def state(index):
    return index.size(), [tuple(p) for p in index.list()]


def fail(message, data):
    sys.stderr.write(message + "\nfile: " + repr(data[:2000]) + "\n")
    sys.exit(1)


def exercise(rng, index, path, data):
    query = [rng.uniform(-1, 12), rng.uniform(-1, 12)]
    if index.size() > 0:
        index.nearest(query)
    index.nearest_k(query, 3)
    index.nearest_r(query, 2.0)
    size = index.size()
    try:
        handle = index.add(query)
        index.remove(handle)
        index.add([rng.uniform(-1, 12)])
    except ValueError as e:
        # A file may leave no dataset index to hand out: the add is refused and changes nothing.
        if "no dataset index left" not in str(e) or index.size() not in (size, size + 1):
            raise
    listed = index.list()
    if len(listed) != index.size():
        fail(f"list gave {len(listed)} points for size {index.size()}", data)
    index.save(path)
    again = new_index(tolerant)
    try:
        again.load(path)
    except REFUSALS as e:
        fail(f"a file saved from an accepted one does not load: {type(e).__name__}: {e}", data)
    if again.size() != index.size():
        fail(f"reloaded size {again.size()} differs from {index.size()}", data)


def main():
    seed, iterations, workdir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    # A hostile header can ask for huge reservations: let them fail instead of exhausting the machine.
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    rng = random.Random(seed)
    bases = base_files(rng, workdir)
    path = os.path.join(workdir, "mutated.txt")
    out = os.path.join(workdir, "resaved.txt")
    accepted = refused = 0
    for _ in range(iterations):
        data = mutate(rng, rng.choice(bases))
        with open(path, "wb") as f:
            f.write(data)
        index = new_index(tolerant)
        for p in ([0.5, 0.5], [3.0, 4.0], [9.0, 1.0]):
            index.add(p)
        before = state(index)
        try:
            index.load(path)
        except REFUSALS:
            refused += 1
            if state(index) != before:
                fail("a refused file changed the index", data)
            continue
        accepted += 1
        try:
            exercise(rng, index, out, data)
        except MemoryError:
            pass
    print(f"accepted {accepted} refused {refused}")


if __name__ == "__main__":
    main()
