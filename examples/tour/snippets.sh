#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the tour code, taken from between the [readme] markers of the tour
# programs, which CTest builds and runs; and checks the pages that show it.
#   snippets.sh            print the Markdown
#   snippets.sh --check    fail when README-snippets.md is out of date, when a
#                          page (README.md or doc/*.md) shows a program's code
#                          otherwise than it is, or when no page shows one of
#                          the programs listed in $shown_by_a_page
# A page shows a program's code in the code block that follows the line
#   (`examples/tour/request.c`, built and run by `ctest -R tour_`)
# and every such block is checked, wherever it stands: it must be the code
# between the program's [readme] markers (several marked regions are shown
# one after the other, a blank line between them).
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

# The programs under examples/ that some page must show.
shown_by_a_page=(tour/request.c tour/fake_test.c tour/range.c tour/io.c tour/md5.c
                 tour/get.cpp tour/fake_test.cpp host_tests/greeting_test.cpp)

region() {
  awk '/\[\/readme\]/ { on = 0 } on { print } /\[readme\]/ { if (seen++) print ""; on = 1 }' "$1"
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

# Cut every announced block out of every page: block N goes to $blocks/N, and
# $blocks/index gets the line "N|page|line|program".
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
status=0
n=0
for page in "$root/README.md" "$root"/doc/*.md; do
  [ -f "$page" ] || continue
  rel=${page#"$root"/}
  awk -v dir="$blocks" -v page="$rel" -v n="$n" '
    /^\(`examples\/[^`]*`, built and run by / {
      match($0, /examples\/[^`]*/)
      want = substr($0, RSTART + 9, RLENGTH - 9); at = FNR; next
    }
    want != "" && !inblock && /^```/ {
      inblock = 1; n++; out = dir "/" n
      printf "" > out
      print n "|" page "|" at "|" want >> (dir "/index"); next
    }
    want != "" && !inblock && /^[[:space:]]*$/ { next }
    want != "" && !inblock {
      print page ":" at ": examples/" want " is announced, but no code block follows" > "/dev/stderr"
      bad = 1; want = ""; next
    }
    inblock && /^```/ { inblock = 0; close(out); want = ""; next }
    inblock { print > out }
    END {
      if (inblock) { print page ":" at ": the code block of examples/" want " is not closed" > "/dev/stderr"; bad = 1 }
      print n > (dir "/count")
      exit bad
    }' "$page" || status=1
  n=$(cat "$blocks/count")
done

shown=" "
if [ -f "$blocks/index" ]; then
  while IFS='|' read -r i page line file; do
    if [ ! -f "$root/examples/$file" ]; then
      echo "$page:$line: shows examples/$file, which does not exist" >&2
      status=1
    elif ! diff -u --label "examples/$file" --label "$page:$line" \
        <(region "$root/examples/$file") "$blocks/$i" >&2; then
      echo "$page:$line: does not show examples/$file as it is" >&2
      status=1
    fi
    shown="$shown$file "
  done <"$blocks/index"
fi
for file in "${shown_by_a_page[@]}"; do
  case $shown in
    *" $file "*) ;;
    *) echo "no page (README.md, doc/*.md) shows examples/$file" >&2; status=1 ;;
  esac
done
[ "$status" -eq 0 ] && echo "every page shows the programs' code as it is ($(wc -l <"$blocks/index" 2>/dev/null || echo 0) blocks)"
exit $status
