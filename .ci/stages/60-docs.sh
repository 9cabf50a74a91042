#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The API documentation builds without a Doxygen warning.
set -euo pipefail
cmake --build build/dev --target docs
