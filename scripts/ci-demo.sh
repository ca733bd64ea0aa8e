#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first command, as a user runs it: build, then the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/demo.sh
