"""Objects that hold no value (allocated without __init__) refuse every use with TypeError."""

import copy
import pickle

import pytest
import velora

EMPTY = "holds no value"

RECORD_USES = {
    velora.PathToJson: [lambda o: o.model_path, lambda o: setattr(o, "slam_path", "x")],
    velora.State: [
        lambda o: o.seq,
        lambda o: setattr(o, "X", 1.0),
        lambda o: o.setZero(),
        lambda o: o.unwrap(1.0),
        lambda o: o.vxNonZero(0.3),
    ],
    velora.Input: [lambda o: o.D, lambda o: o.setZero()],
    velora.Point: [lambda o: o.curvature, lambda o: setattr(o, "x", 1.0)],
    velora.Path: [lambda o: o.points, lambda o: setattr(o, "points", []), lambda o: o.seq],
    velora.Cone: [lambda o: o.color, lambda o: setattr(o, "color", "red")],
    velora.Cones: [lambda o: o.red_cones, lambda o: setattr(o, "blue_cones", [])],
    velora.TireForces: [lambda o: o.F_x],
    velora.VehicleTireForces: [
        lambda o: o.front,
        lambda o: setattr(o, "rear", velora.TireForces()),
    ],
}
COMMON_USES = [lambda o: o.__getstate__(), copy.copy, copy.deepcopy] + [
    (lambda o, p=p: pickle.dumps(o, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)
]
CASES = [(cls, use) for cls, uses in RECORD_USES.items() for use in uses + COMMON_USES]


@pytest.mark.parametrize(
    "cls, use", CASES, ids=[f"{cls.__name__}-{i}" for i, (cls, _) in enumerate(CASES)]
)
def test_record_without_value_refuses_use(cls, use):
    empty = cls.__new__(cls)
    with pytest.raises(TypeError, match=EMPTY):
        use(empty)
    del empty


def empty(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize(
    "use",
    [
        lambda sim: sim.setInitState(empty(velora.State)),
        lambda sim: sim.simTimeStep(empty(velora.Input)),
        lambda sim: sim.setSimulationContextWrap(velora.State(), empty(velora.State), 0, [], 0, 0),
        lambda sim: velora.Simulator(empty(velora.PathToJson)),
        lambda sim: setattr(velora.VehicleTireForces(), "front", empty(velora.TireForces)),
        lambda sim: setattr(velora.Path(), "points", [velora.Point(), empty(velora.Point)]),
        lambda sim: setattr(velora.Cones(), "red_cones", [empty(velora.Cone)]),
        lambda sim: velora.Path.__new__(velora.Path).__setstate__((0, [empty(velora.Point)])),
        lambda sim: velora.VehicleTireForces.__new__(velora.VehicleTireForces).__setstate__(
            (empty(velora.TireForces),) * 6
        ),
    ],
    ids=[
        "setInitState",
        "simTimeStep",
        "context",
        "Simulator",
        "record-attribute",
        "points",
        "red_cones",
        "Path-state",
        "VehicleTireForces-state",
    ],
)
def test_record_without_value_refused_as_argument(sim, use):
    with pytest.raises(TypeError, match=EMPTY):
        use(sim)
    assert sim.getSimulationContext()[0].__getstate__() == velora.State().__getstate__()


SIMULATOR_CALLS = [
    ("setInitState", (velora.State(),)),
    ("setStartLine", (0.0, 2.0, 0.0, -2.0)),
    ("getFullPath", ()),
    ("getObserver", ()),
    ("getAllCones", ()),
    ("getLapInfo", ()),
    ("getTireForces", ()),
    ("simTimeStep", (velora.Input(),)),
    ("getSimulationContext", ()),
    ("setSimulationContextWrap", (velora.State(), velora.State(), 0, [], 0, 0)),
    ("setNoiseSeed", (1,)),
]


@pytest.mark.parametrize("method, args", SIMULATOR_CALLS, ids=[m for m, _ in SIMULATOR_CALLS])
def test_simulator_without_value_refuses_use(method, args):
    sim = velora.Simulator.__new__(velora.Simulator)
    with pytest.raises(TypeError, match=EMPTY):
        getattr(sim, method)(*args)


def test_init_gives_an_empty_object_its_value():
    state = velora.State.__new__(velora.State)
    state.__init__()
    state.X = 2
    assert state.__getstate__() == (0, 2.0) + (0.0,) * 7
