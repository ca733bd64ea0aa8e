#!/usr/bin/env bash
# The README's first command, as a user runs it: build, then the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/demo.sh
