"""The developer's targets: `make check` is the fast loop from the build directory, `make wheel
PYTHONS=...` needs neither CPython 3.8 nor the test tools, and `make deps` installs nothing when
everything is there. Read from `make -n` and a dependency script run against stand-in package
tools, so nothing is built or installed here."""

import os
import shutil
import stat
import subprocess
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))

if shutil.which("make") is None:
    pytest.skip("make is not installed", allow_module_level=True)


def dry_run(*args):
    proc = subprocess.run(
        ["make", "-n", "-C", REPO] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.replace("\\\n", " ")  # continued lines joined


def test_wheel_for_one_interpreter_needs_neither_python38_nor_test_tools():
    out = dry_run("wheel", "PYTHONS=python3", "PY38=")
    assert "CPython 3.8 not found" not in out  # the look for 3.8 is not even made
    assert "install_deps.sh test" not in out
    assert "install_deps.sh wheel python3\n" in out
    assert "for py in python3; do" in out
    # Without PYTHONS the 3.8 wheel stays, and 3.8 is looked for first.
    default = dry_run("wheel")
    assert default.index("CPython 3.8 not found") < default.index("install_deps.sh wheel")


def test_check_is_lint_one_build_and_the_fast_tests_from_the_build_directory():
    out = dry_run("check")
    assert "ruff check" in out and "clang-format" in out
    builds = [line for line in out.splitlines() if line.startswith("cmake -S")]
    assert len(builds) == 1 and "-DCMAKE_BUILD_TYPE=Release" in builds[0]
    assert "-DVELORA_BUILD_TESTS=ON" in builds[0] and "-DVELORA_BUILD_PYTHON=ON" in builds[0]
    assert "ctest --test-dir build/check" in out
    assert "PYTHONPATH=%s/build/check:%s/python" % (REPO, REPO) in out
    assert '-m pytest -q -m "not slow"' in out
    assert "pip install" not in out


# The builds the test suites run against, and the builds of the product.
TEST_BUILDS = [
    "check",
    "cpp-test",
    "cpp-asan-test",
    "py-test",
    "py38-test",
    "py-asan-test",
    "tsan-test",
]
PRODUCT_BUILDS = [("wheel", "PYTHONS=python3", "PY38="), ("install",), ("typecheck",), ("bench",)]


def builds(out):
    """The configure, install and wheel lines of a dry run: where the option is given or not."""
    return [
        ln
        for ln in out.splitlines()
        if ln.startswith("cmake -S") or " pip install " in ln or " pip wheel " in ln
    ]


@pytest.mark.parametrize("target", TEST_BUILDS)
def test_test_builds_hold_the_tests_vehicle_models(target):
    lines = builds(dry_run(target, "PY38=python3"))
    assert lines
    for line in lines:
        assert (
            "-DVELORA_TEST_MODELS=ON" in line
            or "--config-settings=cmake.define.VELORA_TEST_MODELS=ON" in line
        ), line


@pytest.mark.parametrize("args", PRODUCT_BUILDS, ids=lambda a: a[0])
def test_product_builds_leave_the_tests_vehicle_models_out(args):
    out = dry_run(*args)
    assert builds(out) and "VELORA_TEST_MODELS" not in out
    # Not left to a build directory's cache: every install and wheel sets the option OFF.
    with open(os.path.join(REPO, "pyproject.toml")) as f:
        pyproject = f.read()
    defines = pyproject.split("[tool.scikit-build.cmake.define]", 1)[1].split("\n[", 1)[0]
    assert 'VELORA_TEST_MODELS = "OFF"' in defines


def _stand_in(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


def test_deps_installs_nothing_when_everything_is_present(tmp_path):
    for module in ("pybind11", "scikit_build_core", "numpy", "matplotlib"):
        pytest.importorskip(module)
    calls = tmp_path / "calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # Every Debian package installed; apt-get, sudo and pip only record that they were called.
    _stand_in(str(bin_dir / "dpkg"), "exit 0\n")
    for tool in ("apt-get", "sudo"):
        _stand_in(str(bin_dir / tool), 'echo "%s $*" >> %s\nexit 0\n' % (tool, calls))
    python = str(bin_dir / "python")
    _stand_in(
        python,
        'if [ "$1 $2" = "-m pip" ]; then echo "pip $*" >> %s; exit 0; fi\nexec %s "$@"\n'
        % (calls, sys.executable),
    )
    env = dict(os.environ, PATH=str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.run(
        ["bash", os.path.join(REPO, "tools", "install_deps.sh"), "demo", python],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=env,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert not calls.exists(), calls.read_text()
    assert "everything for 'demo' is present; nothing installed" in proc.stdout
