"""Ctrl-C at any moment of ``velora drive``: the first one keeps a complete log, the summary
and the picture of what was driven; a second one stops at once and never leaves a torn file.

The interrupts are sent by the process to itself at chosen points (while driving, while the
log is written, while the picture is drawn), so each case is the same on every run.
"""

import os
import signal

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("velora")
pytest.importorskip("matplotlib")

from velora_lab import _files, cli, plot, runlog  # noqa: E402
from velora_lab.cli import drive as drive_command  # noqa: E402
from velora_lab.runlog import load_log, replay  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


def _sigint(times):
    for _ in range(times):
        os.kill(os.getpid(), signal.SIGINT)


@pytest.fixture
def interrupt_at(monkeypatch):
    """``interrupt_at(drive=n, log=n, plot=n)``: n SIGINTs once the first lap is done, once the
    log's temporary file is written (before it takes its name), once the picture's is."""

    def arm(drive=0, log=0, plot_=0):
        real_drive = drive_command.drive
        drive_count = drive

        def interrupted_drive(*args, **kw):
            on_lap = kw["on_lap"]

            def lap(n, t):
                on_lap(n, t)
                _sigint(drive_count)

            kw["on_lap"] = lap
            return real_drive(*args, **kw)

        monkeypatch.setattr(drive_command, "drive", interrupted_drive)

        def atomic(path, write):
            def write_then_interrupt(tmp):
                write(tmp)
                _sigint(log)

            return _files.replace_atomically(path, write_then_interrupt)

        monkeypatch.setattr(runlog, "replace_atomically", atomic)
        real_plot = plot.plot_run

        def plot_run(*args, **kw):
            real_plot(*args, **kw)
            _sigint(plot_)

        monkeypatch.setattr(plot, "plot_run", plot_run)

    return arm


def _drive(tmp_path, capsys, laps=3):
    status = cli.main(
        ["drive", "--track", "oval", "--laps", str(laps), "--seed", "5"]
        + ["--log", "run.npz", "--output", "run.png"]
    )
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "drive, log, plot_, files, stopped",
    [
        (1, 0, 0, ["run.npz", "run.png"], False),  # during the drive: the laps so far are kept
        (0, 1, 0, ["run.npz", "run.png"], False),  # while the log is written: it is finished
        (0, 0, 1, ["run.npz", "run.png"], False),  # while the picture is drawn: it is finished
        (0, 2, 0, [], True),  # twice while the log is written: stops, no log, no torn file
        (1, 1, 0, [], True),  # once driving, again while the log is written: the same
        (0, 0, 2, ["run.npz"], True),  # twice while drawing: the log stays, no picture
        (0, 1, 1, ["run.npz"], True),  # once writing the log, again while drawing
    ],
)
def test_ctrl_c_at_any_point(
    tmp_path, monkeypatch, capsys, interrupt_at, drive, log, plot_, files, stopped
):
    monkeypatch.chdir(tmp_path)
    interrupt_at(drive=drive, log=log, plot_=plot_)
    previous = signal.getsignal(signal.SIGINT)
    status, out, err = _drive(tmp_path, capsys)
    assert signal.getsignal(signal.SIGINT) is previous  # the run's own handler is gone
    assert status == 130, err
    assert "Traceback" not in err
    # Only finished files, under their own names: no temporary file is left behind.
    assert sorted(os.listdir(str(tmp_path))) == files
    # The summary comes before anything is written.
    assert "largest distance from the centre line" in out
    if drive:
        assert "interrupted after" in err
        assert "lap 1: " in out and "lap 2: " not in out
    else:
        assert "lap 3: " in out
    if stopped:
        assert err.strip().splitlines()[-1].startswith("velora drive: stopped")
    if "run.npz" in files:
        assert "log: run.npz" in out
        saved = load_log(str(tmp_path / "run.npz"))
        assert saved.meta["completed"] == (not drive)
        assert saved.meta["interrupted"] == bool(drive)
        assert replay(saved)[0] is None
    if "run.png" in files:
        assert "picture: run.png" in out
        assert (tmp_path / "run.png").read_bytes()[:8] == PNG


def test_an_ignored_sigint_stays_ignored(tmp_path, monkeypatch, capsys):
    # A run started in the background with SIGINT ignored is not made interruptible.
    monkeypatch.chdir(tmp_path)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        status = cli.main(["drive", "--track", "oval", "--laps", "1", "--seed", "5", "--no-plot"])
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)
    assert status == 0, capsys.readouterr().err


@pytest.mark.parametrize("command", ["plot", "replay"])
def test_ctrl_c_while_redrawing_leaves_no_torn_picture(tmp_path, monkeypatch, capsys, command):
    monkeypatch.chdir(tmp_path)
    assert (
        cli.main(
            ["drive", "--track", "oval", "--laps", "1", "--seed", "5"]
            + ["--log", "run.npz", "--no-plot"]
        )
        == 0
    )
    real = plot.plot_log

    def plot_log(*args, **kw):
        real(*args, **kw)
        _sigint(1)

    monkeypatch.setattr(plot, "plot_log", plot_log)
    capsys.readouterr()
    status = cli.main([command, "run.npz", "-o", "again.png"])
    err = capsys.readouterr().err
    assert status == 130
    assert err.strip().splitlines()[-1] == "velora %s: interrupted; again.png not written" % command
    assert sorted(os.listdir(str(tmp_path))) == ["run.npz"]
