"""Pickling and copying of the records through their state tuples."""

import collections
import copy
import copyreg
import pickle

import pytest
import velora

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def record(cls, *values, **fields):
    """A record of `cls` with the given attribute values."""
    obj = cls()
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def point(start):
    return record(
        velora.Point, x=start, y=start + 1, yaw=start + 2, curvature=start + 3, velocity=start + 4
    )


def cone(x, color):
    return record(velora.Cone, x=x, y=-x, color=color)


def tire(f_y, f_x):
    return record(velora.TireForces, F_y=f_y, F_x=f_x)


def cones_with_seq(seq):
    obj = velora.Cones.__new__(velora.Cones)
    obj.__setstate__((seq, [cone(1.0, "red")], [cone(2.0, "blue"), cone(3.0, "blue")]))
    return obj


def plain(value):
    """Records as (class name, state) pairs, recursively, so that values compare."""
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    if type(value).__module__ == "velora":
        return type(value).__name__, plain(value.__getstate__())
    return value


SAMPLES = {
    "PathToJson": (
        lambda: velora.PathToJson("s.json", "m.json", "t.json", "x.json", "", "é"),
        ("s.json", "m.json", "t.json", "x.json", "", "é"),
    ),
    "State": (
        lambda: record(
            velora.State, seq=7, X=1.0, Y=2.0, phi=3.0, vx=4.0, vy=5.0, r=6.0, s=7.0, l=8.0
        ),
        (7, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0),
    ),
    "Input": (
        lambda: record(velora.Input, D=1.0, Delta=2.0, l_f=3.0, r_f=4.0, l_r=5.0, r_r=6.0),
        (1.0, 2.0, 3.0, 4.0, 5.0, 6.0),
    ),
    "Point": (lambda: point(1.0), (1.0, 2.0, 3.0, 4.0, 5.0)),
    "Path": (
        lambda: record(velora.Path, seq=2**64 - 1, points=[point(1.0), point(10.0)]),
        (2**64 - 1, [point(1.0), point(10.0)]),
    ),
    "EmptyPath": (velora.Path, (0, [])),
    "Cone": (lambda: cone(1.0, "red"), (1.0, -1.0, "red")),
    "Cones": (
        lambda: cones_with_seq(5),
        (5, [cone(1.0, "red")], [cone(2.0, "blue"), cone(3.0, "blue")]),
    ),
    "TireForces": (lambda: tire(1.0, 2.0), (1.0, 2.0)),
    "VehicleTireForces": (
        lambda: record(
            velora.VehicleTireForces,
            front=tire(1, 2),
            rear=tire(3, 4),
            left_front=tire(5, 6),
            right_front=tire(7, 8),
            left_rear=tire(9, 10),
            right_rear=tire(11, 12),
        ),
        (tire(1, 2), tire(3, 4), tire(5, 6), tire(7, 8), tire(9, 10), tire(11, 12)),
    ),
}


@pytest.mark.parametrize("name", SAMPLES)
def test_state_tuple(name):
    make, expected = SAMPLES[name]
    state = make().__getstate__()
    assert type(state) is tuple
    assert plain(state) == plain(expected)
    # Element types are exact: int, float, str, lists of new records.
    assert [type(v) for v in state] == [type(v) for v in expected]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", SAMPLES)
def test_pickle_round_trip(name, protocol):
    original = SAMPLES[name][0]()
    restored = pickle.loads(pickle.dumps(original, protocol))
    assert type(restored) is type(original) and restored is not original
    assert plain(restored) == plain(original)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("name", SAMPLES)
def test_copies_are_equal(name, copier):
    original = SAMPLES[name][0]()
    duplicate = copier(original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert plain(duplicate) == plain(original)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_independent(copier):
    path = SAMPLES["Path"][0]()
    duplicate = copier(path)
    duplicate.points[0].x = 100.0
    path.points[1].x = -100.0
    assert path.points[0].x == 1.0 and duplicate.points[1].x == 10.0
    forces = SAMPLES["VehicleTireForces"][0]()
    duplicate = copier(forces)
    duplicate.front.F_x = 100.0
    assert forces.front.F_x == 2.0
    cones = cones_with_seq(9)
    duplicate = copier(cones)
    duplicate.red_cones[0].color = "blue"
    assert cones.red_cones[0].color == "red" and duplicate.__getstate__()[0] == 9


def test_state_tuple_holds_copies_not_views():
    path = SAMPLES["Path"][0]()
    _, points = path.__getstate__()
    points[0].x = 55.0
    assert path.points[0].x == 1.0
    forces = SAMPLES["VehicleTireForces"][0]()
    forces.__getstate__()[0].F_y = 55.0
    assert forces.front.F_y == 1.0


def test_restored_record_shares_nothing_with_the_tuple():
    items = [point(1.0)]
    state = (4, items)
    path = velora.Path.__new__(velora.Path)
    assert path.__setstate__(state) is None
    items[0].x = 9.0
    items.append(point(2.0))
    assert plain(path.__getstate__()) == (4, [("Point", (1.0, 2.0, 3.0, 4.0, 5.0))])


def test_cones_seq_is_reachable_only_by_pickling():
    cones = pickle.loads(pickle.dumps(cones_with_seq(5)))
    assert not hasattr(cones, "seq")
    assert cones.__getstate__()[0] == 5


# Protocol 2 pickles as written by earlier builds: class, NEWOBJ, then the state tuple.
STORED = [
    (
        b"\x80\x02cvelora\nState\nq\x00)\x81q\x01(K\x07G?\xf0\x00\x00\x00\x00\x00\x00G\x00\x00"
        b"\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00"
        b"\x00G\x00\x00\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00"
        b"\x00\x00\x00\x00G@ \x00\x00\x00\x00\x00\x00tq\x02b.",
        ("State", (7, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 8.0)),
    ),
    (
        b"\x80\x02cvelora\nPath\nq\x00)\x81q\x01K\x03]q\x02cvelora\nPoint\nq\x03)\x81q\x04(G?\xf8"
        b"\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00"
        b"\x00G\x00\x00\x00\x00\x00\x00\x00\x00G\x00\x00\x00\x00\x00\x00\x00\x00tq\x05ba\x86q\x06b.",
        ("Path", (3, [("Point", (1.5, 0.0, 0.0, 0.0, 0.0))])),
    ),
]


@pytest.mark.parametrize("data, expected", STORED, ids=["State", "Path"])
def test_stored_pickles_load(data, expected):
    assert plain(pickle.loads(data)) == expected
    assert pickle.dumps(pickle.loads(data), 2) == data


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_reduction_is_the_default_object_reduction(protocol):
    state = SAMPLES["State"][0]()
    reduced = state.__reduce_ex__(protocol)
    assert reduced[0] is copyreg.__newobj__ and reduced[1] == (velora.State,)
    assert reduced[2] == state.__getstate__()
    if protocol >= 2:
        assert reduced == object.__reduce_ex__(state, protocol)


@pytest.mark.parametrize(
    "cls, state, stored",
    [
        (velora.State, (7,) + (1.0,) * 8 + ("ignored",), (7,) + (1.0,) * 8),
        (
            velora.State,
            (True, 3, 2, 1, 0, -1, -2, -3, -4),
            (1, 3.0, 2.0, 1.0, 0.0, -1.0, -2.0, -3.0, -4.0),
        ),
        (velora.Cone, (1, 2, b"red"), (1.0, 2.0, "red")),
        (velora.Path, (0, (point(1.0),)), (0, [("Point", (1.0, 2.0, 3.0, 4.0, 5.0))])),
        (velora.TireForces, collections.namedtuple("F", "F_y F_x")(1, 2), (1.0, 2.0)),
        (velora.PathToJson, (b"a", "b", "c", "d", "e", "f"), ("a", "b", "c", "d", "e", "f")),
    ],
)
def test_setstate_conversions(cls, state, stored):
    obj = cls.__new__(cls)
    assert obj.__setstate__(state) is None
    assert plain(obj.__getstate__()) == stored


def test_invalid_utf8_is_stored_and_fails_on_reading():
    obj = velora.Cone.__new__(velora.Cone)
    obj.__setstate__((0.0, 0.0, b"\xfe"))
    for read in (obj.__getstate__, lambda: obj.color, lambda: pickle.dumps(obj)):
        with pytest.raises(UnicodeDecodeError):
            read()


BAD_STATES = [
    # (class, state, exception)
    (velora.State, (7.0,) * 9, RuntimeError),
    (velora.State, (-1,) + (0.0,) * 8, RuntimeError),
    (velora.State, (0, "x") + (0.0,) * 7, RuntimeError),
    (velora.State, (0,) * 8, IndexError),
    (velora.State, (), IndexError),
    (velora.Input, (1.0,) * 5, IndexError),
    (velora.Cone, (1.0, 2.0, 3), RuntimeError),
    (velora.Path, (0, "abc"), RuntimeError),
    (velora.Path, (0, [velora.Cone()]), RuntimeError),
    (velora.Path, (0, [point(1.0), None]), TypeError),
    (velora.Path, (0,), IndexError),
    (velora.Cones, (0, [], [velora.Point()]), RuntimeError),
    (velora.Cones, (0, [], 5), RuntimeError),
    (velora.VehicleTireForces, (velora.TireForces(),) * 5 + (None,), TypeError),
    (velora.VehicleTireForces, (velora.Point(),) * 6, RuntimeError),
    (velora.PathToJson, ("a", "b", "c", "d", "e", 6), RuntimeError),
    (velora.TireForces, [1.0, 2.0], TypeError),
    (velora.TireForces, None, TypeError),
    (velora.TireForces, "12", TypeError),
]


@pytest.mark.parametrize("cls, state, error", BAD_STATES)
def test_failed_setstate_leaves_the_object_without_value(cls, state, error):
    obj = cls.__new__(cls)
    with pytest.raises(error):
        obj.__setstate__(state)
    with pytest.raises(TypeError, match="holds no value"):
        obj.__getstate__()
    # It can still be restored, and then holds a record like any other.
    obj.__setstate__(cls().__getstate__())
    assert plain(obj.__getstate__()) == plain(cls().__getstate__())


@pytest.mark.parametrize("state", [(1.0,) * 6, None, "garbage", ()])
def test_setstate_on_a_live_object_changes_nothing(state):
    u = velora.Input()
    assert u.__setstate__(state) is None
    assert u.__getstate__() == (0.0,) * 6


def test_unpickling_path_to_json_opens_no_file():
    paths = pickle.loads(pickle.dumps(velora.PathToJson(*["/no/such/file.json"] * 6)))
    assert paths.track_path == "/no/such/file.json"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_simulator_cannot_be_pickled(sim, protocol):
    with pytest.raises(TypeError, match="cannot pickle 'velora.Simulator' object"):
        pickle.dumps(sim, protocol)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_simulator_cannot_be_copied(sim, copier):
    with pytest.raises(TypeError, match="cannot pickle 'velora.Simulator' object"):
        copier(sim)
    assert sim.getLapInfo() == (0, [])
