#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset, runs the whole benchmark suite with repetitions in
# random interleaving, and turns the medians into bench/results.md (the ratio
# table) and bench/cached_lookup.svg. Extra arguments go to the benchmark
# program, e.g. --benchmark_filter=parse.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target qvwebproxy_bench
./build/release/bench/qvwebproxy_bench \
  --benchmark_repetitions="${REPETITIONS:-10}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=bench/results.json --benchmark_out_format=json "$@"
bench/report.sh bench/results.json
