#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop settings tests once more where a missing tool fails instead of skipping: CI installs
# gsettings with Debian's schemas, dconf with dbus-daemon, and kwriteconfig5
# (.ci/packages.d/system.txt).
set -euo pipefail
build=build/dev
QVWEBPROXY_REQUIRE_TOOLS=1 "$build/tests/config/config_gnome_test"
QVWEBPROXY_REQUIRE_TOOLS=1 "$build/tests/config/config_kde_test"
QVWEBPROXY_REQUIRE_TOOLS=1 "$build/tests/config/config_live_test"
QVWEBPROXY_REQUIRE_TOOLS=1 "$build/tests/config/config_live_gnome_test"
