#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the code between the [readme] markers of a program that CTest
# builds and runs appears, line for line and whole, in one of the Markdown
# files under the given folders or files: documentation whose code is code
# that works, wherever the page that shows it lives.
#   doc-snippet.sh SOURCE PATH...
set -euo pipefail
src=$1
shift
block=$(awk '/\[\/readme\]/ { on = 0 } on { print } /\[readme\]/ { on = 1 }' "$src" | tr '\n' '\001')
if [ -z "$block" ]; then
  echo "$src has no [readme] region" >&2
  exit 1
fi
while IFS= read -r -d '' md; do
  if grep -qF -- "$block" <(tr '\n' '\001' <"$md"); then
    echo "shown in $md"
    exit 0
  fi
done < <(find "$@" -name '*.md' -type f -print0 2>/dev/null)
echo "no page under $* shows the code of $src as it is" >&2
exit 1
