#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (leak checking included), then under ThreadSanitizer.
set -euo pipefail
cmake --workflow --preset asan-ubsan
cmake --workflow --preset tsan
