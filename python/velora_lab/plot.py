"""Picture of a run: the track with each lap driven, and traces over the distance along the
lap (speed, steering, drive, distance from the centre line), one line per lap."""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .config import START_LINE
from .runlog import RunLog, perception_frame
from .tracks.geometry import project, side_of

# Laps in these colours; the run-up to the first crossing and what follows the last timed lap
# in grey.
LAP_COLOURS = (
    "tab:blue",
    "tab:orange",
    "tab:green",
    "tab:purple",
    "tab:brown",
    "tab:pink",
    "tab:olive",
    "tab:cyan",
)


def _signed_offset(xy: Any, track: Dict[str, Any]) -> Any:
    """Distance from the centre line, positive to the left of the driving direction."""
    centre = np.array([track["X"], track["Y"]], dtype=float).T
    if len(centre) > 1 and np.array_equal(centre[0], centre[-1]):
        centre = centre[:-1]
    out = np.empty(len(xy))
    for k in range(0, len(xy), 2000):
        out[k : k + 2000] = side_of(xy[k : k + 2000], centre)
    return out


def _half_widths(track: Dict[str, Any]) -> Tuple[float, float]:
    centre = np.array([track["X"], track["Y"]], dtype=float).T
    widths = []
    for side in ("i", "o"):
        line = np.array([track["X_" + side], track["Y_" + side]], dtype=float).T
        widths.append(float(np.median(project(centre, line)[2])) if len(line) > 2 else math.nan)
    return widths[0], widths[1]


def _segments(log: RunLog) -> List[Tuple[int, Any]]:
    """(lap number, row indices) in driving order: 0 the run-up, 1.. the laps; the last one may
    be unfinished."""
    count = log.lap_count
    out = []
    for lap in np.unique(count):
        idx = np.flatnonzero(count == lap)
        if len(idx) > 1:
            out.append((int(lap), idx))
    return out


def _along(s: Any, length: float) -> Any:
    """Progress within one lap made continuous: no jump where it wraps at the start line."""
    d = np.unwrap(s, period=length) if length > 0 else s.copy()
    if len(d) and d[0] > 0.5 * length:
        d = d - length
    return d


def plot_log(
    track: Dict[str, Any],
    log: RunLog,
    output: str,
    title: str = "",
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = log.lap_times
    xy = log.state[:, :2]
    v = np.hypot(log.state[:, 3], log.state[:, 4])
    l_signed = np.abs(log.l) * _signed_offset(xy, track)
    half_left, half_right = _half_widths(track)
    half = min(half_left, half_right)
    centre = np.array([track["X"], track["Y"]], dtype=float).T
    length = float(np.hypot(*np.diff(centre, axis=0).T).sum())
    off = np.abs(log.l) > half
    ended_off = bool(log.meta.get("lost")) or (log.steps > 0 and bool(off[-1]))
    four_wheel = log.model_type() == "four_wheel"

    fig = plt.figure(figsize=(16, 9.5))
    grid = fig.add_gridspec(
        4,
        2,
        width_ratios=[1.25, 1],
        hspace=0.12,
        wspace=0.16,
        left=0.05,
        right=0.86,
        top=0.9,
        bottom=0.16,
    )
    ax = fig.add_subplot(grid[:, 0])
    traces = [fig.add_subplot(grid[0, 1])]
    for k in range(1, 4):
        traces.append(fig.add_subplot(grid[k, 1], sharex=traces[0]))

    # The track: edges, cones, centre line with arrows in the driving direction, start line.
    ax.plot(track["X_i"], track["Y_i"], color="0.3", lw=1.0, label="track edges")
    ax.plot(track["X_o"], track["Y_o"], color="0.3", lw=1.0)
    ax.plot(track["X"], track["Y"], color="0.65", lw=0.7, ls=(0, (4, 4)), label="centre line")
    ax.scatter(
        track["X_Red"],
        track["Y_Red"],
        s=9,
        c="tab:red",
        marker="^",
        label="red cones (right)",
        zorder=3,
    )
    ax.scatter(
        track["X_Blue"],
        track["Y_Blue"],
        s=9,
        c="tab:blue",
        marker="^",
        label="blue cones (left)",
        zorder=3,
    )
    if len(centre) > 4:
        cum = np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(centre, axis=0).T))])
        for k, target in enumerate(np.linspace(0.0, cum[-1], 13)[:-1] + cum[-1] / 26):
            i = int(np.clip(np.searchsorted(cum, target), 0, len(centre) - 2))
            ax.annotate(
                "",
                xy=tuple(centre[i + 1]),
                xytext=tuple(centre[i]),
                arrowprops=dict(
                    arrowstyle="-|>,head_length=1.1,head_width=0.55", color="k", lw=1.2
                ),
                zorder=10,
                annotation_clip=False,
            )
            if k == 0:
                ax.plot([], [], color="k", marker=">", ls="", label="driving direction")
    (x0, y0), (x1, y1) = START_LINE
    ax.plot([x0, x1], [y0, y1], color="k", lw=3, label="start line", zorder=4)

    frame = perception_frame(log) if "sensor_profile" in log.meta else None
    if frame is not None:
        _draw_perception(ax, track, frame, log)

    # Each lap its own colour and width: the later, the narrower, so that identical laps show
    # as nested stripes instead of hiding each other.
    segments = _segments(log)
    laps = [s for s in segments if s[0] >= 1]
    lap_styles: Dict[int, Dict[str, Any]] = {}
    for n, (lap, _) in enumerate(laps):
        lap_styles[lap] = dict(
            color=LAP_COLOURS[(lap - 1) % len(LAP_COLOURS)],
            lw=1.3 + 5.0 * (len(laps) - 1 - n) / max(1, len(laps) - 1) if len(laps) > 1 else 2.0,
            ls="-" if lap - 1 < len(LAP_COLOURS) else "--",
        )

    def label(lap: int) -> str:
        if lap == 0:
            return "run-up to the start line"
        if lap <= len(times):
            return "lap %d: %.2f s" % (lap, times[lap - 1])
        return "lap %d (unfinished)" % lap

    for lap, idx in segments:
        # Join each piece to the first point of the next, so the line has no gaps.
        j = np.append(idx, idx[-1] + 1) if idx[-1] + 1 < log.steps else idx
        if lap == 0:
            style: Dict[str, Any] = dict(color="0.55", lw=1.0, ls=(0, (2, 2)))
        elif lap > len(times):
            style = dict(color="0.2", lw=1.0, ls=(0, (5, 2)))
        else:
            style = lap_styles[lap]
        ax.plot(xy[j, 0], xy[j, 1], label=label(lap), zorder=6, solid_capstyle="butt", **style)
        if lap == 0:
            continue
        d = _along(log.s[idx], length)
        kw = dict(style, lw=max(1.0, style["lw"] * 0.6), label=label(lap))
        traces[0].plot(d, v[idx], **kw)
        traces[1].plot(d, np.degrees(log.input[idx, 1]), **kw)
        if four_wheel:
            traces[2].plot(d, log.input[idx, 2:6].sum(axis=1), **kw)
        else:
            traces[2].plot(d, log.input[idx, 0], **kw)
        traces[3].plot(d, l_signed[idx], **kw)

    if off.any():
        ax.scatter(xy[off, 0], xy[off, 1], s=6, c="red", zorder=7, label="off the track")
    if log.steps:
        ax.plot(*xy[0], marker="o", color="k", ms=5, ls="", zorder=8, label="start of the run")
        if ended_off:
            ax.plot(
                *xy[-1],
                marker="X",
                color="red",
                ms=14,
                mec="k",
                ls="",
                zorder=9,
                label="run ended off the track",
            )
        else:
            ax.plot(*xy[-1], marker="s", color="k", ms=6, ls="", zorder=8, label="end of the run")

    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.grid(True, alpha=0.25)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.07), ncol=3, fontsize=8, frameon=False)

    ylabels = [
        "speed (m/s)",
        "steering (deg)",
        "wheel forces, sum (N)" if four_wheel else "drive D",
        "offset l (m)\nleft +, right -",
    ]
    for t, yl in zip(traces, ylabels):
        t.set_ylabel(yl, fontsize=9)
        t.grid(True, alpha=0.35)
        t.tick_params(labelsize=8)
    for t in traces[:-1]:
        t.tick_params(labelbottom=False)
    traces[-1].set_xlabel("distance along the lap from the start line (m)")
    for h, name in ((half_left, "left edge"), (-half_right, "right edge")):
        if math.isfinite(h):
            traces[3].axhline(h, color="0.3", ls="--", lw=1.0)
            traces[3].text(
                1.0,
                h,
                " " + name,
                transform=traces[3].get_yaxis_transform(),
                va="center",
                fontsize=8,
                color="0.3",
            )
    traces[0].set_title("traces over the lap, one line per lap", fontsize=10)
    handles, labels = traces[0].get_legend_handles_labels()
    if handles:
        fig.legend(
            handles,
            labels,
            loc="upper left",
            bbox_to_anchor=(0.87, 0.9),
            fontsize=8,
            frameon=False,
            title="laps",
            title_fontsize=9,
        )

    status = _status(log, times, ended_off, xy)
    fig.suptitle(
        (title + "\n" if title else "") + status, fontsize=12, color="darkred" if ended_off else "k"
    )
    fig.savefig(output, dpi=100)
    plt.close(fig)


# Colours of the detection codes: yellow (the core's red side), blue, unknown, orange, big orange.
DETECTION_COLOURS = ("gold", "tab:blue", "0.55", "tab:orange", "darkorange")


def _draw_perception(ax: Any, track: Dict[str, Any], frame: Dict[str, Any], log: RunLog) -> None:
    """One frame of the run's perception sensor, in an inset around the car: the detections
    in their reported colours, confused ones ringed, false ones as stars, missed cones in view
    crossed out."""
    pose = frame["pose"]
    reach = float(frame["profile"]["max_range"]) + 2.0
    ax.plot([pose[0]], [pose[1]], marker="s", color="k", ms=5, ls="", zorder=6)
    inset = ax.inset_axes([0.56, 0.56, 0.42, 0.42])
    inset.set_xlim(pose[0] - reach, pose[0] + reach)
    inset.set_ylim(pose[1] - reach, pose[1] + reach)
    inset.set_aspect("equal")
    inset.set_xticks([])
    inset.set_yticks([])
    for key, colour in (("Red", "tab:red"), ("Blue", "tab:blue")):
        inset.scatter(track["X_" + key], track["Y_" + key], s=10, c=colour, marker="^", alpha=0.25)
    inset.plot(track["X_i"], track["Y_i"], color="0.6", lw=0.6)
    inset.plot(track["X_o"], track["Y_o"], color="0.6", lw=0.6)
    opening = float(frame["profile"]["opening_angle"])
    heading = pose[2] + float(frame["profile"]["mount_yaw"])
    for side in (-0.5, 0.5):
        a = heading + side * min(opening, 2 * math.pi)
        inset.plot(
            [pose[0], pose[0] + reach * math.cos(a)],
            [pose[1], pose[1] + reach * math.sin(a)],
            color="0.4",
            lw=0.6,
            ls=":",
        )
    inset.plot([pose[0]], [pose[1]], marker=(3, 0, math.degrees(pose[2]) - 90), color="k", ms=9)
    cones, colours = frame["cones"], frame["colours"].astype(int)
    true_hit = ~frame["false"]
    face = [DETECTION_COLOURS[min(max(c, 0), 4)] for c in colours]
    if true_hit.any():
        inset.scatter(
            cones[true_hit, 0],
            cones[true_hit, 1],
            s=22,
            c=[f for f, t in zip(face, true_hit) if t],
            edgecolors="k",
            linewidths=0.4,
            zorder=5,
            label="detected (reported colour)",
        )
    if frame["confused"].any():
        inset.scatter(
            cones[frame["confused"], 0],
            cones[frame["confused"], 1],
            s=120,
            facecolors="none",
            edgecolors="magenta",
            linewidths=1.4,
            zorder=6,
            label="colour confused",
        )
    if frame["false"].any():
        inset.scatter(
            cones[frame["false"], 0],
            cones[frame["false"], 1],
            s=70,
            c=[f for f, t in zip(face, frame["false"]) if t],
            marker="*",
            edgecolors="k",
            linewidths=0.4,
            zorder=6,
            label="false detection",
        )
    missed = frame["missed"]
    if len(missed):
        inset.scatter(missed[:, 0], missed[:, 1], s=40, c="k", marker="x", zorder=6, label="missed")
    t = frame["step"] * float(log.meta.get("Ts", 0.0))
    inset.set_title(
        "sensor %s at t = %.1f s" % (log.meta.get("sensor_profile_name", "?"), t), fontsize=8
    )
    inset.legend(loc="lower left", fontsize=6, frameon=True, framealpha=0.8)


def _status(log: RunLog, times: List[float], ended_off: bool, xy: Any) -> str:
    parts = []
    if times:
        parts.append(
            "%d lap%s, best %.2f s" % (len(times), "" if len(times) == 1 else "s", min(times))
        )
    else:
        parts.append("no lap completed")
    t_end = log.steps * float(log.meta.get("Ts", 0.0))
    if ended_off and log.steps:
        parts.append(
            "ENDED OFF THE TRACK at (%.1f, %.1f) after %.1f s" % (xy[-1, 0], xy[-1, 1], t_end)
        )
    elif log.meta.get("interrupted"):
        parts.append("interrupted after %.1f s" % t_end)
    elif not log.meta.get("completed"):
        parts.append("stopped after %.1f s" % t_end)
    return "; ".join(parts)


def plot_run(
    track: Dict[str, Any],
    result: Any,
    output: str,
    title: str = "",
    meta: Optional[Dict[str, Any]] = None,
) -> None:
    """Draw a run just driven (a RunResult with its step log)."""
    m: Dict[str, Any] = {
        "lap_times": list(result.lap_times),
        "lost": result.lost,
        "completed": result.completed,
        "interrupted": getattr(result, "interrupted", False),
        "Ts": result.sim_time / max(1, result.steps),
        "config_model": "{}",
    }
    if meta:
        m.update(meta)
    plot_log(track, RunLog(result.log.arrays(), m), output, title)


CAR_COLOURS = LAP_COLOURS


def plot_race(
    track: Dict[str, Any],
    arrays: Dict[str, Any],
    standings: Sequence[Dict[str, Any]],
    output: str,
    title: str = "",
) -> None:
    """Picture of a race: the track with every car's line and the contacts, and every car's
    position over time."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    observed = np.asarray(arrays["observed"], dtype=np.float64)
    positions = np.asarray(arrays["position"])
    t = np.asarray(arrays["time"], dtype=np.float64)
    contacts = np.asarray(arrays["contacts"], dtype=np.float64).reshape(-1, 5)
    n = observed.shape[1]
    fig = plt.figure(figsize=(16, 8))
    grid = fig.add_gridspec(1, 2, width_ratios=[1.25, 1], wspace=0.16, left=0.05, right=0.97)
    ax = fig.add_subplot(grid[0, 0])
    pos_ax = fig.add_subplot(grid[0, 1])
    ax.plot(track["X_i"], track["Y_i"], color="0.3", lw=1.0, label="track edges")
    ax.plot(track["X_o"], track["Y_o"], color="0.3", lw=1.0)
    ax.plot(track["X"], track["Y"], color="0.65", lw=0.7, ls=(0, (4, 4)), label="centre line")
    by_car = {int(r["car"]): r for r in standings}
    for i in range(n):
        colour = CAR_COLOURS[i % len(CAR_COLOURS)]
        r = by_car.get(i, {})
        label = "car %d (P%s)" % (i, r.get("position", "?"))
        ax.plot(observed[:, i, 0], observed[:, i, 1], color=colour, lw=1.0, label=label)
        pos_ax.step(t, positions[:, i], where="post", color=colour, lw=1.5, label="car %d" % i)
    if contacts.shape[0]:
        ax.scatter(
            contacts[:, 3],
            contacts[:, 4],
            s=80,
            marker="x",
            c="k",
            zorder=5,
            label="contacts (%d)" % contacts.shape[0],
        )
        for c in contacts:
            pos_ax.axvline(float(c[0]), color="k", lw=0.6, ls=":")
    ax.set_aspect("equal")
    ax.set_xlabel("X (m)")
    ax.set_ylabel("Y (m)")
    ax.legend(loc="upper right", fontsize=8)
    pos_ax.set_xlabel("time (s)")
    pos_ax.set_ylabel("position")
    pos_ax.set_ylim(n + 0.5, 0.5)
    pos_ax.set_yticks(range(1, n + 1))
    pos_ax.set_title("positions over time" + (" (dotted: contacts)" if contacts.shape[0] else ""))
    pos_ax.legend(loc="lower right", fontsize=8)
    fig.suptitle(title)
    fig.savefig(output, format="png", dpi=90)
    plt.close(fig)
