"""Exact nearest-neighbour search in any metric space you can write as a Python function.

``zelk.Index`` holds any Python objects as points, gives each an id, and answers k-nearest and radius
queries exactly, with distances, under the metric you give it.
"""

from zelk import metrics
from zelk._index import Index
from zelk._version import __version__ as __version__

__all__ = ["Index", "metrics"]
