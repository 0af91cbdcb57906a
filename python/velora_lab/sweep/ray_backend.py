"""The Ray backend: chunks of episodes as Ray tasks that stream each result back.

The configurations go into Ray's object store once; every task gets a reference to them. A task
is a generator yielding one result per episode, so results arrive as they finish and, when a
worker dies, the results it already yielded are kept.
"""

from __future__ import annotations

import logging
import sys
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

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


def require_ray() -> Any:
    if sys.version_info < (3, 10):
        raise SweepError(
            "the ray backend needs CPython 3.10 or newer (this is %d.%d); use --backend local"
            % sys.version_info[:2]
        )
    from .._extras import MissingExtra, require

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
        if address:
            kwargs["address"] = address
        else:
            kwargs["num_cpus"] = workers
        try:
            ray.init(**kwargs)
        except Exception as e:  # Ray raises many kinds; each becomes one line
            text = str(e).strip().splitlines()
            raise SweepError(
                "cannot connect to Ray%s: %s"
                % (" at %s" % address if address else "", text[0] if text else type(e).__name__)
            ) from None
        self.startup = time.perf_counter() - start
        self.workers = int(ray.cluster_resources().get("CPU", 1))
        self.payload_ref = ray.put(payload)
        self.task = ray.remote(max_retries=0, num_cpus=1)(_chunk)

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

    def close(self) -> None:
        self.ray.shutdown()
