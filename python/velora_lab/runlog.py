"""The log of a run: every step written to a file, read back, re-simulated and compared.

A log is a NumPy archive (``.npz``; ``.parquet`` when pyarrow is installed) holding per step

    time          s, at the start of the step
    observed      the noisy state the driver saw (X, Y, phi, vx, vy, r, s, l)
    s, l          progress and distance from the centre line of the true state, from that
                  observation's projection
    input         what the driver answered (D, Delta, l_f, r_f, l_r, r_r)
    state         the true state at the end of the step (X, Y, phi, vx, vy, r, s, l)
    lap_count     start-line crossings at the end of the step
    tire_forces   tyre forces at the end of the step (F_y, F_x of front, rear, left_front,
                  right_front, left_rear, right_rear)

and once: the contents of the four configuration files, the noise seed, the package version,
the lap times and how the run ended. The true state of a step depends only on the files, the
state before and the input, so re-simulating the inputs must give the logged states bit for
bit.

Reading a log trusts nothing in it: it must be a regular file; an archive's arrays are checked
by their declared shapes (at most MAX_STEPS steps, every array one row per step) before any is
decompressed, nothing is unpickled, and each problem is one line naming the file.
"""

from __future__ import annotations

import json
import math
import os
import stat
import zipfile
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import realism
from ._extras import MissingExtra, require
from ._files import replace_atomically
from ._version import __version__
from .realism import Layer, Profile, read_sensor, sensing
from .rollout import (
    ControllerPolicy,
    InputsPolicy,
    Outcome,
    RealismPolicy,
    Recorder,
    Termination,
    rollout,
)

FORMAT = "velora-run-log 1"
STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")
INPUT_FIELDS = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")
TIRES = ("front", "rear", "left_front", "right_front", "left_rear", "right_rear")
TIRE_FIELDS = tuple("%s.%s" % (t, f) for t in TIRES for f in ("F_y", "F_x"))
CONFIG_FILES = ("simulation", "model", "track", "sensor")

F64 = npt.NDArray[np.float64]


class LogError(Exception):
    """A log that cannot be written, read or used; the message is one line."""


def _state(s: Any) -> Tuple[float, ...]:
    # A record, or the (8,) array of velora_lab.observe in the same order.
    if isinstance(s, np.ndarray):
        return tuple(s.tolist())
    return (s.X, s.Y, s.phi, s.vx, s.vy, s.r, s.s, s.l)


class StepLog:
    """Rows of a run in the making; one append per step, so an interrupt never leaves half
    a row."""

    def __init__(self) -> None:
        self.rows: List[Tuple[Any, ...]] = []

    def record(
        self,
        t: float,
        observed: F64,
        s: float,
        offset: float,
        u: Any,
        after: F64,
        lap_count: int,
        tire_forces: F64,
    ) -> None:
        """One step: its start time, the observed state (8,) the driver saw, s and l (``offset``)
        of the true state from that observation's projection, the input, the true state (8,) at the
        end of the step, the lap count and the tyre forces (12,) then. The arrays are kept,
        not copied: they must be the caller's own."""
        inputs = (u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r)
        self.rows.append((t, observed, s, offset, inputs, after, lap_count, tire_forces))

    def __len__(self) -> int:
        return len(self.rows)

    def arrays(self) -> Dict[str, Any]:
        n = len(self.rows)

        def col(k: int, width: int) -> F64:
            return np.array([r[k] for r in self.rows], dtype=np.float64).reshape(n, width)

        return {
            "time": col(0, 1)[:, 0],
            "observed": col(1, 8),
            "s": col(2, 1)[:, 0],
            "l": col(3, 1)[:, 0],
            "input": col(4, 6),
            "state": col(5, 8),
            "lap_count": np.array([r[6] for r in self.rows], dtype=np.int32).reshape(n),
            "tire_forces": col(7, 12),
        }


class RunLog:
    """A run read back from its log (or taken from a run just driven)."""

    def __init__(self, arrays: Dict[str, Any], meta: Dict[str, Any]) -> None:
        self.time: F64 = arrays["time"]
        self.observed: F64 = arrays["observed"]
        self.s: F64 = arrays["s"]
        self.l: F64 = arrays["l"]
        self.input: F64 = arrays["input"]
        self.state: F64 = arrays["state"]
        self.lap_count: npt.NDArray[np.int32] = arrays["lap_count"]
        self.tire_forces: F64 = arrays["tire_forces"]
        self.meta = meta

    @property
    def steps(self) -> int:
        return len(self.time)

    @property
    def lap_times(self) -> List[float]:
        return [float(t) for t in self.meta["lap_times"]]

    def config_text(self, which: str) -> str:
        return str(self.meta["config_" + which])

    def track(self) -> Dict[str, Any]:
        data = json.loads(self.config_text("track"))
        if not isinstance(data, dict):
            raise LogError("the log's track is not a JSON object")
        return data

    def controller(self) -> Optional[Tuple[str, Dict[str, Any]]]:
        """(module:callable, parameters) of what drove, or None for a log that does not say
        (written before the driver was a choice: the example driver with its defaults)."""
        name = self.meta.get("controller")
        if not isinstance(name, str):
            return None
        params = json.loads(self.meta.get("controller_params", "{}"))
        return name, params if isinstance(params, dict) else {}

    def model_type(self) -> str:
        try:
            return str(json.loads(self.config_text("model")).get("ModelType", "?"))
        except (ValueError, AttributeError):
            return "?"


def make_meta(
    cfg: Any,
    seed: int,
    lap_times: Sequence[float],
    laps: int,
    completed: bool,
    lost: bool,
    interrupted: bool,
    controller: Optional[str] = None,
    controller_params: Optional[Dict[str, Any]] = None,
    sensor_profile: Profile = None,
) -> Dict[str, Any]:
    """The run's record beside its arrays. ``controller`` (module:callable) and its keyword
    parameters name what drove, for replay to run it again. A sensing ``sensor_profile`` is
    recorded whole (``sensor_profile``, every key) with its name (``sensor_profile_name``), so
    that the log replays without the file."""
    meta: Dict[str, Any] = {
        "format": FORMAT,
        "version": __version__,
        "seed": int(seed),
        "Ts": float(cfg.simulation["Ts"]),
        "laps": int(laps),
        "lap_times": [float(t) for t in lap_times],
        "completed": bool(completed),
        "lost": bool(lost),
        "interrupted": bool(interrupted),
        "track_name": os.path.basename(cfg.track_path),
    }
    if controller is not None:
        meta["controller"] = controller
        meta["controller_params"] = json.dumps(controller_params or {}, sort_keys=True)
    if sensing(sensor_profile):
        meta["sensor_profile"] = json.dumps(read_sensor(sensor_profile), sort_keys=True)
        meta["sensor_profile_name"] = (
            sensor_profile if isinstance(sensor_profile, str) else "(dict)"
        )
    for which in CONFIG_FILES:
        meta["config_" + which] = cfg.text(which)
    return meta


def _pyarrow(what: str) -> Any:
    try:
        pyarrow = require("pyarrow", "parquet", "%s a .parquet log" % what)
        require("pyarrow.parquet", "parquet", "%s a .parquet log" % what)
    except MissingExtra as e:
        raise LogError("%s (or use .npz)" % e) from None
    return pyarrow


def check_log_path(path: str) -> None:
    """Refuse, before a run, a log file that could not be written after it."""
    low = path.lower()
    if low.endswith(".parquet"):
        _pyarrow("writing")
    elif not low.endswith(".npz"):
        raise LogError("a log is a .npz file (or .parquet with pyarrow): %s" % path)
    d = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(d):
        raise LogError("log directory does not exist: %s" % d)


def save_log(path: str, arrays: Dict[str, Any], meta: Dict[str, Any]) -> None:
    if path.lower().endswith(".parquet"):
        pa = _pyarrow("writing")

        def write(tmp: str) -> None:
            cols: Dict[str, Any] = {"time": arrays["time"], "s": arrays["s"], "l": arrays["l"]}
            for key, names in (
                ("observed", STATE_FIELDS),
                ("input", INPUT_FIELDS),
                ("state", STATE_FIELDS),
                ("tire_forces", TIRE_FIELDS),
            ):
                for k, name in enumerate(names):
                    cols["%s.%s" % (key, name)] = arrays[key][:, k]
            cols["lap_count"] = arrays["lap_count"]
            table = pa.table(cols).replace_schema_metadata({"velora": json.dumps(meta)})
            pa.parquet.write_table(table, tmp)

        replace_atomically(path, write)
        return
    if not path.lower().endswith(".npz"):
        raise LogError("a log is a .npz file (or .parquet with pyarrow): %s" % path)
    out: Dict[str, Any] = dict(arrays)
    for k, v in meta.items():
        out["meta_" + k] = np.array(v, dtype=np.float64) if k == "lap_times" else np.array(v)
    out["state_fields"] = np.array(STATE_FIELDS)
    out["input_fields"] = np.array(INPUT_FIELDS)
    out["tire_force_fields"] = np.array(TIRE_FIELDS)

    def write_npz(tmp: str) -> None:
        with open(tmp, "wb") as f:
            np.savez_compressed(f, **out)

    replace_atomically(path, write_npz)


ARRAY_SHAPES = {
    "time": 0,
    "observed": 8,
    "s": 0,
    "l": 0,
    "input": 6,
    "state": 8,
    "lap_count": 0,
    "tire_forces": 12,
}
META_KEYS = (
    "format",
    "version",
    "seed",
    "Ts",
    "laps",
    "lap_times",
    "completed",
    "lost",
    "interrupted",
    "track_name",
) + tuple("config_" + w for w in CONFIG_FILES)
# Written since the driver became a choice; older logs lack them (the example driver drove).
# The last two are written for a run with a perception sensor on (velora_lab.realism).
OPTIONAL_META_KEYS = ("controller", "controller_params", "sensor_profile", "sensor_profile_name")

# The most steps a log may hold: 5 million are 55 hours at Ts = 0.04 s and 1.5 GB of arrays.
# Every array's declared size is checked against it before a byte is decompressed.
MAX_STEPS = 5_000_000
# The most characters of one text of a log (a configuration file, the version, ...).
MAX_TEXT = 16 * 1024 * 1024
# The most points of one line of a logged track (centre line, edges, cones of a colour): 5 km
# of centre line at the bundled tracks' spacing of 0.5 m.
MAX_TRACK_POINTS = 10_000


def _open_regular(path: str) -> Any:
    """``path`` opened for reading once it is known to be a regular file; a FIFO or device is
    refused without blocking on it."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise LogError("%s: no such file" % path) from None
    except (OSError, ValueError) as e:
        raise LogError("%s: cannot read: %s" % (path, getattr(e, "strerror", None) or e)) from None
    if stat.S_ISDIR(st.st_mode):
        raise LogError("%s: is a directory, not a run log" % path)
    if not stat.S_ISREG(st.st_mode):
        raise LogError("%s: not a regular file (a pipe, socket or device), not a run log" % path)
    try:
        # O_NONBLOCK: should the name have become a FIFO since, opening it does not wait.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as e:
        raise LogError("%s: cannot read: %s" % (path, e.strerror or e)) from None
    f = os.fdopen(fd, "rb")
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        f.close()
        raise LogError("%s: not a regular file, not a run log" % path)
    return f


def _npy_member(zf: zipfile.ZipFile, info: zipfile.ZipInfo) -> Tuple[Any, Tuple[int, ...], Any]:
    """The open member, its declared shape and dtype, from the .npy header alone."""
    key = info.filename[: -len(".npy")]
    f = zf.open(info)
    try:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
        else:
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
    except Exception as e:
        f.close()
        raise LogError("%s is not a NumPy array (%s)" % (key, _first_line(e))) from None
    if fortran and len(shape) > 1:
        f.close()
        raise LogError("%s is stored in Fortran order, which a log never is" % key)
    return f, tuple(shape), dtype


def _first_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def _expected_items(key: str, steps: int) -> int:
    if key in ARRAY_SHAPES:
        return steps * max(1, ARRAY_SHAPES[key])
    if key == "meta_lap_times":
        return MAX_STEPS
    return 1  # every other item of a log is a single value


def _read_npz(f: Any, name: str) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Arrays and meta of an .npz log; every member's header is checked against the caps and
    the step count before it is decompressed."""
    if not zipfile.is_zipfile(f):
        raise LogError("%s: not a readable run log: not a .npz archive (no zip structure)" % name)
    f.seek(0)
    try:
        zf = zipfile.ZipFile(f)
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        raise LogError("%s: not a readable run log: %s" % (name, _first_line(e))) from None
    wanted = set(ARRAY_SHAPES) | {"meta_" + k for k in META_KEYS + OPTIONAL_META_KEYS}
    with zf:
        members = {
            i.filename[: -len(".npy")]: i
            for i in zf.infolist()
            if i.filename.endswith(".npy") and i.filename[: -len(".npy")] in wanted
        }
        headers: Dict[str, Tuple[Tuple[int, ...], Any]] = {}
        for key, info in members.items():
            try:
                g, shape, dtype = _npy_member(zf, info)
            except LogError as e:
                raise LogError("%s: not a readable run log: %s" % (name, e)) from None
            g.close()
            if dtype.hasobject:
                raise LogError(
                    "%s: not a readable run log: %s holds Python objects, which a log never "
                    "does (not read)" % (name, key)
                )
            headers[key] = (shape, dtype)
        if "meta_format" not in headers:
            raise LogError("%s: not a velora run log (no format)" % name)
        if "time" not in headers:
            raise LogError("%s: not a velora run log (no time)" % name)
        time_shape = headers["time"][0]
        if len(time_shape) != 1:
            raise LogError(
                "%s: time has shape %s: a log holds one time per step" % (name, time_shape)
            )
        steps = time_shape[0]
        if steps > MAX_STEPS:
            raise LogError(
                "%s: the log declares %d steps, more than the %d a log may hold"
                % (name, steps, MAX_STEPS)
            )
        for key, (shape, dtype) in headers.items():
            items = int(np.prod(shape, dtype=object))
            limit = _expected_items(key, steps)
            nbytes = items * dtype.itemsize
            if items > limit or (key.startswith("meta_") and nbytes > 4 * MAX_TEXT):
                raise LogError(
                    "%s: %s declares shape %s (%d bytes), too large for a log of %d steps"
                    % (name, key, shape, nbytes, steps)
                )
            # The member's own size, from the zip directory: no more than its header and data.
            if members[key].file_size > nbytes + 65536:
                raise LogError(
                    "%s: %s holds %d bytes, more than its shape %s needs"
                    % (name, key, members[key].file_size, shape)
                )
        arrays: Dict[str, Any] = {}
        meta: Dict[str, Any] = {}
        for key, (shape, dtype) in headers.items():
            g, _, _ = _npy_member(zf, members[key])
            with g:
                nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
                try:
                    raw = g.read(nbytes)
                except Exception as e:  # a damaged stream: zlib, CRC, truncation
                    raise LogError(
                        "%s: not a readable run log: %s is damaged (%s)"
                        % (name, key, _first_line(e))
                    ) from None
            if len(raw) != nbytes:
                raise LogError("%s: not a readable run log: %s is truncated" % (name, key))
            a = np.frombuffer(raw, dtype=dtype).reshape(shape)
            if key.startswith("meta_"):
                meta[key[len("meta_") :]] = a.tolist()
            else:
                arrays[key] = a
    return arrays, meta


def _read_parquet(f: Any, name: str) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    pa = _pyarrow("reading")
    try:
        # The file goes into memory of Arrow's own first: a reader over a Python file leaves
        # buffers that Arrow's I/O threads release at exit, when they can no longer take the
        # interpreter lock, and the process hung there after an error (pyarrow 17, CPython 3.8).
        sink = pa.BufferOutputStream()
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            sink.write(chunk)
        pf = pa.parquet.ParquetFile(pa.BufferReader(sink.getvalue()), pre_buffer=False)
        rows = pf.metadata.num_rows
        raw_meta = (pf.schema_arrow.metadata or {}).get(b"velora")
    except Exception as e:
        raise LogError("%s: not a readable run log: %s" % (name, _first_line(e))) from None
    if raw_meta is None:
        raise LogError("%s: not a velora run log (no velora metadata)" % name)
    if len(raw_meta) > 8 * MAX_TEXT:
        raise LogError("%s: the log's metadata is larger than a log's can be" % name)
    try:
        meta = json.loads(raw_meta)
    except (ValueError, RecursionError) as e:
        raise LogError(
            "%s: not a readable run log: its metadata is not JSON (%s)" % (name, _first_line(e))
        ) from None
    if not isinstance(meta, dict):
        raise LogError(
            "%s: not a velora run log: its metadata is a JSON %s, not an object"
            % (name, type(meta).__name__)
        )
    if rows > MAX_STEPS:
        raise LogError(
            "%s: the log declares %d steps, more than the %d a log may hold"
            % (name, rows, MAX_STEPS)
        )
    columns = ["time", "s", "l", "lap_count"]
    for key, names in (
        ("observed", STATE_FIELDS),
        ("input", INPUT_FIELDS),
        ("state", STATE_FIELDS),
        ("tire_forces", TIRE_FIELDS),
    ):
        columns += ["%s.%s" % (key, n) for n in names]
    schema = pf.schema_arrow
    present = set(schema.names)
    for c in columns:
        if c not in present:
            raise LogError("%s: not a velora run log (no column %s)" % (name, c))
        # Told by the schema, before a value is read: a text column may be any size.
        kind = schema.field(c).type
        if not (pa.types.is_floating(kind) or pa.types.is_integer(kind)):
            raise LogError("%s: %s holds %s values, not numbers" % (name, c, kind))
    try:
        table = pf.read(columns=columns, use_threads=False)
    except Exception as e:
        raise LogError("%s: not a readable run log: %s" % (name, _first_line(e))) from None
    cols: Dict[str, Any] = {}
    for c in columns:
        col = table.column(c)
        if col.null_count:
            raise LogError("%s: %s holds %d null values" % (name, c, col.null_count))
        try:
            cols[c] = np.asarray(col.to_numpy())
        except Exception as e:
            raise LogError(
                "%s: not a readable run log: %s: %s" % (name, c, _first_line(e))
            ) from None
        if cols[c].dtype.hasobject or cols[c].dtype.kind not in "fiu":
            raise LogError(
                "%s: %s holds %s values, not numbers" % (name, c, _kind_name(cols[c].dtype))
            )
    arrays = {k: cols[k] for k in ("time", "s", "l", "lap_count")}
    for key, names in (
        ("observed", STATE_FIELDS),
        ("input", INPUT_FIELDS),
        ("state", STATE_FIELDS),
        ("tire_forces", TIRE_FIELDS),
    ):
        arrays[key] = np.stack([cols["%s.%s" % (key, n)] for n in names], axis=1)
    return arrays, meta


def _kind_name(dtype: Any) -> str:
    return {
        "b": "true/false",
        "U": "text",
        "S": "byte-string",
        "O": "Python object",
        "c": "complex",
        "M": "date",
        "m": "time-span",
        "V": "raw",
    }.get(dtype.kind, str(dtype))


def load_log(path: str) -> RunLog:
    """Read a log; LogError in one line naming the file when it is not a usable one.

    Nothing is decompressed before the declared shape of each array was found to fit the
    log's step count (at most MAX_STEPS), and nothing is unpickled.
    """
    name = path
    f = _open_regular(path)
    try:
        if path.lower().endswith(".parquet"):
            arrays, meta = _read_parquet(f, name)
        else:
            arrays, meta = _read_npz(f, name)
    except LogError:
        raise
    except Exception as e:  # whatever else a damaged file provokes: one line
        raise LogError("%s: not a readable run log: %s" % (name, _first_line(e))) from None
    finally:
        f.close()
    if meta.get("format") != FORMAT:
        raise LogError("%s: not a velora run log (format %r)" % (name, meta.get("format")))
    for k in ARRAY_SHAPES:
        if k not in arrays:
            raise LogError("%s: not a velora run log (no %s)" % (name, k))
    for k in META_KEYS:
        if k not in meta:
            raise LogError("%s: not a velora run log (no %s)" % (name, "meta_" + k))
    types = {"seed": int, "Ts": float, "laps": int, "lap_times": list, "version": str}
    types.update({k: bool for k in ("completed", "lost", "interrupted")})
    types.update({"config_" + w: str for w in CONFIG_FILES})
    types.update({k: str for k in OPTIONAL_META_KEYS if k in meta})
    for k, t in types.items():
        v = meta.get(k)
        if not isinstance(v, t) or (t is int and isinstance(v, bool)):
            raise LogError("%s: %s is %s, not a %s" % (name, k, _short(v), t.__name__))
    if not 0 <= meta["seed"] < 2**64:
        raise LogError("%s: seed %d is out of range" % (name, meta["seed"]))
    if not all(isinstance(t, (int, float)) and not isinstance(t, bool) for t in meta["lap_times"]):
        raise LogError("%s: lap_times holds an entry that is not a number" % name)
    if "controller_params" in meta:
        try:
            params = json.loads(meta["controller_params"])
        except (ValueError, RecursionError):
            params = None
        if not isinstance(params, dict):
            raise LogError("%s: controller_params is not a JSON object" % name)
    time = np.asarray(arrays["time"])
    if time.ndim != 1:
        raise LogError("%s: time has shape %s: a log holds one time per step" % (name, time.shape))
    n = len(time)
    if n == 0:
        raise LogError("%s: the log holds no steps" % name)
    for k, width in ARRAY_SHAPES.items():
        a = np.asarray(arrays[k])
        shape = (n,) if width == 0 else (n, width)
        if a.dtype.kind not in "fiu":
            raise LogError("%s: %s holds %s values, not numbers" % (name, k, _kind_name(a.dtype)))
        if a.shape != shape:
            raise LogError("%s: %s has shape %s, not %s" % (name, k, a.shape, shape))
        arrays[k] = a.astype(np.int32 if k == "lap_count" else np.float64)
    bad = np.flatnonzero(~np.isfinite(arrays["time"]))
    if len(bad):
        raise LogError("%s: time of step %d is not a finite number" % (name, int(bad[0])))
    return RunLog(arrays, meta)


def _short(v: Any) -> str:
    text = repr(v)
    return text if len(text) <= 40 else text[:37] + "..."


def _config_parts(log: RunLog) -> Dict[str, Dict[str, Any]]:
    """The logged files' contents, by kind."""
    parts = {}
    for which in CONFIG_FILES:
        data = json.loads(log.config_text(which))
        if not isinstance(data, dict):
            raise LogError("the log's %s is not a JSON object" % which)
        parts[which] = data
    return parts


def _bits(a: F64) -> npt.NDArray[np.int64]:
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


class Mismatch:
    def __init__(self, step: int, field: str, logged: float, replayed: float) -> None:
        self.step = step
        self.field = field
        self.logged = logged
        self.replayed = replayed


def replay(
    log: RunLog,
    controller: Optional[Any] = None,
    termination: Optional[Termination] = None,
    out: Optional[Outcome] = None,
) -> Tuple[Optional[Mismatch], F64]:
    """Re-simulate the logged inputs from the logged files and seed; the first step whose true
    state differs in any bit (None when all agree) and the replayed states.

    With ``controller`` (made as for the run, see ``run.drive``), the controller drives again
    from the same observations: the first step whose input differs is reported too (field
    ``input D`` and the like); what the controller raises is a ``rollout.ControllerFailure``.
    Runs through ``velora_lab.rollout`` as the run did, for the logged number of steps, or
    under ``termination`` (the run's own rules: a scorer learns how the replayed run ended,
    in ``out``; replayed inputs that run out are a ControllerFailure at step ``log.steps``).
    """
    import velora

    from . import world

    parts = _config_parts(log)
    sim = world.from_contents(**parts)
    sim.setNoiseSeed(int(log.meta["seed"]))
    sim.setInitState(velora.State())
    check = _ReplayCheck(log, controller is not None)
    policy: Any = InputsPolicy(log.input) if controller is None else ControllerPolicy(controller)
    # The run's realism layer again: logged inputs are the actuators' output already, a
    # controller's commands go through them as in the run.
    layer = realism_layer(log, parts)
    if layer is not None:
        policy = RealismPolicy(policy, layer, actuate=controller is not None)
    if termination is None:
        # Every logged step is replayed as it was: no rule of the run's end applies here.
        termination = Termination(log.steps, finite=False)
    rollout(sim, policy, termination, velora.Input(), (check,), out=out)
    return check.mismatch, check.replayed[: check.done]


def logged_profile(log: RunLog) -> Optional[Dict[str, Any]]:
    """The sensor description a log records, or None (no perception sensor was on)."""
    text = log.meta.get("sensor_profile")
    if text is None:
        return None
    try:
        profile = json.loads(text)
    except ValueError:
        raise LogError("the log's sensor_profile is not valid JSON") from None
    if not isinstance(profile, dict):
        raise LogError("the log's sensor_profile is not a JSON object")
    return profile


def realism_layer(
    log: RunLog, parts: Optional[Dict[str, Dict[str, Any]]] = None
) -> Optional[Layer]:
    """The realism layer of the logged run, reset with its seed; None when it had none."""
    parts = _config_parts(log) if parts is None else parts
    layer = Layer(logged_profile(log), parts["model"], parts["track"], float(log.meta["Ts"]))
    if not layer.active:
        return None
    layer.reset([0], [int(log.meta["seed"])])
    return layer


def _in_view(profile: Dict[str, Any], pose: F64, xy: F64) -> npt.NDArray[np.bool_]:
    """Which world points (m, 2) lie in the sensor's field of view from the car pose (X, Y,
    phi): the geometry of the layer's sensor, occlusion aside."""
    c, s = math.cos(pose[2]), math.sin(pose[2])
    dx, dy = xy[:, 0] - pose[0], xy[:, 1] - pose[1]
    cx, cy = c * dx + s * dy - profile["mount_x"], c * dy - s * dx - profile["mount_y"]
    cm, sm = math.cos(profile["mount_yaw"]), math.sin(profile["mount_yaw"])
    sx, sy = cm * cx + sm * cy, cm * cy - sm * cx
    d = np.hypot(sx, sy)
    opening = float(profile["opening_angle"])
    if opening == math.pi:
        ahead = sx > 0
    elif opening >= 2 * math.pi:
        ahead = np.ones(d.shape, dtype=bool)
    else:
        ahead = np.abs(np.arctan2(sy, sx)) < 0.5 * opening
    inside: npt.NDArray[np.bool_] = (d >= profile["min_range"]) & (d < profile["max_range"]) & ahead
    return inside


def perception_frame(log: RunLog, step: Optional[int] = None) -> Optional[Dict[str, Any]]:
    """What the logged run's perception sensor delivered at ``step``, re-simulated from the
    log (the layer is seeded with the run's seed and sees the logged true states), or None for
    a run without one. Without ``step``: the first delivered frame past a quarter of the run
    that shows a missed, a confused and a false cone at once (else the one with most of them).

    A dict: ``step``, ``pose`` (X, Y, phi of the car when the frame was captured), ``cones``
    (k, 2) world positions of the detections, ``colours`` (k,) colour codes, ``truth`` (k,)
    true cone or -1, ``true_colours`` (k,) (-1 for a false one), ``confused`` and ``false``
    (k,) flags, ``missed`` (m, 2) true cones in view that were not detected."""
    profile = logged_profile(log)
    if not sensing(profile) or log.steps == 0:
        return None
    layer = realism_layer(log)
    assert layer is not None
    track = json.loads(log.config_text("track"))
    truth_xy = realism.true_cones(track)
    before = np.vstack([np.zeros((1, 8)), log.state[:-1]])
    best: Optional[Dict[str, Any]] = None
    best_score = -1
    start = log.steps // 4
    for k in range(log.steps):
        seen = layer.observe(before[k][None])
        if step is not None and k != step:
            continue
        if step is None and (k < start or not seen.fresh[0]):
            continue
        n = int(seen.counts[0])
        captured = k - int(seen.age[0]) if seen.age[0] >= 0 else k
        pose = before[captured][:3]
        c, s = math.cos(pose[2]), math.sin(pose[2])
        local = seen.cones[0, :n]
        world = np.column_stack(
            [
                pose[0] + c * local[:, 0] - s * local[:, 1],
                pose[1] + s * local[:, 0] + c * local[:, 1],
            ]
        )
        truth = seen.truth[0, :n]
        true_colours = np.where(truth >= 0, truth_xy[np.maximum(truth, 0), 2], -1.0)
        colours = local[:, 2]
        confused = (truth >= 0) & (colours != true_colours)
        false = truth < 0
        view = _in_view(profile or {}, pose, truth_xy[:, :2])
        view[truth[truth >= 0]] = False
        frame = {
            "step": k,
            "pose": pose,
            "cones": world,
            "colours": colours,
            "truth": truth,
            "true_colours": true_colours,
            "confused": confused,
            "false": false,
            "missed": truth_xy[view, :2],
            "profile": profile,
        }
        if step is not None:
            return frame
        kinds = [bool(confused.any()), bool(false.any()), bool(view.any())]
        if all(kinds):
            return frame
        score = int(confused.sum() + false.sum() + view.sum())
        if score > best_score:
            best, best_score = frame, score
    return best


class _ReplayCheck(Recorder):
    """Compares every step with the log; the first difference stops the replay."""

    def __init__(self, log: RunLog, inputs: bool) -> None:
        self.log = log
        self.logged_bits = _bits(log.state)
        self.logged_inputs = _bits(log.input) if inputs else None
        self.replayed = np.empty_like(log.state)
        self.done = 0
        self.mismatch: Optional[Mismatch] = None

    def acted(self, step: int, observation: Any, u: Any) -> bool:
        if self.logged_inputs is None:
            return False
        inputs = _bits(np.array([u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r]))
        if np.array_equal(inputs, self.logged_inputs[step]):
            return False
        j = int(np.flatnonzero(inputs != self.logged_inputs[step])[0])
        value = float(inputs[j : j + 1].view(np.float64)[0])
        self.mismatch = Mismatch(
            step, "input " + INPUT_FIELDS[j], float(self.log.input[step, j]), value
        )
        return True

    def stepped(
        self, out: Any, sim: Any, observation: Any, before: Any, u: Any, count: int
    ) -> bool:
        k = out.steps - 1
        self.replayed[k] = _state(sim.getSimulationContext()[0])
        self.done = k + 1
        bits = _bits(self.replayed[k])
        if np.array_equal(bits, self.logged_bits[k]):
            return False
        j = int(np.flatnonzero(bits != self.logged_bits[k])[0])
        self.mismatch = Mismatch(
            k, STATE_FIELDS[j], float(self.log.state[k, j]), float(self.replayed[k, j])
        )
        return True
