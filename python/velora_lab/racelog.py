"""The log of a race (``velora race --log``): written, read back, re-simulated and compared.

A race log is a NumPy archive (``.npz``) holding per step

    time          s, race time at the start of the step
    input         what each car's controller answered (steps, N, 6: D, Delta, l_f, r_f, l_r, r_r)
    observed      each car's observed state after the step (steps, N, 8: X, Y, phi, vx, vy, r,
                  s, l)
    state         each car's true state after the step (steps, N, 8)
    position      each car's position after the step (steps, N)

the contacts (E, 5: time, car a, car b, x, y) and once, as JSON text (``race_meta``): the
format, the package version, the race's options and seed, the track's contents, the
controllers and the final standings. The race is the same bits for the same options, seed and
inputs, so re-simulating the inputs must give the logged states and observations bit for bit.

Reading trusts nothing in it, as for a run log: a regular file, every array's declared shape
checked against the caps before it is decompressed, nothing unpickled, one line per problem.
"""

from __future__ import annotations

import json
import zipfile
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._files import replace_atomically
from ._version import __version__
from .runlog import MAX_STEPS, MAX_TEXT, LogError, _first_line, _npy_member, _open_regular

FORMAT = "velora-race-log 1"
META = "race_meta"
MAX_CARS = 64

F64 = npt.NDArray[np.float64]

# Array -> its shape after the step count, N standing for the number of cars.
_SHAPES: Dict[str, Tuple[Any, ...]] = {
    "time": (),
    "input": ("N", 6),
    "observed": ("N", 8),
    "state": ("N", 8),
    "position": ("N",),
}


def is_race_log(path: str) -> bool:
    """Whether ``path`` is an archive that holds a race's meta (read from its directory only)."""
    if not path.lower().endswith(".npz"):
        return False
    try:
        f = _open_regular(path)
    except LogError:
        return False
    try:
        if not zipfile.is_zipfile(f):
            return False
        f.seek(0)
        with zipfile.ZipFile(f) as zf:
            return META + ".npy" in zf.namelist()
    except (zipfile.BadZipFile, OSError, ValueError):
        return False
    finally:
        f.close()


def check_race_log_path(path: str) -> None:
    if not path.lower().endswith(".npz"):
        raise LogError("a race log is a .npz file: %s" % path)


def save_race_log(path: str, arrays: Dict[str, Any], meta: Dict[str, Any]) -> None:
    check_race_log_path(path)
    out: Dict[str, Any] = {k: np.asarray(v) for k, v in arrays.items()}
    out[META] = np.array(json.dumps(dict(meta, format=FORMAT, version=__version__)))

    def write(tmp: str) -> None:
        with open(tmp, "wb") as f:
            np.savez_compressed(f, **out)

    replace_atomically(path, write)


class RaceLog:
    """A race log read back: ``arrays`` by name, ``meta`` the JSON object."""

    def __init__(self, arrays: Dict[str, Any], meta: Dict[str, Any]) -> None:
        self.arrays = arrays
        self.meta = meta

    @property
    def steps(self) -> int:
        return int(self.arrays["time"].shape[0])

    @property
    def cars(self) -> int:
        return int(self.arrays["input"].shape[1])

    def options(self) -> Dict[str, Any]:
        options: Dict[str, Any] = self.meta["options"]
        return options


def load_race_log(path: str) -> RaceLog:
    """Read a race log; LogError in one line naming the file when it is not a usable one."""
    name = path
    f = _open_regular(path)
    try:
        if not zipfile.is_zipfile(f):
            raise LogError("%s: not a readable race log: not a .npz archive" % name)
        f.seek(0)
        with zipfile.ZipFile(f) as zf:
            members = {
                i.filename[: -len(".npy")]: i for i in zf.infolist() if i.filename.endswith(".npy")
            }
            for key in list(_SHAPES) + ["contacts", META]:
                if key not in members:
                    raise LogError("%s: not a velora race log (no %s)" % (name, key))
            raw: Dict[str, Any] = {}
            steps: Optional[int] = None
            cars: Optional[int] = None
            for key in list(_SHAPES) + ["contacts", META]:
                member, shape, dtype = _npy_member(zf, members[key])
                try:
                    if key == META:
                        if shape != () or dtype.kind != "U" or dtype.itemsize // 4 > MAX_TEXT:
                            raise LogError("%s: %s is not one text" % (name, META))
                    elif key == "contacts":
                        if len(shape) != 2 or shape[1] != 5 or shape[0] > MAX_STEPS:
                            raise LogError("%s: contacts has shape %s, not (E, 5)" % (name, shape))
                    else:
                        want = _SHAPES[key]
                        if len(shape) != 1 + len(want) or not 0 < shape[0] <= MAX_STEPS:
                            raise LogError("%s: %s has shape %s" % (name, key, shape))
                        steps = shape[0] if steps is None else steps
                        if shape[0] != steps:
                            raise LogError(
                                "%s: %s holds %d steps, not %d" % (name, key, shape[0], steps)
                            )
                        for got, w in zip(shape[1:], want):
                            if w == "N":
                                cars = got if cars is None else cars
                                if got != cars or not 1 <= got <= MAX_CARS:
                                    raise LogError("%s: %s has shape %s" % (name, key, shape))
                            elif got != w:
                                raise LogError("%s: %s has shape %s" % (name, key, shape))
                    if key != META and dtype.kind not in "fiu":
                        raise LogError("%s: %s holds no numbers" % (name, key))
                    if dtype.hasobject:
                        raise LogError("%s: %s holds Python objects (not read)" % (name, key))
                    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
                    data = member.read(nbytes)
                    if len(data) != nbytes:
                        raise LogError("%s: %s is truncated" % (name, key))
                    raw[key] = np.frombuffer(data, dtype=dtype).reshape(shape)
                finally:
                    member.close()
    except LogError:
        raise
    except Exception as e:  # whatever else a damaged file provokes: one line
        raise LogError("%s: not a readable race log: %s" % (name, _first_line(e))) from None
    finally:
        f.close()
    try:
        meta = json.loads(str(raw.pop(META)[()]))
    except (ValueError, RecursionError):
        meta = None
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise LogError("%s: not a velora race log (its meta is not one)" % name)
    if not isinstance(meta.get("options"), dict):
        raise LogError("%s: the race log holds no race options" % name)
    arrays = {
        k: np.array(v, dtype=np.int64 if k == "position" else np.float64) for k, v in raw.items()
    }
    if not np.isfinite(arrays["time"]).all():
        raise LogError("%s: a time of the log is not a finite number" % name)
    return RaceLog(arrays, meta)


class RaceMismatch:
    def __init__(self, step: int, car: int, field: str, logged: float, replayed: float) -> None:
        self.step = step
        self.car = car
        self.field = field
        self.logged = logged
        self.replayed = replayed


STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")


def replay_race(log: RaceLog, race: Any) -> Optional[RaceMismatch]:
    """Step ``race`` (made from the log's options) through the logged inputs from a reset with
    the logged seed; the first true or observed value that differs from the log, bit for bit,
    or None."""
    race.reset(seed=log.options().get("seed"))
    inputs = log.arrays["input"]
    if race.n_cars != log.cars:
        return RaceMismatch(0, 0, "cars", float(log.cars), float(race.n_cars))
    for k in range(log.steps):
        obs = race.step(np.ascontiguousarray(inputs[k]))
        for key, got, prefix in (
            ("state", race.states(), ""),
            ("observed", obs["states"], "observed "),
        ):
            a = np.ascontiguousarray(got, dtype=np.float64)
            want = np.ascontiguousarray(log.arrays[key][k])
            diff = np.argwhere(a.view(np.int64) != want.view(np.int64))
            if diff.shape[0]:
                i, j = int(diff[0, 0]), int(diff[0, 1])
                return RaceMismatch(
                    k, i, prefix + STATE_FIELDS[j], float(want[i, j]), float(a[i, j])
                )
    return None
