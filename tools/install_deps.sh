#!/usr/bin/env bash
# Installs what one job of velora needs and nothing else; skips what is already there, so it is
# safe to run twice.
#   tools/install_deps.sh demo PYTHON        build the module and draw the demo
#   tools/install_deps.sh test PYTHON PY38   every test suite, on both interpreters, and the wheels
#   tools/install_deps.sh wheel PYTHON...     build wheels for these interpreters (the first also
#                                             repairs them with auditwheel); no test tools
# What is already present is found by one local look (dpkg, and each interpreter asked whether
# it can import the modules): then nothing is installed and the network is not touched.
set -euo pipefail
# Installing as root into these interpreters is what the job asks for; no advice needed.
export PIP_ROOT_USER_ACTION=ignore

job=${1:-}
py=${2:-}
py38=${3:-}
case "$job" in
  demo | test | wheel) ;;
  *)
    echo "usage: $0 demo|test PYTHON [PY38] | wheel PYTHON..." >&2
    exit 2
    ;;
esac
[ -n "$py" ] || { echo "$0: no Python interpreter given" >&2; exit 2; }
if [ "$job" = wheel ]; then
  shift
  wheel_pythons=("$@")
fi

# Debian packages. The demo builds the module: compiler, CMake, Eigen and nlohmann JSON.
apt_packages=(build-essential cmake libeigen3-dev nlohmann-json3-dev)
if [ "$job" = test ]; then
  # C++ tests and benchmarks, the C++ lint, and valgrind for the benchmarks' instruction counts.
  apt_packages+=(libgtest-dev libbenchmark-dev clang-format clang-14 libclang-rt-14-dev valgrind)
fi

installed=""
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  installed=1
fi

pip_install() {
  local interpreter=$1
  shift
  "$interpreter" -m pip install -q --disable-pip-version-check "$@"
  installed=1
}

# Says so when the one look found everything there.
finish() {
  [ -n "$installed" ] || echo "$0: everything for '$job' is present; nothing installed"
  exit 0
}

# Whether an interpreter can import every module named (found, not imported: quick). A module
# written name<3.11 is needed only below that version, name>=3.10 only from it.
has_modules() {
  local interpreter=$1
  shift
  "$interpreter" -c '
import importlib.util
import sys

for spec in sys.argv[1:]:
    name, _, below = spec.partition("<")
    if below and sys.version_info[:2] >= tuple(map(int, below.split("."))):
        continue
    name, _, since = name.partition(">=")
    if since and sys.version_info[:2] < tuple(map(int, since.split("."))):
        continue
    if importlib.util.find_spec(name) is None:
        sys.exit(1)
' "$@" 2>/dev/null
}

# Building the module without build isolation lets `pip install .` and `make wheel` share one
# build directory per interpreter, so it needs the build backend in the interpreter itself.
build_packages=("pybind11>=2.11" "scikit-build-core>=0.10")
build_modules=(pybind11 scikit_build_core)
if [ "$job" = wheel ]; then
  for interpreter in "${wheel_pythons[@]}"; do
    extra=()
    [ "$interpreter" = "$py" ] && extra=(auditwheel)
    has_modules "$interpreter" "${build_modules[@]}" "${extra[@]}" ||
      pip_install "$interpreter" "${build_packages[@]}" "${extra[@]}"
  done
  finish
fi
demo_modules=("${build_modules[@]}" numpy matplotlib)
has_modules "$py" "${demo_modules[@]}" || pip_install "$py" "${build_packages[@]}" numpy matplotlib
[ "$job" = demo ] && finish

# The Gymnasium environments and their frames (the last Gymnasium for CPython 3.8 is 1.1).
gym_packages=(Pillow "gymnasium>=1.1,<1.2; python_version < '3.10'"
  "gymnasium>=1.1,<2; python_version >= '3.10'")
# PettingZoo races: its last release for CPython 3.8 is 1.24.3.
race_packages=("pettingzoo>=1.24.3,<1.25; python_version < '3.9'"
  "pettingzoo>=1.24.3; python_version >= '3.9'")
# Sweeps: TOML files before 3.11 (tomllib), progress bars, Parquet results, and Ray where it
# exists (>= 3.10).
sweep_packages=(tqdm pyarrow "tomli>=1.1; python_version < '3.11'" "ray>=2.9; python_version >= '3.10'")
# mypy (with stubtest) checks the types on the test interpreter only.
# Atheris fuzzes the records' restore path through the extension on the test interpreter.
test_modules=(pytest hypothesis PIL gymnasium pettingzoo tqdm pyarrow "tomli<3.11")
if ! has_modules "$py" "${test_modules[@]}" atheris ruff mypy auditwheel "ray>=3.10"; then
  pip_install "$py" pytest hypothesis atheris ruff mypy auditwheel "${gym_packages[@]}" \
    "${race_packages[@]}" "${sweep_packages[@]}"
fi
if [ -n "$py38" ] && ! has_modules "$py38" "${demo_modules[@]}" "${test_modules[@]}"; then
  pip_install "$py38" "${build_packages[@]}" numpy matplotlib pytest hypothesis \
    "${gym_packages[@]}" "${race_packages[@]}" "${sweep_packages[@]}"
fi

# The wheel check installs with --no-index: the distribution's requirements (numpy, ...) come from
# this local directory instead, as wheels for each interpreter.
root="$(cd "$(dirname "$0")/.." && pwd)"
wheelhouse="$root/build/wheelhouse"
mkdir -p "$wheelhouse"
mapfile -t requirements < <("$py" -c '
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["dependencies"]))
' "$root/pyproject.toml")
for interpreter in "$py" $py38; do
  stamp="$wheelhouse/.$("$interpreter" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
  if [ "$(cat "$stamp" 2>/dev/null)" != "${requirements[*]}" ]; then
    "$interpreter" -m pip download -q --disable-pip-version-check --only-binary=:all: \
      -d "$wheelhouse" "${requirements[@]}"
    echo "${requirements[*]}" >"$stamp"
    installed=1
  fi
done
finish
