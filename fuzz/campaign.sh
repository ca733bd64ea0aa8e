#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Long fuzzing campaigns. Builds the targets (build-fuzz) and runs each named
# target (default: all) for the given time with libFuzzer's fork mode on
# several cores. Each target keeps a growing corpus in
# build-fuzz/campaign/<target>, seeded from fuzz/corpus/<target>; inputs that
# fail land in build-fuzz/campaign/artifacts/. Copy an interesting input (a
# crash, once fixed, or one that reached new code) into fuzz/corpus/<target>
# by hand to keep it in the repository.
#   fuzz/campaign.sh [seconds-per-target] [parallel-jobs] [target...]
#   e.g. fuzz/campaign.sh 3600 8 fuzz_content_range fuzz_header_lookup
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
par=${2:-$(nproc 2>/dev/null || echo 2)}
shift 2 || shift $# || true
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DDRANNEL_FUZZ=ON -DDRANNEL_BUILD_TESTS=OFF \
  -DDRANNEL_BUILD_EXAMPLES=OFF >/dev/null </dev/null
cmake --build "$build" --target fuzz -j"$par" </dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
fi

out="$build/campaign"
mkdir -p "$out/artifacts"
status=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  [ -x "$bin" ] || { echo "no such target: $t" >&2; status=1; continue; }
  corpus="$out/$t"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -Rn "fuzz/corpus/$t/." "$corpus/"; fi
  log="$out/$t.log"
  rc=0
  (cd "$out" && "$OLDPWD/$bin" -fork="$par" -max_total_time="$secs" -timeout=10 \
     -rss_limit_mb=2048 -artifact_prefix="artifacts/$t-" "$t") </dev/null >"$log" 2>&1 || rc=$?
  # Fork mode reports "#<executions>: cov: ... oom/timeout/crash: a/b/c ...".
  last=$(grep -E '^#[0-9]+: ' "$log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  otc=$(grep -o 'oom/timeout/crash: [0-9/]*' <<<"$last" | awk '{print $2}')
  printf '%-22s %14s executions  oom/timeout/crash %s  exit %s\n' "$t" "${execs:-?}" \
    "${otc:-?}" "$rc"
  [ "$rc" -eq 0 ] || status=1
done
exit $status
