"""The closed loop of every run: a world, a policy, a termination rule and recorders.

``rollout`` runs one car (a ``velora.Simulator``) step by step:

1. the policy observes (``policy.observe(sim)``: this projects the car on the centre line,
   writing ``s`` and ``l`` of its true state, and draws the sensor noise);
2. the termination rule looks at the true state: not finite (``"nonfinite"``) or left the
   track (``"off_track"``, ``velora_lab.offtrack``) ends the run before the step;
3. the policy writes the input (``policy.act(observation, u)``); a failure of it is a
   ControllerFailure naming the step;
4. recorders may stop the run there (``recorder.acted``), the simulator steps, the lap times
   are read when the lap count changes, and recorders see the step (``recorder.stepped``);
5. the run ends with ``"completed"`` after the rule's laps, ``"stopped"`` when ``stop()``
   says so, ``"timeout"`` after ``max_steps``.

``velora drive``, sweep episodes and ``velora replay`` all run through it; the environments end
their episodes on the same OffTrackRule (``Termination.off_track``).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .offtrack import OffTrackRule

try:
    from . import _native
except ImportError:  # not built: the package still imports (and says so when a run starts)
    _native = None  # type: ignore[assignment]
try:
    import velora as _velora
except ImportError:  # as above
    _velora = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from velora import Input, Simulator

F64 = npt.NDArray[np.float64]

STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")
STOP_CHECK_STEPS = 256  # steps between two calls of ``stop``

# How a run ended.
COMPLETED, OFF_TRACK, NONFINITE, TIMEOUT, STOPPED = (
    "completed",
    "off_track",
    "nonfinite",
    "timeout",
    "stopped",
)


class ControllerFailure(Exception):
    """The controller raised ``error`` at step ``step``; the run's result holds the steps
    before."""

    def __init__(self, error: BaseException, step: int) -> None:
        text = str(error).splitlines()[0] if str(error) else ""
        super().__init__(
            "failed at step %d: %s%s" % (step, type(error).__name__, ": " + text if text else "")
        )
        self.error = error
        self.step = step


def nonfinite_field(state: Any) -> Optional[Tuple[str, float]]:
    """(name, value) of the first field of ``state`` (a record, or its eight values in field
    order) that is NaN or infinite, or None."""
    values = (
        state if isinstance(state, (list, tuple)) else [getattr(state, n) for n in STATE_FIELDS]
    )
    for name, v in zip(STATE_FIELDS, values):
        if not math.isfinite(v):
            return name, v
    return None


class Termination:
    """When a run ends. ``off_track``: the OffTrackRule whose ``left`` ends it (None: never on
    the car's distance); ``finite``: a state that is not finite ends it; ``laps``: timed laps
    that complete it (None: none); ``max_steps``: the steps after which it times out."""

    __slots__ = ("off_track", "finite", "laps", "max_steps")

    def __init__(
        self,
        max_steps: int,
        off_track: Optional[OffTrackRule] = None,
        laps: Optional[int] = None,
        finite: bool = True,
    ) -> None:
        self.max_steps = int(max_steps)
        self.off_track = off_track
        self.laps = laps
        self.finite = finite


class Outcome:
    """What a rollout produced. Recorders may be handed a subclass to fill (``run.RunResult``)."""

    def __init__(self) -> None:
        self.status = ""
        self.steps = 0
        self.lap_times: List[float] = []
        self.max_offset = 0.0  # largest distance from the centre line, m
        # The true state (8 values) when the car had left the track, or None.
        self.left_state: Optional[List[float]] = None
        # Stopped because the true state holds NaN or infinity: (field, value) of the first one.
        self.nonfinite: Optional[Tuple[str, float]] = None


class Recorder:
    """Sees every step; returning True from a hook stops the run there."""

    def acted(self, step: int, observation: Any, u: Input) -> bool:
        """After the policy wrote ``u``, before the simulator steps (True: not stepped)."""
        return False

    def stepped(
        self,
        out: Outcome,
        sim: Simulator,
        observation: Any,
        before: List[float],
        u: Input,
        count: int,
    ) -> bool:
        """After the step (``out.steps`` counts it): ``before`` is the true state the rule saw,
        ``count`` the start-line crossings now."""
        return False


class ControllerPolicy:
    """A controller object: ``step(path, cones, observed, u)`` on ``Simulator.getObserver()``'s
    records, as a controller factory makes (``velora_lab.controllers``)."""

    def __init__(self, controller: Any, keep_observed: bool = False) -> None:
        self.step: Callable[..., object] = controller.step
        # For a log: the observed state as an array, taken before the controller sees it.
        self.keep_observed = keep_observed

    def observe(self, sim: Simulator) -> Any:
        path, cones, s, far = sim.getObserver()
        if not self.keep_observed:
            return path, cones, s, far, None
        return path, cones, s, far, np.array((s.X, s.Y, s.phi, s.vx, s.vy, s.r, s.s, s.l))

    def act(self, observation: Any, u: Input) -> None:
        self.step(observation[0], observation[1], observation[2], u)

    def observed(self, observation: Any) -> F64:
        kept: Optional[F64] = observation[4]
        if kept is not None:
            return kept
        s = observation[2]
        return np.array((s.X, s.Y, s.phi, s.vx, s.vy, s.r, s.s, s.l))


class DriverPolicy:
    """The example driver on the native observation of the local-path rows it reads."""

    def __init__(self, driver: Any) -> None:
        self.choose_rows = driver.choose_rows
        self.step_rows = driver.step_rows

    def observe(self, sim: Simulator) -> Any:
        return _native.observe_rows(sim, self.choose_rows)

    def act(self, observation: Any, u: Input) -> None:
        rows, _cones, observed, _far, _index, n = observation
        self.step_rows(rows, n, observed, u)

    def observed(self, observation: Any) -> F64:
        result: F64 = observation[2]
        return result


class InputsPolicy:
    """Inputs given in advance, one row (D, Delta, l_f, r_f, l_r, r_r) per step; the
    observation is still taken, as in the run that logged them (it draws the noise)."""

    def __init__(self, inputs: F64) -> None:
        self.inputs = inputs
        self.k = 0

    def observe(self, sim: Simulator) -> Any:
        path, cones, s, far = sim.getObserver()
        return path, cones, s, far, None

    def act(self, observation: Any, u: Input) -> None:
        (u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r) = (float(v) for v in self.inputs[self.k])
        self.k += 1

    def observed(self, observation: Any) -> F64:
        return ControllerPolicy.observed(self, observation)  # type: ignore[arg-type]


class RealismPolicy:
    """``policy`` with the realism layer (``velora_lab.realism``) of one car between it and the
    car: the layer's sensor sees the true state at every observation (``seen`` keeps every
    frame's detections when ``keep`` is set), and the input the policy writes goes through the
    layer's actuators before the car steps (unless ``actuate`` is False: a replay of logged
    inputs, which are already the actuators' output). The caller resets the layer.

    A controller (``ControllerPolicy``) is given the sensor's detections in place of the core's
    cones: those reported yellow as red cones, blue as blue, in the car frame (the record has no
    other colours); none at a step that delivers no frame."""

    def __init__(self, policy: Any, layer: Any, actuate: bool = True, keep: bool = False) -> None:
        self.policy = policy
        self.layer = layer
        self.actuate = actuate and layer.acting
        self.sensing = layer.sensing
        self.keep = keep
        self.seen: List[Any] = []
        self.observed = policy.observed
        self.cones_from_sensor = self.sensing and isinstance(policy, ControllerPolicy)

    def observe(self, sim: Simulator) -> Any:
        observation = self.policy.observe(sim)
        if self.sensing:
            seen = self.layer.observe(_native.true_state(sim)[None])
            if self.keep:
                self.seen.append(seen)
            if self.cones_from_sensor:
                observation = observation[:1] + (detected_cones(seen),) + tuple(observation[2:])
        return observation

    def act(self, observation: Any, u: Input) -> None:
        self.policy.act(observation, u)
        if self.actuate:
            command = np.array([[u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r]])
            (u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r) = self.layer.actuate(command)[0].tolist()


def detected_cones(seen: Any) -> Any:
    """A ``velora.Cones`` of one car's detections (``realism.Detections`` with k = 1): those
    reported yellow in ``red_cones`` ("red"), blue in ``blue_cones``, in detection order."""
    red: List[Any] = []
    blue: List[Any] = []
    rows = seen.cones[0, : int(seen.counts[0])]
    for x, y, code in rows.tolist():
        if code not in (0.0, 1.0):
            continue
        cone = _velora.Cone()
        cone.x, cone.y = x, y
        cone.color = "red" if code == 0.0 else "blue"
        (red if code == 0.0 else blue).append(cone)
    cones = _velora.Cones()
    cones.red_cones = red
    cones.blue_cones = blue
    return cones


def rollout(
    sim: Simulator,
    policy: Any,
    termination: Termination,
    u: Input,
    recorders: Sequence[Recorder] = (),
    stop: Optional[Callable[[], bool]] = None,
    out: Optional[Outcome] = None,
) -> Outcome:
    """Run ``policy`` in ``sim`` until ``termination`` ends it (see the module), writing each
    step's input into ``u`` (a ``velora.Input``). ``out`` is filled as the run goes (a caller
    that catches KeyboardInterrupt keeps what was driven)."""
    res = Outcome() if out is None else out
    true_state, lap_count = _native.true_state, _native.lap_count
    observe, act = policy.observe, policy.act
    rule = termination.off_track
    left = rule.left if rule is not None else None
    check_finite = termination.finite
    laps = termination.laps
    max_steps = termination.max_steps
    acted = [r.acted for r in recorders if type(r).acted is not Recorder.acted]
    stepped = [r.stepped for r in recorders if type(r).stepped is not Recorder.stepped]
    isfinite = math.isfinite
    count_now = lap_count(sim)
    res.status = TIMEOUT
    while res.steps < max_steps:
        observation = observe(sim)
        # The supervisor's view, not the policy's: the true state, whose distance l from the
        # centre line the observation has just written.
        before: List[float] = true_state(sim).tolist()
        # A finite sum has finite terms; only one that is not needs the fields looked at.
        if check_finite and not isfinite(sum(before)):
            bad = nonfinite_field(before)
            if bad is not None:
                res.nonfinite = bad
                res.status = NONFINITE
                break
        lateral = before[7]
        if lateral > res.max_offset:
            res.max_offset = lateral
        if left is not None and left(lateral):
            res.left_state = before
            res.status = OFF_TRACK
            break
        try:
            act(observation, u)
        except (Exception, SystemExit) as e:  # the user's code: its failure ends the run
            raise ControllerFailure(e, res.steps) from e
        if acted and any([hook(res.steps, observation, u) for hook in acted]):
            res.status = STOPPED
            break
        sim.simTimeStep(u)
        count = lap_count(sim)
        res.steps += 1
        if count != count_now:
            count_now = count
            times = sim.getLapInfo()[1]
            if len(times) > len(res.lap_times):
                res.lap_times.extend(times[len(res.lap_times) :])
        if stepped and any([hook(res, sim, observation, before, u, count) for hook in stepped]):
            res.status = STOPPED
            break
        if laps is not None and len(res.lap_times) >= laps:
            res.status = COMPLETED
            break
        if stop is not None and res.steps % STOP_CHECK_STEPS == 0 and stop():
            res.status = STOPPED
            break
    return res
