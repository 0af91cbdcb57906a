"""Cone-map CSV files: reading and writing the format student racing teams exchange.

    tag,x,y,direction,x_variance,y_variance,xy_covariance

Tags: ``blue`` (left boundary), ``yellow`` (right boundary), ``orange`` (boundary cones near
the start, side by position), ``big_orange`` (the start/finish line) and ``car_start`` (the
car's start pose, ``direction`` its heading in radians). The variance columns and
``direction`` may be absent or empty; rows come in any order.
"""

from __future__ import annotations

import csv
import io
import math
import os
from typing import Dict, List, Optional, Sequence, Tuple

from .._files import read_regular_file

HEADER = ("tag", "x", "y", "direction", "x_variance", "y_variance", "xy_covariance")
# The most cones a map may hold (a 100 km track with a cone every 10 m on both sides); a
# longer file is refused at the first row beyond it, before the rest is read.
MAX_CONES = 20_000
# A map of MAX_CONES rows with every column filled stays far below this.
MAX_MAP_BYTES = 16 * 1024 * 1024
TAGS = ("blue", "yellow", "orange", "big_orange", "car_start")


class TrackFileError(Exception):
    """A cone map or track that cannot be used; the message is one line naming the file."""


class Cone:
    __slots__ = ("x", "y", "line")

    def __init__(self, x: float, y: float, line: int) -> None:
        self.x = x
        self.y = y
        self.line = line


class ConeMap:
    """The cones of a file by tag, each with the file line it came from."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.cones: Dict[str, List[Cone]] = {t: [] for t in TAGS if t != "car_start"}
        self.car_start: Optional[Tuple[float, float, Optional[float], int]] = None


def _number(text: str, column: str, where: str, required: bool) -> Optional[float]:
    text = text.strip()
    if not text:
        if required:
            raise TrackFileError("%s: %s is empty" % (where, column))
        return None
    try:
        v = float(text)
    except ValueError:
        raise TrackFileError("%s: %s is not a number: %r" % (where, column, text)) from None
    if not math.isfinite(v):
        raise TrackFileError("%s: %s is not a finite number: %r" % (where, column, text))
    return v


def read_cone_map(path: str) -> ConeMap:
    """Read a cone-map CSV file; raises TrackFileError naming the file and line."""
    name = os.path.basename(path) or path
    try:
        raw = read_regular_file(path, MAX_MAP_BYTES)
    except FileNotFoundError:
        raise TrackFileError("%s: no such file" % path) from None
    except IsADirectoryError:
        raise TrackFileError("%s: is a directory" % path) from None
    except OSError as e:
        raise TrackFileError("%s: cannot read: %s" % (path, e.strerror or e)) from None
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise TrackFileError(
            "%s: not a text file (byte %d is not UTF-8)" % (name, e.start)
        ) from None
    rows = csv.reader(io.StringIO(text, newline=""))
    cmap = ConeMap(name)
    columns: Optional[List[str]] = None
    count = 0
    try:
        for row in rows:
            line = rows.line_num
            if not row or all(not c.strip() for c in row):
                continue
            if columns is None:
                columns = [c.strip().lower() for c in row]
                if columns[:3] != ["tag", "x", "y"]:
                    raise TrackFileError(
                        "%s:%d: the header must start with tag,x,y, not %s"
                        % (name, line, ",".join(row)[:80])
                    )
                for c in columns:
                    if c not in HEADER:
                        raise TrackFileError(
                            "%s:%d: unknown column %r (known: %s)"
                            % (name, line, c, ",".join(HEADER))
                        )
                    if columns.count(c) > 1:
                        raise TrackFileError("%s:%d: column %r appears twice" % (name, line, c))
                continue
            where = "%s:%d" % (name, line)
            if len(row) != len(columns):
                raise TrackFileError(
                    "%s: %d fields where the header has %d" % (where, len(row), len(columns))
                )
            fields = dict(zip(columns, row))
            tag = fields["tag"].strip().lower()
            if tag not in TAGS:
                raise TrackFileError(
                    "%s: unknown tag %r (known: %s)" % (where, fields["tag"], ", ".join(TAGS))
                )
            x = _number(fields["x"], "x", where, True)
            y = _number(fields["y"], "y", where, True)
            assert x is not None and y is not None
            for c in ("x_variance", "y_variance", "xy_covariance"):
                if c in fields:
                    _number(fields[c], c, where, False)
            direction = _number(fields.get("direction", ""), "direction", where, False)
            if tag == "car_start":
                if cmap.car_start is not None:
                    raise TrackFileError(
                        "%s: a second car_start (the first is on line %d)"
                        % (where, cmap.car_start[3])
                    )
                cmap.car_start = (x, y, direction, line)
            else:
                cmap.cones[tag].append(Cone(x, y, line))
                count += 1
                if count > MAX_CONES:
                    raise TrackFileError("%s: more than %d cones" % (where, MAX_CONES))
    except csv.Error as e:
        raise TrackFileError("%s:%d: %s" % (name, rows.line_num, e)) from None
    if columns is None:
        raise TrackFileError("%s: empty file, no header" % name)
    return cmap


def format_cone_map(rows: Sequence[Tuple[str, float, float, Optional[float]]]) -> str:
    """CSV text of (tag, x, y, direction) rows with the full header; variances left empty."""
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(HEADER)
    for tag, x, y, direction in rows:
        w.writerow(
            [
                tag,
                "%.6f" % x,
                "%.6f" % y,
                "" if direction is None else "%.9f" % direction,
                "",
                "",
                "",
            ]
        )
    return out.getvalue()
