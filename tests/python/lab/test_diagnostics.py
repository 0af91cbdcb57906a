"""The core's diagnostic lines from Python: captured, silenced or on standard output as before."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
from support import MODEL, SIMULATION  # noqa: E402

# A four-wheel car says its model type when built; a sample time that is not a whole number of
# milliseconds prints "Warning" on every step.
FOUR_WHEEL = dict(MODEL, ModelType="four_wheel")
ODD_TS = dict(SIMULATION, Ts=0.051, ExtS=12.0, dS=0.1)
BUILT_AND_STEPPED = ["model type: four_wheel", "Warning", "Warning"]


@pytest.fixture
def noisy(config):
    return config.paths(simulation=ODD_TS, model=FOUR_WHEEL)


@pytest.fixture(autouse=True)
def standard_output_after():
    yield
    # A failed test must not leave its handler to the next one.
    lab.set_diagnostic_handler(None)


def _build_and_step(paths):
    sim = velora.Simulator(paths)
    sim.simTimeStep(velora.Input())
    sim.simTimeStep(velora.Input())
    return sim


def test_default_output_is_unchanged_and_comes_back(noisy, capfd):
    _build_and_step(noisy)
    assert capfd.readouterr().out == "model type: four_wheel\nWarning\nWarning\n"
    with lab.capture_diagnostics() as lines:
        _build_and_step(noisy)
    assert lines == BUILT_AND_STEPPED
    assert capfd.readouterr().out == ""
    _build_and_step(noisy)
    assert capfd.readouterr().out == "model type: four_wheel\nWarning\nWarning\n"


@pytest.mark.parametrize(
    "route, expected",
    [
        ("capture", BUILT_AND_STEPPED),
        ("handler", BUILT_AND_STEPPED),
        ("silence", []),
        ("discard", []),
        ("stdout inside a capture", []),
    ],
)
def test_routes(noisy, capfd, route, expected):
    got = []
    printed = ""
    if route == "capture":
        with lab.capture_diagnostics() as got:
            _build_and_step(noisy)
    elif route == "handler":
        with lab.diagnostic_handler(got.append):
            _build_and_step(noisy)
    elif route == "silence":
        with lab.silence_diagnostics():
            _build_and_step(noisy)
    elif route == "discard":
        assert lab.set_diagnostic_handler(lab.discard_diagnostic) is None
        _build_and_step(noisy)
        assert lab.set_diagnostic_handler(None) is lab.discard_diagnostic
    else:
        with lab.capture_diagnostics() as got, lab.diagnostic_handler(None):
            _build_and_step(noisy)
        printed = "model type: four_wheel\nWarning\nWarning\n"
    assert got == expected
    assert capfd.readouterr().out == printed


def test_lines_arrive_after_each_call_on_the_main_thread(noisy):
    got = []
    previous = lab.set_diagnostic_handler(got.append)
    assert previous is None
    sim = velora.Simulator(noisy)
    assert got == ["model type: four_wheel"]
    sim.simTimeStep(velora.Input())
    assert got == ["model type: four_wheel", "Warning"]
    assert lab.set_diagnostic_handler(None) == got.append


def test_nested_handlers_take_their_own_lines(noisy):
    sim = velora.Simulator(noisy)
    with lab.capture_diagnostics() as outer:
        sim.simTimeStep(velora.Input())
        with lab.capture_diagnostics() as inner:
            velora.Simulator(noisy)
        sim.simTimeStep(velora.Input())
    assert inner == ["model type: four_wheel"]
    assert outer == ["Warning", "Warning"]


@pytest.mark.parametrize("flush", [False, True])
def test_a_handler_may_print_diagnostics_itself(noisy, flush):
    """The handler runs outside the simulator's lock: a car built and stepped there neither
    deadlocks nor loses its lines, which come in the order printed, after the one handled."""
    got = []

    def handler(line):
        got.append(line)
        if len(got) == 1:
            _build_and_step(noisy)
            if flush:
                lab.flush_diagnostics()

    with lab.diagnostic_handler(handler):
        velora.Simulator(noisy).simTimeStep(velora.Input())
    assert got == ["model type: four_wheel"] + BUILT_AND_STEPPED + ["Warning"]


@pytest.mark.parametrize("threads", [1, 3])
def test_batch_worker_lines_are_whole_and_all_delivered(config, threads):
    n, steps = 40, 3
    paths = config.paths(simulation=ODD_TS)
    with lab.capture_diagnostics() as lines:
        batch = lab.BatchSimulator(paths, n=n, threads=threads)
        states = np.zeros((n, 8))
        states[:, 3] = 2.0
        batch.reset(states)
        for _ in range(steps):
            batch.step(np.zeros((n, 6)))
            batch.step_observe(np.zeros((n, 6)))
        # Delivered after each call, before the block ends.
        assert len(lines) == 2 * steps * n
    assert lines == ["Warning"] * (2 * steps * n)


def test_lines_printed_by_other_threads_are_delivered(noisy):
    sims = [velora.Simulator(noisy) for _ in range(4)]

    def work(sim):
        for _ in range(50):
            sim.simTimeStep(velora.Input())

    with lab.capture_diagnostics() as lines:
        workers = [threading.Thread(target=work, args=(s,)) for s in sims]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        lab.flush_diagnostics()
        assert lines == ["Warning"] * 200


class Boom(Exception):
    pass


def _raising(seen):
    def handler(line):
        seen.append(line)
        raise Boom(line)

    return handler


@pytest.mark.parametrize("delivery", ["end of block", "flush"])
def test_a_raising_handler_at_an_explicit_delivery(noisy, capfd, delivery):
    """Every line still reaches the handler; the first exception propagates, noting the rest;
    the previous route is back."""
    seen = []
    caught = []
    handler = _raising(seen)

    def work():
        # The main thread waits in join() meanwhile, so it delivers nothing: this thread does.
        try:
            if delivery == "flush":
                lab.set_diagnostic_handler(handler)
                _build_and_step(noisy)
                lab.flush_diagnostics()
            else:
                with lab.diagnostic_handler(handler):
                    _build_and_step(noisy)
        except Boom as e:
            caught.append(e)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert seen == BUILT_AND_STEPPED
    assert [str(e) for e in caught] == ["model type: four_wheel"]
    assert caught[0].__notes__ == [
        "the diagnostic handler raised 2 more times in the same delivery"
    ]
    if delivery == "flush":
        assert lab.set_diagnostic_handler(None) is handler
    _build_and_step(noisy)
    assert capfd.readouterr().out == "model type: four_wheel\nWarning\nWarning\n"


def test_a_raising_handler_after_a_call_goes_to_the_unraisable_hook(noisy, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    seen = []
    handler = _raising(seen)
    with lab.diagnostic_handler(handler):
        sim = velora.Simulator(noisy)
        sim.simTimeStep(velora.Input())
        survived = True
    assert survived and seen == ["model type: four_wheel", "Warning"]
    assert [(type(r.exc_value), str(r.exc_value), r.object) for r in reported] == [
        (Boom, "model type: four_wheel", handler),
        (Boom, "Warning", handler),
    ]


def test_a_handler_must_be_callable():
    with pytest.raises(TypeError, match="handler: expected a callable taking one str, or None"):
        lab.set_diagnostic_handler("stdout")


def test_a_handler_left_installed_at_exit(noisy, tmp_path):
    """At exit the queued lines reach the handler and nothing outlives the interpreter, with a
    simulator still stepping on a daemon thread."""
    script = textwrap.dedent(
        """
        import sys, threading, velora, velora_lab

        paths = velora.PathToJson(*sys.argv[1:7])
        velora_lab.set_diagnostic_handler(lambda line: sys.stderr.write("got " + line + "\\n"))
        sim = velora.Simulator(paths)
        other = velora.Simulator(paths)

        def forever():
            while True:
                other.simTimeStep(velora.Input())

        threading.Thread(target=forever, daemon=True).start()
        t = threading.Thread(target=sim.simTimeStep, args=(velora.Input(),))
        t.start()
        t.join()
        """
    )
    args = [
        noisy.simulation_path,
        noisy.model_path,
        noisy.track_path,
        noisy.sensor_path,
        noisy.controller_path,
        noisy.slam_path,
    ]
    run = subprocess.run(
        [sys.executable, "-c", script] + args, capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    got = run.stderr.splitlines()
    assert got[:2] == ["got model type: four_wheel", "got model type: four_wheel"]
    assert set(got[2:]) == {"got Warning"}
