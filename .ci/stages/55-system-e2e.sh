#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The system companion's tests that need the real thing, once more outside CTest, where a skip
# (77) fails: CI runs as root with tinyproxy and microsocks installed, so auto-detection, the
# HTTPS fetches and the end-to-end fetches must really have run inside private namespaces. (The
# run outside them, which needs this machine's host name on loopback, stays in CTest, where it
# may skip.)
set -euo pipefail
build=build/dev
server=tests/config/pac_server.py
bash tests/config/in_namespace.sh /usr/bin/python3 "$server" "$build/tests/config/wpad_namespace_test"
bash tests/config/in_namespace.sh /usr/bin/python3 "$server" "$build/tests/config/https_namespace_test"
QVWEBPROXY_TEST_PAC_SERVER_PATH=$server \
  bash tests/config/in_namespace.sh /usr/bin/python3 "$server" "$build/tests/config/live_namespace_test"
bash tests/config/in_namespace.sh /usr/bin/python3 "$server" \
  /usr/bin/python3 tools/tests/system_e2e_test.py "$build/tools/webproxy-fetch"
