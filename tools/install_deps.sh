#!/usr/bin/env bash
# Installs what one job of velora needs and nothing else; skips what is already there, so it is
# safe to run twice.
#   tools/install_deps.sh demo PYTHON        build the module and draw the demo
#   tools/install_deps.sh test PYTHON PY38   every test suite, on both interpreters, and the wheels
set -euo pipefail
# Installing as root into these interpreters is what the job asks for; no advice needed.
export PIP_ROOT_USER_ACTION=ignore

job=${1:-}
py=${2:-}
py38=${3:-}
case "$job" in
  demo | test) ;;
  *)
    echo "usage: $0 demo|test PYTHON [PY38]" >&2
    exit 2
    ;;
esac
[ -n "$py" ] || { echo "$0: no Python interpreter given" >&2; exit 2; }

# Debian packages. The demo builds the module: compiler, CMake, Eigen and nlohmann JSON.
apt_packages=(build-essential cmake libeigen3-dev nlohmann-json3-dev)
if [ "$job" = test ]; then
  # C++ tests and benchmarks, the C++ lint, and valgrind for the benchmarks' instruction counts.
  apt_packages+=(libgtest-dev libbenchmark-dev clang-format clang-14 libclang-rt-14-dev valgrind)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

pip_install() {
  local interpreter=$1
  shift
  "$interpreter" -m pip install -q --disable-pip-version-check "$@"
}

# Building the module without build isolation lets `pip install .` and `make wheel` share one
# build directory per interpreter, so it needs the build backend in the interpreter itself.
build_packages=("pybind11>=2.11" "scikit-build-core>=0.10")
pip_install "$py" "${build_packages[@]}" numpy matplotlib
[ "$job" = demo ] && exit 0

# The Gymnasium environments and their frames (the last Gymnasium for CPython 3.8 is 1.1).
gym_packages=(Pillow "gymnasium>=1.1,<1.2; python_version < '3.10'"
  "gymnasium>=1.1,<2; python_version >= '3.10'")
# Sweeps: TOML files before 3.11 (tomllib), progress bars, Parquet results, and Ray where it
# exists (>= 3.10).
sweep_packages=(tqdm pyarrow "tomli>=1.1; python_version < '3.11'" "ray>=2.9; python_version >= '3.10'")
# mypy (with stubtest) checks the types on the test interpreter only.
# Atheris fuzzes the records' restore path through the extension on the test interpreter.
pip_install "$py" pytest hypothesis atheris ruff mypy auditwheel "${gym_packages[@]}" \
  "${sweep_packages[@]}"
if [ -n "$py38" ]; then
  pip_install "$py38" "${build_packages[@]}" numpy matplotlib pytest hypothesis "${gym_packages[@]}" \
    "${sweep_packages[@]}"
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
  fi
done
