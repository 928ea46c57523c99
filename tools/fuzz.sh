#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a bounded time: tools/fuzz.sh [seconds-per-target] [target...]; 0 seconds replays the
# seed corpora only. Each target starts
# from its seed corpus in fuzz/corpus/<target>/ and keeps what it learns in the build directory;
# a crash, hang, leak or sanitizer report is saved under build-fuzz/findings/<target>/ and makes
# the script fail. A compiler warning in the project's code fails the build (KELVOR_WERROR=OFF in
# the environment lets it pass). Installs clang and its runtime first when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${KELVOR_FUZZ_BUILD:-$root/build-fuzz}

bash "$root/tools/install-deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_FUZZ=ON \
  -DKELVOR_BUILD_TESTS=OFF -DKELVOR_SANITIZE=address,undefined -DKELVOR_WERROR="${KELVOR_WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/findings/$t.log"
  # The whole-run inputs hold several files (the example's states alone are 1.7 kB).
  max_len=4096
  [ "$t" = whole_run ] && max_len=16384
  # 0 seconds: replay the seed corpus once, without mutating it (what CI does, so that its
  # verdict depends on the code alone).
  if [ "$seconds" = 0 ]; then budget=(-runs=0); echo "== fuzz_$t over its seed corpus"
  else budget=(-max_total_time="$seconds"); echo "== fuzz_$t for ${seconds}s"; fi
  if "$build/fuzz/fuzz_$t" "${budget[@]}" -timeout=60 -rss_limit_mb=4096 -max_len=$max_len \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 || true
  else
    echo "fuzz_$t found a fault: see $log and $findings/"
    grep -E 'ERROR|runtime error|property broken|deadly signal|Timeout|the run ' "$log" | head -5 || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "faults found by: ${failed[*]}"
  exit 1
fi
echo "no faults found in ${#targets[@]} targets, ${seconds}s each"
