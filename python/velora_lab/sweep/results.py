"""The results file: one row per episode, appended as episodes finish, read back to resume.

CSV files take each row as it finishes. A Parquet file cannot be appended to, so its rows go
first to a CSV journal beside it (``NAME.parquet.partial.csv``) and the Parquet file is rewritten
from time to time and when the sweep stops; a run killed in between resumes from both.
"""

from __future__ import annotations

import csv
import io
import math
import os
import time
from typing import IO, Any, Dict, List, Optional, Sequence, Set, Tuple, Union

from .._extras import MissingExtra, require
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
        self.loaded: List[List[str]] = []  # the whole rows already in the file
        self._f: Optional[IO[str]] = None
        self._writer: Any = None
        if not path.lower().endswith(".csv"):
            raise SweepError("results file %s: the name must end in .csv or .parquet" % path)
        _check_directory(path)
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
                self.loaded.append(r)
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


def _check_directory(path: str) -> None:
    out_dir = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(out_dir):
        raise SweepError("results directory does not exist: %s" % out_dir)


def is_parquet(path: str) -> bool:
    return path.lower().endswith(".parquet")


def _require_pyarrow() -> Any:
    try:
        require("pyarrow", "parquet", "Parquet results")
        return require("pyarrow.parquet", "parquet", "Parquet results")
    except MissingExtra as e:
        raise SweepError(str(e)) from None


# Result columns by type; the combination's columns are typed by their values (see _typed).
_INT_COLUMNS = ("seed", "laps_done")
_STR_COLUMNS = ("status", "message")
_BOOL_COLUMN = "left_track"


def _is_int_text(v: str) -> bool:
    try:
        return str(int(v)) == v
    except ValueError:
        return False


def _is_float_text(v: str) -> bool:
    try:
        return repr(float(v)) == v
    except ValueError:
        return False


def _typed(name: str, values: List[str], combo: bool) -> Tuple[str, List[Any]]:
    """A column's Arrow type (the name of its pyarrow factory) and values. Numbers are stored as numbers only where the text
    comes back unchanged when read, so resuming finds the same keys."""
    if combo:
        given = [v for v in values if v != ""]
        if given and all(_is_int_text(v) for v in given):
            return "int64", [int(v) if v != "" else None for v in values]
        if given and all(_is_float_text(v) for v in given):
            return "float64", [float(v) if v != "" else None for v in values]
        return "string", list(values)
    if name in _INT_COLUMNS:
        return "int64", [int(v) for v in values]
    if name in _STR_COLUMNS:
        return "string", list(values)
    if name == _BOOL_COLUMN:
        return "bool_", [v == "yes" for v in values]
    return "float64", [float(v) if v != "" else None for v in values]


def _text(name: str, value: Any) -> str:
    """A stored value as the CSV row shows it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        if name == "cpu_time" and math.isfinite(value):
            return "%.6f" % value
        return repr(value)
    return str(value)


def _read_parquet(path: str) -> Tuple[List[str], List[List[str]]]:
    pq = _require_pyarrow()
    try:
        table = pq.read_table(path)
    except OSError as e:
        raise SweepError("cannot read results file %s: %s" % (path, e.strerror or e)) from None
    except Exception:  # pyarrow's format errors share no base class we could name
        raise SweepError("results file %s is not a Parquet file of a sweep" % path) from None
    names = [str(n) for n in table.column_names]
    cols = [table.column(i).to_pylist() for i in range(len(names))]
    rows = [[_text(n, c[i]) for n, c in zip(names, cols)] for i in range(table.num_rows)]
    return names, rows


def _write_parquet(path: str, header: List[str], n_combo: int, rows: List[List[str]]) -> None:
    pq = _require_pyarrow()
    pa = require("pyarrow", "parquet", "Parquet results")
    arrays = []
    for j, name in enumerate(header):
        kind, values = _typed(name, [r[j] for r in rows], j < n_combo)
        arrays.append(pa.array(values, type=getattr(pa, kind)()))
    tmp = path + ".tmp"
    pq.write_table(pa.Table.from_arrays(arrays, names=header), tmp)
    os.replace(tmp, path)


class ParquetResults:
    """Rows in a Parquet file, journalled to a CSV file beside it until the Parquet file holds
    them. The Parquet file is complete and readable at any moment; it lags the journal by at
    most ``flush_every`` seconds."""

    def __init__(
        self, path: str, header: List[str], n_combo: int, flush_every: float = 5.0
    ) -> None:
        _require_pyarrow()
        _check_directory(path)
        self.path = path
        self.header = header
        self.n_combo = n_combo
        self.flush_every = flush_every
        self.rows: List[List[str]] = []
        self.done: Set[Tuple[str, ...]] = set()
        if os.path.exists(path):
            names, rows = _read_parquet(path)
            if names != header:
                raise SweepError(
                    "results file %s holds other columns than this sweep writes; "
                    "give another --output or remove it" % path
                )
            for r in rows:
                self._add(r)
        self.journal = ResultsFile(path + ".partial.csv", header, n_combo)
        # Rows a killed run journalled but never put in the Parquet file.
        for r in self.journal.loaded:
            self._add(r)
        # A new file is written at once, so that it exists (empty) however the run ends.
        self._pending = bool(self.journal.loaded) or not os.path.exists(path)
        self._last = time.monotonic()

    def _add(self, row: List[str]) -> bool:
        key = tuple(row[: self.n_combo + 1])
        if key in self.done:
            return False
        self.done.add(key)
        self.rows.append(row)
        return True

    def open(self) -> None:
        self.journal.open()
        self.flush()

    def write(self, row: List[str]) -> None:
        if not self._add(row):
            return
        self.journal.write(row)
        self._pending = True
        if time.monotonic() - self._last >= self.flush_every:
            self.flush()

    def flush(self) -> None:
        if self._pending:
            _write_parquet(self.path, self.header, self.n_combo, self.rows)
            self._pending = False
        self._last = time.monotonic()

    def close(self) -> None:
        self.journal.close()
        self.flush()
        # Everything journalled is in the Parquet file now.
        if os.path.exists(self.journal.path):
            os.remove(self.journal.path)


Results = Union[ResultsFile, ParquetResults]


def open_results(path: str, header: List[str], n_combo: int) -> Results:
    """The results file for ``path``: Parquet when the name ends in .parquet, else CSV."""
    if is_parquet(path):
        return ParquetResults(path, header, n_combo)
    return ResultsFile(path, header, n_combo)


def read_rows(path: str) -> List[Dict[str, str]]:
    """The rows of a results file, each value as the CSV file shows it."""
    if is_parquet(path):
        names, rows = _read_parquet(path)
        return [dict(zip(names, r)) for r in rows]
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))
