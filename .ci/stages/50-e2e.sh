#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The end-to-end test once more, outside CTest, where a skip (77) fails: CI has
# tinyproxy installed, so the test must really have run.
set -euo pipefail
/usr/bin/python3 tools/tests/fetch_e2e_test.py build/dev/tools/webproxy-fetch
