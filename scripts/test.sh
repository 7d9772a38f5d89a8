#!/usr/bin/env bash
# Builds twice (warnings as errors, with the benchmarks compiled but not run;
# AddressSanitizer + UndefinedBehaviorSanitizer in a debug build, assertions
# on) and runs every test in both. Then builds the threaded tests (label
# "threaded": the stand-in kernel's, live machine included) with
# ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
for variant in werror sanitize; do
  dir=build/$variant
  # The sanitizer build is a debug build, so the module's assertions run too.
  if [ "$variant" = werror ]; then
    flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXC_WERROR=ON -DEXC_BENCH=ON"
  else
    flags="-DCMAKE_BUILD_TYPE=Debug -DEXC_WERROR=ON -DEXC_SANITIZE=ON"
  fi
  cmake -S . -B "$dir" $flags >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
dir=build/tsan
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXC_WERROR=ON -DEXC_TSAN=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target tests_kernel
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$dir" -j "$jobs" -L threaded --output-on-failure
