#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program in private network, mount and host name namespaces whose /etc/hosts is a
# stock Debian one: the machine's host name on 127.0.1.1, not on 127.0.0.1.
#
# Usage: stock_hosts.sh PROGRAM [ARG...]
# Exit status: PROGRAM's, or 77 (skipped) when namespaces cannot be made here.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../tests/config/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/config/namespaces.sh"
enter_namespaces "$0" "$@"
shift

dir=$(mktemp -d /tmp/webproxy-hosts-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	stockbox.example	stockbox

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
HOSTS
use_hosts "$dir/hosts" stockbox

status=0
"$@" || status=$?
exit "$status"
