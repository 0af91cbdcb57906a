"""The NumPy reference of the environments' native arithmetic (velora_lab._native.RaceEnvCore).

Written apart from the native code, in the plain array operations of its definition; the tests
hold the native results to it bit for bit. ``ReferenceRaceEnv`` is ``RaceEnv`` with every step's
arithmetic done here, one car at a time.
"""

import numpy as np
import velora

from velora_lab.envs.race import RaceEnv, _observe

INPUT_SIZE = 6


def inputs(settings, actions):
    """(n, 6) simulator inputs of n actions: clipped to [-1, 1] and scaled; NaN refused."""
    a = np.asarray(actions, dtype=np.float64)
    if np.isnan(a).any():
        raise ValueError("action holds NaN; every component must be a number in [-1, 1]")
    u = np.zeros((a.shape[0], INPUT_SIZE))
    u[:, settings.action_fields] = np.clip(a, -1.0, 1.0) * settings.action_scale
    return u


def input_one(settings, action):
    """The six inputs of one action, one component at a time in Python floats."""
    u = [0.0] * INPUT_SIZE
    for field, scale, v in zip(
        settings.action_fields.tolist(), settings.action_scale.tolist(), np.asarray(action).tolist()
    ):
        if v != v:
            raise ValueError("action holds NaN; every component must be a number in [-1, 1]")
        u[field] = (-1.0 if v < -1.0 else 1.0 if v > 1.0 else v) * scale
    return u


def observations(settings, paths, path_len, cones, cone_count, observed):
    """The vector observations (N, D) float32 of N cars, in whole-array operations."""
    n = observed.shape[0]
    out = np.empty((n, settings.obs_low.shape[0]))
    out[:, 0:3] = observed[:, 3:6]
    K, C = settings.path_points, settings.cones_per_side
    # Rows past a short path repeat its last row; an empty path gives zeros.
    if paths.shape[1] == 0:
        paths = np.zeros((n, 1, 5))
    last = np.maximum(path_len - 1, 0)
    rows = np.minimum(settings.sample_rows[None, :], last[:, None])
    xy = np.take_along_axis(paths[:, :, 0:2], rows[:, :, None], axis=1)
    xy[path_len == 0] = 0.0
    out[:, 3 : 3 + 2 * K] = xy.reshape(n, 2 * K)
    col = 3 + 2 * K
    m = cones.shape[1]
    present = np.arange(m)[None, :] < cone_count[:, None]
    d2 = cones[:, :, 0] * cones[:, :, 0] + cones[:, :, 1] * cones[:, :, 1]
    for side in (0.0, 1.0):
        mine = present & (cones[:, :, 2] == side)
        order = np.argsort(np.where(mine, d2, np.inf), axis=1, kind="stable")[:, :C]
        keep = np.take_along_axis(mine, order, axis=1)
        pos = np.take_along_axis(cones[:, :, 0:2], order[:, :, None], axis=1)
        pos[~keep] = 0.0
        k = keep.shape[1]
        block = np.zeros((n, C, 2))
        block[:, :k] = pos
        mask = np.zeros((n, C))
        mask[:, :k] = keep
        out[:, col : col + 2 * C] = block.reshape(n, 2 * C)
        out[:, col + 2 * C : col + 3 * C] = mask
        col += 3 * C
    np.nan_to_num(out, copy=False, nan=0.0)
    np.minimum(out, settings.obs_high64, out=out)
    np.maximum(out, settings.obs_low64, out=out)
    return out.astype(np.float32)


def observation_one(settings, path, cones, observed):
    """The vector observation of one car, ranking its cones with lexsort."""
    K, C = settings.path_points, settings.cones_per_side
    out = np.zeros(settings.obs_low.shape[0])
    out[0:3] = observed[3:6]
    n = path.shape[0]
    if n > settings.sample_rows[-1]:
        out[3 : 3 + 2 * K] = path[settings.sample_rows, 0:2].ravel()
    elif n:
        out[3 : 3 + 2 * K] = path[np.minimum(settings.sample_rows, n - 1), 0:2].ravel()
    m = cones.shape[0]
    if m:
        # Red (0) then blue (1), each nearest first; equal distances keep list order.
        d2 = cones[:, 0] * cones[:, 0] + cones[:, 1] * cones[:, 1]
        order = np.lexsort((d2, cones[:, 2]))
        reds = int(np.count_nonzero(cones[:, 2] == 0.0))
        col = 3 + 2 * K
        for rows in (order[:reds][:C], order[reds:][:C]):
            k = rows.shape[0]
            if k:
                out[col : col + 2 * k] = cones[rows, 0:2].ravel()
                out[col + 2 * C : col + 2 * C + k] = 1.0
            col += 3 * C
    np.nan_to_num(out, copy=False, nan=0.0)
    np.minimum(out, settings.obs_high64, out=out)
    np.maximum(out, settings.obs_low64, out=out)
    return out.astype(np.float32)


def outcomes(settings, s_prev, s, lateral, finite, track_length):
    """(reward, terminated, outside) of N cars: progress unwrapped over the lap minus the
    penalty beyond the half width; terminated beyond half width + margin or not finite."""
    half = 0.5 * track_length
    ds = s - s_prev
    ds = np.where(ds < -half, ds + track_length, ds)
    ds = np.where(ds > half, ds - track_length, ds)
    outside = ~(np.abs(lateral) <= settings.half_width)
    reward = ds - np.where(outside, settings.off_track_penalty, 0.0)
    reward = np.where(finite, reward, -settings.off_track_penalty)
    limit = settings.half_width + settings.off_track_margin
    terminated = ~finite | ~(np.abs(lateral) <= limit)
    return reward, terminated, outside


def outcome_one(settings, s_prev, s, lateral, finite, length):
    """``outcomes`` for one car in Python floats."""
    half = 0.5 * length
    ds = s - s_prev
    if ds < -half:
        ds = ds + length
    if ds > half:
        ds = ds - length
    if not finite:
        return -settings.off_track_penalty, True
    off = not abs(lateral) <= settings.half_width
    reward = ds - (settings.off_track_penalty if off else 0.0)
    return reward, not abs(lateral) <= settings.half_width + settings.off_track_margin


class ReferenceRaceEnv(RaceEnv):
    """``RaceEnv`` whose actions, observations and rewards come from this module."""

    def _advance(self, action):
        u = velora.Input()
        u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r = input_one(self.settings, action)
        self.sim.simTimeStep(u)
        return self._observe()

    def _observe(self):
        path, cones, observed, far = _observe(self.sim)
        if self.settings.obs_type == "vector":
            obs = observation_one(self.settings, path, cones, observed)
        else:
            obs = self.settings.observation_one(path, cones, observed)
        return obs, path, observed, far

    def _outcome(self, s_prev, s, lateral, finite):
        return outcome_one(self.settings, s_prev, s, lateral, finite, self.track_length)
