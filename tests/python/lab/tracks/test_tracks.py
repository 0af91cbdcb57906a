"""The bundled tracks: valid circuits, reproducible from their generator, accepted by velora."""

import copy
import json
import math
import os

import pytest

np = pytest.importorskip("numpy")

REPO = os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, os.pardir)
)
TRACKS_DIR = os.path.join(REPO, "examples", "tracks")


from velora_lab.tracks import generate as gen  # noqa: E402


def _read(name):
    with open(os.path.join(TRACKS_DIR, name + ".json")) as f:
        return json.load(f)


@pytest.mark.parametrize("name", sorted(gen.TRACKS))
def test_bundled_track_is_a_valid_circuit(name):
    data = _read(name)
    assert gen.check_track(data, gen.TRACKS[name]["width"]) == []


def test_circuit_and_oval_have_their_sizes():
    assert 250.0 <= gen.track_length(_read("circuit")) <= 400.0
    assert gen.track_length(_read("oval")) < 200.0


def test_circuit_has_hairpins_and_a_chicane():
    d = _read("circuit")
    x, y = np.array(d["X"]), np.array(d["Y"])
    heading = np.unwrap(np.arctan2(np.diff(y), np.diff(x)))
    seg = np.hypot(np.diff(x), np.diff(y))
    kappa = np.diff(heading) / seg[1:]
    # Hairpins: at least two separate 30 m stretches that turn by more than 150 degrees.
    step = float(np.mean(seg))
    window = int(30.0 / step)
    turn = np.array([heading[i + window] - heading[i] for i in range(len(heading) - window)])
    big = np.flatnonzero(np.abs(turn) > math.radians(150))
    assert big.size and (big[-1] - big[0]) * step > 60.0, "fewer than two hairpins"
    # Chicane: a right turn and a left turn within 20 m of each other, both tighter than 15 m.
    tight_left = np.flatnonzero(kappa > 1 / 15.0)
    tight_right = np.flatnonzero(kappa < -1 / 15.0)
    assert tight_right.size, "no right-hand corner"
    gaps = np.abs(tight_left[:, None] - tight_right[None, :]).min() * step
    assert gaps < 20.0


@pytest.mark.parametrize("name", sorted(gen.TRACKS))
def test_generator_reproduces_the_committed_file(name):
    design = gen.TRACKS[name]
    built, committed = gen.build_track(design["points"], design["width"]), _read(name)
    assert sorted(built) == sorted(committed)
    for key in built:
        # Rounded to 1e-6 in the file; another numpy may round the last digit differently.
        assert built[key] == pytest.approx(committed[key], abs=2e-6), key


def _shifted(data, dx):
    d = copy.deepcopy(data)
    for k in ("X", "X_i", "X_o", "X_Red", "X_Blue"):
        d[k] = [v + dx for v in d[k]]
    return d


def _swap_cones(data):
    d = copy.deepcopy(data)
    d["X_Red"], d["X_Blue"] = d["X_Blue"], d["X_Red"]
    d["Y_Red"], d["Y_Blue"] = d["Y_Blue"], d["Y_Red"]
    return d


def _sparse_cones(data):
    d = copy.deepcopy(data)
    d["X_Red"], d["Y_Red"] = d["X_Red"][::2], d["Y_Red"][::2]
    return d


def _reversed(data):
    d = copy.deepcopy(data)
    for k in ("X", "Y", "X_i", "Y_i", "X_o", "Y_o"):
        d[k] = d[k][::-1]
    return d


@pytest.mark.parametrize(
    "breaker, message",
    [
        (lambda d: _shifted(d, 5.0), "does not start at the origin"),
        (_swap_cones, "off its line"),
        (_sparse_cones, "spacing"),
        (_reversed, "does not start at the origin"),
        (lambda d: dict(d, Y_o=d["Y_o"][:-3]), "differ in length"),
        (lambda d: dict(d, X_Red="none"), "not an array"),
    ],
)
def test_check_reports_broken_tracks(breaker, message):
    problems = gen.check_track(breaker(_read("oval")), 3.5)
    assert any(message in p for p in problems), problems


def test_check_without_a_width_reports_lines_that_do_not_pair():
    # The width is taken from the lines; when neither pairs with the centre line there is none.
    d = _read("oval")
    d = dict(d, X_i=d["X_i"][:-3], Y_i=d["Y_i"][:-3], X_o=d["X_o"][:-3], Y_o=d["Y_o"][:-3])
    problems = gen.check_track(d)
    assert "line i does not pair with the centre line" in problems, problems


def test_check_reports_a_track_that_touches_itself():
    # A narrow loop: the two long sides run 5 m apart, closer than twice the 3.5 m width.
    pts = [(0, 0), (20, 0), (30, 2.5), (20, 5), (0, 5), (-20, 5), (-30, 2.5), (-20, 0)]
    problems = gen.check_track(gen.build_track(pts, 3.5), 3.5)
    assert any("comes within" in p or "radius" in p for p in problems), problems


def test_generator_command_writes_a_custom_track(tmp_path):
    pts = tmp_path / "pts.json"
    pts.write_text(json.dumps([[0, 0], [30, 0], [45, 15], [30, 30], [0, 30], [-15, 15]]))
    out = tmp_path / "mine.json"
    assert gen.main(["--points", str(pts), "--width", "3.0", "--out", str(out)]) == 0
    assert gen.check_track(json.loads(out.read_text()), 3.0) == []


@pytest.mark.parametrize("name", sorted(gen.TRACKS))
def test_simulator_accepts_the_track(name, tmp_path):
    velora = pytest.importorskip("velora")
    examples = os.path.join(REPO, "examples")
    sim = velora.Simulator(
        velora.PathToJson(
            os.path.join(examples, "simulation.json"),
            os.path.join(examples, "bicycle.json"),
            os.path.join(TRACKS_DIR, name + ".json"),
            os.path.join(examples, "sensor.json"),
            "",
            "",
        )
    )
    full = sim.getFullPath()
    data = _read(name)
    # The fitted centre line follows the file's: same length, first point at the origin
    # heading along +x.
    assert len(full.points) * 0.08 == pytest.approx(gen.track_length(data), rel=0.01)
    first = full.points[0]
    assert (first.x, first.y) == pytest.approx((0.0, 0.0), abs=1e-6)
    assert first.yaw == pytest.approx(0.0, abs=1e-3)
    cones = sim.getAllCones()
    assert len(cones.red_cones) == len(data["X_Red"])
    assert len(cones.blue_cones) == len(data["X_Blue"])
