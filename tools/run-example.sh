#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the shipped example (10 days under a
# 12:12 light-dark schedule with ode45) in a scratch copy: the program deletes its inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)"
work=${1:-/tmp/kelvor_example}
rm -rf "$work"
cp -r "$root/examples/lightdark" "$work"
(cd "$work" && "$root/build/kelvor_03" kelvor_03 240)
echo "The run's outputs are in $work: Time.txt (hours), Data.txt (the 83 states in state order), LD.txt (light)."
ls -l "$work"
