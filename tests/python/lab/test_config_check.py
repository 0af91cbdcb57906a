"""The companion's configuration check: what it refuses before a run, in one line each."""

import json
import os

import pytest

from support import MODEL, SENSOR, SIMULATION, TEST_MODEL_TABLE, needs_test_models, track_data
from velora_lab.cli import main
from velora_lab.config import MODEL_NAMES, ConfigError, check_simulation, nearest_sample_times

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
EXAMPLES = os.path.join(REPO, "examples")


def changed(data, **values):
    out = dict(data)
    out.update(values)
    return out


def write(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, (bytes, str)):
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    else:
        path.write_text(json.dumps(content))
    return str(path)


def check(*files):
    return main(["check"] + list(files))


# (file content, what the one-line refusal says after "<kind> file <path>: ")
REFUSED = [
    (
        changed(SIMULATION, Ts=0.051),
        "Ts = 0.051 is not a whole number of 0.001 s sub-steps in double precision "
        "(Ts / 0.001 = 50.99999999999999): each step would integrate only 50 ms",
    ),
    (changed(SIMULATION, Ts=0.043), "Ts = 0.043 "),
    (changed(SIMULATION, Ts=0.0415), "Ts = 0.0415 "),
    (changed(SIMULATION, Ts=0.0005), "Ts = 0.0005 is outside 0.001 to 1 s"),
    (changed(SIMULATION, Ts=0), "Ts = 0 is outside"),
    (changed(SIMULATION, Ts=-0.04), "Ts = -0.04 is outside"),
    (changed(SIMULATION, Ts=2), "Ts = 2 is outside"),
    (changed(SIMULATION, dS=0), "dS = 0 must be positive"),
    ('{"Ts": NaN}', "Ts = NaN is not a finite number"),
    (changed(SIMULATION, E_long=1e999), "E_long = Infinity is not a finite number"),
    (changed(SIMULATION, extra={"deep": [1, -1e999]}), "extra.deep[1] = -Infinity is not"),
    (changed(SIMULATION, g=10**400), "g = 1000000000000000000000000000000000000... is not"),
    (changed(SIMULATION, Ts="0.04"), 'Ts = "0.04" is not a finite number'),
    (changed(MODEL, m=0), "m = 0 must be positive"),
    (changed(MODEL, Iz=-110.0), "Iz = -110.0 must be positive"),
    (changed(MODEL, lf=0.5, lr=-0.5), "lf + lr = 0.0 must be positive"),
    (changed(MODEL, lf=1e308), "lf = 1e+308 is out of range: at most 100 m"),
    (changed(MODEL, car_w=-150.0), "car_w = -150.0 is out of range: at most 100 m"),
    (changed(MODEL, Cr0=float("nan")), "Cr0 = NaN is not a finite number"),
    (changed(MODEL, ModelType="Bicycle"), 'ModelType = "Bicycle" must be "bicycle"'),
    (changed(SENSOR, noise_x=True), "noise_x = true is not a finite number"),
    (changed(track_data(), X=[0.0, "1", 2.0]), 'X[1] = "1" is not a finite number'),
    (changed(track_data(), Y_Red=[float("inf")] * 60), "Y_Red[0] = Infinity is not"),
    # Sensor values the simulator would run with, meaninglessly.
    (changed(SENSOR, wrong_color_probability=1.5), "wrong_color_probability = 1.5 is a probab"),
    (changed(SENSOR, wrong_color_probability=-0.1), "wrong_color_probability = -0.1 is a proba"),
    (changed(SENSOR, cone_range=-15.0), "cone_range = -15.0 must not be negative"),
    (changed(SENSOR, noise_x=-0.03), "noise_x = -0.03 must not be negative"),
    # A misspelt key is named, with the valid key closest to it; so is one that is only extra.
    (
        {("lff" if k == "lf" else k): v for k, v in MODEL.items()},
        "unknown key 'lff' (did you mean 'lf'?)",
    ),
    (changed(MODEL, lf_=0.8), "unknown key 'lf_' (did you mean 'lf'?)"),
    (
        {("ModelTyp" if k == "ModelType" else k): v for k, v in MODEL.items()},
        "unknown key 'ModelTyp' (did you mean 'ModelType'?)",
    ),
    (changed(MODEL, wheels=4), "unknown key 'wheels'"),
    (changed(SIMULATION, Ts_=0.04), "unknown key 'Ts_' (did you mean 'Ts'?)"),
    (changed(SENSOR, noise_xx=0.1), "unknown key 'noise_xx' (did you mean 'noise_x'?)"),
    (
        {("X_blue" if k == "X_Blue" else k): v for k, v in track_data().items()},
        "unknown key 'X_blue' (did you mean 'X_Blue'?)",
    ),
]

# The rows of REFUSED that `velora drive` reads through the same loaders, by option.
DRIVE_OPTION = {"simulation": "--simulation", "model": "--model", "sensor": "--sensor"}


@pytest.mark.parametrize(
    "content, message",
    [row for row in REFUSED if isinstance(row[0], dict) and "X" not in row[0]],
)
def test_drive_refuses_what_check_refuses(tmp_path, capsys, content, message):
    kind = "model" if "Cm1" in content else "sensor" if "cone_range" in content else "simulation"
    path = write(tmp_path, "file.json", content)
    assert main(["drive", DRIVE_OPTION[kind], path, "--no-plot", "--laps", "1"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert ("velora drive: error: %s file %s: %s" % (kind, path, message)) in err


@pytest.mark.parametrize("content, message", REFUSED)
def test_check_refuses_in_one_line(tmp_path, capsys, content, message):
    path = write(tmp_path, "file.json", content)
    assert check(path) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1
    assert err.startswith("velora check: error: ")
    assert ("file %s: %s" % (path, message)) in err


@pytest.mark.parametrize("ts, nearest", [(0.051, [0.05]), (0.043, [0.042]), (0.0415, [0.042])])
def test_sample_time_suggestion_is_integrated_whole(ts, nearest):
    assert nearest_sample_times(ts) == nearest
    for t in nearest:
        assert (t / 0.001) == int(t / 0.001)
    with pytest.raises(ConfigError, match="use %g$" % nearest[0]):
        check_simulation(changed(SIMULATION, Ts=ts), "sim.json")


@pytest.mark.parametrize("ts", [0.001, 0.01, 0.02, 0.04, 0.05, 0.1, 1.0])
def test_sample_times_integrated_whole_pass(ts):
    check_simulation(changed(SIMULATION, Ts=ts), "sim.json")


def test_bundled_files_pass(capsys, monkeypatch):
    monkeypatch.chdir(REPO)
    files = [
        os.path.join(EXAMPLES, name)
        for name in (
            "simulation.json",
            "bicycle.json",
            "four_wheel.json",
            "sensor.json",
            "paths_bicycle.json",
            os.path.join("tracks", "oval.json"),
        )
    ]
    assert check(*files) == 0, capsys.readouterr().err
    out = capsys.readouterr().out.splitlines()
    assert [line.rsplit("(", 1)[1] for line in out] == [
        "simulation file)",
        "model file)",
        "model file)",
        "sensor file)",
        "paths file)",
        "track file)",
    ]


@needs_test_models(MODEL_NAMES)
@pytest.mark.parametrize("name", [row[0] for row in TEST_MODEL_TABLE])
def test_a_car_of_a_test_model_passes(tmp_path, capsys, name):
    # A model only registered (tests/cpp/models/) is a ModelType the check knows.
    car = write(tmp_path, "car.json", changed(MODEL, ModelType=name))
    paths = write(
        tmp_path,
        "paths.json",
        {
            "simulation_path": os.path.join(EXAMPLES, "simulation.json"),
            "model_path": car,
            "track_path": os.path.join(EXAMPLES, "tracks", "oval.json"),
            "sensor_path": os.path.join(EXAMPLES, "sensor.json"),
            "controller_path": "",
            "slam_path": "",
        },
    )
    assert check(car, paths) == 0, capsys.readouterr().err
    assert capsys.readouterr().out.splitlines() == [
        "%s: fine (model file)" % car,
        "%s: fine (paths file)" % paths,
    ]
    # A misspelt one is refused naming every model, this one among them.
    bad = write(tmp_path, "bad.json", changed(MODEL, ModelType=name.upper()))
    assert check(bad) == 2
    err = capsys.readouterr().err
    assert ('ModelType = "%s" must be "bicycle" or' % name.upper()) in err
    assert ('"%s"' % name) in err


def test_bundled_tracks_and_models_are_checked_by_name(tmp_path, capsys, monkeypatch):
    # As --track and --model take them; a file of the same name in the directory wins.
    monkeypatch.chdir(tmp_path)
    assert check("circuit", "oval", "bicycle", "four_wheel") == 0, capsys.readouterr().err
    assert [line.split(":")[0] for line in capsys.readouterr().out.splitlines()] == [
        "circuit",
        "oval",
        "bicycle",
        "four_wheel",
    ]
    (tmp_path / "oval").write_text("{}")
    assert check("oval") == 2
    assert "oval: not a paths, simulation, model, sensor or track file" in capsys.readouterr().err


def test_bundled_paths_file_from_another_directory_names_the_missing_file(
    tmp_path, capsys, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    paths = os.path.join(EXAMPLES, "paths_bicycle.json")
    assert check(paths) == 2
    err = capsys.readouterr().err
    assert err == (
        'velora check: error: paths file %s: simulation_path = "examples/simulation.json" '
        "names no file (relative paths are taken from the working directory %s; run from %s, "
        "where it exists)\n" % (paths, tmp_path, REPO)
    )


def test_unknown_kind_and_broken_json_are_one_line(tmp_path, capsys):
    files = [write(tmp_path, "a.json", {"foo": 1}), write(tmp_path, "b.json", b"{\xff")]
    assert check(*files) == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2
    assert "not a paths, simulation, model, sensor or track file" in err[0]
    assert "is not valid JSON" in err[1]


def deeply_nested(data, depth):
    text = json.dumps(data)
    return text[:-1] + ', "extra": ' + "[" * depth + "]" * depth + "}"


@pytest.mark.parametrize("option", ["--simulation", "--model", "--sensor", "--track"])
def test_drive_refuses_a_deeply_nested_file_in_one_line(tmp_path, capsys, option):
    content = {"--simulation": SIMULATION, "--model": MODEL, "--sensor": SENSOR}.get(
        option, track_data()
    )
    path = write(tmp_path, "deep.json", deeply_nested(content, 100000))
    assert main(["drive", option, path, "--no-plot"]) == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and "nests arrays or objects too deeply" in err
    assert path in err


def test_drive_stops_when_the_state_is_no_longer_finite(tmp_path, capsys):
    # Finite parameters, but tyre forces that overflow to infinity and cancel into NaN.
    model = write(tmp_path, "model.json", changed(MODEL, Df=1e308, Dr=1e308))
    assert main(["drive", "--model", model, "--no-plot", "--seed", "1", "--laps", "1"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert "velora drive: error: the car's state became non-finite after " in err


def _not_a_plain_file(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "fifo.json"
        os.mkfifo(str(path))
    elif kind == "directory":
        path = tmp_path / "dir.json"
        path.mkdir()
    elif kind == "huge":
        path = tmp_path / "huge.json"
        with open(str(path), "wb") as f:
            f.truncate(65 * 1024 * 1024)  # sparse: costs no disk
    else:
        return "/dev/zero"
    return str(path)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("dev", "is not a regular file"),
        ("fifo", "is not a regular file"),
        ("directory", "is a directory"),
        ("huge", "is too large: 68157440 bytes (at most 67108864 are read)"),
    ],
)
@pytest.mark.parametrize("option", ["--track", "--model", "--simulation", "--sensor", "check"])
def test_devices_fifos_directories_and_huge_files_are_refused_unread(
    tmp_path, capsys, kind, message, option
):
    # Each of these would hang (a FIFO without a writer, /dev/zero) or read gigabytes.
    path = _not_a_plain_file(tmp_path, kind)
    args = ["check", path] if option == "check" else ["drive", option, path, "--no-plot"]
    assert main(args) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert message in err and path in err
