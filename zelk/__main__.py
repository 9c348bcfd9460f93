"""``python -m zelk --version`` prints the installed version."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from zelk import __version__


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m zelk", description="Exact nearest-neighbour search in any metric space."
    )
    parser.add_argument("--version", action="version", version=f"zelk {__version__}")
    parser.parse_args(argv)
    parser.print_help()


if __name__ == "__main__":
    main()
