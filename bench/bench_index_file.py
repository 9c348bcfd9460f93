"""Times save and load of a large index next to numpy.savetxt(fmt="%.17g") and numpy.loadtxt.

Both keep every double exactly (savetxt at 17 significant digits, the index file at
the fewest digits from 6 to 17 that read back exactly; the run checks that the
loaded coordinates are the saved ones). All four run in one process on the same
coordinates (1,000,000 points of dimension 8 by default, uniform in [0, 1), seed 1),
each several times; the best time of each is reported, with the ratios save/savetxt and load/loadtxt (below 1 means faster).
Each load goes into a new index, as loadtxt makes a new array; the previous one is
released before the clock starts. The four alternate within every round, so that
a busy machine slows them alike.

Building the index with a Python metric takes minutes. --keep FILE saves the built
index once so that a later run can start from it with --reuse FILE (the coordinates
then come from that file's Dataset section).

    .venv/bin/python bench/bench_index_file.py [--points N] [--dim D] [--repeat R]
                                               [--keep FILE | --reuse FILE] [--dir DIR]
"""

import argparse
import math
import os
import pathlib
import platform
import sys
import tempfile

import numpy as np

import _zelk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import add_out_option, emit, out_path, timed  # noqa: E402


def build(points):
    index = _zelk.NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    seconds = timed(lambda: index.add_list(points))[1]
    print(f"built the index of {len(points)} points in {seconds:.1f} s")
    return index


def coordinates_of(path):
    """The coordinates of a saved index, in dataset order."""
    rows = {}
    with open(path) as f:
        lines = iter(f)
        for line in lines:
            if line == "Dataset:\n":
                break
        for line in lines:
            if line == "\n":
                break
            rows[int(line)] = [float(v) for v in next(lines).split()]
    return np.array([rows[i] for i in sorted(rows)])


def timed_load(path):
    loaded = _zelk.NearestNeighborsGNAT()
    loaded.set_distance_function(math.dist)
    return timed(lambda: loaded.load(path))[1], loaded.size()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="save the built index here for a later --reuse")
    parser.add_argument("--reuse", help="load this saved index instead of building one")
    parser.add_argument("--dir", help="where the timed files go (default: a temporary directory)")
    add_out_option(parser, "index_file.md")
    args = parser.parse_args()
    out = out_path(parser, args.out, "index_file.md")

    if args.reuse:
        index = _zelk.NearestNeighborsGNAT()
        index.set_distance_function(math.dist)
        index.load(args.reuse)
        points = coordinates_of(args.reuse)
    else:
        points = np.random.default_rng(1).random((args.points, args.dim))
        index = build(points)
        if args.keep:
            index.save(args.keep)
    assert index.size() == len(points)

    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        index_file = os.path.join(work, "index.txt")
        text_file = os.path.join(work, "points.txt")
        save = savetxt = load = loadtxt = math.inf
        for _ in range(args.repeat):
            save = min(save, timed(lambda: index.save(index_file))[1])
            savetxt = min(savetxt, timed(lambda: np.savetxt(text_file, points, fmt="%.17g"))[1])
            elapsed, loaded_size = timed_load(index_file)
            assert loaded_size == index.size()
            load = min(load, elapsed)
            loadtxt = min(loadtxt, timed(lambda: np.loadtxt(text_file))[1])
        assert np.array_equal(coordinates_of(index_file), points), "the index file keeps every coordinate"
        assert np.array_equal(np.loadtxt(text_file), points)
        index_mb = os.path.getsize(index_file) / 1e6
        text_mb = os.path.getsize(text_file) / 1e6

    emit("\n".join([
        f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.python_implementation()} "
        f"{platform.python_version()}, numpy {np.__version__}",
        f"{len(points)} points of dimension {points.shape[1]}; best of {args.repeat}",
        f"  save     {save:8.3f} s  ({index_mb:.1f} MB, whole index)",
        f"  savetxt  {savetxt:8.3f} s  ({text_mb:.1f} MB, coordinates only)",
        f"  load     {load:8.3f} s",
        f"  loadtxt  {loadtxt:8.3f} s",
        f"save / savetxt = {save / savetxt:.3f}",
        f"load / loadtxt = {load / loadtxt:.3f}",
    ]), out)


if __name__ == "__main__":
    main()
