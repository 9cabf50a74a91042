#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The instructions per call of the parser, the cached lookup and the PAC engine's
# host side under callgrind, at the release preset's flags and at Debian's, against the committed budget
# bench/instruction_budget.txt: more than 5% over it fails. The budget changes
# only on purpose (bench/instructions.sh update), as the ABI baseline does.
set -euo pipefail
bash bench/instructions.sh check
