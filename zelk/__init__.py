"""Exact nearest-neighbour search in any metric space you can write as a Python function.

``zelk.Index`` holds any Python objects as points, gives each an id, and answers k-nearest and radius
queries exactly, with distances, under the metric you give it.
"""

try:
    from zelk import _engine, _metrics  # noqa: F401  (the compiled parts, built by the package's install)
except ImportError as error:  # pragma: no cover - only a source tree without a build gets here
    raise ImportError(
        f"zelk's compiled parts are missing ({error}): this zelk is a source tree, not a build; "
        "install it (bash scripts/bootstrap.sh), or run Python with -P so that the installed one comes first"
    ) from error
from zelk import metrics
from zelk._index import Index
from zelk._version import __version__ as __version__

__all__ = ["Index", "metrics"]
