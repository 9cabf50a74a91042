#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The layout: every C++ file as .clang-format writes it.
set -euo pipefail
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "clang-format: clean"
