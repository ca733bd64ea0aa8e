#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence tag `SPDX-License-Identifier: MIT` at the top of every
# tracked source, header, script and build file that lacks it, or checks that
# every one has it.
#   scripts/spdx.sh [SOURCE_DIR]           add the tag where it is missing
#   scripts/spdx.sh --check [SOURCE_DIR]   list the files without it; exit 1 if any
# The files are the ones git tracks (`git ls-files`); outside a git checkout
# there is no such list, and --check exits 77 (CTest's skip) saying so.
#
# Where the tag goes, by kind of file:
#   C (.c, .h)                      /* SPDX-License-Identifier: MIT */ on line 1
#   C++ (.cpp, .hpp, .cc)           // SPDX-License-Identifier: MIT on line 1
#   the linker version script (.map)  /* ... */ on line 1
#   shell scripts (.sh, .ci/run), CMake files (CMakeLists.txt, .cmake,
#   .cmake.in), the pkg-config template (.pc.in), suppression files (.supp),
#   tool settings (.clang-tidy, .gitignore)
#                                   # SPDX-License-Identifier: MIT on line 1, or
#                                   on line 2 after a #! line
#   the topic pages (doc/*.md)      <!-- SPDX-License-Identifier: MIT --> on line 1
# Left alone, since they have no comment syntax or are not code: the other
# documents (LICENSE, README.md and the other .md files: the LICENSE file
# covers them), manual page sources (.scd:
# their first line must be scdoc's title line), JSON fixtures (.json), the
# fuzzers' seed corpora (fuzz/corpus/: inputs, byte for byte) and the ABI
# data that abi/abi.sh rewrites (.abi, .symbols). A tracked file of any other
# kind is an error, so a new kind of file cannot slip past the check: give it
# a rule here.
#
# A file counts as tagged when one of its first five lines holds the tag in
# a comment (so a tag inside an opening comment block is accepted too).
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
root=${1:-$(dirname "$0")/..}
cd "$root"

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1 || [ -z "$(git ls-files -- CMakeLists.txt)" ]; then
  echo "spdx.sh: $(pwd -P) is not a git checkout of the project, so there is no list of tracked files; skipped"
  exit 77
fi

TAG='SPDX-License-Identifier: MIT'

# The comment style of a file: c, cpp, hash, html, or skip; "" when unknown.
style_of() {
  case $1 in
    fuzz/corpus/*) echo skip ;;
    doc/*/*.md) echo skip ;;
    doc/*.md) echo html ;;
    LICENSE | *.md | *.scd | *.json | *.abi | *.symbols) echo skip ;;
    *.c | *.h | *.map) echo c ;;
    *.cpp | *.hpp | *.cc) echo cpp ;;
    *.sh | .ci/run | CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | \
      *.supp | .clang-tidy | .gitignore) echo hash ;;
    *) echo "" ;;
  esac
}

tagged() {
  head -n 5 "$1" | grep -Eq "^[[:space:]]*(#|//|/\*|\*|<!--)[[:space:]]*$TAG([[:space:]]|\*/|-->|$)"
}

add_tag() {
  local file=$1 style=$2 line tmp
  case $style in
    c) line="/* $TAG */" ;;
    cpp) line="// $TAG" ;;
    hash) line="# $TAG" ;;
    html) line="<!-- $TAG -->" ;;
  esac
  tmp=$(mktemp "$file.spdx.XXXXXX")
  if [ "$style" = hash ] && head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$file"; } >"$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

missing=0
unknown=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue   # deleted in the work tree, or a submodule
  style=$(style_of "$file")
  case $style in
    skip) continue ;;
    "")
      echo "spdx.sh: $file: no rule for this kind of file (add one to scripts/spdx.sh)" >&2
      unknown=$((unknown + 1))
      continue
      ;;
  esac
  tagged "$file" && continue
  if [ "$check" -eq 1 ]; then
    echo "no SPDX-License-Identifier line: $file" >&2
    missing=$((missing + 1))
  else
    add_tag "$file" "$style"
    echo "tagged $file"
  fi
done < <(git ls-files -z)

if [ "$unknown" -ne 0 ]; then
  exit 1
fi
if [ "$check" -eq 1 ]; then
  if [ "$missing" -ne 0 ]; then
    echo "$missing tracked file(s) lack the licence tag: run scripts/spdx.sh" >&2
    exit 1
  fi
  echo "every tracked source, header, script and build file carries the licence tag"
fi
