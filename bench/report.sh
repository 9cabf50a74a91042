#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# From the JSON output of qvwebproxy_bench (run with repetitions), writes the
# table of medians and same-run ratios to bench/results.md and plots the cached
# lookup time against the cache size to bench/cached_lookup.svg. Needs jq and
# gnuplot.
set -euo pipefail
json=${1:-bench/results.json}
out=$(dirname "$0")

jq -r -f "$out/report.jq" "$json" >"$out/results.md"

data=$(mktemp)
trap 'rm -f "$data"' EXIT
jq -r '([.benchmarks[] | select(.aggregate_name == "median")]
        | map({key: .run_name, value: .real_time}) | from_entries) as $m
       | ["1000", "10000", "100000", "1000000"][] as $n | ("cached_lookup/" + $n + "/") as $p
       | "\($n) \($m[$p + "library"]) \($m[$p + "map_find"]) \($m[$p + "unordered_find"])"' \
  "$json" >"$data"

gnuplot <<GNUPLOT
set terminal svg size 720,440 dynamic font "sans,12"
set output "$out/cached_lookup.svg"
set title "Cached lookup: time per call against cached URLs (median)"
set logscale x 10
set xrange [500:2000000]
set format x "10^{%L}"
set xlabel "cached URLs (log scale)"
set ylabel "ns per lookup"
set yrange [0:*]
set key top left Left reverse
set grid
plot "$data" using 1:2 with linespoints lw 2 pt 7 title "ProxyProvider::getProxyListForUrl" noenhanced, \
     "$data" using 1:3 with linespoints lw 2 pt 5 dt 2 title "floor: bare std::map find" noenhanced, \
     "$data" using 1:4 with linespoints lw 1 pt 9 dt 3 title "reference: std::unordered_map find" noenhanced
GNUPLOT
echo "wrote $out/results.md and $out/cached_lookup.svg"
