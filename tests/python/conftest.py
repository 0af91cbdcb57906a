"""Fixtures: configuration and track files written to tmp_path, and simulators built from them."""

import pytest
import velora

from support import ConfigFiles


@pytest.fixture
def config(tmp_path):
    return ConfigFiles(tmp_path)


@pytest.fixture
def paths(config):
    return config.paths()


@pytest.fixture
def sim(paths):
    simulator = velora.Simulator(paths)
    simulator.setNoiseSeed(1)
    return simulator
