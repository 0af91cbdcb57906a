"""The summary of a results file: a table per combination and a picture."""

from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .results import STATUSES


class Group:
    """The episodes of one combination (all seeds).

    The first lap of an episode starts from standstill and is seconds slower than the laps
    after it: it is kept apart (``start_times``) from the flying laps (``lap_times``).
    """

    def __init__(self, key: Tuple[str, ...]) -> None:
        self.key = key
        self.episodes = 0
        self.laps = 0
        self.start_times: List[float] = []
        self.lap_times: List[float] = []
        self.status: Dict[str, int] = {s: 0 for s in STATUSES}

    @property
    def failures(self) -> int:
        return self.episodes - self.status["ok"]

    def stats(self) -> Tuple[Optional[float], Optional[float], Optional[float]]:
        """Best, mean and standard deviation of the flying laps."""
        return _stats(self.lap_times)

    def start_stats(self) -> Tuple[Optional[float], Optional[float], Optional[float]]:
        """Best, mean and standard deviation of the standing-start laps."""
        return _stats(self.start_times)


def _stats(t: Sequence[float]) -> Tuple[Optional[float], Optional[float], Optional[float]]:
    if not t:
        return None, None, None
    mean = sum(t) / len(t)
    sd = math.sqrt(sum((x - mean) ** 2 for x in t) / (len(t) - 1)) if len(t) > 1 else 0.0
    return min(t), mean, sd


def group_rows(
    rows: Sequence[Dict[str, str]],
    combo_columns: Sequence[str],
    order: Sequence[Tuple[str, ...]] = (),
) -> List[Group]:
    """The rows by combination, in the order of ``order`` (the sweep's), then as they come."""
    groups: Dict[Tuple[str, ...], Group] = {}
    for key in order:
        if key not in groups:
            groups[key] = Group(key)
    for r in rows:
        key = tuple(r[c] for c in combo_columns)
        g = groups.get(key)
        if g is None:
            g = groups[key] = Group(key)
        g.episodes += 1
        st = r.get("status", "error")
        g.status[st if st in g.status else "error"] += 1
        n = int(r.get("laps_done") or 0)
        g.laps += n
        for i in range(n):
            v = r.get("lap_%d" % (i + 1))
            if v:
                (g.lap_times if i else g.start_times).append(float(v))
    return [g for g in groups.values() if g.episodes]


def varying(groups: Sequence[Group], combo_columns: Sequence[str]) -> List[int]:
    """Indices of the combination columns that take more than one value."""
    return [i for i in range(len(combo_columns)) if len({g.key[i] for g in groups}) > 1]


def _f(v: Optional[float]) -> str:
    return "-" if v is None else "%.2f" % v


def table(groups: Sequence[Group], combo_columns: Sequence[str]) -> str:
    """One line per combination: episodes, laps, the mean standing-start lap, best/mean/spread
    of the flying laps, failures."""
    head = list(combo_columns) + ["episodes", "laps", "start", "best", "mean", "spread", "failures"]
    lines = []
    for g in groups:
        best, mean, sd = g.stats()
        start = g.start_stats()[1]
        fails = ", ".join("%d %s" % (g.status[s], s) for s in STATUSES[1:] if g.status[s])
        key = [k if k else "-" for k in g.key]
        lines.append(
            key
            + [str(g.episodes), str(g.laps), _f(start), _f(best), _f(mean), _f(sd), fails or "0"]
        )
    widths = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip()]
    out.append("-" * len(out[0]))
    for r in lines:
        out.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    out.append(
        "lap times in s; start: the first lap, from standstill (mean); best, mean and spread "
        "(standard deviation): the flying laps"
    )
    return "\n".join(out)


def _label(g: Group, cols: Sequence[str], idx: Sequence[int]) -> str:
    parts = []
    for i in idx:
        v = g.key[i] or "default"
        name = cols[i]
        if name in ("track", "model"):
            parts.append(os.path.splitext(os.path.basename(v))[0])
        else:
            parts.append("%s=%s" % (name.split(".", 1)[1], v))
    return ", ".join(parts) or "all"


def plot(groups: Sequence[Group], combo_columns: Sequence[str], output: str, title: str) -> None:
    """Lap-time distribution per combination; beside it a heat map when two columns vary."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    idx = varying(groups, combo_columns)
    heat = len(idx) == 2
    n = len(groups)
    height = max(3.0, 0.35 * n + 1.5)
    fig, axes = plt.subplots(
        1,
        2 if heat else 1,
        figsize=(13 if heat else 8, height),
        constrained_layout=True,
        squeeze=False,
    )
    ax = axes[0][0]
    labels = [_label(g, combo_columns, idx) for g in groups]
    # Flying laps where there are any; a sweep of one lap per episode only has standing starts.
    flying = any(g.lap_times for g in groups)
    data = [g.lap_times if flying else g.start_times for g in groups]
    kind = "flying lap" if flying else "standing-start lap"
    with_times = [i for i, d in enumerate(data) if d]
    if with_times:
        # The keyword for a horizontal box plot changed in Matplotlib 3.10.
        major, minor = (int(p) for p in matplotlib.__version__.split(".")[:2])
        horizontal: Dict[str, Any] = (
            {"orientation": "horizontal"} if (major, minor) >= (3, 10) else {"vert": False}
        )
        ax.boxplot(
            [data[i] for i in with_times],
            positions=[i + 1 for i in with_times],
            widths=0.6,
            showmeans=True,
            **horizontal,
        )
    for i, g in enumerate(groups):
        if g.failures:
            ax.annotate(
                ", ".join("%d %s" % (g.status[s], s) for s in STATUSES[1:] if g.status[s]),
                xy=(1.0, i + 1),
                xycoords=("axes fraction", "data"),
                xytext=(-4, 0),
                textcoords="offset points",
                ha="right",
                va="center",
                fontsize=8,
                color="tab:red",
            )
    ax.set_yticks(range(1, n + 1))
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_ylim(0.4, n + 0.6)
    ax.invert_yaxis()
    ax.set_xlabel("%s time (s)" % kind)
    ax.set_title("%s times per combination" % kind)
    ax.grid(axis="x", alpha=0.3)
    if heat:
        a, b = idx
        ra = sorted({g.key[a] for g in groups}, key=_order)
        rb = sorted({g.key[b] for g in groups}, key=_order)
        grid = [[math.nan] * len(rb) for _ in ra]
        for g in groups:
            mean = (g.stats() if flying else g.start_stats())[1]
            if mean is not None:
                grid[ra.index(g.key[a])][rb.index(g.key[b])] = mean
        hax = axes[0][1]
        im = hax.imshow(grid, cmap="viridis_r", aspect="auto")
        hax.set_yticks(range(len(ra)))
        hax.set_yticklabels([v or "default" for v in ra], fontsize=8)
        hax.set_xticks(range(len(rb)))
        hax.set_xticklabels([v or "default" for v in rb], fontsize=8, rotation=30)
        hax.set_ylabel(combo_columns[a])
        hax.set_xlabel(combo_columns[b])
        hax.set_title("mean %s time (s); blank: no lap" % kind)
        finite = [v for row in grid for v in row if not math.isnan(v)]
        mid = (min(finite) + max(finite)) / 2.0 if finite else 0.0
        for i in range(len(ra)):
            for j in range(len(rb)):
                if not math.isnan(grid[i][j]):
                    # Dark text on the light (fast) end of the colour map, light on the dark.
                    hax.text(
                        j,
                        i,
                        "%.2f" % grid[i][j],
                        ha="center",
                        va="center",
                        fontsize=8,
                        color="black" if grid[i][j] < mid else "white",
                    )
        fig.colorbar(im, ax=hax, shrink=0.8)
    fig.suptitle(title)
    try:
        fig.savefig(output, dpi=110)
    finally:
        plt.close(fig)


def _order(v: str) -> Tuple[int, float, str]:
    try:
        return (0, float(v), v)
    except ValueError:
        return (1, 0.0, v)
