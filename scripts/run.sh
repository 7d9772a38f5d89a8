#!/usr/bin/env bash
# Builds the simulated host and runs it: a port configured by command
# records, then simulated client connections through the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run -j "$(nproc 2>/dev/null || echo 4)" --target ostvx_sim
exec build/run/ostvx_sim "$@"
