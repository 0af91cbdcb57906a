"""The results file: one row per episode, appended as episodes finish, read back to resume.

CSV files take each row as it finishes. A Parquet file cannot be appended to, so its rows go
first to a CSV journal beside it (``NAME.parquet.partial.csv``) and the Parquet file is rewritten
from time to time and when the sweep stops; a run killed in between resumes from both.

One sweep at a time writes a results file (``NAME.lock`` beside it). Reading a file keeps its
sound rows, each episode once: a repeated header, a damaged row or a doubled episode is dropped
with a warning, so a run mends what an older or an interrupted one left.
"""

from __future__ import annotations

import csv
import fcntl
import io
import math
import os
import time
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Union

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
    "flying_best",
    "flying_mean",
)
# Columns added after the first results files were written: at the end, so that readers by
# position still find the others. A file without them is upgraded when a sweep reopens it.
ADDED_COLUMNS = ("flying_best", "flying_mean")
STATUSES = ("ok", "off_track", "timeout", "error")
_NUMBER_COLUMNS = (
    "best_lap",
    "mean_lap",
    "left_s",
    "left_x",
    "left_y",
    "left_time",
    "max_abs_l",
    "sim_time",
    "cpu_time",
) + ADDED_COLUMNS

Warn = Callable[[str], None]


def _no_warning(text: str) -> None:
    pass


def columns(combo_columns: Sequence[str], laps: int) -> List[str]:
    return (
        list(combo_columns)
        + ["seed", "status", "laps_done"]
        + ["lap_%d" % (i + 1) for i in range(laps)]
        + list(RESULT_COLUMNS)
    )


def _num(v: Optional[float]) -> str:
    return "" if v is None else repr(float(v))


def _best_mean(times: Sequence[float]) -> Tuple[Optional[float], Optional[float]]:
    if not times:
        return None, None
    return min(times), sum(times) / len(times)


def make_row(ep: Episode, res: Dict[str, Any], laps: int) -> List[str]:
    """The row of one episode, every float written with all its digits. The first lap starts
    from standstill; the flying laps after it are summed up apart."""
    times = [float(t) for t in res["lap_times"]][:laps]
    best, mean = _best_mean(times)
    flying_best, flying_mean = _best_mean(times[1:])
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
            _num(flying_best),
            _num(flying_mean),
        ]
    )


def _is_number_text(v: str) -> bool:
    try:
        float(v)
    except ValueError:
        return False
    return True


def row_problem(header: Sequence[str], row: Sequence[str]) -> Optional[str]:
    """What makes ``row`` no row of a results file with ``header``; None for a sound row."""
    if len(row) != len(header):
        return "has %d fields, not %d" % (len(row), len(header))
    if list(row) == list(header):
        return "repeats the header"
    laps = sum(1 for h in header if h.startswith("lap_"))
    for name, v in zip(header, row):
        if name == "seed" or name == "laps_done":
            ok = _is_int_text(v) and (name == "seed" or 0 <= int(v) <= laps)
        elif name == "status":
            ok = v in STATUSES
        elif name == "left_track":
            ok = v in ("yes", "no")
        elif name in _NUMBER_COLUMNS or (name.startswith("lap_") and name[4:].isdigit()):
            ok = v == "" or _is_number_text(v)
        else:
            continue
        if not ok:
            return "has %r as %s" % (v[:40], name)
    return None


def _upgraded(old: Sequence[str], row: List[str]) -> List[str]:
    """A row of a file written before ADDED_COLUMNS, with them computed from its laps."""
    laps = [float(v) for h, v in zip(old, row) if h.startswith("lap_") and v != ""]
    best, mean = _best_mean(laps[1:])
    return row + [_num(best), _num(mean)]


def clean_rows(
    path: str, header: List[str], names: List[str], rows: List[List[str]], warn: Warn
) -> Tuple[List[List[str]], bool]:
    """The sound rows of a results file whose columns are ``names`` (``header`` or the older
    form of it) in ``header``'s form, each episode once; and whether anything changed.

    Rows that are not rows of the sweep (a repeated header, a word where a number belongs) are
    dropped with a warning and their episodes run again; a row repeating an episode (a file two
    runs wrote at once before sweeps locked their output) is dropped, the first one is kept.
    """
    upgrade = names != header
    try:
        n_combo = names.index("seed")
    except ValueError:
        n_combo = 0
    good: List[List[str]] = []
    seen: Set[Tuple[str, ...]] = set()
    bad: List[Tuple[int, str]] = []
    twice = 0
    for i, r in enumerate(rows):
        problem = row_problem(names, r)
        if problem is not None:
            bad.append((i + 2, problem))
            continue
        key = tuple(r[: n_combo + 1])
        if key in seen:
            twice += 1
            continue
        seen.add(key)
        good.append(_upgraded(names, r) if upgrade else list(r))
    if bad:
        line, problem = bad[0]
        warn(
            "results file %s: %d row%s dropped, not rows of this sweep (row %d %s); "
            "their episodes run again"
            % (path, len(bad), "" if len(bad) == 1 else "s", line, problem)
        )
    if twice:
        warn(
            "results file %s: %d row%s dropped that repeat an episode already in it "
            "(a file written by two runs at once)" % (path, twice, "" if twice == 1 else "s")
        )
    return good, bool(bad or twice or upgrade)


def older_header(header: Sequence[str]) -> List[str]:
    """The columns a results file of the same sweep had before ADDED_COLUMNS."""
    return [h for h in header if h not in ADDED_COLUMNS]


class OutputLock:
    """An exclusive lock on a results file: ``NAME.lock`` beside it, holding the owner's pid.

    The lock is the kernel's (flock) on that file, so a run that died holds nothing and its
    file left behind is taken over; a second run while the first is alive is refused.
    """

    def __init__(self, output: str) -> None:
        self.output = output
        self.path = output + ".lock"
        self.fd = -1

    def acquire(self) -> None:
        _check_directory(self.output)
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
            except OSError as e:
                raise SweepError(
                    "cannot create the lock file %s: %s" % (self.path, e.strerror or e)
                ) from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
                os.close(fd)
                raise SweepError(
                    "results file %s is in use by another sweep (pid %s); run again when it "
                    "has finished, or give another --output"
                    % (self.output, holder if holder.isdigit() else "unknown")
                ) from None
            # The holder before us may have removed the file after we opened it: our lock
            # must be on the file that is there now.
            try:
                here = os.stat(self.path)
                mine = os.fstat(fd)
                same = (here.st_dev, here.st_ino) == (mine.st_dev, mine.st_ino)
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.pwrite(fd, b"%d\n" % os.getpid(), 0)
        self.fd = fd

    def release(self) -> None:
        if self.fd >= 0:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = -1


def episode_key(ep: Episode) -> Tuple[str, ...]:
    return tuple(ep.combo) + (str(ep.seed),)


class ResultsFile:
    """A CSV file of results, appended row by row and flushed after each."""

    def __init__(
        self, path: str, header: List[str], n_combo: int, warn: Warn = _no_warning
    ) -> None:
        self.path = path
        self.header = header
        self.n_combo = n_combo
        self.warn = warn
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
        try:
            rows = list(csv.reader(io.StringIO(text, newline="")))
        except csv.Error as e:
            raise SweepError(
                "results file %s is not a CSV file of a sweep: %s" % (self.path, e)
            ) from None
        if not rows or rows[0] not in (self.header, older_header(self.header)):
            raise SweepError(
                "results file %s holds other columns than this sweep writes; "
                "give another --output or remove it" % self.path
            )
        # A torn last row is expected after a kill: dropped without a word.
        body = rows[1:]
        if cut != len(raw) or (body and len(body[-1]) != len(rows[0])):
            torn = body and len(body[-1]) != len(rows[0])
            body = body[:-1] if torn else body
            changed = True
        else:
            changed = False
        good, cleaned = clean_rows(self.path, self.header, rows[0], body, self.warn)
        for r in good:
            self.done.add(tuple(r[: self.n_combo + 1]))
            self.loaded.append(r)
        if changed or cleaned:
            buf = io.StringIO(newline="")
            csv.writer(buf, lineterminator="\n").writerows([self.header] + good)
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
    # A directory, a FIFO or a device under the name: reading or appending would fail or hang.
    if os.path.exists(path) and not os.path.isfile(path):
        raise SweepError("results file %s is not a regular file" % path)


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
        self,
        path: str,
        header: List[str],
        n_combo: int,
        flush_every: float = 5.0,
        warn: Warn = _no_warning,
    ) -> None:
        _require_pyarrow()
        _check_directory(path)
        self.path = path
        self.header = header
        self.n_combo = n_combo
        self.flush_every = flush_every
        self.rows: List[List[str]] = []
        self.done: Set[Tuple[str, ...]] = set()
        cleaned = False
        if os.path.exists(path):
            names, rows = _read_parquet(path)
            if names not in (header, older_header(header)):
                raise SweepError(
                    "results file %s holds other columns than this sweep writes; "
                    "give another --output or remove it" % path
                )
            good, cleaned = clean_rows(path, header, names, rows, warn)
            for r in good:
                self._add(r)
        self.journal = ResultsFile(path + ".partial.csv", header, n_combo, warn)
        # Rows a killed run journalled but never put in the Parquet file.
        for r in self.journal.loaded:
            self._add(r)
        # A new file is written at once, so that it exists (empty) however the run ends.
        self._pending = bool(self.journal.loaded) or cleaned or not os.path.exists(path)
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


def open_results(path: str, header: List[str], n_combo: int, warn: Warn = _no_warning) -> Results:
    """The results file for ``path``: Parquet when the name ends in .parquet, else CSV."""
    if is_parquet(path):
        return ParquetResults(path, header, n_combo, warn=warn)
    return ResultsFile(path, header, n_combo, warn)


def read_rows(path: str, warn: Warn = _no_warning) -> List[Dict[str, str]]:
    """The sound rows of a results file, each episode once, each value as the CSV file shows
    it; what is dropped is told to ``warn``."""
    if is_parquet(path):
        names, rows = _read_parquet(path)
    else:
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            text = f.read()
        # A row still being written by a run that started since is not read.
        text = text[: text.rfind("\n") + 1]
        try:
            table = list(csv.reader(io.StringIO(text, newline="")))
        except csv.Error as e:
            raise SweepError(
                "results file %s is not a CSV file of a sweep: %s" % (path, e)
            ) from None
        if not table:
            return []
        names, rows = table[0], table[1:]
    good, _changed = clean_rows(path, names, names, rows, warn)
    return [dict(zip(names, r)) for r in good]
