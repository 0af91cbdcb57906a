"""What ``velora replay`` and ``velora plot`` check in a log before they use it, and the
controller a log names, made again."""

from __future__ import annotations

import json
import math
from typing import Any, Dict, Optional

from .config import TRACK_KEYS, ConfigError, check_model, check_sensor, check_simulation
from .controllers import DEFAULT_CONTROLLER, resolve_controller
from .driver import DriverConfig
from .runlog import MAX_TRACK_POINTS, LogError, RunLog


def _logged_json(log: RunLog, which: str, name: str) -> Any:
    try:
        return json.loads(log.config_text(which))
    except (ValueError, RecursionError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise LogError(
            "%s: the logged %s file is not valid JSON: %s" % (name, which, msg)
        ) from None


def _finite_number(v: Any) -> bool:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:  # an integer beyond the range of a double
        return False


def checked_track(log: RunLog, name: str) -> Dict[str, Any]:
    """The log's track once it can be drawn and simulated: every line an array of at most
    MAX_TRACK_POINTS finite numbers, x and y of equal length, a centre line of three distinct
    points or more; LogError in one line. (The full track check of velora check, quadratic in
    the points, ran when the track was driven.)"""
    track = _logged_json(log, "track", name)
    if not isinstance(track, dict):
        raise LogError("%s: the logged track is not a JSON object" % name)
    for k in TRACK_KEYS:
        v = track.get(k)
        if not isinstance(v, list):
            raise LogError("%s: the logged track's %s is not an array of numbers" % (name, k))
        if len(v) > MAX_TRACK_POINTS:
            raise LogError(
                "%s: the logged track's %s has %d points, more than the %d a logged track "
                "may have" % (name, k, len(v), MAX_TRACK_POINTS)
            )
        for i, e in enumerate(v):
            if not _finite_number(e):
                raise LogError(
                    "%s: the logged track's %s[%d] is not a finite number" % (name, k, i)
                )
    for x, y in zip(TRACK_KEYS[0::2], TRACK_KEYS[1::2]):
        if len(track[x]) != len(track[y]):
            raise LogError("%s: the logged track's %s and %s differ in length" % (name, x, y))
    if len(set(zip(track["X"], track["Y"]))) < 3:
        raise LogError(
            "%s: the logged track's centre line has fewer than three distinct points" % name
        )
    return track


def check_logged_config(log: RunLog, name: str) -> None:
    """Refuse, in one line, a log whose configuration ``velora check`` refuses: re-simulating
    it would compare NaN with NaN or integrate only part of each step."""
    try:
        check_simulation(_logged_json(log, "simulation", name), "in the log")
        check_model(_logged_json(log, "model", name), "in the log")
        check_sensor(_logged_json(log, "sensor", name), "in the log")
    except ConfigError as e:
        raise LogError("%s: %s; not replayed" % (name, e)) from None
    checked_track(log, name)


def logged_controller(log: RunLog) -> Optional[Any]:
    """The controller the log names, made again as for the run (None when the log names
    none); ConfigError in one line."""
    named = log.controller()
    if named is None:
        return None
    name, params = named
    model = json.loads(log.config_text("model"))
    Ts = float(json.loads(log.config_text("simulation"))["Ts"])
    if name == DEFAULT_CONTROLLER:
        try:
            DriverConfig(**params)
        except (TypeError, ValueError) as e:
            raise ConfigError("the logged driver settings are refused: %s" % e) from None
    factory = resolve_controller(name)
    try:
        made = factory(dict(model), Ts, **params)
    except Exception as e:
        raise ConfigError(
            "the logged controller %s cannot be made again: %s: %s"
            % (name, type(e).__name__, str(e).splitlines()[0] if str(e) else "")
        ) from None
    if not callable(getattr(made, "step", None)):
        raise ConfigError("the logged controller %s gave an object without step()" % name)
    return made
