"""A whole simulator driven from Python: files, stepping, observation, laps, forces, context."""

import contextlib
import io
import json
import tracemalloc

import pytest
import velora

from support import MODEL, SENSOR, SIMULATION, full_input, moving_state, track_data


def state_tuple(state):
    return state.__getstate__()


def context_values(sim):
    """The context as plain values, for comparisons."""
    state, last_state, lap_count, lap_time_cost, last_lap, steps = sim.getSimulationContext()
    return (state_tuple(state), state_tuple(last_state), lap_count, lap_time_cost, last_lap, steps)


def test_construction_from_a_paths_file(config, tmp_path):
    paths = config.paths()
    file = tmp_path / "paths.json"
    file.write_text(
        json.dumps(
            {
                key: getattr(paths, key)
                for key in (
                    "simulation_path",
                    "model_path",
                    "track_path",
                    "sensor_path",
                    "controller_path",
                    "slam_path",
                )
            }
        )
    )
    from_file = velora.Simulator(velora.PathToJson(str(file)))
    direct = velora.Simulator(paths)
    assert [p.__getstate__() for p in from_file.getFullPath().points] == [
        p.__getstate__() for p in direct.getFullPath().points
    ]


def test_simulator_keeps_its_own_copy_of_the_paths(config):
    paths = config.paths()
    sim = velora.Simulator(paths)
    paths.track_path = "/no/such/track.json"
    assert len(sim.getAllCones().red_cones) == 60


def test_fresh_simulator(sim):
    zero = velora.State().__getstate__()
    assert context_values(sim) == (zero, zero, 0, [], 0, 0)
    assert sim.getLapInfo() == (0, [])
    forces = sim.getTireForces()
    assert isinstance(forces, velora.VehicleTireForces)
    assert all(f.__getstate__() == (0.0, 0.0) for f in forces.__getstate__())


def test_full_path_and_cone_map(sim):
    full = sim.getFullPath()
    assert isinstance(full, velora.Path) and full.seq == 0
    assert len(full.points) > 2000  # about 188 m every 8 cm
    assert all(isinstance(p, velora.Point) and p.velocity == 0.0 for p in full.points)
    cones = sim.getAllCones()
    assert isinstance(cones, velora.Cones)
    assert {c.color for c in cones.red_cones} == {"red"} and len(cones.red_cones) == 60
    assert {c.color for c in cones.blue_cones} == {"blue"} and len(cones.blue_cones) == 50
    assert cones.__getstate__()[0] == 0


def test_stepping_moves_the_car(sim):
    sim.setInitState(moving_state(x=5.0))
    u = full_input()
    for _ in range(10):
        assert sim.simTimeStep(u) is None
    state, last_state, _, _, _, steps = sim.getSimulationContext()
    assert steps == 10
    assert state.X > last_state.X > 5.0
    forces = sim.getTireForces()
    assert forces.front.F_y != 0.0 and forces.rear.F_x != 0.0
    assert forces.left_front.__getstate__() == (0.0, 0.0)


def test_observer_tuple(sim):
    sim.setInitState(moving_state(x=2.0))
    for _ in range(3):
        sim.simTimeStep(full_input())
    observation = sim.getObserver()
    assert type(observation) is tuple and len(observation) == 4
    path, cones, state, far = observation
    assert isinstance(path, velora.Path) and isinstance(cones, velora.Cones)
    assert isinstance(state, velora.State) and type(far) is bool
    assert path.seq == state.seq == cones.__getstate__()[0] == 3
    assert len(path.points) == 1126  # 90 m every 8 cm, both ends
    assert path.points[0].x == pytest.approx(0.0, abs=0.5)
    assert cones.red_cones and cones.blue_cones
    assert not far


def test_observer_result_builds_no_point_objects_until_read(sim):
    sim.getObserver()
    tracemalloc.start()
    try:
        observation = sim.getObserver()
        before_read, _ = tracemalloc.get_traced_memory()
        points = observation[0].points
        after_read, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(points) == 1126
    # A handful of objects for the tuple itself; over a thousand once the points are read.
    assert before_read < 4000
    assert after_read - before_read > 1126 * 40


def test_noise_seed_makes_observations_repeatable(config):
    paths = config.paths()
    observed = []
    for seed in (1, 0, 2147483648, 2147483647, 2):
        sim = velora.Simulator(paths)
        sim.setInitState(moving_state(x=3.0))
        sim.setNoiseSeed(seed)
        _, cones, state, _ = sim.getObserver()
        observed.append((state_tuple(state), [c.__getstate__() for c in cones.red_cones]))
    assert observed[0] == observed[1] == observed[2] == observed[3]
    assert observed[4] != observed[0]
    velora.Simulator(paths).setNoiseSeed(2**64 - 1)


def test_lap_counting(sim):
    Ts = SIMULATION["Ts"]
    u = full_input(d=0.1, delta=0.0)
    sim.setInitState(moving_state(x=-0.5))
    for _ in range(5):
        sim.simTimeStep(u)
    count, times = sim.getLapInfo()
    assert (count, times) == (1, [])
    sim.setInitState(moving_state(x=-0.5))
    for _ in range(5):
        sim.simTimeStep(u)
    count, times = sim.getLapInfo()
    assert count == 2 and type(times) is list and times == [pytest.approx(5 * Ts)]


def test_start_line_can_be_moved(sim):
    sim.setStartLine(left_x=10.0, left_y=2.0, right_x=10.0, right_y=-2.0)
    sim.setInitState(moving_state(x=-0.5))
    for _ in range(5):
        sim.simTimeStep(full_input(d=0.1, delta=0.0))
    assert sim.getLapInfo()[0] == 0


def test_context_round_trip_replays_the_run(sim):
    sim.setInitState(moving_state(x=-5.0, vx=8.0))
    u = full_input(d=0.3, delta=0.05)
    for _ in range(5):
        sim.simTimeStep(u)
    saved = sim.getSimulationContext()
    forces_before = sim.getTireForces().__getstate__()
    for _ in range(100):
        sim.simTimeStep(u)
    first_run = context_values(sim)
    sim.setSimulationContextWrap(*saved)
    assert [f.__getstate__() for f in sim.getTireForces().__getstate__()] != [
        f.__getstate__() for f in forces_before
    ]  # forces of the last step, not restored
    assert context_values(sim)[0] == state_tuple(saved[0])
    for _ in range(100):
        sim.simTimeStep(u)
    assert context_values(sim) == first_run


def test_restored_counters_give_the_lap_time(sim):
    Ts = SIMULATION["Ts"]
    before = moving_state(x=-0.1)
    sim.setSimulationContextWrap(before, velora.State(), 1, (), 4, 10)
    sim.simTimeStep(full_input(d=0.1, delta=0.0))
    assert sim.getLapInfo() == (2, [pytest.approx((11 - 4) * Ts)])


def test_four_wheel_model_prints_its_type(config, capfd):
    sim = velora.Simulator(config.paths(model={**MODEL, "ModelType": "four_wheel"}))
    assert capfd.readouterr().out == "model type: four_wheel\n"
    sim.setInitState(moving_state(x=5.0))
    u = full_input()
    u.l_r = u.r_r = 300.0
    sim.simTimeStep(u)
    forces = sim.getTireForces()
    assert forces.left_rear.F_x == 300.0 and forces.front.__getstate__() == (0.0, 0.0)


def test_printed_lines_go_to_the_process_stdout(config, capfd):
    sim = velora.Simulator(config.paths(simulation={**SIMULATION, "Ts": 0.0405}))
    capfd.readouterr()
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        for _ in range(3):
            sim.simTimeStep(velora.Input())
    assert buffer.getvalue() == ""
    assert capfd.readouterr().out == "Warning\n" * 3


def broken_json(_):
    return '{"Ts": 0.04,'


CONFIG_ERRORS = [
    # (file to replace, content built from the default, exception, message fragment)
    ("simulation", lambda d: "", RuntimeError, "parse_error"),
    ("simulation", broken_json, RuntimeError, "parse_error"),
    (
        "simulation",
        lambda d: {k: v for k, v in d.items() if k != "vx_zero"},
        RuntimeError,
        "type_error",
    ),
    ("sensor", lambda d: {**d, "noise_x": True}, RuntimeError, "type_error"),
    ("sensor", lambda d: [1, 2], RuntimeError, "type_error"),
    ("model", lambda d: {**d, "ModelType": 3}, RuntimeError, "type_error"),
    ("model", lambda d: {**d, "ModelType": "unicycle"}, ValueError, "unicycle"),
    ("track", lambda d: {**d, "X_Red": "none"}, RuntimeError, "type_error"),
    ("track", lambda d: {**d, "Y": d["Y"][:-1]}, ValueError, "Y"),
    ("track", lambda d: {**d, "X": [0.0], "Y": [0.0]}, ValueError, "two points"),
    ("simulation", lambda d: {**d, "dS": 0.0}, ValueError, "dS"),
]
DEFAULT_CONTENT = {
    "simulation": SIMULATION,
    "model": MODEL,
    "sensor": SENSOR,
    "track": track_data(),
}


@pytest.mark.parametrize("which, content, error, fragment", CONFIG_ERRORS)
def test_configuration_errors_leave_no_simulator(config, which, content, error, fragment):
    paths = config.paths(**{which: content(DEFAULT_CONTENT[which])})
    with pytest.raises(error, match=fragment):
        velora.Simulator(paths)
    # The same failure through __init__ on an allocated object: it stays without a value.
    obj = velora.Simulator.__new__(velora.Simulator)
    with pytest.raises(error):
        obj.__init__(paths)
    with pytest.raises(TypeError, match="holds no value"):
        obj.getLapInfo()
    obj.__init__(config.paths())
    assert obj.getLapInfo() == (0, [])


def test_missing_files_are_runtime_errors(config):
    paths = config.paths()
    for key in ("simulation_path", "model_path", "track_path", "sensor_path"):
        broken = velora.PathToJson(*paths.__getstate__())
        setattr(broken, key, str(config.directory / "missing.json"))
        with pytest.raises(RuntimeError, match="parse_error"):
            velora.Simulator(broken)


def test_second_init_is_ignored(sim, paths):
    sim.setInitState(moving_state(x=4.0))
    assert sim.__init__(paths) is None
    assert sim.getSimulationContext()[0].X == 4.0
