"""zelk's files: written beside their targets and renamed over them; read within what they hold.

An index file is one zip archive. Whatever a file holds is read without trusting it: a damaged or
hostile file is a ValueError naming it, and nothing it claims is allocated before the bytes that back
the claim are there.
"""

from __future__ import annotations

import contextlib
import errno
import io
import json
import math
import os
import re
import stat
import struct
import uuid
import zipfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import IO, Any, Final, Union

import numpy as np
import numpy.typing as npt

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


# What a path may name besides a regular file, as a refusal names it.
_KINDS: Final = (
    (stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
)


def _not_regular(mode: int, name: str, doing: str) -> OSError:
    kind = next((kind for test, kind in _KINDS if test(mode)), "not a regular file")
    real = os.path.realpath(name)
    named = display_name(name) if real == os.path.abspath(name) else f"{display_name(name)} (which names {real!r})"
    message = f"{named} is {kind}, not a regular file, and zelk {doing} only regular files"
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, message)
    return OSError(errno.EINVAL, message)


def open_regular(path: PathArg) -> IO[bytes]:
    """The regular file at ``path``, open to read; OSError naming it for anything else.

    A FIFO, a device or a socket is refused before anything is read from it: a read could wait for
    ever on a FIFO without a writer, or never end on a device. Opening does not wait either.
    """
    name = os.fsdecode(os.fspath(path))
    # Asked first, since opening a socket fails with a less helpful error, and opening some devices acts.
    mode = os.stat(name).st_mode
    if not stat.S_ISREG(mode):
        raise _not_regular(mode, name, "reads")
    fd = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(mode, name, "reads")
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _check_replaceable(target: str) -> int | None:
    """The permissions of the file at target (links followed), or None if there is none; OSError naming it if it is
    something else, which a rename would replace (a FIFO, a device, a socket, a directory)."""
    try:
        status = os.stat(target)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(status.st_mode):
        raise _not_regular(status.st_mode, target, "replaces")
    return stat.S_IMODE(status.st_mode)


def replace_atomically(path: PathArg, write: Callable[[IO[bytes]], object]) -> None:
    """Writes what ``write`` puts into a new file beside ``path``, syncs it, then renames it over ``path``.

    A failure or an interrupt at any step leaves the old file as it was, or the new one complete, and no
    temporary file behind. Symbolic links are followed, so the file they name is the one replaced; a
    replaced file keeps its permissions. Only a regular file is replaced: a target that is a FIFO, a
    device, a socket or a directory is an OSError naming it, checked before anything is written and again
    just before the rename. The directory is synced after the rename where the file system
    allows it.

    Where the file system allows it (Linux), the new file has no name until it is complete, so not even a
    process killed midway leaves it behind; it gets a name only for the rename. Elsewhere it is named from
    the start and removed on failure. Either way the name is one no other file has, and every step that
    can be interrupted once the file has a name lies inside the ``try`` that removes it: Python raises
    a signal handler's exception only as a call returns or a function starts, and the first call of the
    ``except`` is the removal. At worst an interrupt just after the file is opened leaves its descriptor
    open, never a file.
    """
    _check_path(path)
    given = os.fsdecode(os.fspath(path))
    target = os.path.realpath(given)
    directory, base = os.path.split(target)
    existing = _check_replaceable(given)
    if existing is None:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    else:
        mode = existing
    temporary = os.path.join(directory, f".{base[:200]}.{uuid.uuid4().hex}.tmp")
    unnamed = _open_unnamed(directory)
    try:
        fd = os.open(temporary, _NEW_FILE, 0o600) if unnamed is None else unnamed
        try:
            with os.fdopen(fd, "wb", closefd=False) as file:
                write(file)
                file.flush()
                os.fsync(fd)
            os.fchmod(fd, mode)
            if unnamed is not None:
                os.link(f"/proc/self/fd/{fd}", temporary)
            # Again, as late as it can be: what the target is may have changed while the file was written.
            _check_replaceable(given)
            os.replace(temporary, target)
        finally:
            os.close(fd)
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


_NEW_FILE: Final = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
# Whether a file made unnamed on each device can be given a name later (some sandboxes refuse the link).
_NAMEABLE: dict[int, bool] = {}


def _open_unnamed(directory: str) -> int | None:
    """A new file in directory that has no name yet; None where the system cannot make one or name it
    later, and the file is then made by name."""
    if not hasattr(os, "O_TMPFILE") or not os.path.isdir("/proc/self/fd"):
        return None
    device = os.stat(directory).st_dev
    if device not in _NAMEABLE:
        _NAMEABLE[device] = _can_name_unnamed(directory)
    if not _NAMEABLE[device]:
        return None
    try:
        return os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
    except OSError:  # the named way says why, if it fails too
        return None


def _can_name_unnamed(directory: str) -> bool:
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
    except OSError:  # EOPNOTSUPP, or EISDIR or EINVAL from kernels that do not know the flag
        return False
    probe = os.path.join(directory, f".zelk-probe.{uuid.uuid4().hex}.tmp")
    try:
        os.link(f"/proc/self/fd/{fd}", probe)
        return True
    except OSError:
        return False
    finally:
        try:
            os.unlink(probe)
        except OSError:
            pass
        os.close(fd)


def write_atomically(path: PathArg, write: Callable[[zipfile.ZipFile], None]) -> None:
    """Writes the archive that ``write`` fills to ``path``, as :func:`replace_atomically` writes a file."""

    def archive(file: IO[bytes]) -> None:
        archive = zipfile.ZipFile(file, "w", compression=zipfile.ZIP_STORED, allowZip64=True)
        try:
            write(archive)
            archive.close()
        finally:
            # An archive left half-written (an interrupt, a failed write) goes with its temporary
            # file; detached, it cannot write its directory into the closed file when collected.
            archive.fp = None

    replace_atomically(path, archive)


# What the zip module raises for an archive whose directory or headers it cannot make sense of.
_ZIP_ERRORS: Final = (
    zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, NotImplementedError, RuntimeError, ValueError,
    OverflowError, IndexError, KeyError, struct.error,
)


@contextmanager
def open_archive(
    source: PathArg | IO[bytes], name: str, *, what: str = "a zelk index file"
) -> Iterator[zipfile.ZipFile]:
    """The archive at ``source``; ValueError (naming ``name``, and saying it is not ``what``) when it is
    not a zip archive.

    Errors of opening a path (no such file, no permission) pass unchanged; whatever the zip module raises
    for what it finds inside is a ValueError.
    """
    with contextlib.ExitStack() as stack:
        if isinstance(source, (str, bytes, os.PathLike)):
            source = stack.enter_context(open_regular(source))
        elif not hasattr(source, "read"):
            _check_path(source)
        try:
            archive = zipfile.ZipFile(source, "r")
        except _ZIP_ERRORS as exc:
            raise ValueError(f"{name} is not {what}: {exc}") from exc
        except OSError as exc:
            if exc.errno != errno.EINVAL:
                raise
            # A seek to an offset the directory claims and the file cannot have.
            raise ValueError(f"{name} is not {what}: {exc}") from exc
        with archive:
            yield archive


def _stored(archive: zipfile.ZipFile, member: str, name: str) -> zipfile.ZipInfo:
    """The member's entry. Only uncompressed members are read, whose data lies in the file before its
    directory: no member can unpack to, or claim, more bytes than the file holds."""
    try:
        info = archive.getinfo(member)
    except KeyError as exc:
        raise ValueError(f"{name} is not a zelk index file: it has no {member!r}") from exc
    if info.compress_type != zipfile.ZIP_STORED:
        raise ValueError(f"{name}: {member!r} is compressed, and zelk reads only the uncompressed members it writes")
    if info.file_size != info.compress_size or info.header_offset + info.compress_size > archive.start_dir:
        raise ValueError(
            f"{name}: {member!r} is damaged: it claims {info.file_size} bytes, more than the file holds before "
            f"its directory"
        )
    return info


def read_member(archive: zipfile.ZipFile, member: str, name: str) -> bytes:
    """The bytes of one member, checked against its checksum."""
    info = _stored(archive, member, name)
    try:
        return archive.read(info)
    except (*_ZIP_ERRORS, OSError) as exc:
        raise ValueError(f"{name}: {member!r} is damaged: {exc}") from exc


def extract_member(archive: zipfile.ZipFile, member: str, name: str, directory: str) -> str:
    """Copies one member into ``directory`` (checking its checksum) and returns the copy's path."""
    info = _stored(archive, member, name)
    target = os.path.join(directory, member)
    with open(target, "wb") as copy:
        try:
            with archive.open(info) as source:
                while chunk := source.read(1 << 20):
                    copy.write(chunk)
        except _ZIP_ERRORS as exc:
            raise ValueError(f"{name}: {member!r} is damaged: {exc}") from exc
    return target


# Headers and manifests nest a few levels; a reader bound to this many cannot run out of stack.
_MAX_DEPTH: Final = 32
_JSON_STRING: Final = re.compile(rb'"(?:[^"\\]|\\.)*"')


def parse_json(
    data: bytes, where: str, *, max_depth: int | None = _MAX_DEPTH, object_hook: Callable[[dict[str, Any]], Any] | None = None
) -> Any:
    """The JSON value in ``data``; ValueError starting with ``where`` for anything else.

    ``max_depth`` bounds the nesting of arrays and objects; with None, only Python's own recursion limit
    does (for points, which nest as deep as the user's data).
    """
    if max_depth is not None and _nesting(data) > max_depth:
        raise ValueError(f"{where}: JSON nested more than {max_depth} levels deep")
    try:
        return json.loads(data.decode("utf-8"), object_hook=object_hook)
    except UnicodeDecodeError as exc:
        raise ValueError(f"{where}: not UTF-8 text ({exc})") from exc
    except RecursionError as exc:
        raise ValueError(f"{where}: JSON nested too deeply to read") from exc
    except json.JSONDecodeError as exc:
        raise ValueError(f"{where}: not JSON ({exc})") from exc
    except ValueError as exc:  # from object_hook, or an int of more digits than Python converts
        raise ValueError(f"{where}: {exc}") from exc


def _nesting(data: bytes) -> int:
    """The deepest nesting of brackets in JSON text, strings left out. Linear, and in C throughout."""
    if b"[" not in data and b"{" not in data:
        return 0
    codes = np.frombuffer(_JSON_STRING.sub(b"", data), dtype=np.uint8)
    steps = np.isin(codes, _OPENING).astype(np.int32) - np.isin(codes, _CLOSING).astype(np.int32)
    return int(np.cumsum(steps).max(initial=0))


_OPENING: Final = np.frombuffer(b"[{", dtype=np.uint8)
_CLOSING: Final = np.frombuffer(b"]}", dtype=np.uint8)


# NumPy's reader of .npy headers, which its stubs leave untyped.
_NPY_FORMAT: Any = np.lib.format


def parse_npy(data: bytes, where: str) -> npt.NDArray[Any]:
    """The array in ``.npy`` bytes, of a dtype without objects; ValueError starting with ``where`` for
    anything else. The header's shape is checked against the bytes that follow it before anything is
    allocated, so a header claiming more rows than the data holds costs nothing."""
    stream = io.BytesIO(data)
    try:
        version = _NPY_FORMAT.read_magic(stream)
        if version == (1, 0):
            shape, fortran, dtype = _NPY_FORMAT.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, fortran, dtype = _NPY_FORMAT.read_array_header_2_0(stream)
        else:
            raise ValueError(f"npy format version {version} is not one zelk writes")
    except (ValueError, SyntaxError, TypeError, OverflowError, MemoryError, RecursionError) as exc:
        raise ValueError(f"{where}: not an npy array ({exc})") from exc
    if dtype.hasobject:
        raise ValueError(f"{where}: an npy array of objects, which only pickle can read")
    if dtype.itemsize == 0 or not all(n >= 0 for n in shape):
        raise ValueError(f"{where}: an npy array of shape {shape} and dtype {dtype}, which zelk never writes")
    count = math.prod(shape)
    held = len(data) - stream.tell()
    if count * dtype.itemsize != held:
        raise ValueError(f"{where}: the npy header claims shape {shape} of {dtype}, but {held} bytes of data follow it")
    array = np.frombuffer(data, dtype=dtype, count=count, offset=stream.tell())
    return array.reshape(shape, order="F" if fortran else "C").copy()
