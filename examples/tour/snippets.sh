#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the README's tour code, taken from between the [readme] markers of the
# tour programs, which CTest builds and runs.
#   snippets.sh            print the Markdown
#   snippets.sh --check    fail when README-snippets.md is out of date, or when
#                          README.md has a tour whose code differs from these files
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
titles=(
  "request.c|A request through a transport, with callbacks"
  "fake_test.c|Scripting the fake in the host's own tests, with a sequence of answers"
  "range.c|A ranged download into a capped collector"
  "io.c|The IO table"
  "md5.c|MD5"
  "get.cpp|From C++: whole exchanges, handlers and errors by kind"
  "fake_test.cpp|From C++: testing against the fake, with retries, ranges and MD5"
)

region() {
  awk '/\[\/readme\]/ { on = 0 } on { print } /\[readme\]/ { on = 1 }' "$1"
}

render() {
  local t file title
  for t in "${titles[@]}"; do
    file=${t%%|*}
    title=${t#*|}
    lang=c
    [ "${file##*.}" = cpp ] && lang=cpp
    printf '### %s\n\n(`examples/tour/%s`, built and run by `ctest -R tour_`)\n\n```%s\n' "$title" "$file" "$lang"
    region "$here/$file"
    printf '```\n\n'
  done
}

if [ "${1:-}" != "--check" ]; then
  render
  exit 0
fi
if ! diff -u "$here/README-snippets.md" <(render); then
  echo "README-snippets.md is out of date: run examples/tour/snippets.sh > examples/tour/README-snippets.md" >&2
  exit 1
fi
readme=$root/README.md
if [ ! -f "$readme" ] || ! grep -q 'examples/tour/' "$readme"; then
  echo "README.md carries no tour yet; only README-snippets.md was checked"
  exit 0
fi
# Every code block of the tour must appear in README.md line for line.
status=0
for t in "${titles[@]}"; do
  file=${t%%|*}
  # Compared as one line each, so that a block matches only whole and in order.
  if ! grep -qF -- "$(region "$here/$file" | tr '\n' '\001')" <(tr '\n' '\001' <"$readme")
  then
    echo "README.md does not show examples/tour/$file as it is" >&2
    status=1
  fi
done
exit $status
