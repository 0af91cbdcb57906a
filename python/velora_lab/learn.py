"""A policy that learns to race: evolution strategies over a small MLP, NumPy only.

The policy maps the vector observation of ``velora/Race-v0`` to an action: the observation
times a fixed scale (``input_scale``) is x, then ``h = tanh(W1 x + b1)`` and the action
``tanh(W2 h + b2 + L x)`` in [-1, 1] (32 hidden units and a direct linear path L, all
learned, nothing of a driver built in; see ``forward``). The trainer is plain evolution
strategies, as a user can check by reading ``Trainer.step``:

- ``population`` antithetic pairs theta +- sigma * eps, eps ~ N(0, 1) from one seeded
  generator; each member drives one car of the vector environment from each of ``starts``
  starts along the track (``start_poses``);
- a member's return: the environment's reward summed until each episode ends (the car left
  the track) or ``steps`` steps have passed, summed over the starts. The reward is the env's
  own (progress along the centre line minus its off-track penalty), shaped only through the
  env's options (``TRAINING_OPTIONS``);
- returns rank-normalised to [-0.5, 0.5], the gradient estimate
  sum_i (rank(+eps_i) - rank(-eps_i)) eps_i / (2 * population * sigma), less a weight decay,
  applied with Adam;
- after each generation theta itself drives from the grid for ``lap_steps`` steps: its return
  and the clean laps it completes are the learning curve, and the best theta so far (most
  clean laps, then return) is the one a run keeps (``Trainer.best``).

The same seed and settings give the same policy, bit for bit, on any number of threads.

The policy drives anywhere a controller does: ``policy(model_params, Ts, path=FILE)`` is a
controller factory (``velora drive --controller velora_lab.learn:policy``); without ``path``
it loads the bundled policy of the circuit with the single-track car.
"""

from __future__ import annotations

import math
import os
import time
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import gymnasium
import numpy as np
import numpy.typing as npt

from . import _native
from ._version import __version__
from .config import examples_dir
from .envs import ENV_ID
from .envs._core import EnvSettings

F64 = npt.NDArray[np.float64]

# The file layout of a saved policy; a newer layout is refused rather than misread.
FORMAT = 2
BUNDLED = ("policies", "circuit_bicycle.npz")
HIDDEN = 32
# The env's options while training. An episode ends as soon as the car is beyond the half
# width (margin 0): with the default margin of 1 m, cutting a corner across the edge gains
# progress at a small cost, and the policy learns laps that are not clean. With the default
# penalty of 10, standing still is the best a random policy finds; 1 lets progress lead.
TRAINING_OPTIONS: Dict[str, Any] = {"off_track_penalty": 1.0, "off_track_margin": 0.0}


class PolicyError(ValueError):
    """A policy file that cannot be read or does not fit; the message is one line."""


class Policy:
    """The MLP and the observation settings it was trained with.

    ``act(obs)`` takes (N, D) vector observations and gives (N, A) actions in [-1, 1].
    """

    def __init__(self, params: F64, meta: Mapping[str, Any]) -> None:
        self.meta: Dict[str, Any] = dict(meta)
        self.obs_low = np.asarray(meta["obs_low"], dtype=np.float64)
        self.obs_high = np.asarray(meta["obs_high"], dtype=np.float64)
        self.obs_size = int(self.obs_high.shape[0])
        self.act_size = int(np.asarray(meta["action_fields"]).shape[0])
        self.hidden = int(meta["hidden"])
        # Files of format 1 hold the network without the direct (linear) path.
        self.linear = int(meta.get("format", FORMAT)) >= 2
        if params.shape != (param_count(self.obs_size, self.hidden, self.act_size, self.linear),):
            raise PolicyError("policy weights do not fit its observation and action sizes")
        self.params = np.array(params, dtype=np.float64)
        self.scale = np.asarray(meta["obs_scale"], dtype=np.float64)
        if self.scale.shape != self.obs_high.shape:
            raise PolicyError("policy observation scale does not fit its observation")

    def act(self, obs: Any) -> F64:
        x = np.asarray(obs, dtype=np.float64) * self.scale
        return forward(
            self.params[None], x[:, None, :], self.obs_size, self.hidden, self.act_size, self.linear
        )[:, 0, :]


def param_count(d: int, h: int, a: int, linear: bool = True) -> int:
    return d * h + h + h * a + a + (d * a if linear else 0)


def forward(params: F64, x: F64, d: int, h: int, a: int, linear: bool = True) -> F64:
    """Actions of K parameter vectors (K, P) on their inputs x (K, B, d): (K, B, a).

    ``tanh(W2 tanh(W1 x + b1) + b2 + L x)``: the direct path L learns what is nearly
    linear in the observation (steering towards the path ahead) from the first generations,
    the hidden units what is not (braking for a bend either way). Files of format 1 hold no
    L (``linear`` False)."""
    k = params.shape[0]
    w1 = params[:, : d * h].reshape(k, d, h)
    b1 = params[:, d * h : d * h + h]
    rest = params[:, d * h + h :]
    w2 = rest[:, : h * a].reshape(k, h, a)
    b2 = rest[:, h * a : h * a + a]
    hid = np.tanh(np.matmul(x, w1) + b1[:, None, :])
    pre = np.matmul(hid, w2) + b2[:, None, :]
    if linear:
        pre = pre + np.matmul(x, rest[:, h * a + a :].reshape(k, d, a))
    out: F64 = np.tanh(pre)
    return out


def input_scale(settings: EnvSettings) -> F64:
    """The factor of each observation value into the network, so that a typical value is
    about 1 and none dwarfs the others: speeds by 0.1 s/m (10 m/s is 1), the yaw rate as
    it is, the path's first point (the car's offset from it) by 1/m, and each later point's
    lateral coordinate by 1 / its distance ahead: the sine of the angle to it, as a driver
    aims (and bounded, however far ahead the point). The points' coordinates ahead say
    little the lateral ones do not (the points are ``path_spacing`` apart along the path),
    and the cones nothing the path does not: they get 0, so that the search spreads no
    noise over inputs the network would only have to learn to ignore."""
    k, c = settings.path_points, settings.cones_per_side
    ahead = np.zeros(2 * k)
    ahead[1] = 1.0
    ahead[3::2] = 1.0 / (np.arange(1, k) * settings.path_spacing)
    return np.concatenate([[0.1, 0.1, 1.0], ahead, np.zeros(6 * c)])


def settings_meta(settings: EnvSettings, seed: int, hidden: int) -> Dict[str, Any]:
    return {
        "obs_scale": input_scale(settings),
        "format": FORMAT,
        "version": __version__,
        "seed": seed,
        "hidden": hidden,
        "track": settings.track_name,
        "model_type": settings.model_type,
        "path_points": settings.path_points,
        "path_spacing": settings.path_spacing,
        "cones_per_side": settings.cones_per_side,
        "max_steer": settings.max_steer,
        "obs_low": settings.obs_low64,
        "obs_high": settings.obs_high64,
        "action_fields": settings.action_fields.astype(np.int64),
        "action_scale": settings.action_scale,
    }


_TEXT = ("version", "track", "model_type")
_INTS = ("format", "seed", "hidden", "path_points", "cones_per_side")
_FLOATS = ("path_spacing", "max_steer")
_ARRAYS = ("obs_low", "obs_high", "obs_scale", "action_fields", "action_scale")


def save_policy(policy: Policy, path: str, curve: Optional[F64] = None) -> None:
    """Writes the policy as .npz (no pickles); a failed write leaves no partial file."""
    m = policy.meta
    data: Dict[str, Any] = {"params": policy.params}
    for key in _TEXT:
        data[key] = np.array(str(m[key]))
    for key in _INTS:
        data[key] = np.array(int(m[key]), dtype=np.int64)
    for key in _FLOATS:
        data[key] = np.array(float(m[key]))
    for key in _ARRAYS:
        data[key] = np.asarray(m[key])
    if curve is not None:
        data["curve"] = curve
    tmp = path + ".part"
    try:
        with open(tmp, "wb") as f:
            np.savez(f, **data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def load_policy(path: str) -> Policy:
    """Reads a policy saved by ``save_policy``; anything else is a PolicyError in one line."""
    try:
        with np.load(path, allow_pickle=False) as z:
            files = set(z.files)
            missing = [k for k in ("params",) + _TEXT + _INTS + _FLOATS + _ARRAYS if k not in files]
            if missing:
                raise PolicyError("%s is not a velora policy (no %s)" % (path, missing[0]))
            meta: Dict[str, Any] = {k: str(z[k]) for k in _TEXT}
            meta.update({k: int(z[k]) for k in _INTS})
            meta.update({k: float(z[k]) for k in _FLOATS})
            meta.update({k: np.array(z[k]) for k in _ARRAYS})
            params = np.array(z["params"], dtype=np.float64)
    except PolicyError:
        raise
    except (OSError, ValueError, KeyError, TypeError) as e:
        text = str(e).strip().splitlines()
        raise PolicyError(
            "cannot read the policy %s: %s" % (path, text[0] if text else type(e).__name__)
        ) from None
    if meta["format"] > FORMAT:
        raise PolicyError("%s is a policy of a newer velora (format %d)" % (path, meta["format"]))
    if not np.isfinite(params).all():
        raise PolicyError("%s holds weights that are not finite" % path)
    return Policy(params, meta)


def bundled_policy_path() -> str:
    return os.path.join(examples_dir(), *BUNDLED)


# -- the controller --------------------------------------------------------------------------


class PolicyController:
    """``step(path, cones, observed, u)`` of a learned policy: the environment's vector
    observation built from the observer's records (or their rows as arrays, as a race gives
    them), the action scaled into ``u``."""

    def __init__(self, policy: Policy) -> None:
        self.policy = policy
        m = policy.meta
        k = int(m["path_points"])
        self.spacing = float(m["path_spacing"])
        self.targets = np.arange(k) * self.spacing
        # The rows are chosen here (below), so the core samples the first K of what it is given.
        self.core = _native.RaceEnvCore(
            np.arange(k, dtype=np.int64),
            int(m["cones_per_side"]),
            policy.obs_low,
            policy.obs_high,
            np.asarray(m["action_fields"], dtype=np.int64),
            np.asarray(m["action_scale"], dtype=np.float64),
        )

    def rows(self, path: F64) -> Any:
        """The local-path rows nearest every ``path_spacing`` metres along the path: the
        environment's rows whatever the simulation file's ``dS``."""
        if path.shape[0] == 0:
            return np.zeros(0, dtype=np.intp)
        along = np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(path[:, :2], axis=0).T))])
        hi = np.clip(np.searchsorted(along, self.targets), 1, max(1, along.shape[0] - 1))
        lo = hi - 1
        if along.shape[0] == 1:
            return np.zeros(self.targets.shape[0], dtype=np.intp)
        # Beyond the end of a short path, the last row (the env's core clips the same way).
        return np.where(self.targets - along[lo] <= along[hi] - self.targets, lo, hi)

    def observation(self, path: F64, cones: F64, observed: F64) -> Any:
        sub = path[self.rows(path)]
        return self.core.observations(
            sub[None],
            np.array([sub.shape[0]], dtype=np.int64),
            cones[None],
            np.array([cones.shape[0]], dtype=np.int64),
            observed[None],
        )

    def step(self, path: Any, cones: Any, observed: Any, u: Any) -> None:
        # The observer's records in a lone run; a race hands the same rows as arrays.
        obs = self.observation(_rows(path), _rows(cones), _rows(observed))
        action = self.policy.act(obs)
        row = self.core.inputs(np.ascontiguousarray(action))[0]
        u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r = (float(v) for v in row)


def _rows(record: Any) -> F64:
    if isinstance(record, np.ndarray):
        return np.ascontiguousarray(record, dtype=np.float64)
    rows: F64 = _native.to_numpy(record)
    return rows


def policy(model_params: Mapping[str, Any], Ts: float, path: Optional[str] = None) -> Any:
    """Controller factory: the learned policy in ``path`` (default: the bundled one)."""
    p = load_policy(bundled_policy_path() if path is None else str(path))
    model_type = model_params.get("ModelType") if isinstance(model_params, Mapping) else None
    if model_type is not None and model_type != p.meta["model_type"]:
        raise PolicyError(
            "the policy drives the %s model, not %s" % (p.meta["model_type"], model_type)
        )
    return PolicyController(p)


# -- training --------------------------------------------------------------------------------


class Generation:
    """What one generation measured: the members' returns (summed over the starts), theta's
    return and clean laps from the grid, and the env steps taken so far."""

    def __init__(self, index: int, returns: F64, theta_return: float, laps: int, steps: int):
        self.index = index
        self.mean = float(returns.mean())
        self.best = float(returns.max())
        self.theta_return = theta_return
        self.laps = laps
        self.steps = steps


# A lap the trainer counts keeps this far inside the half width: a policy that grazes the
# edge from the grid here leaves the track with other sensor noise or another dS.
LAP_MARGIN = 0.25  # m


# What the starts' speeds assume of the car: the grip in a corner and the braking before it,
# both below what the bundled cars manage, so that every start can be driven on.
START_LATERAL = 10.0  # m/s^2
START_BRAKING = 6.0  # m/s^2
START_TOP = 22.0  # m/s
# Each start's speed is its plausible speed times these in turn: at it and well below it.
START_FACTORS = (1.0, 0.6)


def plausible_speeds(xs: F64, ys: F64, seg: F64) -> F64:
    """At each centre-line sample, the fastest speed from which every corner of the lap
    ahead can be taken at START_LATERAL, braking at START_BRAKING (at most START_TOP)."""
    heading = np.arctan2(np.roll(ys, -1) - ys, np.roll(xs, -1) - xs)
    turn = (np.roll(heading, -1) - heading + math.pi) % (2.0 * math.pi) - math.pi
    curvature = np.abs(turn) / np.maximum(seg, 1e-9)
    # Over about 3 m: the samples' own jitter is not a corner.
    width = max(1, int(round(3.0 / max(float(np.median(seg)), 1e-9))))
    kernel = np.ones(width) / width
    n = xs.shape[0]
    wrapped = np.concatenate([curvature[-width:], curvature, curvature[:width]])
    smooth = np.convolve(wrapped, kernel, "same")[width : width + n]
    corner = np.minimum(START_TOP, np.sqrt(START_LATERAL / np.maximum(smooth, 1e-9)))
    # Backwards around the lap, twice so that the braking zones wrap over the line.
    v = corner.copy()
    for i in range(2 * n - 1, -1, -1):
        a, b = i % n, (i + 1) % n
        v[a] = min(v[a], math.sqrt(v[b] ** 2 + 2.0 * START_BRAKING * seg[a]))
    return v


def start_poses(settings: EnvSettings, count: int) -> List[Optional[Tuple[float, ...]]]:
    """``count`` starts spread evenly along the centre line: the grid at rest first, then
    poses along the track at its plausible speed there (``plausible_speeds``) and at 0.6
    of it in turn. Starting before every corner at a speed a driver could be going there,
    a policy learns to brake and turn there: from the grid alone, every car reaches the
    first corner flat out and the returns no longer tell braking from not; from speeds no
    car could take the next corner at, every member fails alike and learns nothing."""
    xs = np.asarray(settings.config.track["X"], dtype=np.float64)
    ys = np.asarray(settings.config.track["Y"], dtype=np.float64)
    # A closed line may repeat its first point last: no heading, no corner there.
    apart = np.hypot(np.diff(xs, append=xs[:1]), np.diff(ys, append=ys[:1])) > 1e-9
    xs, ys = xs[apart], ys[apart]
    seg = np.hypot(np.diff(xs, append=xs[:1]), np.diff(ys, append=ys[:1]))
    along = np.concatenate([[0.0], np.cumsum(seg)])[:-1]
    speeds = plausible_speeds(xs, ys, seg)
    poses: List[Optional[Tuple[float, ...]]] = [None]
    for j in range(1, count):
        i = int(np.searchsorted(along, j * seg.sum() / count)) % xs.shape[0]
        nxt = (i + 1) % xs.shape[0]
        phi = math.atan2(ys[nxt] - ys[i], xs[nxt] - xs[i])
        v = float(speeds[i]) * START_FACTORS[(j - 1) % len(START_FACTORS)]
        poses.append((float(xs[i]), float(ys[i]), phi, v))
    return poses


class Trainer:
    """Evolution strategies on ``velora/Race-v0``'s vector environment (see the module)."""

    def __init__(
        self,
        track: str = "circuit",
        model: str = "bicycle",
        population: int = 16,
        steps: int = 250,
        starts: int = 8,
        lap_steps: int = 1500,
        sigma: float = 0.1,
        learning_rate: float = 0.03,
        weight_decay: float = 0.005,
        seed: int = 0,
        threads: int = 0,
        hidden: int = HIDDEN,
        env_options: Optional[Mapping[str, Any]] = None,
    ) -> None:
        if min(population, steps, starts, lap_steps, hidden) < 1:
            raise ValueError("population, steps, starts, lap_steps and hidden must be at least 1")
        self.population = population
        self.steps = steps
        self.sigma = sigma
        self.learning_rate = learning_rate
        self.weight_decay = weight_decay
        self.seed = seed
        self.lap_steps = lap_steps
        self.env_steps = 0
        options: Dict[str, Any] = dict(TRAINING_OPTIONS, **dict(env_options or {}))
        common: Dict[str, Any] = dict(
            vectorization_mode="vector_entry_point", track=track, model=model
        )
        self.lap_env = gymnasium.make_vec(
            ENV_ID, num_envs=1, threads=1, max_episode_steps=lap_steps, **common, **options
        )
        settings: EnvSettings = self.lap_env.unwrapped.settings  # type: ignore[attr-defined]
        self.settings = settings
        self.starts = start_poses(settings, starts)
        self.env = gymnasium.make_vec(
            ENV_ID,
            num_envs=2 * population * len(self.starts),
            threads=threads,
            max_episode_steps=steps,
            **common,
            **options,
        )
        self.rng = np.random.default_rng(seed)
        d = int(settings.obs_high.shape[0])
        a = int(settings.action_fields.shape[0])
        self.meta = settings_meta(settings, seed, hidden)
        # Small initial weights: the untrained car barely moves, and ES finds the throttle.
        p = param_count(d, hidden, a)
        theta = self.rng.standard_normal(p) * 0.1 / math.sqrt(d)
        self.policy = Policy(theta, self.meta)
        self.m = np.zeros(p)
        self.v = np.zeros(p)
        self.t = 0
        self.generation = 0
        # The measured policy with the most clean laps from the grid (then the best return):
        # what a run keeps, since a step of the search can also make the policy worse.
        self.best: Optional[Policy] = None
        self.best_score: Tuple[int, float] = (0, -math.inf)
        self.best_generation = -1

    def actions(self, params: F64, obs: Any) -> F64:
        """The actions of K parameter vectors (K, P), each on its own observation (K, D)."""
        pol = self.policy
        x = np.asarray(obs, dtype=np.float64) * pol.scale
        out = forward(params, x[:, None, :], pol.obs_size, pol.hidden, pol.act_size, pol.linear)
        return out[:, 0, :]

    def evaluate(self, params: F64) -> F64:
        """Returns of K parameter vectors: each drives one car from every start, K * S cars
        in all; a member's return is the sum over its starts."""
        k, starts = params.shape[0], len(self.starts)
        env = self.env
        obs, _ = env.reset(seed=self.seed + 7919 * self.generation)
        for j, pose in enumerate(self.starts):
            if pose is not None:
                mask = np.zeros(k * starts, dtype=bool)
                mask[j * k : (j + 1) * k] = True
                obs, _ = env.reset(options={"pose": pose, "reset_mask": mask})
        ret = np.zeros(k * starts)
        alive = np.ones(k * starts, dtype=bool)
        tiled = np.tile(params, (starts, 1))
        for _ in range(self.steps):
            actions = self.actions(tiled, obs)
            obs, reward, terminated, truncated, _info = env.step(actions)
            self.env_steps += int(alive.sum())
            ret += np.where(alive, reward, 0.0)
            alive &= ~(terminated | truncated)
            if not alive.any():
                break
        total: F64 = ret.reshape(starts, k).sum(axis=0)
        return total

    def laps(self, params: F64) -> Tuple[float, int]:
        """The return and the clean laps of one policy from the start at rest over
        ``lap_steps`` steps: laps are whole laps of progress along the centre line while the
        car has never been beyond the half width less LAP_MARGIN; driving backwards unwinds
        them."""
        env = self.lap_env
        obs, info = env.reset(seed=self.seed)
        length = float(env.unwrapped.track_length)  # type: ignore[attr-defined]
        s_prev = float(info["s"][0])
        ret = along = 0.0
        limit = self.settings.half_width - LAP_MARGIN
        for _ in range(self.lap_steps):
            obs, reward, terminated, truncated, info = env.step(self.actions(params[None], obs))
            self.env_steps += 1
            ret += float(reward[0])
            s = float(info["s"][0])
            along += (s - s_prev + 0.5 * length) % length - 0.5 * length
            s_prev = s
            if abs(float(info["l"][0])) > limit or terminated[0] or truncated[0]:
                break
        return ret, int(max(along, 0.0) // length)

    def step(self) -> Generation:
        """One generation: evaluate, rank, update theta."""
        theta = self.policy.params
        eps = self.rng.standard_normal((self.population, theta.shape[0]))
        members = np.concatenate([theta[None] + self.sigma * eps, theta[None] - self.sigma * eps])
        r = self.evaluate(members)
        ranks = np.empty(r.shape[0])
        ranks[np.argsort(r, kind="stable")] = np.arange(r.shape[0])
        ranks = ranks / max(r.shape[0] - 1, 1) - 0.5
        p = self.population
        # Weight decay keeps the tanh outputs off saturation, where the noise has no effect.
        grad = (ranks[:p] - ranks[p:]) @ eps / (2 * p * self.sigma) - self.weight_decay * theta
        # Adam, ascending.
        self.t += 1
        self.m = 0.9 * self.m + 0.1 * grad
        self.v = 0.999 * self.v + 0.001 * grad * grad
        mh = self.m / (1 - 0.9**self.t)
        vh = self.v / (1 - 0.999**self.t)
        new = theta + self.learning_rate * mh / (np.sqrt(vh) + 1e-8)
        measured = self.policy
        self.policy = Policy(new, self.meta)
        theta_return, laps = self.laps(theta)
        if self.best is None or (laps, theta_return) > self.best_score:
            self.best, self.best_score = measured, (laps, theta_return)
            self.best_generation = self.generation
        g = Generation(self.generation, r, theta_return, laps, self.env_steps)
        self.generation += 1
        return g

    def close(self) -> None:
        self.env.close()
        self.lap_env.close()


def train(
    trainer: Trainer,
    generations: Optional[int] = None,
    minutes: Optional[float] = None,
    report: Optional[Callable[[Generation], None]] = None,
) -> List[Generation]:
    """Runs generations until ``generations`` are done or ``minutes`` have passed (the
    generation under way finishes)."""
    start = time.monotonic()
    done: List[Generation] = []
    while generations is None or len(done) < generations:
        if minutes is not None and time.monotonic() - start >= minutes * 60.0:
            break
        g = trainer.step()
        done.append(g)
        if report is not None:
            report(g)
    return done


def curve_array(gens: List[Generation]) -> F64:
    """(G, 5): generation, mean return, best return, theta's return, laps."""
    return np.array(
        [[g.index, g.mean, g.best, g.theta_return, g.laps] for g in gens], dtype=np.float64
    ).reshape(-1, 5)


def plot_curve(curve: F64, output: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(curve[:, 0], curve[:, 1], label="population: mean return (all starts)")
    ax.plot(curve[:, 0], curve[:, 2], label="population: best return (all starts)")
    ax.plot(curve[:, 0], curve[:, 3], label="policy: return from the grid")
    ax.set_xlabel("generation")
    ax.set_ylabel("return (m of progress)")
    ax.set_title(title)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(output)
    plt.close(fig)


__all__ = [
    "Generation",
    "Policy",
    "PolicyController",
    "PolicyError",
    "Trainer",
    "bundled_policy_path",
    "curve_array",
    "load_policy",
    "plot_curve",
    "policy",
    "save_policy",
    "train",
]
