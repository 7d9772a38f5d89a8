#!/usr/bin/env bash
# Builds three flavours and runs every test in each: warnings as errors with
# the benchmarks compiled (not run); a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, assertions on; both with every check of the
# stand-in kernel. Then the release flavour, without the lock checks, so the
# two kinds of build cannot drift apart; the checks' own tests skip there.
# Then the receive handler's fuzz target (clang, libFuzzer): its seed corpus
# and a bounded run of new inputs; a crash or a finding fails the command.
# New inputs go to a scratch directory, findings to build/fuzz.
# Last, the threaded tests (label "threaded": the stand-in kernel's, the
# live machine's, the control socket's and ostvxd's real traffic included)
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 8 ] && jobs=8  # a shared machine
for flavour in werror sanitize release; do
  cmake --preset "$flavour" >/dev/null
  cmake --build "build/$flavour" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$flavour" -j "$jobs" --output-on-failure
done
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! build/fuzz/EXC_ReceiveFuzz -runs=300000 -max_total_time=30 -artifact_prefix=build/fuzz/ \
  "$scratch" fuzz/corpus/receive >build/fuzz/receive.log 2>&1; then
  tail -n 60 build/fuzz/receive.log
  exit 1
fi
tail -n 1 build/fuzz/receive.log
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target tests_kernel tests_tools tests_linux ostvxd ostvxctl live_probe
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$jobs" -L threaded --output-on-failure
