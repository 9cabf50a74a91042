#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# From the JSON output of qvwebproxy_bench, writes the table of medians and
# same-run ratios and plots the cached lookup time against the cache size.
#
#   bench/report.sh [JSON [DIR [TAG]]]
#
# writes DIR/results.md and DIR/cached_lookup.svg (DIR/results-TAG.md and
# DIR/cached_lookup-TAG.svg with a TAG); by default JSON is bench/results.json
# and DIR is bench. Both are written beside their targets first and moved into
# place only when all of the report succeeded, so a failure leaves the files
# there as they were. A run without cached-lookup rows leaves the plot as it
# was. Needs jq and gnuplot.
set -euo pipefail
json=${1:-bench/results.json}
dir=${2:-$(dirname "$0")}
tag=${3:+-$3}
here=$(dirname "$0")
md=$dir/results$tag.md
svg=$dir/cached_lookup$tag.svg

work=$(mktemp -d "$dir/.report.XXXXXX")
trap 'rm -rf "$work"' EXIT

jq -r -f "$here/report.jq" "$json" >"$work/results.md"

jq -r '([.benchmarks[] | select(.aggregate_name == "median")]) as $medians
       | (if ($medians | length) > 0 then $medians
          else [.benchmarks[] | select(.run_type == "iteration")] end)
       | (map({key: .run_name, value: .real_time}) | from_entries) as $m
       | ["1000", "10000", "100000", "1000000"][] as $n | ("cached_lookup/" + $n + "/") as $p
       | select($m[$p + "library"] != null and $m[$p + "map_find"] != null
                and $m[$p + "unordered_find"] != null)
       | "\($n) \($m[$p + "library"]) \($m[$p + "map_find"]) \($m[$p + "unordered_find"])"' \
  "$json" >"$work/data"

plotted=false
if [[ -s $work/data ]]; then
  gnuplot <<GNUPLOT
set terminal svg size 720,440 dynamic font "sans,12"
set output "$work/cached_lookup.svg"
set title "Cached lookup: time per call against cached URLs (median)"
set logscale x 10
set xrange [500:2000000]
set format x "10^{%L}"
set xlabel "cached URLs (log scale)"
set ylabel "ns per lookup"
set yrange [0:*]
set key top left Left reverse
set grid
plot "$work/data" using 1:2 with linespoints lw 2 pt 7 title "ProxyProvider::getProxyListForUrl" noenhanced, \
     "$work/data" using 1:3 with linespoints lw 2 pt 5 dt 2 title "floor: bare std::map find" noenhanced, \
     "$work/data" using 1:4 with linespoints lw 1 pt 9 dt 3 title "reference: std::unordered_map find" noenhanced
GNUPLOT
  plotted=true
fi

mv -f "$work/results.md" "$md"
if $plotted; then
  mv -f "$work/cached_lookup.svg" "$svg"
  echo "wrote $md and $svg"
else
  echo "wrote $md (no cached-lookup rows: $svg left as it was)"
fi
