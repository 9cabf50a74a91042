#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/report.sh on partial runs, in a scratch folder: a one-repetition run
# reports its single measurements, a run without cached-lookup rows leaves the
# plot alone, and a report that fails leaves both files as they were.
set -euo pipefail
report=$(dirname "$0")/report.sh
fixture=$(dirname "$0")/testdata/one_repetition.json
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "report_test: $*" >&2
  exit 1
}
reset() {
  echo "committed table" >"$dir/results.md"
  echo "committed plot" >"$dir/cached_lookup.svg"
}

# One repetition: single measurements, parser rows filled in, missing rows "-".
reset
"$report" "$fixture" "$dir" >/dev/null || fail "one-repetition run: the report failed"
grep -q '^One repetition' "$dir/results.md" || fail "one-repetition run: no note on the source"
grep -Eq '^\| 3 entries, first applies \| [0-9.]+ \| [0-9.]+ \| \*\*[0-9.]+x\*\*' "$dir/results.md" ||
  fail "one-repetition run: the first parser row has no figures"
grep -q '^| 2,000 entries, last applies | - | - |' "$dir/results.md" ||
  fail "one-repetition run: a workload that did not run is not shown as -"
grep -q '<svg' "$dir/cached_lookup.svg" || fail "one-repetition run: the plot was not drawn"
ls -A "$dir" | grep -q '^\.report' && fail "temporary files left behind"

# No cached-lookup rows: the table is written, the plot left as it was.
reset
jq '.benchmarks |= map(select(.name | startswith("parse/")))' "$fixture" >"$dir/parse.json"
"$report" "$dir/parse.json" "$dir" >/dev/null || fail "parser-only run: the report failed"
grep -q '^| 3 entries, first applies | [0-9]' "$dir/results.md" || fail "parser-only run: no table"
[[ $(cat "$dir/cached_lookup.svg") == "committed plot" ]] || fail "parser-only run: the plot changed"

# A broken file: the report fails and changes nothing.
reset
head -c 200 "$fixture" >"$dir/broken.json"
if "$report" "$dir/broken.json" "$dir" >/dev/null 2>&1; then fail "broken input: the report succeeded"; fi
[[ $(cat "$dir/results.md") == "committed table" ]] || fail "broken input: the table changed"
[[ $(cat "$dir/cached_lookup.svg") == "committed plot" ]] || fail "broken input: the plot changed"
ls -A "$dir" | grep -q '^\.report' && fail "temporary files left behind"
echo "report_test: passed"
