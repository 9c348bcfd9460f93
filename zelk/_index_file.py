"""``zelk.Index``'s file: a header, the points (``_codec``) and the engine's state as arrays.

The archive itself (members, checks of what they hold, the atomic write) is ``_file``'s; this module
knows what an index's file holds. Reading checks every member before the engine gets it, and the engine
checks the state as a whole, so a damaged file is refused with ValueError and no index is left behind.
"""

from __future__ import annotations

import io
import json
import zipfile
from typing import Any, Final

import numpy as np

from zelk import _checks, _codec, _file

FORMAT: Final = "zelk.Index"
# Version 1 held the tree of the first engine; it loads by rebuilding the tree from its live points.
VERSION: Final = 2
# The arrays of the engine's state, as written to the file: (member, dtype, dimensions).
_ARRAYS: Final = [
    ("ids", np.int64, 1),
    ("removed", np.bool_, 1),
    ("nodes", np.int64, 2),
    ("radii", np.float64, 2),
    ("ranges", np.float64, 2),
    ("leaves", np.int64, 1),
]


def write(archive: zipfile.ZipFile, engine: Any, parameters: dict[str, Any], metric: object) -> None:
    """Writes the engine's index; ``metric`` is what the file records of it (a name or a description)."""
    state = engine.state()
    kind, payload = _codec.encode_points(state["objects"])
    header = {
        "format": FORMAT,
        "version": VERSION,
        "parameters": parameters,
        "metric": metric,
        "next_id": state["next_id"],
        "rotation": state["rotation"],
        "points": kind,
    }
    _file.write_member(archive, _file.HEADER, json.dumps(header, indent=1).encode("utf-8"))
    _file.write_member(archive, f"{_file.POINTS}.{kind}", payload)
    for member, _, _ in _ARRAYS:
        buffer = io.BytesIO()
        np.save(buffer, state[member], allow_pickle=False)
        _file.write_member(archive, f"{member}.npy", buffer.getvalue())


def read_header(archive: zipfile.ZipFile, name: str) -> dict[str, Any]:
    """The header of an index file of a version this module reads."""
    header = _file.parse_json(_file.read_member(archive, _file.HEADER, name), f"{name}: damaged header")
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise ValueError(f"{name} is not a zelk index file")
    version = header.get("version")
    if version not in (1, VERSION):
        raise ValueError(f"{name}: unknown version {version!r} of the index file")
    return header


def restore(archive: zipfile.ZipFile, header: dict[str, Any], engine: Any, allow_pickle: bool, name: str) -> None:
    """Fills a new, empty engine from the file whose header this is."""
    if header["version"] == 1:
        _restore_first_version(archive, header, engine, allow_pickle, name)
    else:
        _restore(archive, header, engine, allow_pickle, name)


def _restore(archive: zipfile.ZipFile, header: dict[str, Any], engine: Any, allow_pickle: bool, name: str) -> None:
    """Fills the engine from a file of this version."""
    state: dict[str, Any] = {member: _stored_array(archive, member, dtype, ndim, name) for member, dtype, ndim in _ARRAYS}
    state["objects"] = _stored_points(archive, header, len(state["ids"]), allow_pickle, name)
    next_id = header.get("next_id")
    if type(next_id) is not int or not 0 <= next_id <= _checks.MAX_ID:
        raise ValueError(f"{name}: bad next id {next_id!r}")
    rotation = header.get("rotation")
    if type(rotation) is not int or not 0 <= rotation <= _checks.UINT32_MAX:
        raise ValueError(f"{name}: bad rotation {rotation!r}")
    state["next_id"] = next_id
    state["rotation"] = rotation
    try:
        engine.restore(state)
    except ValueError as exc:
        raise ValueError(f"{name}: {exc}") from exc


def _restore_first_version(
    archive: zipfile.ZipFile, header: dict[str, Any], engine: Any, allow_pickle: bool, name: str
) -> None:
    """Fills the engine from a file of version 1: its live points (ids and slots), then the slots of the
    points removed (hidden, purging), their objects in that order. Its tree, over slots, is not read: the
    live points are built into a new one."""
    ids, slots = _stored_table(_file.read_member(archive, _file.IDS, name), name)
    hidden = _slot_list(header.get("hidden"), "hidden", name)
    purging = _slot_list(header.get("purging"), "purging", name)
    every_slot = [*slots, *hidden, *purging]
    if len(set(every_slot)) != len(every_slot):
        raise ValueError(f"{name}: a slot holds two points")
    points = _stored_points(archive, header, len(every_slot), allow_pickle, name)
    next_id = header.get("next_id")
    if type(next_id) is not int or not (ids[-1] if ids else -1) < next_id <= _checks.MAX_ID:
        raise ValueError(f"{name}: bad next id {next_id!r}")
    _file.read_member(archive, _file.TREE, name)
    engine.rebuild_from(np.array(ids, dtype=np.int64), points[: len(ids)], next_id)


def _stored_array(archive: zipfile.ZipFile, member: str, dtype: type[Any], ndim: int, name: str) -> Any:
    array = _file.parse_npy(_file.read_member(archive, f"{member}.npy", name), f"{name}: damaged {member!r} array")
    if array.dtype != dtype or array.ndim != ndim:
        raise ValueError(f"{name}: {member!r} is not a {ndim}-D {np.dtype(dtype).name} array")
    return np.ascontiguousarray(array)


def _stored_points(archive: zipfile.ZipFile, header: dict[str, Any], count: int, allow_pickle: bool, name: str) -> list[Any]:
    kind = header.get("points")
    if kind not in (_codec.JSON, _codec.NPY, _codec.PICKLE):
        raise ValueError(f"{name}: unknown point storage {kind!r}")
    payload = _file.read_member(archive, f"{_file.POINTS}.{kind}", name)
    try:
        return _codec.decode_points(kind, payload, count, allow_pickle=allow_pickle)
    except ValueError as exc:
        raise ValueError(f"{name}: {exc}") from exc


def _stored_table(data: bytes, name: str) -> tuple[list[int], list[int]]:
    """The ids of the held points, ascending, and their slots."""
    table = _file.parse_npy(data, f"{name}: damaged id table")
    if table.ndim != 2 or table.shape[1] != 2 or table.dtype != np.int64:
        raise ValueError(f"{name}: the id table is not an int64 array of (id, slot) rows")
    ids: list[int] = table[:, 0].tolist()
    slots: list[int] = table[:, 1].tolist()
    if len(set(ids)) != len(ids) or ids != sorted(ids) or (ids and ids[0] < 0):
        raise ValueError(f"{name}: the ids are not distinct ascending non-negative ints")
    if len(set(slots)) != len(slots) or (slots and min(slots) < 0):
        raise ValueError(f"{name}: the slots are not distinct non-negative ints")
    return ids, slots


def _slot_list(value: object, what: str, name: str) -> list[int]:
    if type(value) is not list or not all(type(slot) is int and slot >= 0 for slot in value):
        raise ValueError(f"{name}: the {what} slots are not a list of non-negative ints")
    return value
