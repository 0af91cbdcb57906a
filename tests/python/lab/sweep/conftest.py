"""Fixtures of the sweep tests."""

import pytest
from sweep_support import SMALL, read, write_sweep


@pytest.fixture(scope="module")
def small_rows(tmp_path_factory):
    """The small sweep's rows from one local worker: the reference of the other runs."""
    from velora_lab.sweep import load_sweep, run_sweep

    tmp = tmp_path_factory.mktemp("small")
    out = str(tmp / "ref.csv")
    outcome = run_sweep(load_sweep(write_sweep(tmp, SMALL)), out, workers=1, progress=False)
    assert outcome.written == 8 and not outcome.interrupted
    return read(out)
