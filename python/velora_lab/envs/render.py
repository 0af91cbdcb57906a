"""Frames of the race drawn with Pillow: the track and cones once, the car and its path per frame."""

from __future__ import annotations

import math
import os
import sys
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .._extras import require

SIZE = 600
BORDER = 20  # pixels around the track
GRASS = (46, 110, 52)
ASPHALT = (96, 96, 100)
LINE = (235, 235, 235)
RED = (220, 40, 40)
BLUE = (40, 90, 230)
CAR = (250, 200, 0)
PATH = (255, 255, 255)


class Renderer:
    """Draws H x W x 3 uint8 frames of one track; the static picture is drawn once."""

    def __init__(self, track: Dict[str, Any], car_l: float, car_w: float, size: int = SIZE):
        self._image = require("PIL.Image", "gym", "rendering the race")
        self._draw = require("PIL.ImageDraw", "gym", "rendering the race")
        xs = [float(v) for k in ("X", "X_i", "X_o", "X_Red", "X_Blue") for v in track[k]]
        ys = [float(v) for k in ("Y", "Y_i", "Y_o", "Y_Red", "Y_Blue") for v in track[k]]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        span = max(x1 - x0, y1 - y0, 1.0)
        self.size = size
        self.scale = (size - 2 * BORDER) / span
        # Centre the track; image rows grow downwards, world y upwards.
        self.ox = BORDER + 0.5 * ((size - 2 * BORDER) - (x1 - x0) * self.scale) - x0 * self.scale
        self.oy = BORDER + 0.5 * ((size - 2 * BORDER) - (y1 - y0) * self.scale) + y1 * self.scale
        self.car_l = car_l
        self.car_w = car_w
        self.background = self._image.new("RGB", (size, size), GRASS)
        d = self._draw.Draw(self.background)
        outer = self._points(track["X_o"], track["Y_o"])
        inner = self._points(track["X_i"], track["Y_i"])
        if len(outer) >= 3:
            d.polygon(outer, fill=ASPHALT)
        if len(inner) >= 3:
            d.polygon(inner, fill=GRASS)
        for line in (outer, inner):
            if len(line) >= 2:
                d.line(line + line[:1], fill=LINE, width=1)
        r = max(1.5, 0.2 * self.scale)
        for key, colour in (("Red", RED), ("Blue", BLUE)):
            for x, y in self._points(track["X_" + key], track["Y_" + key]):
                d.ellipse((x - r, y - r, x + r, y + r), fill=colour)
        self._window: Any = None
        self._photo: Any = None
        self._label: Any = None
        self._no_display_said = False

    def _points(self, xs: Sequence[float], ys: Sequence[float]) -> List[Tuple[float, float]]:
        s, ox, oy = self.scale, self.ox, self.oy
        return [(ox + float(x) * s, oy - float(y) * s) for x, y in zip(xs, ys)]

    def frame(self, state: npt.NDArray[np.float64], path_xy: npt.NDArray[np.float64]) -> Any:
        """An RGB frame with the car at ``state`` (X, Y, phi, ...) and its local path (car frame)."""
        img = self.background.copy()
        d = self._draw.Draw(img)
        X, Y, phi = (float(v) for v in state[:3])
        if math.isfinite(X) and math.isfinite(Y) and math.isfinite(phi):
            c, n = math.cos(phi), math.sin(phi)
            if path_xy.shape[0] >= 2:
                wx = X + c * path_xy[:, 0] - n * path_xy[:, 1]
                wy = Y + n * path_xy[:, 0] + c * path_xy[:, 1]
                d.line(self._points(wx.tolist(), wy.tolist()), fill=PATH, width=2)
            hl, hw = 0.5 * self.car_l, 0.5 * self.car_w
            corners = [(hl, hw), (hl, -hw), (-hl, -hw), (-hl, hw)]
            pts = [(X + c * a - n * b, Y + n * a + c * b) for a, b in corners]
            d.polygon(self._points([p[0] for p in pts], [p[1] for p in pts]), fill=CAR)
        return img

    def rgb(self, state: npt.NDArray[np.float64], path_xy: npt.NDArray[np.float64]) -> Any:
        return np.asarray(self.frame(state, path_xy), dtype=np.uint8)

    def show(self, state: npt.NDArray[np.float64], path_xy: npt.NDArray[np.float64]) -> None:
        """Shows the frame in a window, or says once, in one line, that there is no display."""
        if not self._window and not self._open_window():
            return
        img = self.frame(state, path_xy)
        try:
            image_tk = require("PIL.ImageTk", "gym", "showing the race in a window")
            self._photo = image_tk.PhotoImage(img)
            self._label.configure(image=self._photo)
            self._window.update()
        except Exception as e:  # the window was closed or the display went away
            self._say("velora/Race-v0: cannot show the race window: %s" % _first_line(e))
            self.close()
            self._window = False

    def _open_window(self) -> bool:
        if self._window is False:
            return False
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            self._say(
                "velora/Race-v0: no display (DISPLAY is not set); render_mode='human' shows "
                "nothing, use 'rgb_array' for frames"
            )
            self._window = False
            return False
        try:
            import tkinter

            self._window = tkinter.Tk()
            self._window.title("velora")
            self._label = tkinter.Label(self._window)
            self._label.pack()
        except Exception as e:  # no Tk, or the display cannot be opened
            self._say("velora/Race-v0: no display for render_mode='human': %s" % _first_line(e))
            self._window = False
            return False
        return True

    def _say(self, line: str) -> None:
        if not self._no_display_said:
            self._no_display_said = True
            sys.stderr.write(line + "\n")

    def close(self) -> None:
        window, self._window = self._window, None
        if window:
            try:
                window.destroy()
            except Exception:  # already gone with its display
                pass


def _first_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__
