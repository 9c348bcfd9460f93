"""The client's side of the shards: where each copy lives, which copies are lost, and the calls to them.

Shard s has ``replicas`` copies, numbered s, s + shards, s + 2 * shards, ... Each copy is held by one
worker (its placement). Every call made here watches the workers it depends on: it ends in its answer,
in the shard's own error, or in :class:`ShardsLostError`, and it never waits on a worker that is gone.
A worker counts as gone once the scheduler has dropped it, and also when Dask fails to reach it and
the scheduler does not confirm its death within ``lost_timeout`` seconds.
"""

from __future__ import annotations

import asyncio
import itertools
import operator
import queue
import time
import uuid
from collections import Counter
from collections.abc import Callable, Collection, Coroutine, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import cloudpickle  # type: ignore[import-untyped]
import distributed

from zelk.dask import _worker
from zelk.dask._errors import ShardsLostError
from zelk.dask._shard import Ids

# How often a wait looks at whether the workers it waits for are still there.
POLL = 0.2
# Stands for a transfer among the futures of a wait: it is nobody's copy.
_TRANSFER = -1
# Much of distributed's client API is untyped; its futures are handled as Any.
Future = Any


@dataclass(frozen=True)
class Placement:
    key: str  # the shard's name in the registry of its worker
    address: str  # that worker


class Cluster:
    """The copies of the shards on the workers of one client, and the lost ones.

    A copy that is lost is built anew from the last save and its shard's log of changes since, which
    the index keeps.
    """

    def __init__(
        self, client: Any, shards: int, replicas: int, metric_payload: bytes | Mapping[str, Any], params: Mapping[str, Any],
        lost_timeout: float,
    ) -> None:
        self.client = client
        self.shards = shards
        self.replicas = replicas
        self.lost_timeout = lost_timeout
        self.placements: list[Placement | None] = [None] * (shards * replicas)
        self.lost: set[int] = set()
        self._metric_payload = metric_payload
        self._params = dict(params)
        # To free the copies should the client be closed first.
        self._scheduler: str | None = getattr(client.scheduler, "address", None)
        self._token = uuid.uuid4().hex
        self._turns = itertools.count()

    # -- copies and their workers ----------------------------------------------------------

    def copies(self, shard: int) -> list[int]:
        """Every copy of a shard."""
        return [shard + self.shards * replica for replica in range(self.replicas)]

    def one_copy_each(self) -> list[int]:
        """One copy per shard, a different one from call to call."""
        first = self.shards * (next(self._turns) % self.replicas)
        return list(range(first, first + self.shards))

    def address(self, copy: int) -> str | None:
        placement = self.placements[copy]
        return None if placement is None else placement.address

    def check_open(self) -> None:
        if self.client.status != "running":
            raise RuntimeError(f"the Dask client of the ShardedIndex is {self.client.status}, not running")

    def alive(self) -> list[str]:
        """The workers the scheduler knows, in a fixed order."""
        self.check_open()
        return sorted(self.client.nthreads())

    def find_lost(self) -> None:
        alive = set(self.alive())
        self.lost.update(copy for copy in range(len(self.placements)) if self.address(copy) not in alive)

    def usable(self) -> None:
        """ShardsLostError if a copy is lost."""
        self.find_lost()
        if self.lost:
            raise self.lost_error()

    def lost_error(self) -> ShardsLostError:
        return ShardsLostError({copy % self.shards for copy in self.lost}, self.shards)

    # -- transfers -----------------------------------------------------------------------

    def scatter(self, data: Any, copies: Iterable[int]) -> dict[int, Future]:
        """Sends data once to each worker of the given copies; returns the data's future for each copy."""
        copies = sorted(set(copies))
        addresses = sorted({p.address for copy in copies if (p := self.placements[copy]) is not None})
        # One scatter per worker: a broadcast would have the scheduler replicate the data, which it
        # retries for good when a worker dies meanwhile.
        sent, lost = self._transfer(_gather(
            self.client.scatter([data], workers=[address], hash=False, asynchronous=True) for address in addresses
        ), copies)
        if lost:
            self.lost |= lost
            raise self.lost_error()
        on = {address: future[0] for address, future in zip(addresses, sent)}
        return {copy: on[self.address(copy) or ""] for copy in copies}

    def _transfer(self, coroutine: Coroutine[Any, Any, Any], copies: Collection[int]) -> tuple[Any, set[int]]:
        """Runs a transfer of the client's to or from the workers of copies.

        Returns its result and no lost copies, or None and the copies lost: those whose worker died
        meanwhile, or, when Dask fails and the scheduler drops none of them, all of them.
        """
        future = asyncio.run_coroutine_threadsafe(coroutine, self.client.loop.asyncio_loop)
        lost: set[int] = set()
        self._wait({_TRANSFER: future}, lost, copies)
        if not lost:
            try:
                return future.result(), set()
            except Exception:  # noqa: BLE001 - a transfer of our own data fails only for Dask's reasons
                lost = self._confirm(copies)
        future.cancel()
        return None, lost - {_TRANSFER}

    def _confirm(self, copies: Collection[int]) -> set[int]:
        """The copies whose worker the scheduler drops within the timeout; all of them if none is dropped."""
        deadline = time.monotonic() + self.lost_timeout
        while True:
            alive = set(self.alive())
            gone = {copy for copy in copies if self.address(copy) not in alive}
            if gone or time.monotonic() >= deadline:
                return gone or set(copies)
            time.sleep(POLL / 4)

    # -- tasks ---------------------------------------------------------------------------

    def pinned(self, address: str, name: str, function: Callable[..., Any], *args: Any) -> Future:
        """A task of function that only that worker may run."""
        return self.client.submit(
            function, *args, key=f"zelk-{name}-{uuid.uuid4().hex}", workers=[address],
            allow_other_workers=False, pure=False,
        )

    def submit(self, copy: int, method: str, *args: Any, token: str | None = None) -> Future:
        """A call of a Shard method on a copy; a change goes with its token (or one of its own)."""
        placement = self.placements[copy]
        assert placement is not None
        if method in _worker.CHANGES:
            return self.pinned(placement.address, method, _worker.change, placement.key, token or uuid.uuid4().hex,
                               method, *args)
        return self.pinned(placement.address, method, _worker.call, placement.key, method, *args)

    def take(self, future: Future, copy: int, item: str | int) -> Future:
        """An item of what a call on a copy returned, left on that copy's worker."""
        return self.pinned(self.address(copy) or "", "take", operator.getitem, future, item)

    def call(self, method: str, calls: Mapping[int, tuple[Any, ...]], *, token: str | None = None) -> dict[int, Any]:
        """Runs one Shard method per copy in parallel and returns the answers (see settle)."""
        return self.settle({copy: self.submit(copy, method, *args, token=token) for copy, args in calls.items()})

    def seal_keys(self, copies: Iterable[int]) -> dict[int, tuple[str, str]]:
        """The key of each of the copies that is not lost, and a new one to seal it under (see seal)."""
        return {
            copy: (placement.key, _worker.sealed_name(placement.key, uuid.uuid4().hex))
            for copy in copies if (placement := self.placements[copy]) is not None and copy not in self.lost
        }

    def seal(self, keys: Mapping[int, tuple[str, str]]) -> dict[int, tuple[str, Any] | None]:
        """Moves each copy that is not lost from its key to a new one (``keys[copy]``: both), so that
        no change sent before can reach it afterwards; returns the token and result of the last change
        each made. A copy that cannot be sealed is lost. Sealing again under the same keys is the same."""
        futures = {
            copy: self.pinned(address, "seal", _worker.seal, *keys[copy])
            for copy in keys if copy not in self.lost and (address := self.address(copy)) is not None
        }
        answers, errors, lost = self._outcomes(futures, (), fetch=True)
        self.lost |= lost | set(errors)
        for copy in answers:
            self.placements[copy] = Placement(keys[copy][1], self.address(copy) or "")
        return answers

    def fix(self, calls: Mapping[int, tuple[Any, ...]]) -> None:
        """Makes changes on copies (``calls[copy]``: the method and its arguments); a copy that fails to
        make its change no longer matches the log and is lost, for restore() to build anew."""
        self._undo(calls)

    def settle(
        self, futures: Mapping[int, Future], undo: Mapping[int, tuple[Any, ...]] | None = None, *,
        inputs: Collection[int] = (), fetch: bool = True,
    ) -> dict[int, Any]:
        """The answers of calls made, one per copy.

        If a copy raises or is lost, the copies that succeeded are undone (when undo names the calls of
        Shard that do it), so that the call changes nothing, and the error is raised. (A change without an
        undo is settled by the index, which asks each copy whether it made it.) The calls may need data
        held by the workers of the copies in inputs: when one of those is gone, so are the calls. Without
        fetch, the answers stay on the workers and None stands for each.
        """
        results, errors, lost = self._outcomes(futures, inputs, fetch)
        if errors or lost:
            self.lost |= lost
            if undo is not None:
                self._undo({copy: undo[copy] for copy in results if copy in undo})
            if lost:
                raise self.lost_error()
            raise errors[min(errors)]
        return results

    def _wait(self, futures: Mapping[int, Future], lost: set[int], inputs: Collection[int] = ()) -> None:
        """Waits until each future is done or its copy's worker is gone (then adds the copy to lost)."""
        # Each future says when it is done, from Dask's thread. A queue in C, because an interrupt can
        # leave the lock of a threading.Event held with no holder, where that thread would block for good.
        done: queue.SimpleQueue[None] = queue.SimpleQueue()
        for future in futures.values():
            future.add_done_callback(lambda _: done.put(None))
        while True:
            pending = [copy for copy, future in futures.items() if copy not in lost and not future.done()]
            if not pending:
                return
            try:
                done.get(timeout=POLL)
                continue
            except queue.Empty:
                pass
            alive = set(self.alive())
            gone = {copy for copy in inputs if self.address(copy) not in alive}
            lost |= gone
            for copy in pending:
                if gone or (copy != _TRANSFER and self.address(copy) not in alive):
                    lost.add(copy)
                    futures[copy].cancel()

    def _outcomes(
        self, futures: Mapping[int, Future], inputs: Collection[int], fetch: bool,
    ) -> tuple[dict[int, Any], dict[int, BaseException], set[int]]:
        """The answers, the errors and the lost copies of one call per copy (see settle)."""
        lost: set[int] = set()
        self._wait(futures, lost, inputs)
        errors: dict[int, BaseException] = {}
        finished = {}
        for copy, future in futures.items():
            if copy in lost:
                continue
            if future.status == "finished":
                finished[copy] = future
            elif future.status == "error" and not isinstance(
                error := future.exception(), (_worker.ShardMissing, distributed.KilledWorker)
            ):
                error.add_note(f"(raised by shard {copy % self.shards} on worker {self.address(copy)})")
                errors[copy] = error.with_traceback(future.traceback())
            else:  # the worker was restarted, or the cluster gave the call up
                lost.add(copy)
        if not fetch:
            return dict.fromkeys(finished), errors, lost
        answers, gone = self._transfer(self.client.gather(list(finished.values()), asynchronous=True), finished)
        if gone:
            # The calls that finished on live workers did their part, which an undo must know.
            return dict.fromkeys(set(finished) - gone), errors, lost | gone
        return dict(zip(finished, answers)), errors, lost

    def _undo(self, calls: Mapping[int, tuple[Any, ...]]) -> None:
        """Takes a change back out of the copies that made it."""
        # A copy that cannot be undone no longer matches the log: restore() builds it anew.
        futures = {copy: self.submit(copy, method, *args) for copy, (method, *args) in calls.items()
                   if copy not in self.lost}
        _, errors, lost = self._outcomes(futures, (), fetch=False)
        self.lost |= lost | set(errors)

    # -- making and freeing copies -------------------------------------------------------

    def build(
        self, sources: Mapping[int, Mapping[str, Any] | None], logs: Sequence[Sequence[tuple[Any, ...]]] = (), *,
        all_or_nothing: bool,
    ) -> dict[int, Ids]:
        """Makes the given copies on the live workers holding the fewest copies.

        Each is empty (source None) or read from a save, then replays its shard's log (``logs[shard]``;
        none without logs). With
        all_or_nothing (making a new index), a failure drops every copy made. Returns the global ids
        that each copy made holds.
        """
        alive = self.alive()
        if not alive:
            raise RuntimeError("the cluster has no workers")
        held = {copy: p.address for copy, p in enumerate(self.placements) if p is not None and copy not in sources}
        load = Counter(held.values())
        # A copy marked lost on a live worker (an undo failed) is replaced, then freed.
        stale = {copy: self.placements[copy] for copy in sources}
        futures = {}
        lost: set[int] = set()
        for copy in sorted(sources):
            # The copies of one shard go to different workers where there are enough.
            twins = {held[c] for c in self.copies(copy % self.shards) if c in held}
            address = min(alive, key=lambda a: (a in twins, load[a], alive.index(a)))
            load[address] += 1
            held[copy] = address
            placement = Placement(f"zelk-shard-{self._token}-{copy}-{uuid.uuid4().hex}", address)
            self.placements[copy] = placement
            log: Any = list(logs[copy % self.shards]) if logs else []
            if log:
                try:
                    log = self.scatter(log, [copy])[copy]
                except ShardsLostError:
                    lost.add(copy)
                    continue
            futures[copy] = self.pinned(
                address, "build", _worker.build, placement.key, self._metric_payload, self._params, sources[copy], log,
            )
        results, errors, gone = self._outcomes(futures, (), fetch=True)
        lost |= gone
        failed = set(errors) | lost
        for copy in failed:
            self.placements[copy] = None
        if failed and all_or_nothing:
            self.drop(range(len(self.placements)), wait=True)
        self._free({copy: stale[copy] for copy in results})
        self.lost = (self.lost - set(results)) | failed
        if errors:
            raise errors[min(errors)]
        if lost and all_or_nothing:
            raise RuntimeError(
                f"the workers of shards {sorted({c % self.shards for c in lost})} died while the index was "
                "being made; nothing of it stays on the cluster"
            )
        if lost:
            raise self.lost_error()
        return results

    def _free(self, placements: Mapping[int, Placement | None], *, wait: bool = False) -> None:
        """Frees copies on their workers; a dead worker has nothing to free."""
        alive = set(self.alive())
        futures = {
            copy: self.pinned(placement.address, "drop", _worker.drop, placement.key)
            for copy, placement in placements.items() if placement is not None and placement.address in alive
        }
        if wait:
            self._wait(futures, set())
        else:
            for future in futures.values():
                distributed.fire_and_forget(future)  # type: ignore[no-untyped-call]

    def close(self) -> None:
        """Frees every copy, through a client of its own if this one is closed, as far as the cluster can
        be reached within the timeout."""
        if self.client.status == "running":
            self.drop(range(len(self.placements)), wait=True)
            return
        placements = [p for p in self.placements if p is not None]
        self.placements[:] = [None] * len(self.placements)
        if not placements or self._scheduler is None:
            return
        try:
            with distributed.Client(  # type: ignore[no-untyped-call]
                self._scheduler, timeout=self.lost_timeout, set_as_default=False,
            ) as client:
                futures = [client.submit(_worker.drop, p.key, workers=[p.address], pure=False) for p in placements]
                distributed.wait(futures, timeout=self.lost_timeout)  # type: ignore[no-untyped-call]
        except Exception:  # noqa: BLE001 - a cluster out of reach holds nothing more that we could free
            pass

    def drop(self, copies: Iterable[int], *, wait: bool = False) -> None:
        """Frees the given copies; they have no placement afterwards."""
        copies = list(copies)
        self._free({copy: self.placements[copy] for copy in copies}, wait=wait)
        for copy in copies:
            self.placements[copy] = None


def pickled(value: Any, what: str) -> bytes:
    """value as the workers receive it; one that cannot travel is refused before anything is sent."""
    try:
        return bytes(cloudpickle.dumps(value))
    except Exception as error:
        raise TypeError(f"{what} cannot be sent to the workers: {error}") from error


def release(client: Any, placements: list[Placement | None]) -> None:
    """Frees the copies of an index that was collected without close()."""
    # Runs when a ShardedIndex is collected, maybe on the client's own event loop thread: it must not
    # wait for anything.
    if client.status != "running":
        return
    for placement in placements:
        if placement is not None:
            future = client.submit(_worker.drop, placement.key, workers=[placement.address],
                                   allow_other_workers=True, pure=False)
            distributed.fire_and_forget(future)  # type: ignore[no-untyped-call]


async def _gather(coroutines: Iterable[Coroutine[Any, Any, Any]]) -> list[Any]:
    return list(await asyncio.gather(*coroutines))
