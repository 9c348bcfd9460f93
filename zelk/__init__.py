"""Exact nearest-neighbour search in any metric space you can write as a Python function.

``zelk.Index`` holds any Python objects as points, gives each an id, and answers k-nearest and radius
queries exactly, with distances, under the metric you give it.
"""

from pkgutil import extend_path

# Run from a source checkout, this package's Python files are the checkout's while its compiled
# modules (zelk._metrics) are those of the build installed in the environment: look there too.
__path__ = extend_path(__path__, __name__)

from zelk import metrics  # noqa: E402
from zelk._index import Index  # noqa: E402
from zelk._version import __version__ as __version__

__all__ = ["Index", "metrics"]
