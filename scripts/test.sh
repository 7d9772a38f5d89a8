#!/usr/bin/env bash
# Builds twice (warnings as errors, with the benchmarks compiled but not run;
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
for variant in werror sanitize; do
  dir=build/$variant
  if [ "$variant" = werror ]; then flags="-DEXC_WERROR=ON -DEXC_BENCH=ON"; else flags="-DEXC_WERROR=ON -DEXC_SANITIZE=ON"; fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
