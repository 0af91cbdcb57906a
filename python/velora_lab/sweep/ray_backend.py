"""The Ray backend: chunks of episodes as Ray tasks that stream each result back.

The configurations go into Ray's object store once; every task gets a reference to them. A task
is a generator yielding one result per episode, so results arrive as they finish and, when a
worker dies, the results it already yielded are kept.

Ray starts a sweep's worker processes only when its first tasks arrive (each sweep is a new Ray
job), and starting one (Python, Ray, numpy, velora) takes seconds. The backend therefore brings a
worker up on every CPU before the sweep starts and counts that as Ray's start-up, so the sweep's
own time is its episodes.
"""

from __future__ import annotations

import logging
import os
import shutil
import socket
import sys
import tempfile
import time
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

from .._extras import MissingExtra, require
from .episode import Payload, Worker, empty_result, error_message
from .sweep_file import Episode, SweepError

Event = Tuple[str, Any]

_workers: Dict[str, Worker] = {}


def _chunk(payload: Payload, episodes: List[Episode]) -> Iterator[Dict[str, Any]]:
    # A Ray worker process runs many tasks: keep its Simulators for the whole sweep.
    worker = _workers.get(payload.token)
    if worker is None:
        _workers.clear()
        try:
            worker = _workers[payload.token] = Worker(payload)
        except Exception as e:  # a node without velora: every episode says so
            for ep in episodes:
                yield empty_result(
                    ep.index, "error", "cannot start a worker: %s" % error_message(e)
                )
            return
    for ep in episodes:
        yield worker.run(ep)


def _warm(payload: Payload) -> str:
    """Readies this worker for the sweep (imports, the payload) and names it."""
    import ray

    if payload.token not in _workers:
        _workers.clear()
        try:
            _workers[payload.token] = Worker(payload)
        except Exception:  # the sweep's tasks report it on every episode
            pass
    return "%s/%d" % (ray.get_runtime_context().get_worker_id(), os.getpid())


# Rounds of warm-up tasks at most; a round after the first only runs when Ray gave two of its
# tasks to one worker, which happens when a worker is ready before the others have started.
WARM_ROUNDS = 4


def _check_reachable(address: str) -> None:
    """A one-line error when nothing listens at HOST:PORT; Ray itself would retry for ever."""
    host, sep, port = address.rpartition(":")
    if not sep or not port.isdigit() or "://" in address:
        return  # another form Ray understands: left to it
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=10.0).close()
    except OSError as e:
        raise SweepError(
            "cannot connect to Ray at %s: %s" % (address, e.strerror or type(e).__name__)
        ) from None


def _short_temp() -> str:
    """A temporary directory whose paths leave room for Ray's socket names (108 bytes)."""
    base = tempfile.gettempdir()
    return base if len(base) <= 40 else "/tmp"


def require_ray() -> Any:
    if sys.version_info < (3, 10):
        raise SweepError(
            "the ray backend needs CPython 3.10 or newer (this is %d.%d); use --backend local"
            % sys.version_info[:2]
        )

    try:
        return require("ray", "ray", "the ray backend")
    except MissingExtra as e:
        raise SweepError(str(e)) from None


class RayBackend:
    """Runs chunks as tasks on a Ray cluster (``address``) or on a Ray started here."""

    name = "ray"

    def __init__(self, payload: Payload, workers: Optional[int], address: Optional[str]) -> None:
        ray = require_ray()
        self.ray = ray
        start = time.perf_counter()
        kwargs: Dict[str, Any] = {
            "include_dashboard": False,
            "log_to_driver": False,  # the simulator's construction lines are not the user's
            "logging_level": logging.ERROR,
        }
        self.temp_dir = ""
        if address:
            _check_reachable(address)
            kwargs["address"] = address
        else:
            # A Ray of this sweep's own: "local" starts one whatever RAY_ADDRESS or the file a
            # cluster of the machine left in /tmp/ray name, in a directory no other Ray shares.
            # Ray's socket paths must stay short: the directory is made in the system's /tmp.
            kwargs["address"] = "local"
            kwargs["num_cpus"] = workers
            self.temp_dir = tempfile.mkdtemp(prefix="velora-ray-", dir=_short_temp())
            kwargs["_temp_dir"] = self.temp_dir
        try:
            ray.init(**kwargs)
        except Exception as e:  # Ray raises many kinds; each becomes one line
            self._remove_temp()
            text = str(e).strip().splitlines()
            raise SweepError(
                "cannot connect to Ray%s: %s"
                % (" at %s" % address if address else "", text[0] if text else type(e).__name__)
            ) from None
        self.workers = max(1, int(ray.cluster_resources().get("CPU", 1)))
        self.payload_ref = ray.put(payload)
        self.task = ray.remote(max_retries=0, num_cpus=1)(_chunk)
        self.ready = 0
        try:
            self.ready = self._warm_up()
        except ray.exceptions.RayError:
            pass  # the sweep's tasks meet the same fault and report it per episode
        except BaseException:  # Ctrl-C: this process leaves the cluster before it goes
            ray.shutdown()
            self._remove_temp()
            raise
        self.startup = time.perf_counter() - start

    def _warm_up(self) -> int:
        """Brings up a worker process per CPU, ready for the sweep; their number."""
        ray = self.ray
        warm = ray.remote(max_retries=0, num_cpus=1)(_warm)
        seen: Set[str] = set()
        for _ in range(WARM_ROUNDS):
            before = len(seen)
            seen.update(ray.get([warm.remote(self.payload_ref) for _ in range(self.workers)]))
            if len(seen) >= self.workers or len(seen) == before:
                break
        return len(seen)

    def run(self, chunks: List[List[Episode]], isolate: bool = False) -> Iterator[Event]:
        """("done", result) as episodes finish; ("lost", (in_progress, unstarted)) per task
        whose worker died; the other tasks go on."""
        ray = self.ray
        gens: Dict[Any, Tuple[List[Episode], List[int]]] = {}
        for c in chunks:
            gens[self.task.remote(self.payload_ref, c)] = (c, [0])
        try:
            while gens:
                ready, _ = ray.wait(list(gens), num_returns=1, timeout=0.5)
                for g in ready:
                    chunk, count = gens[g]
                    try:
                        ref = next(g)
                        res = ray.get(ref)
                    except StopIteration:
                        del gens[g]
                        continue
                    except ray.exceptions.RayError:
                        del gens[g]
                        rest = [ep.index for ep in chunk[count[0] :]]
                        yield ("lost", (rest[:1], rest[1:]))
                        continue
                    count[0] += 1
                    yield ("done", res)
        except KeyboardInterrupt:
            for g in gens:
                try:
                    ray.cancel(g, force=True)
                except Exception:  # already finished or gone: nothing to stop
                    pass
            raise

    def _remove_temp(self) -> None:
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
            self.temp_dir = ""

    def close(self) -> None:
        self.ray.shutdown()
        self._remove_temp()
