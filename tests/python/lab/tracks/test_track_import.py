"""Cone maps in and out: the importer builds drivable tracks, export and import agree, bad
files are refused in one line without writing anything."""

import csv
import io
import json
import math
import os
import tracemalloc

import pytest

np = pytest.importorskip("numpy")

from support import run_velora  # noqa: E402
from velora_lab.tracks.check import check_track  # noqa: E402
from velora_lab.tracks.cones import TrackFileError, read_cone_map  # noqa: E402
from velora_lab.tracks.importer import import_cone_map, track_to_cone_map  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# A hand-made 140 m circuit, counter-clockwise, moved away from the origin and turned; the
# two sides have different cone spacings (3.2 m and 4.6 m) and the rows are shuffled.
FIXTURE = os.path.join(HERE, "data", "cones_small.csv")


def _rows():
    with open(FIXTURE, newline="") as f:
        return list(csv.DictReader(f))


def _write(
    path, rows, columns=("tag", "x", "y", "direction", "x_variance", "y_variance", "xy_covariance")
):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(columns)
    for r in rows:
        w.writerow([r.get(c, "") for c in columns])
    path.write_text(out.getvalue())
    return str(path)


def _start(rows):
    car = [r for r in rows if r["tag"] == "car_start"][0]
    return float(car["x"]), float(car["y"])


def _orange_near_start(rows):
    x0, y0 = _start(rows)
    out = []
    for r in rows:
        near = math.hypot(float(r["x"]) - x0, float(r["y"]) - y0) < 9.0
        out.append(dict(r, tag="orange") if near and r["tag"] in ("blue", "yellow") else r)
    assert sum(r["tag"] == "orange" for r in out) >= 4
    return out


def _clockwise(rows):
    # The mirror image drives the other way round; blue must stay on the left.
    swap = {"blue": "yellow", "yellow": "blue"}
    out = []
    for r in rows:
        m = dict(r, y="%.3f" % -float(r["y"]), tag=swap.get(r["tag"], r["tag"]))
        if r["direction"]:
            m["direction"] = "%.4f" % -float(r["direction"])
        out.append(m)
    return out


VARIANTS = {
    "as exchanged": (lambda rows: rows, None),
    "no variance columns": (lambda rows: rows, ("tag", "x", "y", "direction")),
    "orange cones at the start": (_orange_near_start, None),
    "no big orange cones": (lambda rows: [r for r in rows if r["tag"] != "big_orange"], None),
    "clockwise": (_clockwise, None),
}


def _import(tmp_path, variant):
    change, columns = VARIANTS[variant]
    kwargs = {"columns": columns} if columns else {}
    path = _write(tmp_path / "cones.csv", change(_rows()), **kwargs)
    return import_cone_map(read_cone_map(path))


@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_import_builds_a_track_that_passes_the_check(tmp_path, variant):
    data, warnings = _import(tmp_path, variant)
    assert check_track(data) == []
    assert warnings == []
    # The start line of the map lies on the simulator's: the car at the origin heading +x,
    # on the straight it was put on in the map.
    assert (data["X"][0], data["Y"][0]) == (0.0, 0.0)
    assert math.atan2(data["Y"][1], data["X"][1]) == pytest.approx(0.0, abs=0.02)
    length = np.hypot(np.diff(data["X"]), np.diff(data["Y"])).sum()
    assert length == pytest.approx(140.0, rel=0.02)
    # Blue left, red right of the driving direction at the start.
    assert min(data["Y_Blue"][:1] + data["Y_Blue"][-1:]) > 0
    assert max(data["Y_Red"][:1] + data["Y_Red"][-1:]) < 0


def test_the_transform_maps_the_track_back_onto_the_cone_map(tmp_path):
    data, _ = _import(tmp_path, "as exchanged")
    f = data["source_frame"]
    c, s = math.cos(f["heading"]), math.sin(f["heading"])
    blue = sorted(
        (f["x"] + c * x - s * y, f["y"] + s * x + c * y)
        for x, y in zip(data["X_Blue"], data["Y_Blue"])
    )
    original = sorted((float(r["x"]), float(r["y"])) for r in _rows() if r["tag"] == "blue")
    assert np.array(blue) == pytest.approx(np.array(original), abs=1e-5)
    # The car_start of the map (1.5 m behind the start line, heading 0.7) maps to y = 0, x < 0.
    car = [r for r in _rows() if r["tag"] == "car_start"][0]
    dx, dy = float(car["x"]) - f["x"], float(car["y"]) - f["y"]
    assert (c * dx + s * dy, -s * dx + c * dy) == pytest.approx((-1.5, 0.0), abs=0.05)
    assert f["heading"] == pytest.approx(float(car["direction"]), abs=0.02)


def test_without_start_cones_the_first_cones_are_used_with_a_warning(tmp_path):
    rows = [r for r in _rows() if r["tag"] not in ("big_orange", "car_start")]
    data, warnings = import_cone_map(read_cone_map(_write(tmp_path / "c.csv", rows)))
    assert check_track(data) == []
    assert len(warnings) == 1 and "first blue and yellow cones" in warnings[0]


@pytest.mark.parametrize("frame", ["original", "track"])
def test_export_then_import_gives_the_same_track(tmp_path, frame):
    data, _ = _import(tmp_path, "as exchanged")
    out = tmp_path / "back.csv"
    out.write_text(track_to_cone_map(data, original_frame=frame == "original"))
    again, _ = import_cone_map(read_cone_map(str(out)))
    for key in ("X_Blue", "Y_Blue", "X_Red", "Y_Red"):
        assert again[key] == pytest.approx(data[key], abs=0.01), key
    for key in ("X", "Y", "X_i", "Y_i", "X_o", "Y_o"):
        assert len(again[key]) == len(data[key])
        assert again[key] == pytest.approx(data[key], abs=0.01), key
    if frame == "original":
        for k in ("x", "y", "heading"):
            assert again["source_frame"][k] == pytest.approx(data["source_frame"][k], abs=0.01)


HEADER = "tag,x,y,direction,x_variance,y_variance,xy_covariance\n"
SQUARE = "".join(
    "blue,%g,%g,,,,\nyellow,%g,%g,,,,\n"
    % (20 * math.cos(a), 20 * math.sin(a), 24 * math.cos(a), 24 * math.sin(a))
    for a in np.linspace(0, 2 * math.pi, 30, endpoint=False)
)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "empty file"),
        ("x,y,tag\n1,2,blue\n", "cones.csv:1: the header must start with tag,x,y"),
        ("tag,x,y,colour\n", "cones.csv:1: unknown column 'colour'"),
        (HEADER + "green,1,2,,,,\n", "cones.csv:2: unknown tag 'green'"),
        (HEADER + "blue,1,nan,,,,\n", "cones.csv:2: y is not a finite number: 'nan'"),
        (HEADER + "blue,1,,,,,\n", "cones.csv:2: y is empty"),
        (HEADER + "blue,1,2,,abc,,\n", "cones.csv:2: x_variance is not a number"),
        (HEADER + "blue,1,2\n", "cones.csv:2: 3 fields where the header has 7"),
        (HEADER + "car_start,0,0,0,,,\ncar_start,1,0,0,,,\n", "cones.csv:3: a second car_start"),
        (HEADER + "blue,0,0,,,,\nblue,1,0,,,,\nyellow,0,3,,,,\n", "cones.csv: 2 blue cones"),
        # Two loops of blue cones 60 m apart: no single boundary runs through them.
        (
            HEADER
            + SQUARE
            + "".join(
                "blue,%g,%g,,,,\n" % (80 + 5 * math.cos(a), 5 * math.sin(a))
                for a in np.linspace(0, 6, 8)
            ),
            "cones.csv: the blue cones cannot be put in order",
        ),
        # Driving against blue-on-the-left.
        (
            HEADER + SQUARE + "car_start,22,0,-1.5708,,,\n",
            "car_start heads against the driving direction",
        ),
        (b"tag,x,y\n\xff\xfe,1,2\n", "not a text file"),
    ],
)
def test_bad_cone_maps_are_refused_in_one_line(tmp_path, text, message):
    path = tmp_path / "cones.csv"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    with pytest.raises(TrackFileError) as e:
        import_cone_map(read_cone_map(str(path)))
    assert message in str(e.value)
    assert "\n" not in str(e.value)


def test_the_ring_fixture_of_the_bad_table_is_itself_fine(tmp_path):
    # So that the rows above fail for the reason they name.
    path = tmp_path / "cones.csv"
    path.write_text(HEADER + SQUARE + "car_start,22,0,1.5708,,,\n")
    data, _ = import_cone_map(read_cone_map(str(path)))
    assert check_track(data) == []


def _cli(args, cwd):
    return run_velora(["tracks"] + args, cwd)


def test_import_command_writes_nothing_on_bad_input(tmp_path):
    (tmp_path / "bad.csv").write_text(HEADER + "blue,1,inf,,,,\n")
    (tmp_path / "track.json").write_text("keep")
    p = _cli(["import", "bad.csv", "-o", "track.json"], tmp_path)
    assert p.returncode == 2
    assert p.stderr.splitlines() == [
        "velora tracks import: error: bad.csv:2: y is not a finite number: 'inf'"
    ]
    assert (tmp_path / "track.json").read_text() == "keep"
    assert sorted(os.listdir(str(tmp_path))) == ["bad.csv", "track.json"]


def test_import_export_and_check_commands(tmp_path):
    p = _cli(["import", FIXTURE, "-o", "t.json"], tmp_path)
    assert p.returncode == 0, p.stderr
    p = _cli(["check", "t.json"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert "tightest radius" in p.stdout and "fine" in p.stdout
    p = _cli(["export", "t.json", "-o", "back.csv"], tmp_path)
    assert p.returncode == 0, p.stderr
    with open(str(tmp_path / "back.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    assert {r["tag"] for r in rows} == {"blue", "yellow", "big_orange", "car_start"}
    # A track that fails: exit 2, a table and one line per problem.
    data = json.loads((tmp_path / "t.json").read_text())
    data["X"] = [x + 5.0 for x in data["X"]]
    (tmp_path / "moved.json").write_text(json.dumps(data))
    p = _cli(["check", "moved.json"], tmp_path)
    assert p.returncode == 2
    assert "does not start at the origin" in p.stderr
    assert all(
        line.startswith("velora tracks check: moved.json: ") for line in p.stderr.splitlines()
    )


@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_the_driver_laps_an_imported_track(tmp_path, variant):
    velora = pytest.importorskip("velora")
    from velora_lab import RunConfig, drive

    data, _ = _import(tmp_path, variant)
    (tmp_path / "t.json").write_text(json.dumps(data))
    res = drive(velora, RunConfig(str(tmp_path / "t.json")), laps=1, seed=1, max_sim_time=40.0)
    assert res.completed and not res.lost
    assert res.max_offset < 1.75


# Maps in the shape teams publish: big orange cones standing in the two boundary lines at the
# start (three on one side, two on the other), sparse stretches of 9-13 m, unequal sides
# (26 blue, 17 yellow cones on the oval), rows shuffled, in a frame of their own.
SPARSE = {
    name: os.path.join(HERE, "data", "cones_sparse_%s.csv" % name) for name in ("oval", "circuit")
}


@pytest.mark.parametrize("name", sorted(SPARSE))
def test_maps_as_published_are_imported_and_driven_two_laps(tmp_path, name):
    velora = pytest.importorskip("velora")
    from velora_lab import RunConfig, drive

    data, warnings = import_cone_map(read_cone_map(SPARSE[name]))
    assert check_track(data) == []
    # Gaps wider than the driver's look-ahead are named with their lines, and only warned of.
    assert warnings and all("m apart between lines" in w for w in warnings)
    path = tmp_path / "t.json"
    path.write_text(json.dumps(data))
    res = drive(velora, RunConfig(str(path)), laps=2, seed=1, max_sim_time=120.0)
    assert res.completed and not res.lost and len(res.lap_times) == 2


def test_exact_duplicate_cones_are_merged_with_a_warning(tmp_path):
    rows = _rows()
    again = [r for r in rows if r["tag"] == "blue"][:2]
    data, warnings = import_cone_map(read_cone_map(_write(tmp_path / "c.csv", rows + again)))
    assert check_track(data) == []
    assert len(warnings) == 2 and all("repeats the one on line" in w for w in warnings)
    assert len(data["X_Blue"]) == sum(r["tag"] == "blue" for r in rows)


def _ring(n, scale=1.0, extra=""):
    radius = max(n * 4.0 / (2 * math.pi), 12.0)
    text = HEADER
    for k in range(n):
        a = 2 * math.pi * k / n
        text += "blue,%r,%r,,,,\nyellow,%r,%r,,,,\n" % (
            scale * radius * math.cos(a),
            scale * radius * math.sin(a),
            scale * (radius + 3.5) * math.cos(a),
            scale * (radius + 3.5) * math.sin(a),
        )
    return text + extra


def _figure_eight():
    text = HEADER
    for k in range(60):
        t = 2 * math.pi * k / 60
        x, y = 30 * math.sin(t), 15 * math.sin(2 * t)
        dx, dy = 30 * math.cos(t), 30 * math.cos(2 * t)
        nx, ny = -dy / math.hypot(dx, dy), dx / math.hypot(dx, dy)
        text += "blue,%.3f,%.3f,,,,\nyellow,%.3f,%.3f,,,,\n" % (
            x + 1.75 * nx,
            y + 1.75 * ny,
            x - 1.75 * nx,
            y - 1.75 * ny,
        )
    return text


def _huge_track(tmp_path):
    data = json.loads(open(os.path.join(REPO, "examples", "tracks", "oval.json")).read())
    data["X"] = list(range(300_001))
    return data


REPO = os.path.abspath(os.path.join(HERE, os.pardir, os.pardir, os.pardir, os.pardir))
OVAL = os.path.join(REPO, "examples", "tracks", "oval.json")


def _oval(**change):
    with open(OVAL) as f:
        data = json.load(f)
    data.update(change)
    return json.dumps(data)


# (command, files to write, text the one line must hold)
HOSTILE = [
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": HEADER + "blue,1,1,,,,\n" * 3 + "yellow,1,1,,,,\n" * 3},
        "m.csv: all 6 blue and yellow cones stand at one point (1, 1)",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {
            "m.csv": HEADER
            + "blue,1,1,,,,\nblue,1,1.0,,,,\n".join(["", ""])
            + _ring(3)[len(HEADER) :].replace("blue,", "blue,1,1,,,,\nblue,", 0)
        },
        "m.csv",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _ring(30, 1e-6)},
        "a track is 10 m to 100 km long",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _ring(30, 1e150)},
        "a track is 10 m to 100 km long",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _ring(4)},
        "in the map, tighter than the half width",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _ring(30, extra="big_orange,900,900,,,,\n")},
        "m.csv:62: the big_orange cone at (900, 900) stands",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _ring(30, extra="blue,19.2,0,,,,\n")},
        "stands 0.101 m from the one on line",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": _figure_eight()},
        "boundaries cross after the blue cone",
    ),
    (
        ["import", "m.csv", "-o", "t.json"],
        {"m.csv": HEADER + "blue,%d,0,,,,\n" * 20_001 % tuple(range(20_001))},
        "more than 20000",
    ),
    (
        ["check", "t.json"],
        {"t.json": _oval(X=[10**400] + [0.0] * 10)},
        "X holds an entry that is not a finite number",
    ),
    (
        ["check", "t.json"],
        {"t.json": _oval(X=[0.0] * 300_001)},
        "more than 200000",
    ),
    (
        ["check", "t.json"],
        {"t.json": _oval(X_blue=[0.0]).replace('"X_Blue"', '"X_Bleu"')},
        "unknown key 'X_Bleu' (closest valid key: 'X_Blue')",
    ),
    (
        ["export", "t.json", "-o", "c.csv"],
        {"t.json": _oval(X_i=[10**400] + json.loads(_oval())["X_i"][1:])},
        "not a finite number",
    ),
    (
        ["export", "t.json", "-o", "c.csv"],
        {"t.json": _oval(source_frame={"x": 1, "y": "a"})},
        "source_frame must be an object",
    ),
    (
        ["export", "t.json", "-o", "c.csv"],
        {"t.json": _oval(X=[0.0] * 300_001, Y=[0.0] * 300_001)},
        "more than 200000",
    ),
    (
        ["generate", "--points", "p.json", "-o", "t.json"],
        {"p.json": "[" * 100_000 + "]" * 100_000},
        "too deeply",
    ),
    (
        ["generate", "--points", "p.json", "-o", "t.json"],
        {"p.json": "[[0,0],[%d,0],[5,5]]" % 10**400},
        "p.json",
    ),
    (["generate", "--length", "1e6:1e7", "-o", "t.json"], {}, "at most 10000 m long"),
    (
        ["export", "t.json", "-o", "c.csv"],
        {"t.json": _oval().replace('"Y_Red"', '"Y_red"')},
        "t.json: unknown key 'Y_red' (closest valid key: 'Y_Red')",
    ),
]


@pytest.mark.parametrize("args, files, message", HOSTILE)
def test_hostile_input_is_one_line_and_exit_2(tmp_path, args, files, message):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    p = run_velora(["tracks"] + args, tmp_path)
    assert p.returncode == 2, p.stderr
    assert "Traceback" not in p.stderr
    assert len(p.stderr.splitlines()) == 1 and message in p.stderr, p.stderr
    assert not (tmp_path / "t.json").exists() or "t.json" in files


def test_duplicates_alone_are_merged_and_the_map_is_refused_for_its_own_reason(tmp_path):
    # Each side repeats one cone: after merging, one cone a side remains.
    (tmp_path / "m.csv").write_text(HEADER + "blue,1,1,,,,\nyellow,5,1,,,,\n" * 5)
    with pytest.raises(TrackFileError) as e:
        import_cone_map(read_cone_map(str(tmp_path / "m.csv")))
    assert "1 blue cones; a boundary needs at least 3" in str(e.value)


def test_a_large_map_is_imported_without_a_cone_by_cone_matrix(tmp_path):
    # 5,000 cones a side: an n x n matrix of distances alone would take 200 MB, the searches
    # of the importer asked for 12 GB. Grid buckets keep the peak far below either.
    (tmp_path / "m.csv").write_text(_ring(5000))
    tracemalloc.start()
    try:
        data, warnings = import_cone_map(read_cone_map(str(tmp_path / "m.csv")))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 150e6
    assert len(data["X_Blue"]) == 5000
    assert len(warnings) == 1 and "no big_orange cones and no car_start" in warnings[0]


@pytest.mark.parametrize("command", [["check", "circuit"], ["export", "oval", "-o", "c.csv"]])
def test_bundled_names_work_in_the_tracks_commands(tmp_path, command):
    p = run_velora(["tracks"] + command, tmp_path)
    assert p.returncode == 0, p.stderr


def test_problems_of_an_imported_track_are_placed_in_the_map(tmp_path):
    # A ring 1.5 m wide, 1 km east of the map's origin: too narrow, and said so where the
    # map's author will look for it, not in the track file's frame.
    text = HEADER + "".join(
        "blue,%.3f,%.3f,,,,\nyellow,%.3f,%.3f,,,,\n"
        % (
            1000 + 20 * math.cos(a),
            20 * math.sin(a),
            1000 + 21.5 * math.cos(a),
            21.5 * math.sin(a),
        )
        for a in np.linspace(0, 2 * math.pi, 36, endpoint=False)
    )
    (tmp_path / "m.csv").write_text(text)
    with pytest.raises(TrackFileError) as e:
        import_cone_map(read_cone_map(str(tmp_path / "m.csv")))
    message = str(e.value)
    assert "fails: the track is only 1.4" in message and ") in the map (at least 2.0 m)" in message
    x, y = map(float, message.split("near (")[1].split(")")[0].split(","))
    assert math.hypot(x - 1000, y) == pytest.approx(20.75, abs=0.5)


def test_check_shows_gaps_as_a_warning_row_and_passes(tmp_path):
    p = run_velora(["tracks", "import", SPARSE["oval"], "-o", "t.json"], tmp_path)
    assert p.returncode == 0 and "warning: cones_sparse_oval.csv:" in p.stderr
    p = run_velora(["tracks", "check", "t.json"], tmp_path)
    assert p.returncode == 0, p.stderr
    rows = p.stdout.splitlines()
    assert any(r.split()[:1] == ["warning"] and "m apart after" in r for r in rows)
    assert rows[-1].split() == ["verdict", "fine"]
    assert all(
        line.startswith("velora tracks check: t.json: warning: ") for line in p.stderr.splitlines()
    )
