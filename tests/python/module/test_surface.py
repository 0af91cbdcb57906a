"""The module's classes, members, constructors, defaults and argument names."""

import inspect
import re

import pytest
import velora

RECORDS = [
    velora.PathToJson,
    velora.State,
    velora.Input,
    velora.Point,
    velora.Path,
    velora.Cone,
    velora.Cones,
    velora.TireForces,
    velora.VehicleTireForces,
]

PUBLIC_MEMBERS = {
    velora.PathToJson: [
        "simulation_path",
        "model_path",
        "track_path",
        "sensor_path",
        "controller_path",
        "slam_path",
    ],
    velora.State: [
        "seq",
        "X",
        "Y",
        "phi",
        "vx",
        "vy",
        "r",
        "s",
        "l",
        "setZero",
        "unwrap",
        "vxNonZero",
    ],
    velora.Input: ["D", "Delta", "l_f", "r_f", "l_r", "r_r", "setZero"],
    velora.Point: ["x", "y", "yaw", "curvature", "velocity"],
    velora.Path: ["seq", "points"],
    velora.Cone: ["x", "y", "color"],
    velora.Cones: ["red_cones", "blue_cones"],
    velora.TireForces: ["F_y", "F_x"],
    velora.VehicleTireForces: [
        "front",
        "rear",
        "left_front",
        "right_front",
        "left_rear",
        "right_rear",
    ],
    velora.Simulator: [
        "setInitState",
        "setStartLine",
        "getFullPath",
        "getObserver",
        "getAllCones",
        "getLapInfo",
        "getTireForces",
        "simTimeStep",
        "getSimulationContext",
        "setSimulationContextWrap",
        "setNoiseSeed",
    ],
}

DEFAULTS = {
    velora.PathToJson: dict.fromkeys(PUBLIC_MEMBERS[velora.PathToJson], ""),
    velora.State: {"seq": 0, **dict.fromkeys(["X", "Y", "phi", "vx", "vy", "r", "s", "l"], 0.0)},
    velora.Input: dict.fromkeys(["D", "Delta", "l_f", "r_f", "l_r", "r_r"], 0.0),
    velora.Point: dict.fromkeys(["x", "y", "yaw", "curvature", "velocity"], 0.0),
    velora.Path: {"seq": 0, "points": []},
    velora.Cone: {"x": 0.0, "y": 0.0, "color": ""},
    velora.Cones: {"red_cones": [], "blue_cones": []},
    velora.TireForces: {"F_y": 0.0, "F_x": 0.0},
}


def test_module_doc_and_classes_in_order():
    assert velora.__doc__ == "velora simulator and controller"
    public = [name for name in vars(velora) if not name.startswith("_")]
    assert public == [cls.__name__ for cls in PUBLIC_MEMBERS]
    assert all(inspect.isclass(getattr(velora, name)) for name in public)


@pytest.mark.parametrize("cls", list(PUBLIC_MEMBERS), ids=lambda c: c.__name__)
def test_members_in_registration_order(cls):
    public = [name for name in vars(cls) if not name.startswith("_")]
    assert public == PUBLIC_MEMBERS[cls]
    assert [base.__name__ for base in cls.__bases__] == ["pybind11_object"]
    assert cls.__doc__ is None
    pickling = [name for name in vars(cls) if name in ("__getstate__", "__setstate__")]
    assert pickling == ([] if cls is velora.Simulator else ["__getstate__", "__setstate__"])


# A line that pybind11 writes itself: a signature, possibly numbered, or the overload header.
GENERATED_DOC_LINE = re.compile(
    r"(\d+\. )?\w+\(.*\) -> .*|\w+\(\*args, \*\*kwargs\)|Overloaded function\."
)


def documented_signatures(member):
    """For each signature in a member's docstring, whether text of our own follows it; a
    property (no signature) counts as one."""
    if isinstance(member, property):
        return [bool((member.__doc__ or "").strip())]
    texts = []
    for line in (member.__doc__ or "").splitlines():
        if GENERATED_DOC_LINE.fullmatch(line):
            if not line.endswith("(*args, **kwargs)") and line != "Overloaded function.":
                texts.append(False)
        elif line.strip() and texts:
            texts[-1] = True
    return texts


@pytest.mark.parametrize("cls", list(PUBLIC_MEMBERS), ids=lambda c: c.__name__)
def test_every_member_and_constructor_is_documented(cls):
    names = PUBLIC_MEMBERS[cls] + ["__init__", "__reduce_ex__"]
    if cls is not velora.Simulator:
        names.append("__setstate__")
    for name in names:
        texts = documented_signatures(vars(cls)[name])
        assert texts and all(texts), name


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_default_construction(cls):
    obj = cls()
    for name, expected in DEFAULTS[cls].items():
        value = getattr(obj, name)
        assert value == expected and type(value) is type(expected), name


def test_default_vehicle_tire_forces_are_all_zero():
    forces = velora.VehicleTireForces()
    for name in PUBLIC_MEMBERS[velora.VehicleTireForces]:
        tire = getattr(forces, name)
        assert isinstance(tire, velora.TireForces)
        assert (tire.F_y, tire.F_x) == (0.0, 0.0)


@pytest.mark.parametrize("cls", RECORDS[1:], ids=lambda c: c.__name__)
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1.0}), ((None,), {})])
def test_records_take_no_constructor_arguments(cls, args, kwargs):
    with pytest.raises(TypeError, match=re.escape("__init__(): incompatible constructor")):
        cls(*args, **kwargs)


PATH_KEYS = PUBLIC_MEMBERS[velora.PathToJson]


def test_path_to_json_six_paths_by_position_and_keyword():
    values = [f"/no/such/{key}.json" for key in PATH_KEYS]
    for paths in (velora.PathToJson(*values), velora.PathToJson(**dict(zip(PATH_KEYS, values)))):
        assert [getattr(paths, key) for key in PATH_KEYS] == values


def test_path_to_json_one_string_reads_the_file(tmp_path):
    file = tmp_path / "paths.json"
    file.write_text(
        '{"simulation_path": "a", "model_path": "b", "track_path": "c", '
        '"sensor_path": "d", "controller_path": "e", "slam_path": ""}'
    )
    for paths in (velora.PathToJson(str(file)), velora.PathToJson(file=str(file))):
        assert [getattr(paths, key) for key in PATH_KEYS] == ["a", "b", "c", "d", "e", ""]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("a", "b"), {}),
        (("a",) * 5, {}),
        (("a",) * 7, {}),
        ((), {"path": "a"}),
        ((), dict(zip(PATH_KEYS[:5], "abcde"))),
    ],
)
def test_path_to_json_unmatched_calls(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        velora.PathToJson(*args, **kwargs)


def test_path_to_json_file_errors_are_runtime_errors(tmp_path):
    with pytest.raises(RuntimeError, match="parse_error"):
        velora.PathToJson(str(tmp_path / "missing.json"))
    five = tmp_path / "five.json"
    five.write_text(
        '{"simulation_path": "a", "model_path": "b", "track_path": "c", '
        '"sensor_path": "d", "controller_path": "e"}'
    )
    with pytest.raises(RuntimeError, match="type_error"):
        velora.PathToJson(str(five))


def test_state_methods_by_keyword():
    state = velora.State()
    state.seq, state.phi, state.s = 7, 3.5 * 3.141592653589793, -5.0
    state.vx, state.vy, state.r = 0.1, 1.0, 2.0
    assert state.unwrap(track_length=20.0) is None
    assert state.phi == pytest.approx(1.5 * 3.141592653589793) and state.s == 15.0
    assert state.vxNonZero(vx_zero=0.3) is None
    assert (state.vx, state.vy, state.r) == (0.3, 0.0, 0.0)
    assert state.setZero() is None
    assert state.seq == 7 and state.__getstate__()[1:] == (0.0,) * 8
    u = velora.Input()
    u.D, u.r_r = 1.0, 2.0
    assert u.setZero() is None and u.__getstate__() == (0.0,) * 6


@pytest.mark.parametrize(
    "call",
    [
        lambda: velora.State().unwrap(),
        lambda: velora.State().vxNonZero(),
        lambda: velora.State().unwrap(length=1.0),
        lambda: velora.State().setZero(1),
    ],
)
def test_methods_have_no_defaults_and_exact_keywords(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


@pytest.mark.parametrize("cls", list(PUBLIC_MEMBERS), ids=lambda c: c.__name__)
def test_no_dynamic_attributes(cls, paths):
    obj = cls(paths) if cls is velora.Simulator else cls()
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
def test_identity_comparison_hash_and_default_repr(cls):
    a, b = cls(), cls()
    assert a == a and a != b
    assert hash(a) != hash(b)
    assert re.fullmatch(rf"<velora\.{cls.__name__} object at 0x[0-9a-f]+>", repr(a))


def test_simulator_keywords(sim, paths):
    velora.Simulator(path=paths)
    state = velora.State()
    assert sim.setInitState(state=state) is None
    assert sim.setStartLine(right_y=-2.0, left_x=0.0, right_x=0.0, left_y=2.0) is None
    assert sim.simTimeStep(u=velora.Input()) is None
    assert sim.setNoiseSeed(seed=5) is None
    context = sim.getSimulationContext()
    names = [
        "state",
        "last_state",
        "lap_count",
        "lap_time_cost",
        "last_lap_time_steps",
        "time_steps",
    ]
    assert sim.setSimulationContextWrap(**dict(zip(names, context))) is None


@pytest.mark.parametrize(
    "method, args",
    [
        ("simTimeStep", (None,)),
        ("setInitState", (None,)),
        ("setInitState", (velora.Input(),)),
        ("simTimeStep", ()),
        ("setStartLine", (0.0, 2.0, 0.0)),
        ("getObserver", (1,)),
        ("setNoiseSeed", (-1,)),
        ("setNoiseSeed", (1.0,)),
    ],
)
def test_simulator_refuses_unmatched_arguments(sim, method, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(sim, method)(*args)


def test_simulator_constructor_refuses_non_path_arguments(paths):
    for args in [(), (None,), (paths.simulation_path,), (paths, paths)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            velora.Simulator(*args)
