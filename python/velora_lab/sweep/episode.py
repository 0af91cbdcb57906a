"""Running episodes in a worker: one Simulator per configuration, reset between episodes."""

from __future__ import annotations

import collections
import math
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

from .. import controllers, realism
from ..offtrack import DEFAULT_MARGIN, OffTrackRule
from ..rollout import (
    COMPLETED,
    NONFINITE,
    OFF_TRACK,
    STOPPED,
    TIMEOUT,
    ControllerFailure,
    ControllerPolicy,
    RealismPolicy,
    Termination,
    rollout,
)
from .sweep_file import ConfigFiles, Episode

# Simulators kept per worker; a sweep's episodes come grouped by configuration, so a few do.
CACHE_SIZE = 8
MAX_MESSAGE = 300
# A row's status for each end of a rollout.
ROW_STATUS = {COMPLETED: "ok", OFF_TRACK: "off_track", NONFINITE: "error", TIMEOUT: "timeout"}


class Payload:
    """What every worker needs once: the configurations and the episode rules."""

    def __init__(
        self,
        token: str,
        configs: List[ConfigFiles],
        controller: str,
        laps: int,
        time_limit: float,
        search: Optional[Sequence[str]] = None,
        off_track_margin: float = DEFAULT_MARGIN,
        sensor_profile: Optional[Dict[str, Any]] = None,
        randomize: Optional[Dict[str, Any]] = None,
    ) -> None:
        self.token = token  # tells one sweep's payload from another in a long-lived worker
        self.configs = configs
        self.controller = controller
        self.laps = laps
        self.time_limit = time_limit
        # How far beyond the track's edge a car may go before its episode is off_track, m.
        self.off_track_margin = off_track_margin
        # Directories the controller's module is looked for in (the sweep's current directory
        # and the sweep file's); None: the worker's current directory.
        self.search = list(search) if search is not None else None
        # The realism layer (velora_lab.realism): the sensor every car carries (None: the
        # core's) and the distributions of randomised cars, drawn from each episode's seed.
        self.sensor_profile = sensor_profile
        self.randomize = randomize or {}


class Interrupted(Exception):
    """The sweep is stopping; the episode in progress is dropped."""


def error_message(e: BaseException) -> str:
    text = str(e).splitlines()[0] if str(e) else ""
    msg = "%s: %s" % (type(e).__name__, text) if text else type(e).__name__
    return msg[:MAX_MESSAGE]


def empty_result(index: int, status: str, message: str = "") -> Dict[str, Any]:
    return {
        "index": index,
        "status": status,
        "lap_times": [],
        "left_track": False,
        "left_s": None,
        "left_x": None,
        "left_y": None,
        "left_time": None,
        "max_abs_l": None,
        "sim_time": 0.0,
        "cpu_time": 0.0,
        "message": message[:MAX_MESSAGE],
    }


def build_simulator(velora: Any, files: ConfigFiles) -> Any:
    """A Simulator built in memory from the configuration's contents."""
    from .. import world

    return world.from_contents(
        simulation=files.simulation, model=files.model, sensor=files.sensor, track=files.track
    )


def reset(velora: Any, sim: Any, seed: int) -> None:
    """Put ``sim`` back to the state of a freshly built one, with the noise seeded by ``seed``."""
    sim.setSimulationContextWrap(velora.State(), velora.State(), 0, [], 0, 0)
    sim.setNoiseSeed(seed)
    sim.setInitState(velora.State())


class Worker:
    """Runs episodes of one payload, reusing each configuration's Simulator."""

    def __init__(self, payload: Payload, stop: Optional[Callable[[], bool]] = None) -> None:
        import velora

        self.velora = velora
        self.payload = payload
        self.stop = stop
        self.sims: collections.OrderedDict[int, Any] = collections.OrderedDict()
        self.builds = 0
        self._factory: Optional[Callable[..., Any]] = None

    def simulator(self, config: int) -> Any:
        sim = self.sims.get(config)
        if sim is None:
            sim = build_simulator(self.velora, self.payload.configs[config])
            self.builds += 1
            self.sims[config] = sim
            if len(self.sims) > CACHE_SIZE:
                self.sims.popitem(last=False)
        else:
            self.sims.move_to_end(config)
        return sim

    def run(self, ep: Episode) -> Dict[str, Any]:
        """One episode's result; an exception of the episode becomes an ``error`` result."""
        start = time.thread_time()
        try:
            res = self._run(ep)
        except Interrupted:
            raise
        except ControllerFailure as e:  # the row names the controller's own error
            res = empty_result(ep.index, "error", error_message(e.error))
        # Any fault of the episode is its row and the sweep goes on; also a controller's
        # sys.exit() or KeyboardInterrupt: the user's Ctrl-C reaches the sweep, not a worker.
        except (Exception, SystemExit, KeyboardInterrupt) as e:
            res = empty_result(ep.index, "error", error_message(e))
        res["cpu_time"] = time.thread_time() - start
        return res

    def _run(self, ep: Episode) -> Dict[str, Any]:
        velora = self.velora
        files = self.payload.configs[ep.config]
        if self._factory is None:
            self._factory = controllers.resolve_controller(
                self.payload.controller, self.payload.search
            )
        model = files.model
        if self.payload.randomize:
            # A car of its own: built for this episode, never cached.
            model = realism.randomized_model(
                model, realism.draw_car(self.payload.randomize, ep.seed)
            )
            sim = build_simulator(
                velora,
                ConfigFiles(files.simulation, model, files.sensor, files.track, files.half_width),
            )
        else:
            sim = self.simulator(ep.config)
        reset(velora, sim, ep.seed)
        Ts = float(files.simulation["Ts"])
        driver = self._factory(dict(model), Ts, **ep.params)
        policy: Any = ControllerPolicy(driver)
        layer = realism.Layer(self.payload.sensor_profile, model, files.track, Ts)
        if layer.active:
            layer.reset([0], [ep.seed])
            policy = RealismPolicy(policy, layer)
        laps = self.payload.laps
        termination = Termination(
            int(math.ceil(self.payload.time_limit / Ts)),
            OffTrackRule(files.half_width, self.payload.off_track_margin),
            laps,
        )
        out = rollout(sim, policy, termination, velora.Input(), stop=self.stop)
        if out.status == STOPPED:
            raise Interrupted()
        res = empty_result(ep.index, ROW_STATUS[out.status])
        if out.status == NONFINITE:
            res["message"] = "the car's state is not finite after %d steps" % out.steps
        elif out.left_state is not None:
            res["left_track"] = True
            res["left_x"], res["left_y"] = out.left_state[0], out.left_state[1]
            res["left_s"] = out.left_state[6]
            res["left_time"] = out.steps * Ts
        res["lap_times"] = list(out.lap_times[:laps])
        res["max_abs_l"] = out.max_offset
        res["sim_time"] = out.steps * Ts
        return res
