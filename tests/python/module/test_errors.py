"""Errors of the module: the type and message a caller catches, and where the fault lies."""

import os

import pytest
import velora

from support import MODEL, SENSOR, SIMULATION, track_data

FIELDS = ("simulation_path", "model_path", "track_path", "sensor_path")


def notes(error):
    return getattr(error, "__notes__", [])


# A file whose text holds bytes that are not UTF-8: the JSON library quotes them.
NOT_UTF8 = [
    ("simulation.json", b'{"Ts": \xff\xfe}'),
    ("model.json", b'{"ModelType": "bi\xffcycle"}'),
    ("track.json", b"\xc3\x28"),
    ("sensor.json", b'{"noise_x": 1, \x80}'),
]


@pytest.mark.parametrize("name, content", NOT_UTF8)
def test_message_with_bytes_that_are_not_utf8_stays_a_runtime_error(config, name, content):
    paths = config.paths()
    (config.directory / name).write_bytes(content)
    with pytest.raises(RuntimeError) as caught:
        velora.Simulator(paths)
    assert str(caught.value).startswith("[json.exception.")
    assert "\ufffd" in str(caught.value)


def test_paths_file_with_bytes_that_are_not_utf8(tmp_path):
    (tmp_path / "paths.json").write_bytes(b'{"simulation_path": "\xff"}')
    with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error"):
        velora.PathToJson(str(tmp_path / "paths.json"))


@pytest.mark.parametrize("field", FIELDS)
def test_path_with_a_nul_byte_is_refused(config, field):
    # Cut at the NUL, the path would name a valid file: the run would use another file.
    paths = config.paths()
    setattr(paths, field, getattr(paths, field) + "\0.old")
    with pytest.raises(ValueError, match=field + " holds a NUL byte"):
        velora.Simulator(paths)


def test_paths_file_name_with_a_nul_byte_is_refused(tmp_path):
    (tmp_path / "paths.json").write_text("{}")
    with pytest.raises(ValueError, match="NUL byte"):
        velora.PathToJson(str(tmp_path / "paths.json") + "\0.old")


def test_nul_bytes_in_unused_paths_and_in_pickles_are_kept(config):
    paths = config.paths()
    paths.controller_path = "a\0b"
    velora.Simulator(paths)
    restored = velora.PathToJson.__new__(velora.PathToJson)
    restored.__setstate__(("a\0b",) * 6)
    assert restored.track_path == "a\0b"


def with_changed(data, key, value):
    changed = dict(data)
    if value is None:
        del changed[key]
    else:
        changed[key] = value
    return changed


# (file, content for that file, key the error is attached to or None)
BROKEN = [
    ("simulation", "{", None),
    ("simulation", with_changed(SIMULATION, "vx_zero", None), "vx_zero"),
    ("simulation", with_changed(SIMULATION, "Ts", "0.04"), "Ts"),
    ("simulation", [1, 2], None),
    ("simulation", with_changed(SIMULATION, "dS", 0.0), "dS"),
    ("sensor", with_changed(SENSOR, "noise_x", True), "noise_x"),
    ("model", with_changed(MODEL, "ModelType", "Bicycle"), "ModelType"),
    ("model", with_changed(MODEL, "Iz", None), "Iz"),
    ("track", with_changed(track_data(), "Y_o", None), "Y_o"),
    ("track", with_changed(track_data(), "X", [0, "1", 2]), "X"),
    ("track", with_changed(track_data(), "Y_Red", [0.0]), None),
    ("track", with_changed(track_data(), "X", [0.0, 0.0, 0.0]), None),
]


@pytest.mark.parametrize("kind, content, key", BROKEN)
def test_error_names_the_file_and_key(config, kind, content, key):
    paths = config.paths(**{kind: content})
    with pytest.raises((RuntimeError, ValueError)) as caught:
        velora.Simulator(paths)
    error = caught.value
    file = getattr(paths, kind + "_path")
    assert error.velora_file == file
    assert error.velora_key == key
    assert notes(error) == [
        "in the %s file '%s'" % (kind, file) + ("" if key is None else ", key '%s'" % key)
    ]


def test_the_json_library_messages_are_unchanged(config):
    paths = config.paths(model=with_changed(MODEL, "Iz", None))
    with pytest.raises(RuntimeError) as caught:
        velora.Simulator(paths)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "[json.exception.type_error.302] type must be number, but is null"


def test_missing_relative_file_names_the_working_directory(config, tmp_path, monkeypatch):
    paths = config.paths()
    paths.sensor_path = "examples/sensor.json"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="unexpected end of input") as caught:
        velora.Simulator(paths)
    assert caught.value.velora_file == "examples/sensor.json"
    assert caught.value.velora_key is None
    assert notes(caught.value) == [
        "in the sensor file 'examples/sensor.json', which cannot be opened (relative paths "
        "are taken from the working directory '%s')" % os.getcwd()
    ]


def test_paths_file_error_names_the_key(tmp_path):
    (tmp_path / "paths.json").write_text('{"simulation_path": "a", "model_path": 3}')
    with pytest.raises(RuntimeError) as caught:
        velora.PathToJson(str(tmp_path / "paths.json"))
    assert caught.value.velora_key == "model_path"


# (class, state, what the message says)
BAD_PICKLES = [
    (
        velora.State,
        (7.0,) * 9,
        "State: element 0 (seq) must be an int from 0 to 2**64 - 1, not float",
    ),
    (
        velora.State,
        (0, 1.0, 2.0, "x") + (0.0,) * 5,
        "State: element 3 (phi) must be a float, not str",
    ),
    (velora.Cone, (1.0, 2.0, 3), "Cone: element 2 (color) must be a str or bytes, not int"),
    (
        velora.Path,
        (0, [velora.Point(), velora.Cone()]),
        "Path: element 1 (points) must be a sequence of Point, but item 1 is velora.Cone",
    ),
    (velora.Cones, (0, [], 5), "Cones: element 2 (blue_cones) must be a sequence of Cone, not int"),
    (
        velora.VehicleTireForces,
        (velora.TireForces(),) * 3 + (velora.Point(),) * 3,
        "VehicleTireForces: element 3 (right_front) must be a TireForces, not velora.Point",
    ),
    (velora.PathToJson, ("a", "b", "c", "d", "e", 6), "PathToJson: element 5 (slam_path)"),
]


@pytest.mark.parametrize("cls, state, message", BAD_PICKLES)
def test_corrupted_pickle_state_names_the_field(cls, state, message):
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError) as caught:
        obj.__setstate__(state)
    assert str(caught.value).startswith("cannot restore " + message)
