#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/install-deps against stand-ins for dpkg-query, apt-get, sudo and id on the PATH,
# over package lists of its own: which lists each job reads, that only missing packages
# are installed, that the index is updated only then, and root through sudo.
#   install_deps_test.sh SCRIPT
set -uo pipefail

script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# A copy of the script beside lists of its own, as in the tree.
mkdir -p "$work/tree/scripts" "$work/tree/.ci/packages.d" "$work/bin"
cp "$script" "$work/tree/scripts/install-deps"
printf '# SPDX-License-Identifier: MIT\n# comment\ncmake\n  g++  # the compiler\n\n' \
  >"$work/tree/.ci/packages.d/build-base.txt"
printf 'libfoo-dev\n' >"$work/tree/.ci/packages.d/build-extra.txt"
printf 'libgtest-dev\ncmake\n' >"$work/tree/.ci/packages.d/tests.txt"

# Stand-ins: installed packages are those in $work/installed; every call is logged.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
grep -qx "${!#}" "$STUB_DIR/installed" && printf 'install ok installed'
exit 0
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} by $(id -u)${VIA_SUDO:+ via sudo}" >>"$STUB_DIR/log"
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
VIA_SUDO=1 "$@"
STUB
cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$STUB_UID"
STUB
chmod +x "$work/bin/"*

# run JOB UID INSTALLED...: runs the script; sets status and log.
run() {
  local job=$1 uid=$2
  shift 2
  printf '%s\n' "$@" >"$work/installed"
  : >"$work/log"
  STUB_DIR=$work STUB_UID=$uid PATH="$work/bin:$PATH" "$work/tree/scripts/install-deps" "$job" \
    >/dev/null 2>"$work/err"
  status=$?
  log=$(cat "$work/log")
}

run build 0 cmake g++ libfoo-dev
[[ $status == 0 && -z $log ]] || fail "build, nothing missing: status $status, calls: $log"

run build 0 cmake
want="apt-get update -qq DEBIAN_FRONTEND=noninteractive by 0
apt-get install -y -qq --no-install-recommends g++ libfoo-dev DEBIAN_FRONTEND=noninteractive by 0"
[[ $status == 0 && $log == "$want" ]] ||
  fail "build, two missing: status $status, calls:"$'\n'"$log"$'\n'"want:"$'\n'"$want"

run test 1000 cmake g++ libfoo-dev
want="apt-get update -qq DEBIAN_FRONTEND=noninteractive by 1000 via sudo
apt-get install -y -qq --no-install-recommends libgtest-dev DEBIAN_FRONTEND=noninteractive by 1000 via sudo"
[[ $status == 0 && $log == "$want" ]] ||
  fail "test, not root: status $status, calls:"$'\n'"$log"$'\n'"want:"$'\n'"$want"

run test 1000 cmake g++ libfoo-dev libgtest-dev
[[ $status == 0 && -z $log ]] || fail "test, nothing missing, not root: status $status, calls: $log"

rm "$work/bin/sudo"
run build 1000
[[ $status == 1 && -z $log ]] && grep -q "needs root" "$work/err" ||
  fail "not root, no sudo: status $status, calls: $log, stderr: $(cat "$work/err")"

run frobnicate 0
[[ $status == 2 && -z $log ]] || fail "unknown job: status $status"

((failures == 0))
