"""The local backend: the standard library's process pool, results streamed over a pipe.

Each task runs a chunk of episodes. A worker reports the start and the result of every episode
as one write of at most PIPE_BUF bytes on a pipe shared by all workers: such writes are atomic,
so nothing interleaves and no lock is held that a killed worker could leave taken. When a worker
dies the pool breaks; the episodes it had not finished are handed back to the caller.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import pickle
import select
import signal
import struct
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

from .episode import Interrupted, Payload, Worker, empty_result, error_message
from .sweep_file import Episode

_HEADER = struct.Struct("<I")
_PIPE_BUF = getattr(select, "PIPE_BUF", 4096)

_worker: Optional[Worker] = None
_init_error = ""
_wfd = -1

Event = Tuple[str, Any]


def _init(payload: Payload, wfd: int, stop: Any) -> None:
    global _worker, _wfd, _init_error
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent stops the sweep
    # The simulator prints a line per construction; in a sweep that is noise on the terminal.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    _wfd = wfd
    try:
        _worker = Worker(payload, stop.is_set)
    except Exception as e:  # reported on every episode of this worker, not as a traceback
        _init_error = "cannot start a worker: %s" % error_message(e)


def _send(msg: Tuple[Any, ...]) -> None:
    data = pickle.dumps(msg, protocol=pickle.HIGHEST_PROTOCOL)
    if _HEADER.size + len(data) > _PIPE_BUF and msg[0] == "done":
        res = msg[1]
        short = empty_result(res["index"], "error", "the episode's result is too large to send")
        data = pickle.dumps(("done", short), protocol=pickle.HIGHEST_PROTOCOL)
    frame = _HEADER.pack(len(data)) + data
    os.write(_wfd, frame)


def _chunk(episodes: List[Episode]) -> int:
    pid = os.getpid()
    for ep in episodes:
        _send(("start", ep.index, pid))
        if _worker is None:
            _send(("done", empty_result(ep.index, "error", _init_error)))
            continue
        try:
            res = _worker.run(ep)
        except Interrupted:
            return 0
        _send(("done", res))
    return len(episodes)


class _Reader:
    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.buf = b""

    def read(self, timeout: float) -> List[Tuple[Any, ...]]:
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            if not data:
                break
            self.buf += data
        out = []
        while len(self.buf) >= _HEADER.size:
            (n,) = _HEADER.unpack_from(self.buf)
            if len(self.buf) < _HEADER.size + n:
                break
            out.append(pickle.loads(self.buf[_HEADER.size : _HEADER.size + n]))
            self.buf = self.buf[_HEADER.size + n :]
        return out


class LocalBackend:
    """Runs chunks on a pool of ``workers`` processes."""

    name = "local"

    def __init__(self, payload: Payload, workers: int) -> None:
        self.payload = payload
        self.workers = workers
        self.startup = 0.0

    def run(self, chunks: List[List[Episode]], isolate: bool = False) -> Iterator[Event]:
        """Events ("done", result) as episodes finish; ("lost", in_progress, unstarted) when a
        worker died, after which this pool is finished and the caller goes on with a new one."""
        n = 1 if isolate else max(1, min(self.workers, len(chunks)))
        # fork: the workers inherit the pipe, and the payload without pickling it per worker.
        ctx = multiprocessing.get_context("fork")
        rfd, wfd = os.pipe()
        os.set_blocking(rfd, False)
        stop = ctx.Event()
        reader = _Reader(rfd)
        started: Dict[int, int] = {}
        finished: Set[int] = set()
        ex = cf.ProcessPoolExecutor(
            max_workers=n, mp_context=ctx, initializer=_init, initargs=(self.payload, wfd, stop)
        )
        total = sum(len(c) for c in chunks)
        try:
            futures = [ex.submit(_chunk, c) for c in chunks]
            pending = set(futures)
            try:
                # Until every episode reported or every task ended (a worker died): the last
                # result ends the wait at once, not at the next poll of the tasks.
                while len(finished) < total:
                    for msg in reader.read(0.1):
                        if msg[0] == "start":
                            started[msg[1]] = msg[2]
                        else:
                            finished.add(msg[1]["index"])
                            yield ("done", msg[1])
                    pending = {f for f in pending if not f.done()}
                    if not pending:
                        break
            except KeyboardInterrupt:
                # Episodes in progress stop at their next check; what finished is kept.
                stop.set()
                for f in futures:
                    f.cancel()
                ex.shutdown(wait=True)
                for msg in reader.read(0.0):
                    if msg[0] == "done":
                        yield ("done", msg[1])
                raise
            ex.shutdown(wait=True)
            # Everything a worker wrote before its task returned is in the pipe by now.
            for msg in reader.read(0.0):
                if msg[0] == "start":
                    started[msg[1]] = msg[2]
                else:
                    finished.add(msg[1]["index"])
                    yield ("done", msg[1])
            broken = False
            for f in futures:
                e = f.exception()
                if isinstance(e, BrokenProcessPool):
                    broken = True
                elif e is not None:
                    raise e
            if broken:
                every = [ep.index for c in chunks for ep in c]
                in_progress = [i for i in every if i in started and i not in finished]
                unstarted = [i for i in every if i not in started and i not in finished]
                yield ("lost", (in_progress, unstarted))
        finally:
            ex.shutdown(wait=True)
            os.close(rfd)
            os.close(wfd)

    def close(self) -> None:
        pass
