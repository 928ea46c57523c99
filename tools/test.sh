#!/usr/bin/env bash
# Installs what is missing, builds in Release with the tests (any compiler warning in the
# project's own code fails the build; KELVOR_WERROR=OFF in the environment lets warnings pass)
# and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_BUILD_TESTS=ON -DKELVOR_WERROR="${KELVOR_WERROR:-ON}" >/dev/null
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
