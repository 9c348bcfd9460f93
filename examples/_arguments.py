"""What the examples share in reading their arguments: a bad value is refused in one line, before any work.

The line names the argument and says what it takes (``words.py: error: argument --words: a whole
number of at least 1, got '-5'``), and the exit status is 2, as for any refusal of argparse; an output
path is checked for a directory that exists and can be written, so that no work is lost at its end.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable
from pathlib import Path
from typing import NoReturn

# The formats matplotlib writes, by the suffix it reads them from.
PICTURE_SUFFIXES = (".png", ".pdf", ".svg", ".jpg", ".jpeg", ".webp", ".tif", ".tiff", ".eps", ".ps")


class Parser(argparse.ArgumentParser):
    """An ``ArgumentParser`` whose refusals are one line on stderr, then exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def whole_number(minimum: int) -> Callable[[str], int]:
    """The argument type of a whole number of at least ``minimum``."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < minimum:
            raise argparse.ArgumentTypeError(f"a whole number of at least {minimum:,}, got {text!r}")
        return value

    return parse


def positive_number(text: str) -> float:
    """The argument type of a finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"a finite number above 0, got {text!r}")
    return value


def _writable_directory(directory: Path, what: str, text: str) -> None:
    if not directory.is_dir():
        raise argparse.ArgumentTypeError(f"{what} in a directory that exists, got {text!r}: there is no directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError(f"{what} in a directory you can write, got {text!r}")


def picture(text: str) -> Path:
    """The argument type of a picture to write: a known suffix, in a writable directory, not a directory."""
    path = Path(text)
    if path.suffix.lower() not in PICTURE_SUFFIXES:
        raise argparse.ArgumentTypeError(f"a picture file ending in {', '.join(PICTURE_SUFFIXES)}, got {text!r}")
    if path.is_dir():
        raise argparse.ArgumentTypeError(f"a file to write, got the directory {text!r}")
    _writable_directory(path.parent, "a file", text)
    return path


def output_directory(text: str) -> Path:
    """The argument type of a directory to write into: one that exists and can be written, or can be made."""
    path = Path(text)
    if path.exists():
        if not path.is_dir():
            raise argparse.ArgumentTypeError(f"a directory, got the file {text!r}")
        _writable_directory(path, "a directory", text)
    else:
        _writable_directory(path.parent, "a new directory", text)
    return path


def readable_file(text: str) -> Path:
    """The argument type of a file to read: one that exists and can be read."""
    path = Path(text)
    if not path.is_file() or not os.access(path, os.R_OK):
        raise argparse.ArgumentTypeError(f"a file that exists and can be read, got {text!r}")
    return path
