"""Clusters of sightings on the globe: DBSCAN on zelk's neighbour graph under the great-circle metric.

    python examples/globe_clusters.py
    python examples/globe_clusters.py --sightings 5000 --out globe.png

Sightings are (latitude, longitude) pairs in degrees, gathered around a few places and scattered
at random over the globe. Two of the places are where plain coordinates lie: one straddles the
180th meridian, where longitude jumps from 180 to -180, and one is near the North Pole, where a
degree of longitude is a few kilometres. ``zelk.sklearn.NearestNeighbors`` with the great-circle
distance in kilometres gives scikit-learn's DBSCAN the graph of every pair within eps, and DBSCAN
finds each place as one cluster; the same DBSCAN on the plain Euclidean distance of the degree pairs
cuts the first place in two and the second into pieces. The picture shows both.
"""

from __future__ import annotations

import math
import random
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.cluster import DBSCAN  # type: ignore[import-untyped]

from zelk.sklearn import NearestNeighbors
from _arguments import Parser, picture, positive_number, whole_number

EARTH_RADIUS_KM = 6371.0
# (name, latitude, longitude, spread in km)
PLACES = [
    ("Fiji, across the 180th meridian", -17.0, 180.0, 300.0),
    ("near the North Pole", 87.0, 0.0, 250.0),
    ("Lake Victoria", -1.0, 33.0, 300.0),
    ("the Alps", 46.5, 10.0, 250.0),
]


def great_circle_km(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> float:
    """The great-circle distance of two (latitude, longitude) points in degrees, in kilometres."""
    lat1, lon1 = math.radians(a[0]), math.radians(a[1])
    lat2, lon2 = math.radians(b[0]), math.radians(b[1])
    h = math.sin((lat2 - lat1) / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(h)))


def around(latitude: float, longitude: float, spread_km: float, rng: random.Random) -> tuple[float, float]:
    """A point a random distance (normal, sd spread_km) in a random direction from a place."""
    distance = abs(rng.gauss(0.0, spread_km)) / EARTH_RADIUS_KM
    bearing = rng.uniform(0.0, 2 * math.pi)
    lat1, lon1 = math.radians(latitude), math.radians(longitude)
    lat2 = math.asin(math.sin(lat1) * math.cos(distance) + math.cos(lat1) * math.sin(distance) * math.cos(bearing))
    lon2 = lon1 + math.atan2(math.sin(bearing) * math.sin(distance) * math.cos(lat1),
                             math.cos(distance) - math.sin(lat1) * math.sin(lat2))
    # Longitudes in [-180, 180): the wrap is where plain coordinates break.
    return math.degrees(lat2), (math.degrees(lon2) + 180.0) % 360.0 - 180.0


def sightings(count: int, seed: int = 1, noise: float = 0.1) -> tuple[npt.NDArray[np.float64], list[int]]:
    """count points: a share ``noise`` uniform on the sphere, the rest around the places in turn.

    Returns the points and, for each, the number of its place (-1 for noise).
    """
    rng = random.Random(seed)
    points, places = [], []
    scattered = int(count * noise)
    for i in range(count - scattered):
        _, latitude, longitude, spread = PLACES[i % len(PLACES)]
        points.append(around(latitude, longitude, spread, rng))
        places.append(i % len(PLACES))
    for _ in range(scattered):
        points.append((math.degrees(math.asin(rng.uniform(-1.0, 1.0))), rng.uniform(-180.0, 180.0)))
        places.append(-1)
    return np.array(points), places


@dataclass
class Clustering:
    """DBSCAN's labels (-1: noise) under each metric, and what the great-circle graph cost."""

    great_circle: npt.NDArray[np.int64]
    degrees: npt.NDArray[np.int64]
    metric_calls: int
    seconds: float

    def clusters(self, labels: npt.NDArray[np.int64], places: Sequence[int], place: int) -> set[int]:
        """The clusters that hold the points gathered around one place."""
        return {int(label) for label, p in zip(labels, places) if p == place and label != -1}


def cluster(points: npt.NDArray[np.float64], eps_km: float = 100.0, min_samples: int = 8) -> Clustering:
    """DBSCAN on zelk's radius graph under the great-circle metric, and on plain degrees.

    The plain run gets the eps in degrees of latitude that eps_km is (about 111 km per degree).
    """
    calls = 0

    def counted(a: Any, b: Any) -> float:
        nonlocal calls
        calls += 1
        return great_circle_km(a, b)

    start = time.perf_counter()
    graph = NearestNeighbors(counted, radius=eps_km).fit(points).radius_neighbors_graph(mode="distance")
    labels = DBSCAN(eps=eps_km, min_samples=min_samples, metric="precomputed").fit_predict(graph)
    seconds = time.perf_counter() - start
    eps_degrees = math.degrees(eps_km / EARTH_RADIUS_KM)
    plain = DBSCAN(eps=eps_degrees, min_samples=min_samples).fit_predict(points)
    return Clustering(labels, plain, calls, seconds)


def draw(points: npt.NDArray[np.float64], result: Clustering, out: Path) -> None:
    """Two maps of the sightings (longitude across, latitude up), coloured by cluster, noise in grey."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, panels = plt.subplots(2, 1, figsize=(8, 8.4), dpi=100)
    titles = ["DBSCAN on the great-circle graph (zelk.sklearn)", "DBSCAN on the plain distance of the degrees"]
    for axes, labels, title in zip(panels, (result.great_circle, result.degrees), titles):
        noise = labels == -1
        axes.scatter(points[noise, 1], points[noise, 0], s=3, color="0.75", label="noise")
        found = sorted(set(labels.tolist()) - {-1})
        colours = plt.get_cmap("tab20")
        for n, label in enumerate(found):
            mine = labels == label
            axes.scatter(points[mine, 1], points[mine, 0], s=5, color=colours(n % 20))
        axes.set_xlim(-180, 180)
        axes.set_ylim(-90, 90)
        axes.set_xlabel("longitude")
        axes.set_ylabel("latitude")
        axes.set_title(f"{title}: {len(found)} clusters")
    figure.tight_layout()
    figure.savefig(out)
    plt.close(figure)


def main(argv: Sequence[str] | None = None) -> None:
    parser = Parser(description="Cluster sightings on the globe with DBSCAN and draw them.")
    parser.add_argument("--sightings", type=whole_number(1), default=4000)
    parser.add_argument("--eps", type=positive_number, default=100.0, help="DBSCAN's radius, in km")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", type=picture, default=Path("globe_clusters.png"), help="the picture to write (.png, .svg, ...)")
    args = parser.parse_args(argv)

    points, places = sightings(args.sightings, args.seed)
    result = cluster(points, args.eps)
    print(f"{len(points)} sightings around {len(PLACES)} places; DBSCAN with eps = {args.eps:g} km")
    print(f"great-circle graph: {result.metric_calls:,} metric calls "
          f"({result.metric_calls / len(points) ** 2:.1%} of all pairs), {result.seconds:.1f} s")
    for place, (name, *_) in enumerate(PLACES):
        great, plain = (len(result.clusters(labels, places, place)) for labels in (result.great_circle, result.degrees))
        print(f"  {name}: {great} cluster(s) on the globe, {plain} on plain degrees")
    draw(points, result, args.out)
    print(f"drew {args.out}")


if __name__ == "__main__":
    main()
