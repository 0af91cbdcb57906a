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
"""

from __future__ import annotations

import importlib
import json
import os
import shutil
import tempfile
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._files import replace_atomically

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
) -> Dict[str, Any]:
    from . import __version__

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
    for which in CONFIG_FILES:
        path = getattr(cfg, which + "_path")
        with open(path, "rb") as f:
            meta["config_" + which] = f.read().decode("utf-8")
    return meta


def _pyarrow(what: str) -> Any:
    try:
        pyarrow = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise LogError(
            "%s a .parquet log needs pyarrow, which is not installed; use .npz" % what
        ) from None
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


def load_log(path: str) -> RunLog:
    """Read a log; LogError in one line naming the file when it is not a usable one."""
    name = path
    if not os.path.isfile(path):
        raise LogError("%s: no such file" % name)
    arrays: Dict[str, Any] = {}
    meta: Dict[str, Any] = {}
    try:
        if path.lower().endswith(".parquet"):
            pa = _pyarrow("reading")
            table = pa.parquet.read_table(path)
            meta = json.loads((table.schema.metadata or {}).get(b"velora", b"{}"))
            cols = {n: np.asarray(table.column(n).to_numpy()) for n in table.column_names}
            arrays = {
                "time": cols["time"],
                "s": cols["s"],
                "l": cols["l"],
                "lap_count": cols["lap_count"],
            }
            for key, names in (
                ("observed", STATE_FIELDS),
                ("input", INPUT_FIELDS),
                ("state", STATE_FIELDS),
                ("tire_forces", TIRE_FIELDS),
            ):
                arrays[key] = np.stack([cols["%s.%s" % (key, n)] for n in names], axis=1)
        else:
            # Never unpickle: a log may come from anyone.
            with np.load(path, allow_pickle=False) as z:
                for k in ARRAY_SHAPES:
                    arrays[k] = z[k]
                for k in META_KEYS:
                    v = z["meta_" + k]
                    meta[k] = v.tolist()
    except LogError:
        raise
    except KeyError as e:
        raise LogError("%s: not a velora run log (no %s)" % (name, e)) from None
    except Exception as e:  # zip, pickle refusal, bad header: all say "not a log"
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise LogError("%s: not a readable run log: %s" % (name, msg)) from None
    if meta.get("format") != FORMAT:
        raise LogError("%s: not a velora run log (format %r)" % (name, meta.get("format")))
    types = {"seed": int, "Ts": float, "laps": int, "lap_times": list, "version": str}
    types.update({k: bool for k in ("completed", "lost", "interrupted")})
    types.update({"config_" + w: str for w in CONFIG_FILES})
    for k, t in types.items():
        v = meta.get(k)
        if not isinstance(v, t) or (t is int and isinstance(v, bool)):
            raise LogError("%s: %s is %r, not a %s" % (name, k, v, t.__name__))
    if not 0 <= meta["seed"] < 2**64:
        raise LogError("%s: seed %d is out of range" % (name, meta["seed"]))
    n = len(arrays["time"])
    for k, width in ARRAY_SHAPES.items():
        a = np.asarray(arrays[k])
        shape = (n,) if width == 0 else (n, width)
        if a.shape != shape or a.dtype.kind not in "fi":
            raise LogError("%s: %s has shape %s, not %s" % (name, k, a.shape, shape))
        arrays[k] = a.astype(np.int32 if k == "lap_count" else np.float64)
    return RunLog(arrays, meta)


def _write_config(log: RunLog, directory: str) -> Any:
    import velora

    paths = []
    for which in CONFIG_FILES:
        p = os.path.join(directory, which + ".json")
        with open(p, "w", encoding="utf-8") as f:
            f.write(log.config_text(which))
        paths.append(p)
    return velora.PathToJson(paths[0], paths[1], paths[2], paths[3], "", "")


def _bits(a: F64) -> npt.NDArray[np.int64]:
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


class Mismatch:
    def __init__(self, step: int, field: str, logged: float, replayed: float) -> None:
        self.step = step
        self.field = field
        self.logged = logged
        self.replayed = replayed


def replay(log: RunLog) -> Tuple[Optional[Mismatch], F64]:
    """Re-simulate the logged inputs from the logged files and seed; the first step whose true
    state differs in any bit (None when all agree) and the replayed states."""
    import velora

    tmp = tempfile.mkdtemp(prefix="velora-replay-")
    try:
        sim = velora.Simulator(_write_config(log, tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sim.setNoiseSeed(int(log.meta["seed"]))
    sim.setInitState(velora.State())
    u = velora.Input()
    replayed = np.empty_like(log.state)
    logged_bits = _bits(log.state)
    for k in range(log.steps):
        sim.getObserver()  # the projection writes s and l, which the step carries on
        (u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r) = (float(v) for v in log.input[k])
        sim.simTimeStep(u)
        replayed[k] = _state(sim.getSimulationContext()[0])
        if not np.array_equal(_bits(replayed[k]), logged_bits[k]):
            j = int(np.flatnonzero(_bits(replayed[k]) != logged_bits[k])[0])
            return (
                Mismatch(k, STATE_FIELDS[j], float(log.state[k, j]), float(replayed[k, j])),
                replayed[: k + 1],
            )
    return None, replayed
