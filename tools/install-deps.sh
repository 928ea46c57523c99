#!/usr/bin/env bash
# Installs the Debian packages that the build needs and that are missing (run as root).
set -euo pipefail
# Python 3 with NumPy, Matplotlib, pytest and Hypothesis: the front end in python/ and its tests;
# venv, pip, setuptools and wheel: installing the front end (and the test that installs it).
# pybind11: the front end's extension module.
# GNU parallel, Slurm and MUNGE: the engines of the scans (the Slurm test starts its own
# one-node cluster); Dask's distributed, the scans' Dask engine (its test starts a scheduler and
# workers of its own).
packages=(g++ cmake make pkg-config libeigen3-dev libgtest-dev libbenchmark-dev libsuitesparse-dev
          python3 python3-numpy python3-matplotlib python3-pytest
          python3-hypothesis python3-venv python3-pip python3-setuptools python3-wheel
          pybind11-dev python3-pybind11
          parallel slurm-wlm munge python3-distributed "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" || { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi
