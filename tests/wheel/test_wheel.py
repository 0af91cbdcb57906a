"""The wheels in dist/, each installed into a fresh virtual environment without an index.

Only dist/ and build/wheelhouse (numpy, fetched by `make deps`) are offered to pip, and no
source: a wheel that would need a compiler fails to install, one that needs a library the
machine lacks fails to import, and one that lacks its data files fails to drive.
"""

import os
import re
import subprocess
import sys
import zipfile

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
DIST = os.path.join(REPO, "dist")
WHEELHOUSE = os.path.join(REPO, "build", "wheelhouse")
PYTHONS = os.environ.get("VELORA_WHEEL_PYTHONS", sys.executable).split()


def _version():
    with open(os.path.join(REPO, "pyproject.toml"), encoding="utf-8") as f:
        return re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.MULTILINE).group(1)


def _tag(python):
    return subprocess.check_output(
        [python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"],
        universal_newlines=True,
    ).strip()


def _run(args, cwd, check=True):
    # Nothing of the source tree may leak in: no PYTHONPATH, no examples directory.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELORA_EXAMPLES")}
    proc = subprocess.run(
        args,
        cwd=str(cwd),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=600,
    )
    if check:
        assert proc.returncode == 0, "%s\n%s%s" % (" ".join(args), proc.stdout, proc.stderr)
    return proc


class Installed:
    def __init__(self, wheel, venv, cwd):
        self.wheel, self.venv, self.cwd = wheel, venv, cwd
        self.python = os.path.join(venv, "bin", "python")
        self.velora = os.path.join(venv, "bin", "velora")

    def run(self, *args, check=True):
        return _run(list(args), self.cwd, check)


@pytest.fixture(scope="module", params=PYTHONS)
def installed(request, tmp_path_factory):
    python = request.param
    tag = _tag(python)
    wheels = sorted(
        w
        for w in (os.listdir(DIST) if os.path.isdir(DIST) else [])
        if w.startswith("velora_sim-") and "-%s-%s-" % (tag, tag) in w
    )
    assert len(wheels) == 1, "expected one %s wheel in dist/ (make wheel), found %s" % (tag, wheels)
    venv = str(tmp_path_factory.mktemp("venv-" + tag))
    cwd = tmp_path_factory.mktemp("run-" + tag)
    _run([python, "-m", "venv", venv], cwd)
    _run(
        [
            os.path.join(venv, "bin", "python"),
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "--no-index",
            "--only-binary=:all:",
            "--find-links",
            DIST,
            "--find-links",
            WHEELHOUSE,
            "velora-sim==" + _version(),
        ],
        cwd,
    )
    return Installed(os.path.join(DIST, wheels[0]), venv, cwd)


def test_wheel_is_manylinux_and_holds_the_packages(installed):
    name = os.path.basename(installed.wheel)
    assert re.fullmatch(
        r"velora_sim-%s-(cp3\d+)-\1-manylinux_2_\d+_x86_64(\.manylinux\w+)*\.whl"
        % re.escape(_version()),
        name,
    ), name
    with zipfile.ZipFile(installed.wheel) as z:
        files = set(z.namelist())
    for required in (
        "velora-stubs/__init__.pyi",
        "velora_lab/py.typed",
        "velora_lab/cli/__init__.py",
        "velora_lab/examples/simulation.json",
        "velora_lab/examples/tracks/circuit.json",
    ):
        assert required in files
    # Every extension module of the wheel loads from the environment, not from the tree.
    modules = sorted(
        f.split(".")[0].replace("/", ".") for f in files if f.endswith(".so") and ".libs/" not in f
    )
    assert "velora" in modules
    out = installed.run(
        installed.python,
        "-c",
        "import importlib, sys\nfor m in sys.argv[1:]: print(importlib.import_module(m).__file__)",
        *modules,
    ).stdout.split()
    assert len(out) == len(modules)
    assert all(f.startswith(installed.venv) for f in out), out


def test_version_reaches_the_console_script(installed):
    version = _version()
    assert installed.run(installed.velora, "--version").stdout.strip() == "velora " + version
    out = installed.run(
        installed.python,
        "-c",
        "import importlib.metadata as m, velora_lab; "
        "print(m.version('velora-sim'), velora_lab.__version__)",
    ).stdout.split()
    assert out == [version, version]


def test_drives_a_lap_from_the_bundled_files(installed):
    proc = installed.run(installed.velora, "drive", "--laps", "1", "--no-plot", "--seed", "1")
    lines = proc.stdout.splitlines()
    assert "circuit.json" in lines[0] and "seed 1" in lines[0]
    assert any(ln.startswith("lap 1: ") for ln in lines), proc.stdout
    # Standard error carries only the progress lines of a slow run.
    assert all(ln.startswith("  ... ") for ln in proc.stderr.splitlines()), proc.stderr


def test_holds_only_the_products_models(installed):
    # The tests' vehicle models are built into test builds only (VELORA_TEST_MODELS).
    out = installed.run(
        installed.python, "-c", "from velora_lab import _native; print(*_native.models())"
    ).stdout.split()
    assert out == ["bicycle", "four_wheel"]
