#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the code blocks of a page are the [readme] regions of the
# program CTest builds and runs, one for one and in order.
#   draft-snippets.sh PAGE.md PROGRAM
set -euo pipefail
page=$1
program=$2
# Each region or block ends with a line holding only \001.
regions=$(awk '/\[\/readme\]/ { on = 0; print "\001" } on { print } /\[readme\]/ { on = 1 }' "$program")
blocks=$(awk '/^```/ { if (on) { on = 0; print "\001" } else if ($0 ~ /^```cpp/) on = 1; next } on { print }' "$page")
if [ -z "$regions" ]; then
  echo "$program has no [readme] regions" >&2
  exit 1
fi
if [ "$regions" != "$blocks" ]; then
  echo "$page does not show the [readme] regions of $program as they are:" >&2
  diff <(printf '%s\n' "$regions") <(printf '%s\n' "$blocks") >&2 || true
  exit 1
fi
echo "$page shows $(printf '%s\n' "$regions" | grep -c $'\001') regions of $program"
