"""Value conversions between Python and the native records."""

import pytest
import velora


class Index:
    """An object that converts to int but is not one."""

    def __index__(self):
        return 42


class Real:
    """An object that converts to float but is not one."""

    def __float__(self):
        return 2.5


SEQ_OWNERS = [velora.State, velora.Path]


@pytest.mark.parametrize("cls", SEQ_OWNERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("value, stored", [(0, 0), (2**64 - 1, 2**64 - 1), (Index(), 42)])
def test_seq_accepts_unsigned_64_bit_ints(cls, value, stored):
    obj = cls()
    obj.seq = value
    assert obj.seq == stored and type(obj.seq) is int


@pytest.mark.parametrize("cls", SEQ_OWNERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("value", [-1, 1.5, 3.0, 2**64, "1", None])
def test_seq_refuses_and_keeps_its_value(cls, value):
    obj = cls()
    obj.seq = 11
    with pytest.raises(TypeError):
        obj.seq = value
    assert obj.seq == 11


@pytest.mark.parametrize(
    "value, stored",
    [(2, 2.0), (-3, -3.0), (True, 1.0), (Real(), 2.5), (float("inf"), float("inf"))],
)
def test_doubles_accept_numbers(value, stored):
    state = velora.State()
    state.X = value
    assert state.X == stored and type(state.X) is float


@pytest.mark.parametrize("value", ["1.0", None, [1.0], b"1"])
def test_doubles_refuse_non_numbers(value):
    point = velora.Point()
    point.x = 4.0
    with pytest.raises(TypeError):
        point.x = value
    assert point.x == 4.0


@pytest.mark.parametrize(
    "value, stored",
    [
        ("red", "red"),
        ("röt", "röt"),
        (b"blue", "blue"),
        ("r\u00e9d".encode(), "r\u00e9d"),
    ],
)
def test_strings_take_str_and_bytes(value, stored):
    cone = velora.Cone()
    cone.color = value
    assert cone.color == stored and type(cone.color) is str


def test_invalid_utf8_bytes_are_stored_but_do_not_read_back():
    cone = velora.Cone()
    cone.color = b"\xffred"
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            cone.color  # noqa: B018 - reading it is the test
    with pytest.raises(UnicodeDecodeError):
        cone.__getstate__()
    paths = velora.PathToJson()
    paths.slam_path = b"\xc3"
    with pytest.raises(UnicodeDecodeError):
        paths.slam_path  # noqa: B018 - reading it is the test
    cone.color = "blue"
    assert cone.__getstate__() == (0.0, 0.0, "blue")


@pytest.mark.parametrize("value", [None, 3, ["red"]])
def test_strings_refuse_other_values(value):
    paths = velora.PathToJson()
    paths.model_path = "m.json"
    with pytest.raises(TypeError):
        paths.model_path = value
    assert paths.model_path == "m.json"


def make_points(n):
    points = []
    for i in range(n):
        point = velora.Point()
        point.x = float(i)
        points.append(point)
    return points


@pytest.mark.parametrize("convert", [list, tuple], ids=["list", "tuple"])
def test_list_attributes_accept_sequences(convert):
    path = velora.Path()
    path.points = convert(make_points(3))
    assert [p.x for p in path.points] == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "value", ["abc", b"abc", 5, None, [velora.Cone()], [velora.Point(), None], iter(make_points(1))]
)
def test_list_attributes_refuse_and_keep_their_content(value):
    path = velora.Path()
    path.points = make_points(2)
    with pytest.raises(TypeError):
        path.points = value
    assert [p.x for p in path.points] == [0.0, 1.0]


@pytest.mark.parametrize("value", [velora.Point(), velora.Cones(), None, 1.0])
def test_record_attributes_refuse_other_classes(value):
    forces = velora.VehicleTireForces()
    forces.rear.F_y = 3.0
    with pytest.raises(TypeError):
        forces.rear = value
    assert forces.rear.F_y == 3.0


@pytest.mark.parametrize(
    "lap_count, lap_time_cost, error",
    [
        (2**31 - 1, (1.0, 2), None),
        (-(2**31), [], None),
        (2**31, [], TypeError),
        (1.0, [], TypeError),
        (1, "12", TypeError),
        (1, [1.0, "2"], TypeError),
        (1, None, TypeError),
    ],
)
def test_context_counters_and_lap_times(sim, lap_count, lap_time_cost, error):
    state = velora.State()
    if error is None:
        sim.setSimulationContextWrap(state, state, lap_count, lap_time_cost, 0, 0)
        assert sim.getLapInfo() == (lap_count, [float(t) for t in lap_time_cost])
    else:
        with pytest.raises(error):
            sim.setSimulationContextWrap(state, state, lap_count, lap_time_cost, 0, 0)
        assert sim.getLapInfo() == (0, [])
