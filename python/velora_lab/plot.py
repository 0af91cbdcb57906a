"""Picture of a run: the track with the driven line coloured by speed, and speed per lap."""

from .config import START_LINE


def plot_run(track, result, output, title=""):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    fig, (ax, axv) = plt.subplots(
        2, 1, figsize=(11, 10), gridspec_kw={"height_ratios": [2.2, 1]}, constrained_layout=True
    )

    ax.plot(track["X_i"], track["Y_i"], color="0.35", lw=1.0, label="track edges")
    ax.plot(track["X_o"], track["Y_o"], color="0.35", lw=1.0)
    ax.plot(track["X"], track["Y"], color="0.6", lw=0.7, ls="--", label="centre line")
    ax.scatter(
        track["X_Red"], track["Y_Red"], s=14, c="tab:red", marker="^", label="red cones", zorder=3
    )
    ax.scatter(
        track["X_Blue"],
        track["Y_Blue"],
        s=14,
        c="tab:blue",
        marker="^",
        label="blue cones",
        zorder=3,
    )
    (x0, y0), (x1, y1) = START_LINE
    ax.plot([x0, x1], [y0, y1], color="k", lw=3, label="start line", zorder=4)

    xs, ys, vs = result.trace_x, result.trace_y, result.trace_v
    if len(xs) > 1:
        segs = [((xs[i], ys[i]), (xs[i + 1], ys[i + 1])) for i in range(len(xs) - 1)]
        lc = LineCollection(segs, cmap="viridis", linewidths=2.0, zorder=2)
        lc.set_array(vs[1:])
        ax.add_collection(lc)
        fig.colorbar(lc, ax=ax, label="speed (m/s)", shrink=0.7, aspect=30)
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.legend(loc="upper right", fontsize=8)
    laps = ", ".join("%.2f s" % t for t in result.lap_times)
    ax.set_title(
        (title + "\n" if title else "") + ("laps: " + laps if laps else "no lap completed")
    )

    # Speed over the distance driven in each timed lap; the run-up (lap -1) is left out.
    for lap in range(len(result.lap_times) + 1):
        d = [result.trace_dist[i] for i in range(len(xs)) if result.trace_lap[i] == lap]
        v = [vs[i] for i in range(len(xs)) if result.trace_lap[i] == lap]
        if len(d) < 2:
            continue
        if lap < len(result.lap_times):
            label = "lap %d (%.2f s)" % (lap + 1, result.lap_times[lap])
        else:
            label = "after the last lap"
        axv.plot(d, v, lw=1.2, label=label)
    axv.set_xlabel("distance since the start line (m)")
    axv.set_ylabel("speed (m/s)")
    axv.grid(True, alpha=0.4)
    if axv.lines:
        axv.legend(fontsize=8)

    fig.savefig(output, dpi=110)
    plt.close(fig)
