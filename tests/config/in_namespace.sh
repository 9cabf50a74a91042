#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program in private network, mount and host name namespaces set up for auto-detection.
#
# Usage: in_namespace.sh PYTHON3 PAC_SERVER_PY PROGRAM [ARG...]
#
# Inside: loopback only, up; /etc/hosts and /etc/resolv.conf bind-mounted from a temporary
# directory (search domain a.corp.example, no name server, wpad hosts and pac.corp.example, the
# HTTPS test's server name, on 127.0.0.1); host name "testhost"; pac_server.py on 127.0.0.1:80
# serving $QVWEBPROXY_WPAD_ROOT, a directory with one subdirectory per wpad host. PROGRAM learns
# the directory from the same variable.
# Exit status: PROGRAM's, or 77 (skipped) when namespaces cannot be made here.
set -euo pipefail

# shellcheck source=SCRIPTDIR/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/namespaces.sh"
enter_namespaces "$0" "$@"
shift
python3=$1 server=$2
shift 2

dir=$(mktemp -d /tmp/webproxy-netns-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
127.0.0.1 wpad.corp.example
127.0.0.1 wpad.fqdn.example
127.0.0.1 box.canon.example box
127.0.0.1 wpad.canon.example
127.0.0.3 wpad.slow.example
127.0.0.1 origin.test
127.0.0.1 pac.corp.example
EOF
printf 'search a.corp.example\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
use_hosts "$dir/hosts" testhost

export QVWEBPROXY_WPAD_ROOT=$dir/www
mkdir -p "$QVWEBPROXY_WPAD_ROOT"
"$python3" "$server" "$QVWEBPROXY_WPAD_ROOT" --address 127.0.0.1 --port 80 >"$dir/port" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$dir/port" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "FAIL: the HTTP server did not start"; exit 1; }
  sleep 0.05
done
grep -q '^PORT 80$' "$dir/port" || { echo "FAIL: the HTTP server is not on port 80"; exit 1; }

status=0
"$@" || status=$?
exit "$status"
