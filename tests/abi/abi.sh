#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of a release build of libqvwebproxy with the committed baseline
# tests/abi/qvwebproxy.abi, of the PAC library libqvwebproxy-pac with
# tests/abi/qvwebproxy-pac.abi and of the system library libqvwebproxy-system with
# tests/abi/qvwebproxy-system.abi, or replaces the baselines on purpose. Types a library keeps
# behind a pointer to private state are left out by tests/abi/<name>.supp beside its baseline.
#
#   tests/abi/abi.sh check    build, then fail when an ABI differs from its baseline
#   tests/abi/abi.sh update   build, then write the baselines from this build
#
# The build is the release preset with debug information (abidw reads the types from it)
# in build/abi, or in $ABI_BUILD_DIR. Only the exported interface is recorded: the exported
# functions and the types they reach, without source locations or build paths, so that a
# change inside a .cc file leaves the baseline as it is.
#
# Exit codes: 0 the same ABI (or only additions, which are reported); 1 a build or tool
# failure; 2 usage; 3 an ABI change, such as a changed type or layout; 4 an incompatible
# change, such as a removed or renamed function. With several libraries, the worst of their
# results.
set -euo pipefail

cd "$(dirname "$0")/../.."
build_dir=${ABI_BUILD_DIR:-build/abi}
# library file in the build tree : its baseline; a <baseline without .abi>.supp beside
# it names types whose insides are not part of the ABI (abidw and abidiff suppressions).
libraries=(libqvwebproxy.so:tests/abi/qvwebproxy.abi libqvwebproxy-pac.so:tests/abi/qvwebproxy-pac.abi
           libqvwebproxy-system.so:tests/abi/qvwebproxy-system.abi)

usage() {
  echo "usage: $0 check|update" >&2
  exit 2
}
(($# == 1)) || usage
mode=$1
[[ $mode == check || $mode == update ]] || usage

for tool in abidw abidiff; do
  if ! command -v "$tool" >/dev/null; then
    echo "abi: $tool not found (Debian package abigail-tools)" >&2
    exit 1
  fi
done

# g++ pinned: the baseline's types are as one compiler's debug information describes them;
# source paths relative, so that the baseline does not depend on where the tree lies.
quietly() {
  local output
  if ! output=$("$@" 2>&1); then
    echo "$output" >&2
    echo "abi: failed: $*" >&2
    exit 1
  fi
}
# Warnings are the other builds' concern (the PAC helper's engine headers warn at -O3 with -g).
quietly cmake --preset release -B "$build_dir" -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_CXX_FLAGS=-g -fdebug-prefix-map=$PWD=." -DQVWEBPROXY_WARNINGS_AS_ERRORS=OFF \
  -DQVWEBPROXY_BUILD_TESTS=OFF -DQVWEBPROXY_BUILD_BENCH=OFF -DQVWEBPROXY_BUILD_TOOLS=OFF \
  -DQVWEBPROXY_BUILD_EXAMPLES=OFF -DQVWEBPROXY_BUILD_FUZZERS=OFF -DQVWEBPROXY_BUILD_PAC=ON \
  -DQVWEBPROXY_BUILD_SYSTEM=ON
quietly cmake --build "$build_dir" --target qvwebproxy qvwebproxy-pac qvwebproxy-system

# check_one <library> <baseline>: prints the report, returns the exit code described above.
check_one() {
local library=$1 baseline=$2
local suppressions=()
for suppression in "${baseline%.abi}.supp"; do
  if [[ -f $suppression ]]; then
    suppressions=(--suppressions "$suppression")
  fi
done
if [[ $mode == update ]]; then
  abidw --exported-interfaces-only --no-show-locs --no-corpus-path --no-comp-dir-path \
    --type-id-style hash --drop-undefined-syms --no-elf-needed "${suppressions[@]}" \
    --out-file "$baseline" "$library"
  echo "abi: wrote $baseline from $library"
  return 0
fi

set +e
report=$(abidiff --fail-no-debug-info --exported-interfaces-only --no-show-locs \
  "${suppressions[@]}" "$baseline" "$library" 2>&1)
status=$?
set -e
# abidiff's status is a bit set: 1 error, 2 usage, 4 an ABI change, 8 an incompatible one.
if ((status & 3)); then
  echo "$report" >&2
  echo "abi: abidiff failed ($status)" >&2
  return 1
fi
if ((status & 8)); then
  echo "$report"
  echo "abi: INCOMPATIBLE change against $baseline (see above)." >&2
  echo "abi: if it is meant, raise the major version in project() (the SOVERSION) and run: tests/abi/abi.sh update" >&2
  return 4
fi
if ((status & 4)); then
  # Additions alone keep every existing caller working; anything else does not.
  if abidiff --exported-interfaces-only --no-added-syms "${suppressions[@]}" "$baseline" \
      "$library" >/dev/null; then
    echo "$report"
    echo "abi: only additions against $baseline; run tests/abi/abi.sh update to record them"
    return 0
  fi
  echo "$report"
  echo "abi: the ABI changed against $baseline (see above)." >&2
  echo "abi: if it is meant, run: tests/abi/abi.sh update" >&2
  return 3
fi
echo "abi: $library matches $baseline"
}

worst=0
for entry in "${libraries[@]}"; do
  # check_one sets -e again inside; "||" keeps a finding from ending the loop.
  result=0
  check_one "$(readlink -f "$build_dir/${entry%%:*}")" "${entry#*:}" || result=$?
  # 1 (a failure) outranks every ABI finding; otherwise the highest code wins.
  if ((result == 1 || (worst != 1 && result > worst))); then
    worst=$result
  fi
done
exit "$worst"
