#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A bounded run of the extractProxyFromUrl fuzzer (built by the asan-ubsan
# preset). Any crash, sanitizer report or disagreement with the reference
# reading fails the stage and leaves the input under the work folder.
set -euo pipefail
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan --target proxy_list_fuzzer
fuzzer=build/asan-ubsan/fuzz/proxy_list_fuzzer
work=build/asan-ubsan/fuzz/run
rm -rf "${work}"
mkdir -p "${work}/corpus"
# New inputs go to the first folder, so the seed corpus in the tree stays as it is.
if ! "${fuzzer}" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix="${work}/" "${work}/corpus" fuzz/corpus >"${work}/log" 2>&1; then
  tail -n 60 "${work}/log"
  echo "fuzzing failed; inputs: $(ls "${work}"/crash-* "${work}"/leak-* "${work}"/timeout-* \
    "${work}"/oom-* 2>/dev/null | tr '\n' ' ')"
  exit 1
fi
grep -E '^(Done|stat::)' "${work}/log"
