"""How Python objects share the native values: views, fresh lists, copies on assignment."""

import gc
import os
import weakref

import pytest
import velora

TIRE_NAMES = ["front", "rear", "left_front", "right_front", "left_rear", "right_rear"]

# (owner class, list attribute, element class, element attribute written through views)
LISTS = [
    (velora.Path, "points", velora.Point, "yaw"),
    (velora.Cones, "red_cones", velora.Cone, "x"),
    (velora.Cones, "blue_cones", velora.Cone, "y"),
]
LIST_IDS = [f"{owner.__name__}.{name}" for owner, name, _, _ in LISTS]


def elements(element_cls, attr, values):
    items = []
    for value in values:
        item = element_cls()
        setattr(item, attr, float(value))
        items.append(item)
    return items


@pytest.mark.parametrize("name", TIRE_NAMES)
def test_record_attribute_is_a_view_that_keeps_its_owner(name):
    owner = velora.VehicleTireForces()
    alive = weakref.ref(owner)
    view = getattr(owner, name)
    view.F_x = 5.0
    assert getattr(owner, name).F_x == 5.0
    del owner
    gc.collect()
    assert alive() is not None
    view.F_y = -1.0
    assert (alive().__getstate__()[TIRE_NAMES.index(name)].F_y) == -1.0
    del view
    gc.collect()
    assert alive() is None


def test_record_assignment_copies():
    owner = velora.VehicleTireForces()
    forces = velora.TireForces()
    forces.F_x = 1.0
    owner.front = forces
    forces.F_x = 2.0
    assert owner.front.F_x == 1.0
    owner.rear = owner.front
    owner.front.F_x = 3.0
    assert owner.rear.F_x == 1.0


@pytest.mark.parametrize("owner_cls, name, element_cls, attr", LISTS, ids=LIST_IDS)
def test_list_attribute_gives_a_new_list_of_views(owner_cls, name, element_cls, attr):
    owner = owner_cls()
    setattr(owner, name, elements(element_cls, attr, [1]))
    first, second = getattr(owner, name), getattr(owner, name)
    assert first is not second and first == second
    first.append(element_cls())
    first.reverse()
    assert len(getattr(owner, name)) == 1
    second[0].__setattr__(attr, 3.0)
    assert getattr(getattr(owner, name)[0], attr) == 3.0


@pytest.mark.parametrize("owner_cls, name, element_cls, attr", LISTS, ids=LIST_IDS)
def test_list_element_view_keeps_its_owner(owner_cls, name, element_cls, attr):
    owner = owner_cls()
    setattr(owner, name, elements(element_cls, attr, [1, 2]))
    alive = weakref.ref(owner)
    view = getattr(owner, name)[1]
    del owner
    gc.collect()
    assert alive() is not None
    setattr(view, attr, 9.0)
    assert getattr(getattr(alive(), name)[1], attr) == 9.0
    del view
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("owner_cls, name, element_cls, attr", LISTS, ids=LIST_IDS)
def test_list_assignment_copies_and_keeps_nothing(owner_cls, name, element_cls, attr):
    owner = owner_cls()
    items = elements(element_cls, attr, [1, 2])
    setattr(owner, name, items)
    setattr(items[0], attr, 7.0)
    items.clear()
    assert [getattr(item, attr) for item in getattr(owner, name)] == [1.0, 2.0]


@pytest.mark.parametrize("owner_cls, name, element_cls, attr", LISTS, ids=LIST_IDS)
def test_old_views_survive_reassignment(owner_cls, name, element_cls, attr):
    owner = owner_cls()
    sizes = [3, 0, 1, 64, 2, 500, 1, 0, 33, 7, 1000, 4]
    kept = []  # (views, values they showed when read)
    for round_, size in enumerate(sizes * 4):
        values = [round_ * 10000 + i for i in range(size)]
        setattr(owner, name, elements(element_cls, attr, values))
        kept.append((getattr(owner, name), values))
        if round_ % 3 == 0:
            gc.collect()
    current = getattr(owner, name)
    for views, values in kept:
        assert [getattr(view, attr) for view in views] == values
        for view in views:
            setattr(view, attr, -1.0)
            if isinstance(view, velora.Cone):
                view.color = "written through an old view"
        assert all(getattr(view, attr) == -1.0 for view in views)
    # The last assignment is the stored list: writes through its views show; none other do.
    assert all(getattr(view, attr) == -1.0 for view in current)
    setattr(owner, name, [])
    assert getattr(owner, name) == []
    del owner, current
    gc.collect()
    for views, _ in kept:
        for view in views:
            setattr(view, attr, 1.0)
            view.__getstate__()


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's quarantine holds freed memory",
)
@pytest.mark.parametrize("owner_cls, name, element_cls, attr", LISTS, ids=LIST_IDS)
def test_rereading_a_list_while_views_live_does_not_grow(owner_cls, name, element_cls, attr):
    owner = owner_cls()
    setattr(owner, name, elements(element_cls, attr, range(1000)))
    views = getattr(owner, name)
    for _ in range(50):
        getattr(owner, name)
    before = _resident_bytes()
    for _ in range(2000):
        again = getattr(owner, name)
        assert again[0] is views[0]
    # Tying every live view to its storage again on each read would hold 8 bytes per element
    # and read: 16 MB here.
    assert _resident_bytes() - before < 4 * 1024 * 1024


def test_cones_lists_are_independent():
    cones = velora.Cones()
    cones.red_cones = elements(velora.Cone, "x", [1, 2])
    cones.blue_cones = elements(velora.Cone, "x", [3])
    blue = cones.blue_cones[0]
    cones.red_cones = []
    blue.x = 30.0
    assert cones.blue_cones[0].x == 30.0
    assert cones.__getstate__()[1] == []


def test_views_of_observation_results(sim):
    path, cones, state, _ = sim.getObserver()
    point = path.points[10]
    del path
    gc.collect()
    point.x = 123.0
    assert point.x == 123.0
    state.X = 1.0
    assert sim.getSimulationContext()[0].X == 0.0


def test_method_results_are_new_objects(sim):
    first, second = sim.getObserver(), sim.getObserver()
    assert first is not second
    assert all(a is not b for a, b in zip(first[:3], second[:3]))
    assert sim.getTireForces() is not sim.getTireForces()
    assert sim.getLapInfo()[1] is not sim.getLapInfo()[1]
    context = sim.getSimulationContext()
    context[0].X = 50.0
    context[3].append(1.0)
    assert sim.getSimulationContext()[0].X == 0.0 and sim.getSimulationContext()[3] == []


def test_arguments_are_not_retained(sim):
    state = velora.State()
    state.X = -0.5
    sim.setInitState(state)
    state.X = 100.0
    assert sim.getSimulationContext()[0].X == -0.5
    lap_times = [1.0]
    sim.setSimulationContextWrap(state, state, 1, lap_times, 0, 0)
    lap_times.append(2.0)
    assert sim.getLapInfo() == (1, [1.0])
