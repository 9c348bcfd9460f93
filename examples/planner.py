"""A path planner on a 2-D map with obstacles: a rapidly-exploring random tree, drawn into a PNG.

    python examples/planner.py                       # writes planner.png
    python examples/planner.py --out docs/planner.png --seed 3

Each step samples a point of the map, asks the index for the nearest node of the
tree (`query`), steps from that node towards the sample and, if the step hits no
obstacle, adds the new node (`add`). The tree grows into the free space until it
reaches the goal; the path is then read back through the parents. The drawing needs
matplotlib (`pip install 'zelk[plot]'`).
"""

from __future__ import annotations

import math
import random
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import zelk
from _arguments import Parser, picture, positive_number, whole_number
from _output import counted

Point = tuple[float, float]


@dataclass(frozen=True)
class Circle:
    centre: Point
    radius: float

    def contains(self, p: Point) -> bool:
        return math.dist(p, self.centre) <= self.radius

    def meets_segment(self, a: Point, b: Point) -> bool:
        # The point of the segment closest to the centre decides.
        (ax, ay), (bx, by), (cx, cy) = a, b, self.centre
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((cx - ax) * dx + (cy - ay) * dy) / length2))
        return self.contains((ax + t * dx, ay + t * dy))

    def inflated(self, margin: float) -> Circle:
        return Circle(self.centre, self.radius + margin)


@dataclass(frozen=True)
class Box:
    low: Point
    high: Point

    def contains(self, p: Point) -> bool:
        return self.low[0] <= p[0] <= self.high[0] and self.low[1] <= p[1] <= self.high[1]

    def meets_segment(self, a: Point, b: Point) -> bool:
        # Clips the segment's parameter range to the box's two slabs.
        t0, t1 = 0.0, 1.0
        for axis in (0, 1):
            d = b[axis] - a[axis]
            if d == 0:
                if not self.low[axis] <= a[axis] <= self.high[axis]:
                    return False
                continue
            near, far = (self.low[axis] - a[axis]) / d, (self.high[axis] - a[axis]) / d
            t0, t1 = max(t0, min(near, far)), min(t1, max(near, far))
            if t0 > t1:
                return False
        return True

    def inflated(self, margin: float) -> Box:
        # A box around the rounded one: conservative, and still a box.
        return Box((self.low[0] - margin, self.low[1] - margin), (self.high[0] + margin, self.high[1] + margin))


Obstacle = Circle | Box

# A 10 x 10 map: a wall with a gap, a few round rocks, and a box near the goal.
MAP_SIZE = 10.0
OBSTACLES: tuple[Obstacle, ...] = (
    Box((3.0, 0.0), (3.6, 6.5)),
    Box((6.2, 3.5), (6.8, 10.0)),
    Circle((1.6, 7.4), 1.0),
    Circle((4.9, 7.8), 1.1),
    Circle((5.0, 2.6), 0.9),
    Circle((8.4, 2.0), 1.0),
    Box((7.6, 6.0), (9.0, 7.0)),
)
START: Point = (1.0, 1.0)
GOAL: Point = (9.0, 9.0)


@dataclass
class Plan:
    """The grown tree (node coordinates by id, parent id by id) and the path found, start to goal."""

    start: Point
    goal: Point
    nodes: dict[int, Point]
    parents: dict[int, int]
    path: list[Point] = field(default_factory=list)

    def path_to(self, node: int) -> list[Point]:
        ids = [node]
        while ids[-1] in self.parents:
            ids.append(self.parents[ids[-1]])
        return [self.nodes[i] for i in reversed(ids)]


def segment_is_free(a: Point, b: Point, obstacles: Sequence[Obstacle]) -> bool:
    return not any(o.meets_segment(a, b) for o in obstacles)


def steer(source: Point, target: Point, step: float) -> Point:
    """The point at most step away from source on the way to target."""
    d = math.dist(source, target)
    if d <= step:
        return target
    return (source[0] + (target[0] - source[0]) * step / d, source[1] + (target[1] - source[1]) * step / d)


def plan(start: Point = START, goal: Point = GOAL, obstacles: Sequence[Obstacle] = OBSTACLES, *,
         step: float = 0.25, clearance: float = 0.1, max_nodes: int = 5000, goal_bias: float = 0.05,
         seed: int = 1) -> Plan:
    """Grows the tree from start until a node reaches the goal or max_nodes nodes exist.

    Every edge keeps at least clearance from every obstacle.
    """
    rng = random.Random(seed)
    obstacles = [o.inflated(clearance) for o in obstacles]
    index = zelk.Index(math.dist)
    root = index.add(start)
    result = Plan(start, goal, nodes={root: start}, parents={})
    while len(index) < max_nodes:
        sample = goal if rng.random() < goal_bias else (rng.uniform(0, MAP_SIZE), rng.uniform(0, MAP_SIZE))
        _, ids = index.query(sample, k=1)
        nearest = int(ids[0])
        new = steer(result.nodes[nearest], sample, step)
        if not segment_is_free(result.nodes[nearest], new, obstacles):
            continue
        node = index.add(new)
        result.nodes[node] = new
        result.parents[node] = nearest
        if new == goal:
            result.path = result.path_to(node)
            break
    return result


def draw(result: Plan, obstacles: Sequence[Obstacle], out: Path) -> None:
    """Obstacles in grey, the tree in thin blue lines, the path in red."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.patches import Circle as CirclePatch
    from matplotlib.patches import Rectangle

    figure, axes = plt.subplots(figsize=(6, 6.6), dpi=100)
    for o in obstacles:
        if isinstance(o, Circle):
            axes.add_patch(CirclePatch(o.centre, o.radius, color="0.55"))
        else:
            axes.add_patch(Rectangle(o.low, o.high[0] - o.low[0], o.high[1] - o.low[1], color="0.55"))
    edges = [(result.nodes[parent], result.nodes[child]) for child, parent in result.parents.items()]
    axes.add_collection(LineCollection(edges, colors="tab:blue", linewidths=0.6, alpha=0.7))
    if result.path:
        xs, ys = zip(*result.path)
        axes.plot(xs, ys, color="tab:red", linewidth=2.5, label=f"path, {counted(len(result.path) - 1, 'step')}")
    axes.plot(*result.start, "o", color="tab:green", markersize=9, label="start")
    axes.plot(*result.goal, "*", color="tab:red", markersize=14, label="goal")
    axes.set_xlim(0, MAP_SIZE)
    axes.set_ylim(0, MAP_SIZE)
    axes.set_aspect("equal")
    axes.set_title(f"Rapidly-exploring random tree: {counted(len(result.nodes), 'node')}")
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=3, frameon=False)
    figure.tight_layout()
    figure.savefig(out)
    plt.close(figure)


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="Grow a rapidly-exploring random tree and draw it.")
    parser.add_argument("--out", type=picture, default=Path("planner.png"), help="the picture to write (.png, .svg, ...)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--step", type=positive_number, default=0.25, help="longest edge of the tree")
    parser.add_argument("--max-nodes", type=whole_number(1), default=5000)
    args = parser.parse_args(argv)

    result = plan(step=args.step, max_nodes=args.max_nodes, seed=args.seed)
    if result.path:
        length = sum(math.dist(a, b) for a, b in zip(result.path, result.path[1:]))
        print(f"reached the goal with {counted(len(result.nodes), 'node')}; "
              f"path of {counted(len(result.path) - 1, 'step')}, length {length:.2f}")
    else:
        print(f"no path within {counted(args.max_nodes, 'node')}")
    draw(result, OBSTACLES, args.out)
    print(f"drew {args.out}")


if __name__ == "__main__":
    main()
