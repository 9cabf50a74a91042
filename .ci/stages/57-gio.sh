#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The GIO module's test once more outside CTest, where a skip (77) fails: CI runs as root with
# tinyproxy, microsocks, gsettings and glib-networking installed, so GLib's client must really
# have gone through the proxies inside private namespaces.
set -euo pipefail
build=build/dev
bash tests/config/in_namespace.sh /usr/bin/python3 tests/config/pac_server.py \
  "$build/tests/gio/gio_module_test"
