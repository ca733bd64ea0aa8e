#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release, build-bench/) and runs every one of them,
# then prints one table of the results: library against reference, medians
# of interleaved rounds, the ratio and the goal.
#   bench/run.sh [rounds]      rounds for every program (each has its default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDRANNEL_BUILD_BENCH=ON \
  -DDRANNEL_BUILD_TESTS=OFF -DDRANNEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$jobs" >/dev/null
log=$(mktemp "${TMPDIR:-/tmp}/drannel-bench.XXXXXX")
trap 'rm -f "$log"' EXIT

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "machine: $(nproc) hardware threads, ${cpu:-unknown CPU}, $(uname -sr)"
echo "libcurl $(curl-config --version 2>/dev/null | cut -d' ' -f2 || echo '?'), $(/usr/sbin/nginx -v 2>&1 | cut -d' ' -f3)"
echo

status=0
for b in bench_buf bench_curl bench_range bench_md5 bench_fake bench_mock bench_cpp bench_face bench_get bench_cassette bench_https bench_parallel; do
  exe=build-bench/bench/$b
  [ -x "$exe" ] || continue
  echo "== $b"
  if ! "$exe" ${1:+"$1"} | tee -a "$log" | grep -v '^RESULT'; then
    echo "$b failed" >&2
    status=1
  fi
  printf '#END %s\n' "$b" >>"$log"
  echo
done

echo "| Benchmark | Case | Library | Reference | Ratio | Goal |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '
  function verdict(r, g) { return g > 0 ? (r >= g ? " (met)" : " (missed)") : "" }
  $1 == "RESULT" {
    if ($10 == "le") goal = $9 > 0 ? sprintf("<= %.2f%s", $9, ($8 <= $9 ? " (met)" : " (missed)")) : "-"
    else goal = $9 > 0 ? sprintf(">= %.2f%s", $9, verdict($8, $9)) : "-"
    printf "| %s | %s | %s %s | %s %s %s | %.3f | %s |\n", $2, $3, $5, $4, $6, $7, $4, $8, goal
    next
  }
  /^#END / { bench = ""; next }
  /^size +drannel MB\/s/ { bench = "bench_md5"; next }
  bench == "bench_md5" && NF == 1 {
    split($0, f, / +/)
    n = 0
    for (i in f) n++
    if (n >= 5) {
      size = f[1] " " f[2]; g = (f[2] == "B") ? 1.0 : 0.9
      printf "| bench_md5 | %s message | %s MB/s | OpenSSL %s MB/s | %s | >= %.2f%s |\n", size, f[3], f[4], f[5], g, verdict(f[5] + 0, g)
    }
    next
  }
  /^fake transport, / { bench = "bench_fake"; next }
  bench == "bench_fake" && /^canned, 1 thread:/ {
    match($0, /[0-9.]+ M req\/s/); v = substr($0, RSTART, RLENGTH)
    printf "| bench_fake | canned 1 KiB, 1 thread | %s | - | - | >= 1.00 M req/s%s |\n", v, ($0 ~ / met$/) ? " (met)" : " (missed)"
  }
  bench == "bench_fake" && /^canned, 8 threads: .*one-thread/ {
    match($0, /[0-9.]+x/); v = substr($0, RSTART, RLENGTH - 1)
    printf "| bench_fake | canned 1 KiB, 8 threads | %s x one thread | - | %s | >= 2.00%s |\n", v, v, ($0 ~ / met$/) ? " (met)" : " (missed)"
  }
  bench == "bench_fake" && /^file, 8 threads:/ {
    match($0, /[0-9.]+x/); v = substr($0, RSTART, RLENGTH - 1)
    printf "| bench_fake | file 4 KiB ranges, 8 threads | %s x one thread | - | %s | - |\n", v, v
  }
' "$log"
exit $status
