"""The track check: the bundled and generated tracks pass, broken tracks are named."""

import copy
import json
import os

import pytest

np = pytest.importorskip("numpy")

from support import run_velora  # noqa: E402
from velora_lab.tracks import generate as gen  # noqa: E402
from velora_lab.tracks.check import check_track, measure_track  # noqa: E402
from velora_lab.tracks.geometry import crossings, nearest  # noqa: E402

REPO = os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, os.pardir)
)


def _oval():
    with open(os.path.join(REPO, "examples", "tracks", "oval.json")) as f:
        return json.load(f)


def _map(data, keys, f):
    d = copy.deepcopy(data)
    for k in keys:
        d[k] = [f(v) for v in d[k]]
    return d


def _crossing(d):
    # Swap two centre-line points half a lap apart: the line now jumps across the track.
    d = copy.deepcopy(d)
    n = len(d["X"]) - 1
    for k in ("X", "Y"):
        d[k][10], d[k][n // 2] = d[k][n // 2], d[k][10]
    return d


def _narrow(d):
    d = copy.deepcopy(d)
    for side in ("i", "o"):
        d["X_" + side] = [0.5 * (a + b) for a, b in zip(d["X_" + side], d["X"])]
        d["Y_" + side] = [0.5 * (a + b) for a, b in zip(d["Y_" + side], d["Y"])]
    return d


ALL = ("X", "X_i", "X_o", "X_Red", "X_Blue")


@pytest.mark.parametrize(
    "breaker, message",
    [
        (lambda d: _map(d, ALL, lambda v: v + 5.0), "does not start at the origin"),
        (lambda d: dict(d, X=d["X"][:-40], Y=d["Y"][:-40]), "not closed"),
        (_crossing, "centre line crosses itself"),
        (_narrow, "only 1.75 m wide"),
        (lambda d: dict(d, X_Red=d["X_Blue"], Y_Red=d["Y_Blue"]), "red cone 0"),
        (lambda d: dict(d, X_Blue=d["X_Blue"][:2], Y_Blue=d["Y_Blue"][:2]), "2 blue cones"),
        # A second red cone 0.1 m beside the first stands in it.
        (
            lambda d: dict(
                d, X_Red=d["X_Red"] + [d["X_Red"][0] + 0.1], Y_Red=d["Y_Red"] + [d["Y_Red"][0]]
            ),
            "red cones stand 0.10 m apart at",
        ),
        (lambda d: dict(d, Y_o=d["Y_o"][:-3]), "X_o and Y_o differ in length"),
        (lambda d: dict(d, X_Red="none"), "X_Red is missing or not an array"),
        (
            lambda d: dict(d, X=d["X"][:-1] + [float("nan")]),
            "X holds an entry that is not a finite",
        ),
        # A mirror image still starts at the origin along +x, but its cones are on the wrong
        # sides and the start line is crossed in the wrong direction.
        (lambda d: _map(d, ("Y", "Y_i", "Y_o", "Y_Red", "Y_Blue"), lambda v: -v), "is on the"),
    ],
)
def test_check_names_what_is_broken(breaker, message):
    problems = check_track(breaker(_oval()))
    assert any(message in p for p in problems), problems
    assert all("\n" not in p for p in problems)


def test_sparse_cones_are_a_warning_not_a_failure():
    # Gaps wider than the driver's look-ahead are reported; the simulator drives on the
    # centre line, so the track still passes.
    d = _oval()
    problems, _, warnings = measure_track(dict(d, X_Red=d["X_Red"][::3], Y_Red=d["Y_Red"][::3]))
    assert problems == []
    assert len(warnings) == 1 and "red cones 12.0 m apart after" in warnings[0]


def test_the_gap_limit_is_the_driver_look_ahead():
    from velora_lab.driver.pure_pursuit import DriverConfig
    from velora_lab.tracks.check import MAX_CONE_GAP

    assert MAX_CONE_GAP == DriverConfig().lookahead_max


def test_a_track_that_folds_in_a_corner_is_refused():
    # The inner edge of a 3 m radius corner on a 8 m wide track folds over itself.
    pts = [(0, 0), (30, 0), (33, 3), (30, 6), (0, 6), (-20, 3)]
    problems = check_track(gen.build_track(pts, 8.0))
    assert any("tighter than the half width" in p or "cross" in p for p in problems), problems


def test_bundled_tracks_pass():
    for name in gen.TRACKS:
        with open(os.path.join(REPO, "examples", "tracks", name + ".json")) as f:
            assert check_track(json.load(f)) == [], name


def test_generated_tracks_pass_and_are_reproducible(tmp_path):
    lengths = set()
    for seed in range(50):
        data = gen.random_track(seed)
        assert check_track(data) == [], seed
        length = gen.track_length(data)
        assert 150.0 <= length <= 300.0
        lengths.add(round(length))
    assert len(lengths) > 40  # different seeds, different tracks
    assert gen.random_track(7) == gen.random_track(7)


def _generate(args, cwd):
    return run_velora(["tracks", "generate"] + args, cwd)


def test_generate_command_is_reproducible_and_keeps_its_limits(tmp_path):
    args = ["--seed", "11", "--length", "200:240", "--width", "4", "--min-radius", "10"]
    assert _generate(args + ["-o", "a.json"], tmp_path).returncode == 0
    assert _generate(args + ["-o", "b.json"], tmp_path).returncode == 0
    a, b = (tmp_path / "a.json").read_bytes(), (tmp_path / "b.json").read_bytes()
    assert a == b
    data = json.loads(a)
    assert 200.0 <= gen.track_length(data) <= 240.0
    assert gen.check_track(data, 4.0) == []  # the bundled tracks' stricter check: radius, spacing


@pytest.mark.parametrize(
    "args, message",
    [
        (["--length", "300:100", "-o", "x.json"], "is not MIN:MAX"),
        (["--width", "-1", "-o", "x.json"], "must be a positive number"),
        (["--seed", "x", "-o", "x.json"], "is not a whole number"),
        (["--length", "30:40", "--min-radius", "50", "-o", "x.json"], "no track found"),
        ([], "give -o FILE"),
        (["-o", "nodir/x.json"], "output directory does not exist"),
    ],
)
def test_generate_command_refuses_bad_options(tmp_path, args, message):
    p = _generate(args, tmp_path)
    assert p.returncode == 2
    assert len(p.stderr.splitlines()) == 1 and message in p.stderr
    assert not (tmp_path / "x.json").exists()


@pytest.mark.parametrize("seed", [3, 17, 42])
def test_the_driver_laps_generated_tracks(tmp_path, seed):
    velora = pytest.importorskip("velora")
    from velora_lab import RunConfig, drive

    path = tmp_path / "t.json"
    path.write_text(json.dumps(gen.random_track(seed)))
    res = drive(velora, RunConfig(str(path)), laps=1, seed=1, max_sim_time=60.0)
    assert res.completed and not res.lost, (seed, res.lap_times)


def test_drive_refuses_a_track_that_fails_the_check(tmp_path):
    pytest.importorskip("velora")
    moved = _map(_oval(), ALL, lambda v: v + 5.0)
    (tmp_path / "moved.json").write_text(json.dumps(moved))
    p = run_velora(["drive", "--track", "moved.json", "--no-plot"], tmp_path)
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.startswith("velora drive: error: track file ")
    assert "fails the track check: the centre line does not start at the origin" in p.stderr
    assert len(p.stderr.splitlines()) == 1


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shape", ["scattered", "ring", "one point", "far from the loop"])
def test_grid_searches_agree_with_the_full_comparison(seed, shape):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 300))
    if shape == "scattered":
        p, q = rng.random((n, 2)) * 50, rng.random((n + 7, 2)) * 50
    elif shape == "ring":
        a = np.sort(rng.uniform(0, 2 * np.pi, n))
        p = np.c_[np.cos(a), np.sin(a)] * 30 + rng.normal(size=(n, 2)) * 0.5
        q = p[rng.permutation(n)] * 1.05
    elif shape == "one point":
        p, q = np.zeros((n, 2)), np.ones((5, 2))
    else:
        p, q = rng.random((n, 2)) * 1e4 + 1e6, rng.random((n, 2))
    # Nearest target: the same distances as the n x m matrix.
    _, d = nearest(p, q)
    full = np.hypot(p[:, None, 0] - q[None, :, 0], p[:, None, 1] - q[None, :, 1])
    assert d == pytest.approx(full.min(axis=1), abs=1e-9)
    # Crossings: the same pairs as comparing every segment with every other.
    for same, other in ((True, p), (False, q)):
        a, b, c, e = p, np.roll(p, -1, 0), other, np.roll(other, -1, 0)

        def o(u, v, w):
            return np.sign(
                (v[..., 0] - u[..., 0]) * (w[..., 1] - u[..., 1])
                - (v[..., 1] - u[..., 1]) * (w[..., 0] - u[..., 0])
            )

        A, B, C, E = a[:, None], b[:, None], c[None], e[None]
        i, j = np.nonzero((o(A, B, C) * o(A, B, E) < 0) & (o(C, E, A) * o(C, E, B) < 0))
        if same:
            keep = (j > i) & ((j - i) % n != 1) & ((i - j) % n != 1)
            i, j = i[keep], j[keep]
        got = crossings(p, other, same)
        assert set(map(tuple, got.tolist())) == set(zip(i.tolist(), j.tolist()))
        if len(i):
            assert len(crossings(p, other, same, limit=1)) == 1
