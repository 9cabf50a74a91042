# SPDX-License-Identifier: MIT
# Sourced by the scripts that run a test program in private network, mount and host name
# namespaces (in_namespace.sh, tools/tests/stock_hosts.sh): entering them, and the loopback-only
# network inside.
# shellcheck shell=bash

# Re-runs SCRIPT with its ARGs inside the namespaces, unless this already is that run (its first
# ARG is --inside, which the caller then shifts away). Root uses the namespaces directly, anyone
# else through a user namespace of their own; exits 77 (skipped) when they cannot be made here.
# Usage: enter_namespaces "$0" "$@"
enter_namespaces() {
  local script=$1
  shift
  [[ "${1:-}" != --inside ]] || return 0
  local flags=(--net --mount --uts)
  ((EUID == 0)) || flags+=(--map-root-user)
  if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "SKIP: cannot create network, mount and UTS namespaces here (unshare ${flags[*]})"
    exit 77
  fi
  exec unshare "${flags[@]}" -- bash "$script" --inside "$@"
}

# Inside: HOSTS_FILE as /etc/hosts, loopback up, and HOST_NAME as the host name.
use_hosts() {
  mount --bind "$1" /etc/hosts
  ip link set lo up
  hostname "$2"
}
