#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, starting from the seed corpus and the regression inputs.
# Usage: tools/ci/ci-fuzz.sh [seconds per target]   (default 60; env FUZZ_SECONDS)
# An input that fails is left in build-fuzz/artifacts/; add it to
# tests/fuzz/regress/<target>/ together with the fix so that the ordinary
# test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-${FUZZ_SECONDS:-60}}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXDSP_FUZZ=ON -DVEXDSP_TESTS=OFF \
      -DVEXDSP_SANITIZE=address,undefined
cmake --build build-fuzz --target engine_fuzz fx_fuzz capture_fuzz session_fuzz
# VEXDSP_FUZZ_TAME=1 keeps parameter values in the ranges hosts use (see
# fuzz_input.h); by default every value is fair game.
export VEXDSP_FUZZ_TAME="${VEXDSP_FUZZ_TAME:-0}"
# A render's own cost is bounded inside the engine target (CPU time per
# block); libFuzzer's wall-clock timeout only catches hangs, with room for a
# busy machine.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/artifacts
status=0
for t in engine fx capture session; do
  work="build-fuzz/work/$t"
  mkdir -p "$work"
  len=4096
  t_secs="$secs"
  [ "$t" = capture ] && len=16384  # a few device reads
  if [ "$t" = session ]; then
    len=8192                         # session.json and a few short track files
    [ "$t_secs" -gt 60 ] && t_secs=60  # the deck's reader is small; a minute covers it
  fi
  echo "fuzzing $t for ${t_secs}s"
  if ! build-fuzz/tests/fuzz/${t}_fuzz -max_len=$len -timeout=120 -rss_limit_mb=4096 \
       -max_total_time="$t_secs" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$t-" \
       "$work" "tests/fuzz/corpus/$t" "tests/fuzz/regress/$t" \
       > "build-fuzz/$t.log" 2>&1; then
    status=1
    echo "fuzz target $t failed; input in build-fuzz/artifacts/:"
    grep -E "invariant failed|ERROR|SUMMARY|Test unit written" "build-fuzz/$t.log" | head -20
  fi
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|cov:" "build-fuzz/$t.log" \
    | tail -3 || true
done
exit $status
