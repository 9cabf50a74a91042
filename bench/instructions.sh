#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instruction counts per call of the parser, the cached lookup and the PAC
# engine's host side, from callgrind, against the committed budget
# bench/instruction_budget.txt.
#
#   bench/instructions.sh check    build, count, fail when a count exceeds its budget by more than 5%
#                                  (10% for a cold start, whose count moves with timing)
#   bench/instructions.sh update   build, count, write the budget from these counts
#   bench/instructions.sh show     build, count, print the table only
#
# Both release builds are counted: the release preset (-O3) and release-debian (Debian's
# -O2 and hardening flags), each with g++ in build/instructions/<preset> (or under
# $INSTRUCTIONS_BUILD_DIR). Counts are exact for one binary on one machine, but another
# compiler version, standard library or processor (the AVX2 search is chosen at run time,
# and so are glibc's string functions) changes them: the budget is CI's, Debian 12 with
# g++ 12 on an x86-64 processor with AVX2. Floors are printed beside the library's counts
# and are not budgeted.
#
# The PAC rows (pac/*) count the host process only, the helper running natively
# beside it: a warm Engine::evaluate, and a cold start (load, first evaluation,
# destruction). The program runs on one processor (taskset), where the engine never
# busy-waits on its socket, and with TZ=UTC: then repeated counts agree within 0.3%.
# The helper's own work cannot be counted this way: under valgrind it cannot enter its
# sandbox (the resource limits valgrind keeps for itself), and confined it could not
# write the counts out.
#
# Exit codes: 0 within budget (or written); 1 a build or tool failure; 2 usage; 3 over
# budget.
set -euo pipefail

cd "$(dirname "$0")/.."
budget=bench/instruction_budget.txt
build_root=${INSTRUCTIONS_BUILD_DIR:-build/instructions}
presets=(release release-debian)
tolerance=5
cold_tolerance=10

usage() {
  echo "usage: $0 check|update|show" >&2
  exit 2
}
(($# == 1)) || usage
mode=$1
[[ $mode == check || $mode == update || $mode == show ]] || usage

if ! command -v valgrind >/dev/null; then
  echo "instructions: valgrind not found (Debian package valgrind)" >&2
  exit 1
fi
if ! command -v taskset >/dev/null; then
  echo "instructions: taskset not found (Debian package util-linux)" >&2
  exit 1
fi

quietly() {
  local output
  if ! output=$("$@" 2>&1); then
    echo "$output" >&2
    echo "instructions: failed: $*" >&2
    exit 1
  fi
}

# The first processor this shell may run on (a container may not offer processor 0).
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<preset> <workload> <instructions per call>" for every workload, floors included.
counts=$work/counts
: >"$counts"
for preset in "${presets[@]}"; do
  build_dir=$build_root/$preset
  quietly cmake --preset "$preset" -B "$build_dir" -DCMAKE_CXX_COMPILER=g++ \
    -DQVWEBPROXY_BUILD_TESTS=OFF -DQVWEBPROXY_BUILD_TOOLS=OFF -DQVWEBPROXY_BUILD_EXAMPLES=OFF \
    -DQVWEBPROXY_BUILD_FUZZERS=OFF -DQVWEBPROXY_BUILD_BENCH=ON \
    -DQVWEBPROXY_INSTRUCTIONS_NO_PAC=OFF
  quietly cmake --build "$build_dir" --target qvwebproxy_instructions webproxy-pac-helper
  out=$work/$preset
  mkdir "$out"
  if ! TZ=UTC taskset -c "$cpu" valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$out/callgrind" \
    "$build_dir/bench/qvwebproxy_instructions" >"$out/calls" 2>"$out/log"; then
    cat "$out/log" >&2
    echo "instructions: the count under callgrind failed ($preset)" >&2
    exit 1
  fi
  # One dump per workload, numbered in the order the program printed them.
  awk -v preset="$preset" -v dir="$out" '
    {
      file = dir "/callgrind." NR
      total = ""
      while ((getline line < file) > 0) {
        if (line ~ /^desc: Trigger: Client Request: /) {
          sub(/^desc: Trigger: Client Request: /, "", line)
          if (line != $1) { print "instructions: " file " holds " line ", not " $1 > "/dev/stderr"; exit 1 }
        }
        if (line ~ /^totals: /) total = substr(line, 9)
      }
      close(file)
      if (total == "") { print "instructions: no totals in " file > "/dev/stderr"; exit 1 }
      printf "%s %s %.1f\n", preset, $1, total / $2
    }' "$out/calls" >>"$counts"
done

if [[ $mode == update ]]; then
  {
    echo "# SPDX-License-Identifier: MIT"
    echo "# Instructions per call under callgrind (bench/instructions.sh), the most each may"
    echo "# grow to before CI fails is 5% more, or the percentage in a fourth column. Changed on"
    echo "# purpose only: bench/instructions.sh update. Measured with Debian 12's g++ 12 on x86-64"
    echo "# with AVX2; other toolchains count otherwise."
    echo "# preset workload instructions-per-call [tolerance-percent]"
    # A cold start waits for a process starting beside it, in as many rounds as that takes:
    # its count moves by up to 2% from run to run, the others' by 0.1% at most.
    awk '$2 ~ /\/(floor|map_find)$/ { next } $2 ~ /^pac\/cold/ { print $0, '"$cold_tolerance"'; next } 1' \
      "$counts"
  } >"$budget"
  echo "instructions: wrote $budget"
fi

[[ -f $budget ]] || { echo "instructions: $budget is missing (bench/instructions.sh update writes it)" >&2; exit 1; }

# The table: every library row with its budget and its floor.
awk -v tolerance="$tolerance" -v mode="$mode" '
  FNR == NR {
    if ($0 !~ /^#/ && (NF == 3 || NF == 4)) { budget[$1 " " $2] = $3; allowed[$1 " " $2] = NF == 4 ? $4 : tolerance }
    next
  }
  {
    key = $1 " " $2
    if ($2 ~ /\/(floor|map_find)$/) { of = $2; sub(/\/[^\/]+$/, "", of); floor[$1 " " of] = $3; next }
    order[++n] = key
    count[key] = $3
  }
  END {
    printf "%-15s %-38s %12s %12s %8s %12s %7s  %s\n", "preset", "workload", "budget", "measured", "change", "floor", "ratio", ""
    over = 0
    for (i = 1; i <= n; ++i) {
      key = order[i]
      split(key, part, " ")
      b = (key in budget) ? budget[key] : ""
      change = b != "" ? sprintf("%+.1f%%", (count[key] / b - 1) * 100) : "-"
      verdict = ""
      if (mode == "check") {
        if (b == "") { verdict = "NO BUDGET"; ++over }
        else if (count[key] > b * (1 + allowed[key] / 100)) { verdict = "OVER BUDGET (+" allowed[key] "%)"; ++over }
      }
      f = (key in floor) ? floor[key] : ""
      printf "%-15s %-38s %12s %12.1f %8s %12s %7s  %s\n", part[1], part[2], b == "" ? "-" : b, count[key], change,
             f == "" ? "-" : f, f == "" ? "-" : sprintf("%.2fx", count[key] / f), verdict
    }
    for (key in budget) if (!(key in count)) { printf "instructions: %s is in the budget but was not counted\n", key; ++over }
    exit over > 0 ? 3 : 0
  }' "$budget" "$counts" || status=$?

if ((${status:-0} == 3)); then
  echo "instructions: over budget (more than its tolerance against $budget, see above)." >&2
  echo "instructions: if the cost is meant, run bench/instructions.sh update and commit the budget." >&2
  exit 3
elif ((${status:-0} != 0)); then
  exit 1
fi
[[ $mode == check ]] && echo "instructions: every count within its tolerance of $budget"
exit 0
