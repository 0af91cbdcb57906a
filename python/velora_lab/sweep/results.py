"""The results file: one row per episode, appended as episodes finish, read back to resume."""

from __future__ import annotations

import csv
import io
import os
from typing import IO, Any, Dict, List, Optional, Sequence, Set, Tuple

from .sweep_file import Episode, SweepError

RESULT_COLUMNS = (
    "best_lap",
    "mean_lap",
    "left_track",
    "left_s",
    "left_x",
    "left_y",
    "left_time",
    "max_abs_l",
    "sim_time",
    "cpu_time",
    "message",
)
STATUSES = ("ok", "off_track", "timeout", "error")


def columns(combo_columns: Sequence[str], laps: int) -> List[str]:
    return (
        list(combo_columns)
        + ["seed", "status", "laps_done"]
        + ["lap_%d" % (i + 1) for i in range(laps)]
        + list(RESULT_COLUMNS)
    )


def _num(v: Optional[float]) -> str:
    return "" if v is None else repr(float(v))


def make_row(ep: Episode, res: Dict[str, Any], laps: int) -> List[str]:
    """The row of one episode, every float written with all its digits."""
    times = [float(t) for t in res["lap_times"]][:laps]
    best = min(times) if times else None
    mean = sum(times) / len(times) if times else None
    return (
        list(ep.combo)
        + [str(ep.seed), res["status"], str(len(times))]
        + [_num(times[i]) if i < len(times) else "" for i in range(laps)]
        + [
            _num(best),
            _num(mean),
            "yes" if res["left_track"] else "no",
            _num(res["left_s"]),
            _num(res["left_x"]),
            _num(res["left_y"]),
            _num(res["left_time"]),
            _num(res["max_abs_l"]),
            _num(res["sim_time"]),
            "%.6f" % res["cpu_time"],
            " ".join(str(res["message"]).split()),
        ]
    )


def episode_key(ep: Episode) -> Tuple[str, ...]:
    return tuple(ep.combo) + (str(ep.seed),)


class ResultsFile:
    """A CSV file of results, appended row by row and flushed after each."""

    def __init__(self, path: str, header: List[str], n_combo: int) -> None:
        self.path = path
        self.header = header
        self.n_combo = n_combo
        self.done: Set[Tuple[str, ...]] = set()
        self._f: Optional[IO[str]] = None
        self._writer: Any = None
        if not path.lower().endswith(".csv"):
            raise SweepError("results file %s: the name must end in .csv" % path)
        out_dir = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(out_dir):
            raise SweepError("results directory does not exist: %s" % out_dir)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            self._load_existing()

    def _load_existing(self) -> None:
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except OSError as e:
            raise SweepError(
                "cannot read results file %s: %s" % (self.path, e.strerror or e)
            ) from None
        # A run that was killed while writing can leave half a row: it is dropped and redone.
        cut = raw.rfind(b"\n") + 1
        try:
            text = raw[:cut].decode("utf-8")
        except UnicodeDecodeError:
            raise SweepError("results file %s is not a CSV file of a sweep" % self.path) from None
        rows = list(csv.reader(io.StringIO(text, newline="")))
        if not rows or rows[0] != self.header:
            raise SweepError(
                "results file %s holds other columns than this sweep writes; "
                "give another --output or remove it" % self.path
            )
        width = len(self.header)
        for r in rows[1:]:
            if len(r) == width:
                self.done.add(tuple(r[: self.n_combo + 1]))
        if cut != len(raw) or any(len(r) != width for r in rows[1:]):
            good = [rows[0]] + [r for r in rows[1:] if len(r) == width]
            buf = io.StringIO(newline="")
            csv.writer(buf, lineterminator="\n").writerows(good)
            self._replace(buf.getvalue())

    def _replace(self, text: str) -> None:
        tmp = self.path + ".tmp"
        with open(tmp, "w", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def open(self) -> None:
        new = not os.path.exists(self.path) or os.path.getsize(self.path) == 0
        try:
            self._f = open(self.path, "a", newline="", encoding="utf-8")
        except OSError as e:
            raise SweepError(
                "cannot write results file %s: %s" % (self.path, e.strerror or e)
            ) from None
        self._writer = csv.writer(self._f, lineterminator="\n")
        if new:
            self._writer.writerow(self.header)
            self._f.flush()

    def write(self, row: List[str]) -> None:
        assert self._f is not None
        key = tuple(row[: self.n_combo + 1])
        if key in self.done:  # never twice, whatever a backend delivers
            return
        self._writer.writerow(row)
        self._f.flush()
        self.done.add(key)

    def close(self) -> None:
        if self._f is not None:
            self._f.close()
            self._f = None


def read_rows(path: str) -> List[Dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))
