"""The index file: one zip archive, written beside its target and renamed over it."""

from __future__ import annotations

import os
import stat
import tempfile
import zipfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import IO, Union

# The path types that ``open`` accepts.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Member names of the archive.
HEADER = "zelk.json"
IDS = "ids.npy"
POINTS = "points"
TREE = "tree.txt"


# Members carry a fixed time stamp, so that the same index always makes the same bytes.
_STAMP = (1980, 1, 1, 0, 0, 0)


def write_member(archive: zipfile.ZipFile, member: str, data: bytes) -> None:
    archive.writestr(zipfile.ZipInfo(member, date_time=_STAMP), data)


def copy_member(archive: zipfile.ZipFile, member: str, path: str) -> None:
    """Stores the file at ``path`` as ``member``, without reading it into memory."""
    info = zipfile.ZipInfo(member, date_time=_STAMP)
    info.file_size = os.path.getsize(path)
    with open(path, "rb") as source, archive.open(info, "w") as target:
        while chunk := source.read(1 << 20):
            target.write(chunk)


def display_name(path: PathArg) -> str:
    return repr(os.fsdecode(os.fspath(path)))


def _check_path(path: object) -> None:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be str, bytes or os.PathLike, got {type(path).__name__}")


def replace_atomically(path: PathArg, write: Callable[[IO[bytes]], object]) -> None:
    """Writes what ``write`` puts into a new file beside ``path``, syncs it, then renames it over ``path``.

    A failure at any step before the rename leaves the old file as it was and no temporary file behind.
    Symbolic links are followed, so the file they name is the one replaced; a replaced file keeps its
    permissions. The directory is synced after the rename where the file system allows it.
    """
    _check_path(path)
    target = os.path.realpath(os.fsdecode(os.fspath(path)))
    directory, base = os.path.split(target)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = None
    fd, temporary = tempfile.mkstemp(prefix=f".{base[:200]}.", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:
        # Makes the rename itself durable; not every file system allows it.
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError:
        pass


def write_atomically(path: PathArg, write: Callable[[zipfile.ZipFile], None]) -> None:
    """Writes the archive that ``write`` fills to ``path``, as :func:`replace_atomically` writes a file."""

    def archive(file: IO[bytes]) -> None:
        with zipfile.ZipFile(file, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
            write(archive)

    replace_atomically(path, archive)


@contextmanager
def open_archive(source: PathArg | IO[bytes], name: str) -> Iterator[zipfile.ZipFile]:
    """The archive at ``source``; ValueError (naming ``name``) when it is not a zip archive."""
    if isinstance(source, (str, bytes, os.PathLike)):
        source = os.fsdecode(os.fspath(source))
    elif not hasattr(source, "read"):
        _check_path(source)
    try:
        archive = zipfile.ZipFile(source, "r")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError) as exc:
        raise ValueError(f"{name} is not a zelk index file: {exc}") from exc
    with archive:
        yield archive


def _stored(archive: zipfile.ZipFile, member: str, name: str) -> zipfile.ZipInfo:
    """The member's entry. Only uncompressed members are read, so that no member can unpack to more
    bytes than the file holds."""
    try:
        info = archive.getinfo(member)
    except KeyError as exc:
        raise ValueError(f"{name} is not a zelk index file: it has no {member!r}") from exc
    if info.compress_type != zipfile.ZIP_STORED:
        raise ValueError(f"{name}: {member!r} is compressed, and zelk reads only the uncompressed members it writes")
    return info


def read_member(archive: zipfile.ZipFile, member: str, name: str) -> bytes:
    """The bytes of one member, checked against its checksum."""
    info = _stored(archive, member, name)
    try:
        return archive.read(info)
    except (zipfile.BadZipFile, EOFError, NotImplementedError, OSError) as exc:
        raise ValueError(f"{name}: {member!r} is damaged: {exc}") from exc


def extract_member(archive: zipfile.ZipFile, member: str, name: str, directory: str) -> str:
    """Copies one member into ``directory`` (checking its checksum) and returns the copy's path."""
    info = _stored(archive, member, name)
    target = os.path.join(directory, member)
    try:
        with archive.open(info) as source, open(target, "wb") as copy:
            while chunk := source.read(1 << 20):
                copy.write(chunk)
    except (zipfile.BadZipFile, EOFError, NotImplementedError) as exc:
        raise ValueError(f"{name}: {member!r} is damaged: {exc}") from exc
    return target
