"""Simulators built from configuration in memory: bit for bit the file-built ones, and one-line
errors naming the key for configuration that cannot be used."""

import copy
import glob
import json
import math
import os
import pickle

import pytest
import velora

from support import MODEL, TEST_MODEL_TABLE, needs_test_models
from velora_lab import _native, config, make_simulator, world
from velora_lab.world import parameter_keys

EXAMPLES = config.examples_dir()


def load(path):
    with open(path) as f:
        return json.load(f)


MODELS = [p for p in sorted(glob.glob(os.path.join(EXAMPLES, "*.json"))) if "ModelType" in load(p)]
TRACKS = sorted(glob.glob(os.path.join(EXAMPLES, "tracks", "*.json")))
SIMULATIONS = [os.path.join(EXAMPLES, n) for n in ("simulation.json", "simulation_env.json")]
SENSOR = os.path.join(EXAMPLES, "sensor.json")


def run(sim, steps):
    """Everything the simulator shows over a drive with noise on, as pickled bytes per step:
    equal bytes are equal bits."""
    sim.setNoiseSeed(12345)
    state = velora.State()
    state.X = -0.5
    state.vx = 6.0
    sim.setInitState(state)
    u = velora.Input()
    out = [pickle.dumps(sim.getFullPath()), pickle.dumps(sim.getAllCones())]
    for k in range(steps):
        u.D = 0.3
        u.Delta = 0.05 * math.sin(0.05 * k)
        sim.simTimeStep(u)
        out.append(pickle.dumps(sim.getObserver()))
        out.append(pickle.dumps(sim.getSimulationContext()))
        out.append(pickle.dumps(sim.getTireForces()))
        out.append(pickle.dumps(sim.getLapInfo()))
    return out


# Every vehicle model: (ModelType, Input fields it reads, action components as (Input field,
# what scales it, factor)). A new model adds its row here and its bundled file in examples/.
MODEL_TABLE = [
    ("bicycle", ("D", "Delta"), (("D", "", 1.0), ("Delta", "max_steer", 1.0))),
    (
        "four_wheel",
        ("Delta", "l_f", "r_f", "l_r", "r_r"),
        (("Delta", "max_steer", 1.0),)
        + tuple((w, "Cm1", 0.25) for w in ("l_f", "r_f", "l_r", "r_r")),
    ),
]


def test_the_registry_declares_every_model():
    declared = _native.models()
    # The tests' models follow the built-in ones in the builds that hold them.
    built_in_test_models = any(name in declared for name, _, _ in TEST_MODEL_TABLE)
    table = MODEL_TABLE + (TEST_MODEL_TABLE if built_in_test_models else [])
    assert list(declared) == [name for name, _, _ in table]
    assert config.MODEL_NAMES == tuple(declared) and config.MODELS == declared
    for name, inputs, action in table:
        assert declared[name] == {"inputs": inputs, "action": action}
        assert set(f for f, _, _ in action) <= set(inputs)


def test_every_model_has_its_bundled_file():
    # The files are the table of the bit-for-bit test below.
    assert sorted(os.path.basename(p) for p in MODELS) == sorted(
        n + ".json" for n, _, _ in MODEL_TABLE
    )
    assert len(TRACKS) >= 2


@pytest.mark.parametrize("model", MODELS, ids=os.path.basename)
@pytest.mark.parametrize("track", TRACKS, ids=os.path.basename)
@pytest.mark.parametrize("simulation", SIMULATIONS, ids=os.path.basename)
def test_dict_built_equals_file_built_bit_for_bit(model, track, simulation):
    from_files = velora.Simulator(velora.PathToJson(simulation, model, track, SENSOR, "", ""))
    from_dicts = make_simulator(
        model=load(model), track=load(track), simulation=load(simulation), sensor=load(SENSOR)
    )
    from_paths = make_simulator(model=model, track=track, simulation=simulation, sensor=SENSOR)
    assert type(from_dicts) is velora.Simulator
    reference = run(from_files, 300)
    assert run(from_dicts, 300) == reference
    assert run(from_paths, 300) == reference


@needs_test_models(_native.models())
@pytest.mark.parametrize("name", [row[0] for row in TEST_MODEL_TABLE])
def test_a_test_model_builds_alike_in_both_modules(tmp_path, name):
    # velora reads the file, velora_lab._native the dict: each extension holds the model.
    car = dict(MODEL, ModelType=name)
    (tmp_path / "car.json").write_text(json.dumps(car))
    track, simulation = TRACKS[0], SIMULATIONS[0]
    from_files = velora.Simulator(
        velora.PathToJson(simulation, str(tmp_path / "car.json"), track, SENSOR, "", "")
    )
    from_dict = make_simulator(model=car, track=track, simulation=simulation, sensor=SENSOR)
    reference = run(from_files, 300)
    assert run(from_dict, 300) == reference
    # The model's own dynamics, not the bicycle's under another name.
    bicycle = make_simulator(model=dict(MODEL), track=track, simulation=simulation, sensor=SENSOR)
    assert run(bicycle, 300) != reference


def test_contents_with_members_the_file_reader_skips_build_as_the_file_does(tmp_path):
    # An imported track keeps its source_frame and older files may hold other members: the
    # file reader skips them, so replay and sweep episodes, which build from contents, must too.
    track = dict(load(os.path.join(EXAMPLES, "tracks", "circuit.json")))
    track["source_frame"] = {"x": 1.0, "y": 2.0, "yaw": 0.5}
    model = dict(load(os.path.join(EXAMPLES, "bicycle.json")), note="kept from an older file")
    (tmp_path / "track.json").write_text(json.dumps(track))
    (tmp_path / "model.json").write_text(json.dumps(model))
    from_files = make_simulator(
        model=str(tmp_path / "model.json"), track=str(tmp_path / "track.json")
    )
    from_contents = world.from_contents(
        simulation=load(SIMULATIONS[0]), model=model, sensor=load(SENSOR), track=track
    )
    assert run(from_contents, 100) == run(from_files, 100)


def test_bundled_names_are_the_bundled_files():
    named = make_simulator(model="four_wheel", track="oval", simulation="simulation_env")
    files = velora.Simulator(
        velora.PathToJson(
            SIMULATIONS[1],
            os.path.join(EXAMPLES, "four_wheel.json"),
            os.path.join(EXAMPLES, "tracks", "oval.json"),
            SENSOR,
            "",
            "",
        )
    )
    assert run(named, 50) == run(files, 50)


def test_a_dict_built_simulator_copies_and_pickles_as_a_file_built_one():
    built = [
        make_simulator(model=load(MODELS[0])),
        velora.Simulator(velora.PathToJson(SIMULATIONS[0], MODELS[0], TRACKS[0], SENSOR, "", "")),
    ]
    outcomes = []
    for sim in built:
        caught = []
        for operation in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError) as error:
                operation(sim)
            caught.append(str(error.value))
        outcomes.append(caught)
    assert outcomes[0] == outcomes[1]


def test_a_simulator_outlives_its_configuration():
    parts = {k: load(p) for k, p in (("model", MODELS[1]), ("track", TRACKS[0]))}
    sims = [make_simulator(**parts) for _ in range(3)]
    parts.clear()
    del sims[0]
    assert all(len(run(sim, 20)) == 82 for sim in sims)


def test_parameter_keys_are_the_keys_of_the_bundled_files():
    keys = parameter_keys()
    assert set(keys) == {"paths", "simulation", "model", "sensor", "track"}
    assert keys["simulation"] == config.SIMULATION_KEYS
    assert keys["model"] == ("ModelType",) + config.MODEL_KEYS
    assert keys["sensor"] == config.SENSOR_KEYS
    assert keys["track"] == config.TRACK_KEYS
    for kind, paths in (("model", MODELS), ("track", TRACKS), ("simulation", SIMULATIONS)):
        for path in paths:
            assert sorted(load(path)) == sorted(keys[kind])
    assert sorted(load(os.path.join(EXAMPLES, "paths_bicycle.json"))) == sorted(keys["paths"])


def changed(kind, key, value):
    """The bundled content of ``kind`` with ``key`` set to ``value`` (removed for ``...``)."""
    path = {
        "model": MODELS[0],
        "track": TRACKS[0],
        "simulation": SIMULATIONS[0],
        "sensor": SENSOR,
    }[kind]
    data = load(path)
    if value is ...:
        del data[key]
    else:
        data[key] = value
    return {kind: data}


# (part given, message the ValueError starts with)
HOSTILE = [
    (changed("model", "Iz", ...), "model parameters: key 'Iz' is missing"),
    (
        changed("model", "Iz", "110"),
        "model parameters: key 'Iz' must be a finite number, got \"110\"",
    ),
    (changed("model", "m", True), "model parameters: key 'm' must be a finite number, got true"),
    (changed("model", "ModelType", 3), "model parameters: key 'ModelType' must be a string, got 3"),
    (changed("model", "ModelType", "Bicycle"), "model parameters: key 'ModelType' = \"Bicycle\""),
    (changed("model", "Iz", object()), "model parameters: key 'Iz' holds a value of type object"),
    (
        changed("simulation", "Ts", float("nan")),
        "simulation parameters: key 'Ts' must be a finite number, got nan",
    ),
    (
        changed("simulation", "ExtS", float("inf")),
        "simulation parameters: key 'ExtS' must be a finite number, got inf",
    ),
    (
        changed("simulation", "dS", 0.0),
        "simulation parameters: key 'dS' = 0: dS must be a positive finite number, got 0",
    ),
    (changed("sensor", "noise_z", 0.1), "sensor parameters: unknown key 'noise_z'"),
    (
        changed("sensor", "cone_range", None),
        "sensor parameters: key 'cone_range' must be a finite number, got null",
    ),
    (
        changed("track", "X", [0.0, "1", 2.0]),
        "track parameters: key 'X' must be a list of finite numbers",
    ),
    (
        changed("track", "Y", [0.0, float("nan")]),
        "track parameters: key 'Y' must be a list of finite numbers",
    ),
    (
        changed("track", "Y_Red", [0.0]),
        "track parameters: key 'Y_Red': \"Y_Red\" has 1 values, fewer than the ",
    ),
    (changed("track", "X", [0.0, 0.0, 0.0]), "track parameters: centre line"),
    ({"sensor": {1: 0.0}}, "sensor parameters: key 1 is not a str"),
    ({"model": "no_such_model"}, "model: unknown bundled name 'no_such_model'"),
    ({"sensor": "/no/such/sensor.json"}, "sensor file '/no/such/sensor.json' (cannot be opened): "),
]


@pytest.mark.parametrize("part, message", HOSTILE)
def test_unusable_configuration_is_one_line_naming_the_key(part, message):
    with pytest.raises(ValueError) as caught:
        make_simulator(**part)
    text = str(caught.value)
    assert text.startswith(message)
    assert "\n" not in text


@pytest.mark.parametrize("part", [{"model": 3}, {"track": [1, 2]}, {"sensor": None}])
def test_a_part_of_another_type_is_a_type_error(part):
    with pytest.raises(TypeError, match="expected a bundled name, a path or a dict"):
        make_simulator(**part)
