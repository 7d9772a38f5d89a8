#!/usr/bin/env bash
# Builds the simulated host in the release flavour and runs it: a port
# configured by command records, then simulated client connections through
# the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset release >/dev/null
cmake --build build/release -j "$jobs" --target ostvx_sim
exec build/release/ostvx_sim "$@"
