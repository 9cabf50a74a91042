#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static analysis: clang-tidy with the checks in .clang-tidy (every finding is
# an error) and cppcheck, over everything the asan-ubsan preset compiles: the
# library, tests, tools, examples and the fuzzer.
set -euo pipefail
build=build/asan-ubsan
cmake --preset asan-ubsan >/dev/null
jobs="$(nproc)"
run-clang-tidy -quiet -p "${build}" -j "${jobs}" "^$(pwd)/(src|tests|fuzz|tools|examples)/" >"${build}/clang-tidy.log" 2>&1 ||
  { grep -E -A3 'error:|warning:' "${build}/clang-tidy.log"; echo "clang-tidy found problems"; exit 1; }
echo "clang-tidy: clean"
# Sources generated into the build tree (the helper's embedded caches: megabytes of byte
# arrays) are nobody's code to check, and take cppcheck many minutes: left out of its list.
/usr/bin/python3 - "${build}/compile_commands.json" "$(pwd)/${build}/" \
  >"${build}/cppcheck_commands.json" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
json.dump([e for e in entries if not e["file"].startswith(sys.argv[2])], sys.stdout)
PY
cppcheck --project="${build}/cppcheck_commands.json" --library=googletest \
  --library=.ci/tidy-googletest.cfg --std=c++17 -j "${jobs}" --quiet \
  --enable=warning,performance,portability --inline-suppr --error-exitcode=1
echo "cppcheck: clean"
