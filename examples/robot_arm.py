"""A robot arm whose configurations live on a torus: the metric decides what "near" means.

    python examples/robot_arm.py
    python examples/robot_arm.py --configurations 20000 --queries 500

A planar arm with two revolute joints is described by two angles. An angle of
6.25 rad and one of 0.05 rad are 0.08 rad apart, since angles wrap around at 2 pi,
so the space of configurations is a torus. Two indexes of the same stored
configurations answer the same queries: one with the distance on the torus, one
with the plain Euclidean distance of the angle pairs. Near the wrap the second
picks configurations that are far away for the arm, and the hand ends up
elsewhere.
"""

from __future__ import annotations

import math
import random
from collections.abc import Sequence
from dataclasses import dataclass

import zelk
from _arguments import Parser, whole_number
from _output import counted

TAU = 2 * math.pi
LINKS = (1.0, 0.7)

Configuration = tuple[float, float]


def torus_distance(a: Sequence[float], b: Sequence[float]) -> float:
    """Shortest distance on the flat torus: each angle difference is taken the short way round."""
    return math.hypot(*(min(d, TAU - d) for d in (abs(x - y) % TAU for x, y in zip(a, b))))


def angle_distance(a: Sequence[float], b: Sequence[float]) -> float:
    """The Euclidean distance of the angle pairs, blind to the wrap."""
    return math.dist(a, b)


def hand(configuration: Configuration) -> tuple[float, float]:
    """Where the end of the arm is (forward kinematics)."""
    first, second = configuration
    return (LINKS[0] * math.cos(first) + LINKS[1] * math.cos(first + second),
            LINKS[0] * math.sin(first) + LINKS[1] * math.sin(first + second))


@dataclass
class Comparison:
    """Per query and metric: the nearest stored configuration, how far the joints must turn to reach it
    (the short way round), and how far its hand is from the query's hand."""

    nearest: dict[str, list[int]]
    turn: dict[str, list[float]]
    hand_error: dict[str, list[float]]

    def differing(self) -> list[int]:
        """The queries for which the two metrics pick different configurations."""
        return [q for q, (t, a) in enumerate(zip(self.nearest["torus"], self.nearest["angles"])) if t != a]


def compare(configurations: Sequence[Configuration], queries: Sequence[Configuration]) -> Comparison:
    """Indexes the configurations under both metrics and asks each for every query's nearest."""
    result = Comparison(nearest={}, turn={}, hand_error={})
    for name, metric in (("torus", torus_distance), ("angles", angle_distance)):
        index = zelk.Index(metric)
        index.add_many(configurations)
        result.nearest[name] = [int(index.query(q, k=1)[1][0]) for q in queries]
        picked = [configurations[i] for i in result.nearest[name]]
        result.turn[name] = [torus_distance(c, q) for c, q in zip(picked, queries)]
        result.hand_error[name] = [math.dist(hand(c), hand(q)) for c, q in zip(picked, queries)]
    return result


def random_configurations(count: int, rng: random.Random) -> list[Configuration]:
    return [(rng.uniform(0, TAU), rng.uniform(0, TAU)) for _ in range(count)]


def near_the_wrap(count: int, rng: random.Random, margin: float = 0.1) -> list[Configuration]:
    """Queries whose first angle lies within margin of 0 = 2 pi, where the two metrics differ most."""
    return [(rng.uniform(-margin, margin) % TAU, rng.uniform(0, TAU)) for _ in range(count)]


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="Nearest arm configurations on the torus and in the plane of angles.")
    parser.add_argument("--configurations", type=whole_number(1), default=5000)
    parser.add_argument("--queries", type=whole_number(1), default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    stored = random_configurations(args.configurations, rng)
    for title, queries in (("anywhere", random_configurations(args.queries, rng)),
                           ("near the wrap at 0 = 2 pi", near_the_wrap(args.queries, rng))):
        result = compare(stored, queries)
        differing = result.differing()
        print(f"{counted(len(queries), 'query', 'queries')} {title}: "
              f"the metrics pick different nearest configurations for {len(differing)}")
        for name in ("torus", "angles") if differing else ():
            turn = sum(result.turn[name][q] for q in differing) / len(differing)
            hand_error = sum(result.hand_error[name][q] for q in differing) / len(differing)
            print(f"  there, reaching the nearest by {name:>6} turns the joints by {turn:.3f} rad "
                  f"and leaves the hand {hand_error:.3f} away, on average")


if __name__ == "__main__":
    main()
