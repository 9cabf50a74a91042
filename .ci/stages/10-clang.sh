#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same build and tests with clang, warnings as errors.
set -euo pipefail
cmake --workflow --preset dev-clang
