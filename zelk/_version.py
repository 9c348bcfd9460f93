"""The version of the installed distribution, so that it is written down in one place: pyproject.toml."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("zelk")
except PackageNotFoundError:  # a source tree on the path that was never installed
    __version__ = "0+unknown"
