#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs the PAC benchmarks (the engine beside pacparser and the
# floor) with repetitions in random interleaving, writing bench/pac_results.json. The long runs
# (a million evaluations on one engine, 100,000 on pacparser) run once, into
# bench/pac_long_results.json. Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target qvwebproxy_pac_bench webproxy-pac-helper
bench=./build/release/bench/qvwebproxy_pac_bench
"$bench" --benchmark_filter='warm|floor|cold' \
  --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=bench/pac_results.json --benchmark_out_format=json "$@"
"$bench" --benchmark_filter='long' \
  --benchmark_out=bench/pac_long_results.json --benchmark_out_format=json "$@"
