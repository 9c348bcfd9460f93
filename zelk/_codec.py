"""How the points of an index are written to its file, without pickle wherever the types allow it.

Strings, bytes, numbers, ``None``, tuples and lists of these, NumPy arrays and NumPy scalars of plain
dtypes are stored as JSON (with a tag for each type JSON cannot tell apart), or, when every point is a
1-D array of one dtype and length, as one ``.npy`` matrix. Any other object makes the whole set of
points a pickle, which a reader accepts only when told to.
"""

from __future__ import annotations

import base64
import io
import json
import pickle
from collections.abc import Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from zelk import _file

JSON: Final = "json"
NPY: Final = "npy"
PICKLE: Final = "pickle"

# JSON numbers are written through str(), which refuses ints of more than 4300 digits; such ints are
# written as hex text instead.
_LONG_INT_BITS: Final = 4096

_SAFE_TYPES: Final = (
    "str, bytes, int, float, complex, bool, None, tuples and lists of these, "
    "NumPy arrays and NumPy scalars of non-object dtypes"
)


class _NeedsPickle(Exception):
    """A point holds an object that only pickle can store."""


def _plain(dtype: np.dtype[Any]) -> bool:
    return not dtype.hasobject and dtype.fields is None and dtype.kind != "V"


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _encode(value: object) -> Any:
    # Exact types only: a subclass (a named tuple, an enum) would come back as its base.
    kind = type(value)
    if value is None or kind is str or kind is float or kind is bool:
        return value
    if isinstance(value, int) and kind is int:
        return value if value.bit_length() < _LONG_INT_BITS else {"int": hex(value)}
    if isinstance(value, list) and kind is list:
        return [_encode(item) for item in value]
    if isinstance(value, tuple) and kind is tuple:
        return {"tuple": [_encode(item) for item in value]}
    if isinstance(value, bytes) and kind is bytes:
        return {"bytes": _b64(value)}
    if isinstance(value, complex) and kind is complex:
        return {"complex": [value.real, value.imag]}
    if isinstance(value, np.ndarray) and kind is np.ndarray:
        if _plain(value.dtype):
            return {"ndarray": [value.dtype.str, list(value.shape), _b64(np.ascontiguousarray(value).tobytes())]}
    elif isinstance(value, np.generic) and kind is value.dtype.type and _plain(value.dtype):
        return {"scalar": [value.dtype.str, _b64(value.tobytes())]}
    raise _NeedsPickle


def _matrix(points: Sequence[object]) -> npt.NDArray[Any] | None:
    """The points as one matrix, if they are 1-D arrays of one plain dtype and one length."""
    rows: list[npt.NDArray[Any]] = []
    for p in points:
        if not isinstance(p, np.ndarray) or type(p) is not np.ndarray or p.ndim != 1:
            return None
        if rows and (p.dtype != rows[0].dtype or p.shape != rows[0].shape):
            return None
        rows.append(p)
    if not rows or not _plain(rows[0].dtype):
        return None
    return np.stack(rows)


def encode_points(points: Sequence[object]) -> tuple[str, bytes]:
    """The points as (kind, payload), kind being ``JSON``, ``NPY`` or ``PICKLE``."""
    matrix = _matrix(points)
    if matrix is not None:
        buffer = io.BytesIO()
        np.save(buffer, matrix, allow_pickle=False)
        return NPY, buffer.getvalue()
    try:
        return JSON, json.dumps([_encode(p) for p in points], separators=(",", ":")).encode("utf-8")
    except _NeedsPickle:
        return PICKLE, pickle.dumps(list(points), protocol=pickle.HIGHEST_PROTOCOL)


def _bytes_field(text: object) -> bytes:
    if type(text) is not str:
        raise ValueError("expected base64 text")
    return base64.b64decode(text, validate=True)


def _dtype_field(text: object) -> np.dtype[Any]:
    if type(text) is not str:
        raise ValueError("expected a dtype name")
    try:
        dtype = np.dtype(text)
    except TypeError as exc:
        raise ValueError(f"unknown dtype {text!r}") from exc
    if not _plain(dtype) or dtype.itemsize == 0:
        raise ValueError(f"dtype {text!r} cannot be stored without pickle")
    return dtype


def _array(fields: object) -> np.ndarray[Any, Any]:
    if type(fields) is not list or len(fields) != 3:
        raise ValueError("expected [dtype, shape, data]")
    dtype = _dtype_field(fields[0])
    shape = fields[1]
    if type(shape) is not list or not all(type(n) is int and n >= 0 for n in shape):
        raise ValueError("expected a shape of non-negative ints")
    data = _bytes_field(fields[2])
    count = 1
    for n in shape:
        count *= n
    if len(data) != count * dtype.itemsize:
        raise ValueError(f"{len(data)} bytes of data for shape {tuple(shape)} of {dtype}")
    return np.frombuffer(data, dtype=dtype).reshape(shape).copy()


def _scalar(fields: object) -> np.generic:
    if type(fields) is not list or len(fields) != 2:
        raise ValueError("expected [dtype, data]")
    dtype = _dtype_field(fields[0])
    data = _bytes_field(fields[1])
    if len(data) != dtype.itemsize:
        raise ValueError(f"{len(data)} bytes of data for one {dtype}")
    scalar: np.generic = np.frombuffer(data, dtype=dtype)[0]
    return scalar


def _complex(fields: object) -> complex:
    if type(fields) is not list or len(fields) != 2 or not all(type(x) in (int, float) for x in fields):
        raise ValueError("expected [real, imag]")
    return complex(fields[0], fields[1])


def _long_int(text: object) -> int:
    if type(text) is not str:
        raise ValueError("expected hex text")
    return int(text, 16)


def _tuple(items: object) -> tuple[Any, ...]:
    if type(items) is not list:
        raise ValueError("expected a list of items")
    return tuple(items)


_TAGS: Final = {
    "tuple": _tuple,
    "bytes": _bytes_field,
    "complex": _complex,
    "int": _long_int,
    "ndarray": _array,
    "scalar": _scalar,
}


def _decode_tag(tagged: dict[str, Any]) -> object:
    if len(tagged) != 1:
        raise ValueError(f"an object with keys {sorted(tagged)} is no stored value")
    ((tag, fields),) = tagged.items()
    decode = _TAGS.get(tag)
    if decode is None:
        raise ValueError(f"unknown tag {tag!r}")
    try:
        return decode(fields)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"bad {tag!r} value: {exc}") from exc


def decode_points(kind: str, payload: bytes, count: int, *, allow_pickle: bool) -> list[object]:
    """The points that ``encode_points`` stored; ValueError for anything else."""
    if kind == PICKLE:
        if not allow_pickle:
            raise ValueError(
                "its points are stored with pickle, since some are not of the types stored without it ("
                + _SAFE_TYPES
                + "); unpickling runs code from the file, so load it with allow_pickle=True only if you trust it"
            )
        points = pickle.loads(payload)
    elif kind == NPY:
        matrix = _file.parse_npy(payload, "damaged point matrix")
        if matrix.ndim != 2:
            raise ValueError("the point matrix is not two-dimensional")
        # Checked before the rows become objects: rows of no bytes cost nothing in the file.
        if len(matrix) != count:
            raise ValueError(f"expected {count} points, found {len(matrix)}")
        points = list(matrix)
    elif kind == JSON:
        # Points nest as deep as the user's data.
        points = _file.parse_json(payload, "damaged point list", max_depth=None, object_hook=_decode_tag)
    else:
        raise ValueError(f"unknown point storage {kind!r}")
    if type(points) is not list or len(points) != count:
        raise ValueError(f"expected {count} points, found {len(points) if type(points) is list else 'no list'}")
    return points
