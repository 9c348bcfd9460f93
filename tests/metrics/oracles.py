"""The compiled metrics written out in Python, from their documented definitions, as test oracles.

The vector metrics follow the documented order of operations (eight lanes, then the scaled fallback),
so their values must be the compiled ones bit for bit; the edit distance is the plain table, the one the package tests use.
"""

import importlib.util
import math
import sys
from pathlib import Path


def _package_helpers():
    """The helpers of the zelk.Index tests (tests/zelk/zelk_helpers.py), once."""
    if "zelk_helpers" not in sys.modules:
        spec = importlib.util.spec_from_file_location(
            "zelk_helpers", Path(__file__).resolve().parents[1] / "zelk" / "zelk_helpers.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["zelk_helpers"] = module
    return sys.modules["zelk_helpers"]


edit_distance = _package_helpers().levenshtein
"""The plain table of the edit distance."""

SAFE_LOW = 2.0**-900


def lane_sum(terms):
    lanes = [0.0] * 8
    for i, term in enumerate(terms):
        lanes[i % 8] += term
    t = [lanes[j] + lanes[j + 4] for j in range(4)]
    return (t[0] + t[1]) + (t[2] + t[3])


def power_of(p):
    def power(x):
        try:
            return abs(x) ** p
        except OverflowError:  # C's pow gives infinity
            return math.inf

    return (lambda x: x * x) if p == 2 else power


def p_norm(values, p):
    power = power_of(p)
    root = math.sqrt if p == 2 else (lambda s: s ** (1 / p))
    s = lane_sum(power(x) for x in values)
    if SAFE_LOW <= s <= sys.float_info.max:
        return root(s)
    largest = max((abs(x) for x in values), default=0.0)
    if largest == 0 or math.isinf(largest):
        return largest
    return largest * root(lane_sum(power(x / largest) for x in values))


def euclidean(a, b):
    return p_norm([x - y for x, y in zip(a, b)], 2)


def manhattan(a, b):
    return lane_sum(abs(x - y) for x, y in zip(a, b))


def chebyshev(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0.0)


def minkowski(p):
    def distance(a, b):
        if p == 1:
            return manhattan(a, b)
        if p == 2:
            return euclidean(a, b)
        if math.isinf(p):
            return chebyshev(a, b)
        return p_norm([x - y for x, y in zip(a, b)], p)

    return distance


def angular(a, b):
    na, nb = p_norm(a, 2), p_norm(b, 2)
    minus = lane_sum((x / na - y / nb) ** 2 for x, y in zip(a, b))
    plus = lane_sum((x / na + y / nb) ** 2 for x, y in zip(a, b))
    return 2.0 * math.atan2(math.sqrt(minus), math.sqrt(plus))


def hamming(a, b):
    return float(sum(x != y for x, y in zip(a, b)))


def damerau_levenshtein(a, b):
    """The unrestricted edit distance with adjacent transpositions: the table of Lowrance and Wagner."""
    far = len(a) + len(b)
    table = [[far] * (len(b) + 2) for _ in range(len(a) + 2)]
    for i in range(len(a) + 1):
        table[i + 1][1] = i
    for j in range(len(b) + 1):
        table[1][j + 1] = j
    last_row = {}
    for i in range(1, len(a) + 1):
        last_match = 0
        for j in range(1, len(b) + 1):
            i1, j1 = last_row.get(b[j - 1], 0), last_match
            cost = 0 if a[i - 1] == b[j - 1] else 1
            if cost == 0:
                last_match = j
            table[i + 1][j + 1] = min(table[i][j] + cost, table[i + 1][j] + 1, table[i][j + 1] + 1,
                                      table[i1][j1] + (i - i1 - 1) + 1 + (j - j1 - 1))
        last_row[a[i - 1]] = i
    return float(table[-1][-1])


def indel(a, b):
    """len(a) + len(b) - 2 * their longest common subsequence."""
    row = [0] * (len(b) + 1)
    for x in a:
        diagonal = 0
        for j, y in enumerate(b, 1):
            above = row[j]
            row[j] = diagonal + 1 if x == y else max(above, row[j - 1])
            diagonal = above
    return float(len(a) + len(b) - 2 * row[-1])


def weighted_levenshtein(indel_weight, substitution):
    """The edit table in doubles, each cell the least of three sums of one addition."""
    def distance(a, b):
        row = [0.0] * (len(b) + 1)
        for j in range(1, len(b) + 1):
            row[j] = row[j - 1] + indel_weight
        for x in a:
            diagonal = row[0]
            row[0] = row[0] + indel_weight
            for j, y in enumerate(b, 1):
                above = row[j]
                row[j] = min(above + indel_weight, row[j - 1] + indel_weight,
                             diagonal if x == y else diagonal + substitution)
                diagonal = above
        return row[-1]
    return distance
