#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libqvwebproxy-system's release ABI against its committed baseline
# (tests/abi/qvwebproxy-system.abi; update on purpose with tests/abi/abi.sh update qvwebproxy-system).
set -euo pipefail
bash tests/abi/abi.sh check qvwebproxy-system
