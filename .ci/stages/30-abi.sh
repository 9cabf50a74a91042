#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release build's ABI against the committed baseline: a removed or changed interface
# fails until the baseline is updated on purpose (tests/abi/abi.sh update).
set -euo pipefail
bash tests/abi/abi.sh check
