#!/usr/bin/env bash
# Installs what building and testing velora needs; does nothing that is already there.
set -euo pipefail

apt_packages=(build-essential cmake libeigen3-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev clang-format)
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

# Python packages for each interpreter given on the command line.
for py in "$@"; do
  [ -n "$py" ] || continue
  "$py" -m pip install -q --disable-pip-version-check \
    "pybind11>=2.11" "scikit-build-core>=0.10" pytest numpy matplotlib ruff
  # The Gymnasium environments and their frames (the last Gymnasium for CPython 3.8 is 1.1).
  "$py" -m pip install -q --disable-pip-version-check Pillow \
    "gymnasium>=1.1,<1.2; python_version < '3.10'" "gymnasium>=1.1,<2; python_version >= '3.10'"
  # Sweeps: TOML files before 3.11 (tomllib), progress bars, and Ray where it exists (>= 3.10).
  "$py" -m pip install -q --disable-pip-version-check tqdm \
    "tomli>=1.1; python_version < '3.11'" "ray>=2.9; python_version >= '3.10'"
done
