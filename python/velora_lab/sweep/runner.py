"""Running a sweep: the backend, the results file, the retries of lost episodes, progress."""

from __future__ import annotations

import importlib
import math
import os
import signal
import sys
import threading
import time
import uuid
from typing import IO, Any, Callable, Dict, List, Optional

from .episode import Payload, empty_result
from .local import LocalBackend
from .ray_backend import RayBackend
from .results import OutputLock, columns, episode_key, make_row, open_results
from .sweep_file import Episode, Sweep, SweepError

LOST = "worker lost"
# Breaks of the pool in a row with no episode running: the workers die on their own.
MAX_IDLE_BREAKS = 3
# Episodes per task at most: a few seconds of work, so results and retries stay fine-grained.
MAX_CHUNK = 16


class Progress:
    """A tqdm bar on a terminal, else a plain line every ``every`` seconds and at the end."""

    def __init__(self, total: int, stream: IO[str], enabled: bool = True, every: float = 10.0):
        self.total = total
        self.done = 0
        self.failed = 0
        self.stream = stream
        self.enabled = enabled
        self.every = every
        self.start = time.monotonic()
        self.next_line = self.start + every
        self.shown = -1
        self.bar: Any = None
        if enabled and total and stream.isatty():
            try:
                tqdm = importlib.import_module("tqdm")
                self.bar = tqdm.tqdm(
                    total=total, file=stream, unit="episode", dynamic_ncols=True, leave=True
                )
            except ImportError:
                self.bar = None

    def update(self, status: str) -> None:
        self.done += 1
        if status != "ok":
            self.failed += 1
        if self.bar is not None:
            self.bar.set_postfix_str("failures %d" % self.failed, refresh=False)
            self.bar.update(1)
        elif self.enabled and time.monotonic() >= self.next_line:
            self.next_line = time.monotonic() + self.every
            self._line()

    def _line(self) -> None:
        self.shown = self.done
        elapsed = time.monotonic() - self.start
        eta = ""
        if 0 < self.done < self.total:
            eta = ", about %.0f s left" % (elapsed / self.done * (self.total - self.done))
        self.stream.write(
            "sweep: %d of %d episodes done, %d not ok, %.0f s%s\n"
            % (self.done, self.total, self.failed, elapsed, eta)
        )
        self.stream.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.enabled and self.total and self.shown != self.done:
            self._line()


class Outcome:
    def __init__(self) -> None:
        self.written = 0
        self.skipped = 0
        self.failed = 0
        self.interrupted = False
        self.backend = ""
        self.workers = 0
        self.startup = 0.0
        self.wall = 0.0


class _WriteGuard:
    """Ctrl-C waits until the row being written is whole, then stops the sweep."""

    def __init__(self) -> None:
        self.writing = False
        self.pending = False
        self.previous: Any = None
        self.installed = False

    def install(self) -> None:
        # Only the main thread may handle signals; elsewhere Ctrl-C is the caller's.
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGINT, self._handler)
            self.installed = True

    def uninstall(self) -> None:
        if self.installed:
            prev = self.previous
            signal.signal(signal.SIGINT, prev if prev is not None else signal.SIG_DFL)
            self.installed = False

    def _handler(self, signum: int, frame: Any) -> None:
        if self.writing:
            self.pending = True
        else:
            raise KeyboardInterrupt()

    def __enter__(self) -> None:
        self.writing = True

    def __exit__(self, *exc: Any) -> None:
        self.writing = False
        if self.pending and exc[0] is None:
            self.pending = False
            raise KeyboardInterrupt()


def split_chunks(episodes: List[Episode], workers: int) -> List[List[Episode]]:
    """Tasks of decreasing size: large ones first to keep the cost per task low, a single
    episode each at the end, so no worker finishes much later than the others."""
    workers = max(1, workers)
    out: List[List[Episode]] = []
    i = 0
    while i < len(episodes):
        left = len(episodes) - i
        size = max(1, min(MAX_CHUNK, int(math.ceil(left / (2.0 * workers)))))
        out.append(episodes[i : i + size])
        i += size
    return out


def default_workers() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def run_sweep(
    sweep: Sweep,
    output: str,
    backend: str = "local",
    workers: Optional[int] = None,
    address: Optional[str] = None,
    progress: bool = True,
    stream: Optional[IO[str]] = None,
    warn: Optional[Callable[[str], None]] = None,
) -> Outcome:
    """Run the episodes of ``sweep`` not yet in ``output``, appending each row as it finishes.

    The run holds ``output``'s lock throughout: a second run on the same file is refused
    (SweepError naming the holder's pid) instead of writing every row again.
    """
    lock = OutputLock(output)
    lock.acquire()
    try:
        return _run_locked(sweep, output, backend, workers, address, progress, stream, warn)
    finally:
        lock.release()


def _run_locked(
    sweep: Sweep,
    output: str,
    backend: str,
    workers: Optional[int],
    address: Optional[str],
    progress: bool,
    stream: Optional[IO[str]],
    warn: Optional[Callable[[str], None]],
) -> Outcome:
    err = stream if stream is not None else sys.stderr

    def to_stream(text: str) -> None:
        err.write("velora sweep: warning: %s\n" % text)
        err.flush()

    out = Outcome()
    results = open_results(
        output,
        columns(sweep.combo_columns, sweep.laps),
        len(sweep.combo_columns),
        warn if warn is not None else to_stream,
    )
    todo = [ep for ep in sweep.episodes if episode_key(ep) not in results.done]
    out.skipped = len(sweep.episodes) - len(todo)
    out.backend = backend
    if not todo:
        return out
    payload = Payload(
        uuid.uuid4().hex,
        sweep.configs,
        sweep.controller,
        sweep.laps,
        sweep.time_limit,
        sweep.search,
        sweep.off_track_margin,
        sweep.sensor_profile,
        sweep.randomize,
    )
    n = workers or default_workers()
    be: Any
    if backend == "local":
        be = LocalBackend(payload, n)
    elif backend == "ray":
        be = RayBackend(payload, workers, address)
        n = be.workers
    else:
        raise SweepError("unknown backend %r (local or ray)" % backend)
    out.workers = n
    out.startup = be.startup
    if backend == "ray" and progress:
        err.write("sweep: Ray ready in %.1f s, %d CPUs\n" % (be.startup, n))
        err.flush()
    by_index: Dict[int, Episode] = {ep.index: ep for ep in todo}
    attempts: Dict[int, int] = {}
    bar = Progress(len(todo), err, progress)
    results.open()
    start = time.perf_counter()

    guard = _WriteGuard()

    def record(res: Dict[str, Any]) -> None:
        ep = by_index[res["index"]]
        with guard:
            results.write(make_row(ep, res, sweep.laps))
        out.written += 1
        if res["status"] != "ok":
            out.failed += 1
        bar.update(res["status"])

    guard.install()
    try:
        queue = todo
        suspects: List[Episode] = []
        idle_breaks = 0
        while queue or suspects:
            if queue:
                chunks = split_chunks(queue, n)
                isolate = False
                queue = []
            else:
                # A worker died while these ran: each alone, so a second death names its cause.
                chunks = [[ep] for ep in suspects]
                isolate = True
                suspects = []
            for kind, value in be.run(chunks, isolate):
                if kind == "done":
                    record(value)
                    continue
                in_progress, unstarted = value
                idle_breaks = 0 if in_progress else idle_breaks + 1
                if idle_breaks >= MAX_IDLE_BREAKS:
                    raise SweepError("the worker processes die before running any episode")
                for i in in_progress:
                    attempts[i] = attempts.get(i, 0) + 1
                    if attempts[i] >= 2:
                        record(empty_result(i, "error", LOST))
                    else:
                        suspects.append(by_index[i])
                for i in unstarted:
                    (suspects if attempts.get(i) else queue).append(by_index[i])
    except KeyboardInterrupt:
        out.interrupted = True
    finally:
        guard.uninstall()
        results.close()
        bar.close()
        out.wall = time.perf_counter() - start
        be.close()
    return out
