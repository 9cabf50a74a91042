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
# The same under a stock Debian /etc/hosts (host name on 127.0.1.1), and the C interface and the
# Python module (as installed, then moved) driving libcurl and urllib through real proxies.
bash tools/tests/stock_hosts.sh /usr/bin/python3 tools/tests/system_e2e_test.py \
  "$build/tools/webproxy-fetch"
bash tools/tests/stock_hosts.sh /usr/bin/python3 tests/capi/clients_e2e_test.py \
  "$build/tests/capi/capi_curl_fetch" --python-dir "$build/stage-moved/lib/python3/dist-packages"
