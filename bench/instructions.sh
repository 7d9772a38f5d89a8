#!/usr/bin/env bash
# Instructions per timed call of one dispatch benchmark, from callgrind:
# only Bench::Timed and what it calls is counted, so the table's set-up is
# not. Every benchmark that the filter names runs once, ITERATIONS times
# round its loop; give a filter that names one.
#   bench/instructions.sh build/release/EXC_DispatchBench \
#       'BM_Established/conns:10000/random:1/level:0' [ITERATIONS]
# A short connection's call is one whole connection (four packets).
set -euo pipefail
bin=$1
filter=$2
iterations=${3:-20000}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
EXC_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind --toggle-collect='*Bench::Timed*' \
  --callgrind-out-file="$out" "$bin" --benchmark_filter="$filter" >/dev/null 2>&1
total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "$filter: $((total / iterations)) instructions per call"
