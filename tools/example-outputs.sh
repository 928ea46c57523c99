#!/usr/bin/env bash
# The shipped example's outputs under every method, to show that a change leaves them unchanged:
#   tools/example-outputs.sh write PROGRAM DIR   runs the example (10 days, examples/lightdark)
#       with each integrator, and a bvp4c search seeded from the entrained day 240-264 h of an
#       ode45 run, leaving each run's outputs in DIR/<method>/
#   tools/example-outputs.sh compare DIR_A DIR_B   compares two such folders byte for byte
#       (exit status 0 when every file is the same)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
integrators=(ode45 ode23 ode113 ode23s ode23t ode23tb ode15s)

settings() {
  sed "s/^solver=.*/solver=$1/" "$root/examples/lightdark/Settings.txt"
}

# A copy of the example in DIR with the given Settings.txt text.
prepare_case() {
  local dir=$1 settings_text=$2
  rm -rf "$dir"
  cp -r "$root/examples/lightdark" "$dir"
  printf '%s\n' "$settings_text" >"$dir/Settings.txt"
}

# Runs the program in DIR for the given hours; a failure's status is kept with the outputs.
run_in() {
  local program=$1 dir=$2 hours=$3 status=0
  (cd "$dir" && "$program" kelvor_03 "$hours") || status=$?
  [ "$status" -eq 0 ] || echo "exit status $status" >"$dir/exit_status"
}

# The seed of the search: the rows of an ode45 run of 264 h from 240 h on.
write_seed() {
  local from=$1 into=$2
  paste "$from/Time.txt" "$from/Data.txt" | awk -F'\t' -v time="$into/Time.txt" -v data="$into/Data.txt" '
    $1 + 0 >= 240 { print $1 > time; sub(/^[^\t]*\t/, ""); print > data }'
}

write_outputs() {
  local program out
  program=$(realpath "$1")
  out=$2
  mkdir -p "$out"
  for method in "${integrators[@]}"; do
    prepare_case "$out/$method" "$(settings "$method")"
    run_in "$program" "$out/$method" 240
  done
  local seed_run
  seed_run=$(mktemp -d)
  prepare_case "$seed_run" "$(settings ode45)"
  run_in "$program" "$seed_run" 264
  prepare_case "$out/bvp4c" "$(printf 'solver=bvp4c\nNMax=20000')"
  write_seed "$seed_run" "$out/bvp4c"
  run_in "$program" "$out/bvp4c" 264
  rm -rf "$seed_run"
}

case ${1:-} in
  write) write_outputs "$2" "$3" ;;
  compare) diff -r --brief "$2" "$3" && echo "identical: every file of $2 and $3" ;;
  *) sed -n '2,7p' "$0" >&2; exit 2 ;;
esac
