#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The code the pages show is cut from programs that CTest builds and runs:
# the lines between a program's [readme] and [/readme] marker comments (its
# regions). This script prints every program's regions, and checks the pages
# that show them.
#   snippets.sh            print README-snippets.md: every program's regions
#   snippets.sh --check    fail when README-snippets.md is out of date, when a
#                          page (README.md or doc/*.md) shows a program's code
#                          otherwise than it is, or when a program of $programs
#                          has no page that shows it
#
# A page announces a block with a line of its own, then the block:
#   (`examples/tour/request.c`, built and run by `ctest -R tour_`)
# A later block of the same program on the same page may be announced with
#   (`examples/tour/kit_rest_test.cpp`, continued)
# Every announced block is checked, wherever it stands. Taken in order, the
# blocks that show a program on one page show each of its regions once, in
# the program's order: a block is one region, or several that follow each
# other with a blank line between them, and together they leave none out.
# So a page may show a program in one block or one block per region, with
# its own text between them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Every program with [readme] regions, under examples/: its path, the tests
# that run it, and its title in README-snippets.md.
programs=(
  "tour/request.c|tour_|A request through a transport, with callbacks"
  "tour/fake_test.c|tour_|Scripting the fake in the host's own tests, with a sequence of answers"
  "tour/range.c|tour_|A ranged download into a capped collector"
  "tour/io.c|tour_|The IO table"
  "tour/md5.c|tour_|MD5"
  "tour/get.cpp|tour_|From C++: whole exchanges, handlers and errors by kind"
  "tour/fake_test.cpp|tour_|From C++: testing against the fake, with retries, ranges and MD5"
  "tour/parallel.cpp|tour_cpp_parallel|From C++: many requests at once"
  "host_tests/greeting_test.cpp|host_tests|A host's own suite on the test kit"
  "tour/kit_rest_test.cpp|tour_cpp_kit_rest|The test kit for REST clients"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Cuts the regions of examples/$1 into $work/regions/$1/1, 2, ... and their
# number into .../count; fails on a marker out of place.
cut_regions() {
  local dir="$work/regions/$1"
  [ -f "$dir/bad" ] && return 1
  [ -f "$dir/count" ] && return 0
  mkdir -p "$dir"
  awk -v dir="$dir" -v file="examples/$1" '
    /^[[:space:]]*(\/\/|\/\*)[[:space:]]*\[readme\]/ {
      if (on) { print file ":" FNR ": [readme] inside a region" > "/dev/stderr"; bad = 1 }
      on = 1; n++; at = FNR; out = dir "/" n; printf "" > out; next
    }
    /^[[:space:]]*(\/\/|\/\*)[[:space:]]*\[\/readme\]/ {
      if (!on) { print file ":" FNR ": [/readme] outside a region" > "/dev/stderr"; bad = 1 }
      else if (!lines) { print file ":" at ": an empty region" > "/dev/stderr"; bad = 1 }
      on = 0; lines = 0; close(out); next
    }
    on { print > out; lines++ }
    END {
      if (on) { print file ":" at ": a region without its [/readme]" > "/dev/stderr"; bad = 1 }
      if (!n) { print file ": no [readme] region" > "/dev/stderr"; bad = 1 }
      print n + 0 > (dir "/count")
      exit bad
    }' "$root/examples/$1" || { : >"$dir/bad"; return 1; }
}

# Regions $2 to $3 of examples/$1, a blank line between each two.
regions() {
  local i
  for ((i = $2; i <= $3; i++)); do
    [ "$i" -gt "$2" ] && echo
    cat "$work/regions/$1/$i"
  done
}

render() {
  local p file tests title lang i n
  printf '%s\n\n' '<!-- Made by examples/tour/snippets.sh from the programs'"'"' [readme] regions: do not edit. -->'
  printf '%s\n%s\n%s\n%s\n\n' \
    'Every region of code that a page shows, cut from the programs that CTest' \
    'builds and runs. `examples/tour/snippets.sh --check` (the test' \
    '`tour_snippets`) fails when a page shows one otherwise than it is, or when' \
    'this file is out of date; [doc/hacking.md](../../doc/hacking.md) says how a page shows one.'
  for p in "${programs[@]}"; do
    file=${p%%|*}
    tests=${p#*|}
    title=${tests#*|}
    tests=${tests%%|*}
    lang=c
    [ "${file##*.}" = cpp ] && lang=cpp
    cut_regions "$file"
    n=$(cat "$work/regions/$file/count")
    printf '### %s\n\n' "$title"
    for ((i = 1; i <= n; i++)); do
      if [ "$i" -eq 1 ]; then
        printf '(`examples/%s`, built and run by `ctest -R %s`)\n\n' "$file" "$tests"
      else
        printf '(`examples/%s`, continued)\n\n' "$file"
      fi
      printf '```%s\n' "$lang"
      cat "$work/regions/$file/$i"
      printf '```\n\n'
    done
  done
}

if [ "${1:-}" != "--check" ]; then
  render
  exit 0
fi
status=0

# Every program with regions is in $programs, so that some page must show it.
listed=" "
for p in "${programs[@]}"; do listed="$listed${p%%|*} "; done
while IFS= read -r f; do
  f=${f#"$root"/examples/}
  case $listed in
    *" $f "*) ;;
    *) echo "examples/$f has [readme] regions but is not in the list of programs in $0" >&2; status=1 ;;
  esac
done < <(grep -rlE '^[[:space:]]*(//|/\*)[[:space:]]*\[readme\]' "$root/examples" \
           --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' | sort)

if ! diff -u --label examples/tour/README-snippets.md --label 'snippets.sh' \
    "$here/README-snippets.md" <(render); then
  echo "README-snippets.md is out of date: run examples/tour/snippets.sh > examples/tour/README-snippets.md" >&2
  status=1
fi

# Cut every announced block out of every page: block N goes to
# $work/blocks/N, and $work/index gets the line "N|page|line|program|how",
# how being "first" or "continued".
mkdir -p "$work/blocks"
: >"$work/index"
n=0
for page in "$root/README.md" "$root"/doc/*.md; do
  [ -f "$page" ] || continue
  rel=${page#"$root"/}
  awk -v dir="$work/blocks" -v page="$rel" -v n="$n" '
    /^\(`examples\/[^`]*`, (built and run by |continued\)$)/ {
      if (want != "") {
        print page ":" at ": examples/" want " is announced, but no code block follows" > "/dev/stderr"
        bad = 1
      }
      match($0, /examples\/[^`]*/)
      want = substr($0, RSTART + 9, RLENGTH - 9); at = FNR
      how = $0 ~ /, continued\)$/ ? "continued" : "first"
      next
    }
    want != "" && !inblock && /^```/ {
      inblock = 1; n++; out = dir "/" n
      printf "" > out
      print n "|" page "|" at "|" want "|" how >> (dir "/../index"); next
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
      else if (want != "") { print page ":" at ": examples/" want " is announced, but no code block follows" > "/dev/stderr"; bad = 1 }
      print n > (dir "/../count")
      exit bad
    }' "$page" || status=1
  n=$(cat "$work/count")
done

# Match each page's blocks of a program against its regions, in order:
# next[page|program] is the first region not yet shown on that page.
declare -A next=()
shown=" "
blocks=0
while IFS='|' read -r i page line file how; do
  blocks=$((blocks + 1))
  key="$page|$file"
  if [ ! -f "$root/examples/$file" ]; then
    echo "$page:$line: shows examples/$file, which does not exist" >&2
    status=1
    continue
  fi
  shown="$shown$file "
  if ! cut_regions "$file"; then
    status=1
    continue
  fi
  count=$(cat "$work/regions/$file/count")
  if [ "$how" = continued ] && [ -z "${next[$key]:-}" ]; then
    echo "$page:$line: continues examples/$file, but no block of it comes before on this page" >&2
    status=1
  fi
  r=${next[$key]:-1}
  if [ "$r" -gt "$count" ]; then
    echo "$page:$line: a block of examples/$file after all $count of its regions" >&2
    diff -u --label "examples/$file (no region left)" --label "$page:$line" /dev/null "$work/blocks/$i" >&2 || true
    status=1
    continue
  fi
  # The block is regions r..s for the one s whose joined text it equals; the
  # join grows with s, so stop once it is as long as the block.
  want_lines=$(wc -l <"$work/blocks/$i")
  s=$r
  while :; do
    regions "$file" "$r" "$s" >"$work/cand"
    cmp -s "$work/cand" "$work/blocks/$i" && break
    if [ "$(wc -l <"$work/cand")" -ge "$want_lines" ] || [ "$s" -ge "$count" ]; then
      if [ "$r" -eq "$s" ]; then what="region $r"; else what="regions $r-$s"; fi
      diff -u --label "examples/$file, $what of $count" --label "$page:$line" \
        "$work/cand" "$work/blocks/$i" >&2 || true
      echo "$page:$line: does not show examples/$file as it is" >&2
      status=1
      break
    fi
    s=$((s + 1))
  done
  next[$key]=$((s + 1))
done <"$work/index"

# A page that shows a program shows all of it.
for key in "${!next[@]}"; do
  file=${key#*|}
  count=$(cat "$work/regions/$file/count")
  left=${next[$key]}
  if [ "$left" -le "$count" ]; then
    echo "${key%%|*}: shows regions 1-$((left - 1)) of the $count of examples/$file, not the rest" >&2
    status=1
  fi
done

for p in "${programs[@]}"; do
  file=${p%%|*}
  case $shown in
    *" $file "*) ;;
    *) echo "no page (README.md, doc/*.md) shows examples/$file" >&2; status=1 ;;
  esac
done
[ "$status" -eq 0 ] && echo "every page shows the programs' code as it is ($blocks blocks)"
exit $status
