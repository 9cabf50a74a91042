#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A bounded run of the fuzzer of the host's side of the PAC helper protocol (built by the
# asan-ubsan preset). Any crash, sanitizer report or failed round trip fails the stage and
# leaves the input under the work folder.
set -euo pipefail
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan --target pac_protocol_fuzzer
fuzzer=build/asan-ubsan/fuzz/pac_protocol_fuzzer
work=build/asan-ubsan/fuzz/pac-run
rm -rf "${work}"
mkdir -p "${work}/corpus"
if ! "${fuzzer}" -max_total_time="${FUZZ_SECONDS:-45}" -print_final_stats=1 \
    -artifact_prefix="${work}/" "${work}/corpus" fuzz/pac_protocol/corpus >"${work}/log" 2>&1; then
  tail -n 60 "${work}/log"
  echo "fuzzing failed; inputs: $(ls "${work}"/crash-* "${work}"/leak-* "${work}"/timeout-* \
    "${work}"/oom-* 2>/dev/null | tr '\n' ' ')"
  exit 1
fi
grep -E '^(Done|stat::)' "${work}/log"
