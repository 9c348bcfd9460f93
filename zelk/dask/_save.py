"""The save of a sharded index: a directory with a manifest and generations of files.

Each save writes its files into a new subdirectory, its generation: one index file and one id table
per shard (written by the shard's worker), the pivots and the numbers of the partition. Only then does
the manifest, which names the generation, the files and their checksums, replace the old one in one
rename; the older generations go after that. Every file is written through ``zelk._file``'s atomic
writer. A checksum tells a file that changed since the save; it cannot tell a manifest edited along
with it, which the checks here catch where they cheaply can.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import shutil
import uuid
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import IO, Any, NoReturn

import numpy as np
import numpy.typing as npt

from zelk import Index, _file
from zelk._partition import Partition

MANIFEST = "manifest.json"
FORMAT = "zelk sharded index"
VERSION = 2
# Saves of version 1 placed point i on shard i % shards and kept no partition; they still load.
VERSIONS = (1, 2)
PIVOTS = "pivots.zelk"
PARTITION = "partition.npz"
_GENERATION = re.compile(r"generation-[0-9a-f]{32}")
# Left by a save that died while writing the manifest.
_STALE_MANIFEST = re.compile(re.escape(f".{MANIFEST}.") + r".+\.tmp")

Ids = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Save:
    """A save as loaded or last written: its directory and its manifest."""

    directory: str
    manifest: Mapping[str, Any]

    @property
    def generation(self) -> str:
        return os.path.join(self.directory, self.manifest["generation"])

    def source(self, number: int, allow_pickle: bool) -> dict[str, Any]:
        """What a worker needs to read shard number (the arguments of ``Shard.load``)."""
        return {
            "directory": self.generation,
            "entry": self.manifest["shards"][number],
            "allow_pickle": allow_pickle,
            "next_id": self.manifest["next_id"],
        }


def new_manifest(
    size: int, next_id: int, params: Mapping[str, Any], metric: Mapping[str, Any] | None,
) -> dict[str, Any]:
    """A manifest without its files yet; ``metric`` is a compiled metric's description (a Python metric's is none)."""
    manifest = {
        "format": FORMAT, "version": VERSION, "size": size, "next_id": next_id, "params": dict(params),
        "generation": f"generation-{uuid.uuid4().hex}", "shards": [],
    }
    if metric is not None:
        manifest["metric"] = dict(metric)
    json.dumps(manifest)  # parameters that JSON cannot hold fail before anything is written
    return manifest


@contextlib.contextmanager
def generation(directory: str, manifest: Mapping[str, Any]) -> Iterator[str]:
    """The new generation's directory, for the block to fill and to commit.

    If the block fails, the generation is removed unless the manifest already names it: a failure after
    the manifest's rename (its directory's sync, an interrupt) leaves the new save, complete.
    """
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, manifest["generation"])
    os.mkdir(path)
    try:
        yield path
    except BaseException:
        if _named_generation(directory) != manifest["generation"]:
            shutil.rmtree(path, ignore_errors=True)
        raise


def _named_generation(directory: str) -> object:
    path = os.path.join(directory, MANIFEST)
    try:
        with _file.open_regular(path) as f:
            return _file.parse_json(f.read(), path).get("generation")
    except (OSError, ValueError, AttributeError):
        return None


def commit(directory: str, manifest: Mapping[str, Any]) -> None:
    """Replaces the manifest atomically: a reader sees the old save or the new one."""
    text = json.dumps(manifest, indent=1).encode()
    _file.replace_atomically(os.path.join(directory, MANIFEST), lambda f: f.write(text))


def clear_older(directory: str, manifest: Mapping[str, Any]) -> None:
    """Deletes the generations the manifest no longer names, and temporary files of failed saves."""
    for name in os.listdir(directory):
        if _GENERATION.fullmatch(name) and name != manifest["generation"]:
            shutil.rmtree(os.path.join(directory, name), ignore_errors=True)
        elif _STALE_MANIFEST.fullmatch(name):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(directory, name))


# -- files of the generation ----------------------------------------------------------------


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with _file.open_regular(path) as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _entry(directory: str, **names: str) -> dict[str, Any]:
    """The manifest's entry of files just written: their names and checksums."""
    return {**names, "sha256": {name: _sha256(os.path.join(directory, name)) for name in names.values()}}


def check_files(directory: str, digests: Mapping[str, str]) -> None:
    """ValueError naming the first file of a save whose checksum is not the manifest's."""
    for name, digest in digests.items():
        path = os.path.join(directory, name)
        if _sha256(path) != digest:
            raise ValueError(
                f"{path}: the file differs from the one saved (its checksum does not match the manifest's)"
            )


def shard_files(number: int) -> tuple[str, str]:
    """The names of shard number's index file and ids file."""
    return f"shard-{number:05d}.zelk", f"shard-{number:05d}.ids.npy"


def write_shard(directory: str, number: int, index: Index[Any], global_of: Ids) -> dict[str, Any]:
    """Writes shard number's index and ids into the generation; returns its entry of the manifest."""
    names = dict(zip(("index", "ids"), shard_files(number)))
    index.save(os.path.join(directory, names["index"]))
    _file.replace_atomically(os.path.join(directory, names["ids"]), lambda f: np.save(f, global_of, allow_pickle=False))
    return {**_entry(directory, **names), "size": len(index)}


def read_shard(
    directory: str, entry: Mapping[str, Any], metric: Callable[[Any, Any], float], allow_pickle: bool, next_id: int,
) -> tuple[Index[Any], Ids]:
    """The index and the global id of each of its ids of a shard's entry, checked."""
    check_files(directory, entry["sha256"])
    index = Index.load(os.path.join(directory, entry["index"]), metric, allow_pickle=allow_pickle)
    ids_path = os.path.join(directory, entry["ids"])
    with _file.open_regular(ids_path) as f:
        global_of = _file.parse_npy(f.read(), ids_path)
    local = index.ids()
    if global_of.dtype != np.int64 or global_of.ndim != 1:
        raise ValueError(f"{ids_path}: expected a 1-D int64 array, found {global_of.dtype} of shape {global_of.shape}")
    if len(local) != entry["size"] or (len(local) and local[-1] >= len(global_of)):
        raise ValueError(f"{ids_path}: does not match the {len(local)} points of {entry['index']}")
    gids = global_of[local]
    if len(gids) and (np.any(gids < 0) or np.any(gids >= next_id) or np.any(np.diff(gids) <= 0)):
        raise ValueError(f"{ids_path}: global ids that are not distinct, ascending and below {next_id}")
    return index, global_of


def write_partition(directory: str, partition: Partition, metric: Callable[[Any, Any], float]) -> dict[str, Any]:
    """Writes the pivots (a zelk.Index file) and the numbers of the partition; returns their entry."""
    pivots = Index(metric)
    pivots.add_many(partition.pivots)
    pivots.save(os.path.join(directory, PIVOTS))
    data = partition.arrays()
    _file.replace_atomically(os.path.join(directory, PARTITION), lambda f: f.write(data))
    return _entry(directory, pivots=PIVOTS, arrays=PARTITION)


def read_partition(save: Save, metric: Callable[[Any, Any], float], allow_pickle: bool) -> Partition:
    shards = len(save.manifest["shards"])
    held = np.array([entry["size"] > 0 for entry in save.manifest["shards"]])
    if save.manifest["version"] == 1:
        return Partition.unmeasured(shards, held)
    entry = save.manifest["partition"]
    check_files(save.generation, entry["sha256"])
    paths = {field: os.path.join(save.generation, entry[field]) for field in ("pivots", "arrays")}
    pivots = Index.load(paths["pivots"], metric, allow_pickle=allow_pickle)
    if not np.array_equal(pivots.ids(), np.arange(len(pivots))) or len(pivots) > shards:
        raise ValueError(f"{paths['pivots']}: not the pivots of {shards} shards")
    with _file.open_regular(paths["arrays"]) as f:
        data = f.read()
    return Partition.from_arrays(shards, [pivots[i] for i in range(len(pivots))], data, paths["arrays"], held)


# -- the manifest ---------------------------------------------------------------------------


def read_manifest(directory: str) -> dict[str, Any]:
    """The manifest of the save in directory, checked; ValueError naming it if it is not one."""
    path = os.path.join(directory, MANIFEST)
    with _file.open_regular(path) as f:
        text = f.read()
    manifest = _file.parse_json(text, f"{path}: not a manifest of a sharded index")

    def fail(what: str) -> NoReturn:
        raise ValueError(f"{path}: {what}")

    def is_count(value: Any) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0

    def is_name(value: Any) -> bool:
        # Only files inside the save's own directory.
        return isinstance(value, str) and value not in ("", ".", "..") and os.path.basename(value) == value

    def names_files(entry: Any, *fields: str) -> bool:
        """Whether entry names a file in each field, with the checksum of each."""
        return (
            isinstance(entry, dict) and all(is_name(entry.get(field)) for field in fields)
            and isinstance(entry.get("sha256"), dict)
            and set(entry["sha256"]) == {entry[field] for field in fields}
            and all(isinstance(v, str) for v in entry["sha256"].values())
        )

    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        fail(f"not a manifest of a sharded index (expected format {FORMAT!r})")
    if manifest.get("version") not in VERSIONS:
        fail(f"expected version {' or '.join(map(str, VERSIONS))}, found {manifest.get('version')!r}")
    for name in ("size", "next_id"):
        if not is_count(manifest.get(name)):
            fail(f"expected a non-negative integer '{name}', found {manifest.get(name)!r}")
    if not isinstance(manifest.get("generation"), str) or not _GENERATION.fullmatch(manifest["generation"]):
        fail(f"expected a generation name, found {manifest.get('generation')!r}")
    if not isinstance(manifest.get("params"), dict):
        fail("expected the index parameters 'params'")
    if not isinstance(manifest.get("metric", {}), dict):
        fail(f"expected a compiled metric's description 'metric', found {manifest['metric']!r}")
    shards = manifest.get("shards")
    if not isinstance(shards, list) or not shards:
        fail("expected a non-empty list 'shards'")
    for number, entry in enumerate(shards):
        if not names_files(entry, "index", "ids") or not is_count(entry.get("size")):
            fail(f"shard {number}: expected index and ids file names, a size and their checksums")
        # Each shard's files carry its number: entries out of their order are refused.
        if (entry["index"], entry["ids"]) != shard_files(number):
            fail(f"shard {number}: expected the files {' and '.join(shard_files(number))}, "
                 f"found {entry['index']} and {entry['ids']}")
    if manifest["version"] >= 2 and not names_files(manifest.get("partition"), "pivots", "arrays"):
        fail("expected the partition: its pivots and arrays file names and their checksums")
    if sum(entry["size"] for entry in shards) != manifest["size"]:
        fail(f"the shards hold {sum(e['size'] for e in shards)} points, not the {manifest['size']} of 'size'")
    return manifest
