#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a release preset, runs the whole benchmark suite with repetitions in
# random interleaving, and turns the medians into the ratio table and the
# cached-lookup plot (bench/report.sh).
#
#   bench/run.sh [--preset release|release-debian] [benchmark arguments]
#
# The release preset writes bench/results.json, bench/results.md and
# bench/cached_lookup.svg; another preset writes results-<preset>.json and so
# on. Everything goes to temporary files first and replaces the committed ones
# only when the run and its report succeed; a partial run (a
# --benchmark_filter, or REPETITIONS=1) reports what it has. Further arguments
# go to the benchmark program, e.g. --benchmark_filter=parse.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=release
if [[ ${1:-} == --preset ]]; then
  preset=${2:?--preset needs a name}
  shift 2
fi
tag=
[[ $preset == release ]] || tag=$preset

# The release-debian preset spells out Debian's flags; say so when this
# machine's dpkg-buildflags have moved on.
if [[ $preset == release-debian ]] && command -v dpkg-buildflags >/dev/null; then
  wanted="$(dpkg-buildflags --get CXXFLAGS | sed "s|-ffile-prefix-map=[^ ]*|-ffile-prefix-map=$PWD=.|") $(dpkg-buildflags --get CPPFLAGS)"
  have=$(cmake --preset release-debian -N 2>/dev/null | sed -n 's/^ *CMAKE_CXX_FLAGS="\(.*\)"$/\1/p')
  have=${have//\$\{sourceDir\}/$PWD}
  if [[ -n $have && $(tr -s ' ' <<<"$wanted" | xargs) != $(xargs <<<"$have") ]]; then
    echo "run.sh: warning: dpkg-buildflags now give: $wanted" >&2
    echo "run.sh: warning: the release-debian preset has: $have" >&2
  fi
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target qvwebproxy_bench
json=bench/results${tag:+-$tag}.json
partial=$(mktemp bench/.results.XXXXXX)
trap 'rm -f "$partial"' EXIT
"./build/$preset/bench/qvwebproxy_bench" \
  --benchmark_repetitions="${REPETITIONS:-10}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$partial" --benchmark_out_format=json "$@"
bench/report.sh "$partial" bench "$tag"
mv -f "$partial" "$json"
echo "wrote $json"
