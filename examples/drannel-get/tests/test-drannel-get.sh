#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives drannel-get through its paths against a private loopback nginx and the
# fake transport, checking outputs and exit statuses.
#   test-drannel-get.sh PATH-TO-drannel-get
set -uo pipefail
get=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../tests/support/loopback-nginx.sh
. "$here/../../../tests/support/loopback-nginx.sh"
nginx_required
work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-get-test.XXXXXX")
trap 'nginx_stop; rm -rf "$work"' EXIT
failures=0

# expect NAME STATUS COMMAND...: runs the command, compares its exit status.
expect() {
  local name=$1 want=$2 got
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: exit $got, expected $want" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
    return 1
  fi
  echo "ok   $name"
}

# check NAME: fails the named case when the preceding test command was false.
check() {
  if [ "$?" -ne 0 ]; then
    echo "FAIL $1" >&2
    failures=$((failures + 1))
  fi
}

nginx_start "$work/srv" "location /slow/ { alias html/; limit_rate 2m; }
    location /crawl/ { alias html/; limit_rate 1m; }
    location /crawl-noetag/ { alias html/; limit_rate 1m; etag off; }" || exit 1
url=http://127.0.0.1:$NGINX_PORT
head -c 3000000 /dev/urandom >"$work/srv/html/blob.bin"
printf 'hello\n' >"$work/srv/html/hello.txt"
: >"$work/srv/html/empty.txt"
sum=$(md5sum <"$work/srv/html/blob.bin" | cut -d' ' -f1)

# Bad arguments: status 2 and a message, before anything is sent.
expect "no URL" 2 "$get"
expect "unknown option" 2 "$get" --frobnicate "$url/hello.txt"
expect "option without value" 2 "$get" "$url/hello.txt" -o
expect "bad range" 2 "$get" --range 9-3 "$url/hello.txt"
expect "suffix range" 2 "$get" --range -5 "$url/hello.txt"
expect "header without colon" 2 "$get" -H "NoColon" "$url/hello.txt"
expect "header name not a token" 2 "$get" -H "Bad Name: x" "$url/hello.txt"
grep -q "name is not a token" "$work/err"; check "header name message"
expect "header value with CR LF" 2 "$get" -H $'X-Evil: a\r\nInjected: 1' "$url/hello.txt"
grep -q "control character" "$work/err"; check "header value message"
expect "resume without file" 2 "$get" --resume "$url/hello.txt"
expect "bad md5" 2 "$get" --expect-md5 1234 "$url/hello.txt"
expect "Range header and --range" 2 "$get" -H "range: bytes=0-1" --range 0-1 "$url/hello.txt"

# Failures of the exchange.
expect "unreachable" 1 "$get" --retry 0 "http://127.0.0.1:1/x"
grep -q "127.0.0.1:1/x: " "$work/err"; check "unreachable names the URL"
expect "404" 3 "$get" -o "$work/missing" "$url/missing"
[ ! -e "$work/missing" ]; check "404 leaves no file"
expect "416" 3 "$get" --range 100-200 "$url/hello.txt"

# Plain, HEAD, ranges, headers.
expect "GET" 0 "$get" "$url/hello.txt"
[ "$(cat "$work/out")" = hello ]; check "GET body"
expect "GET -i" 0 "$get" -i -H "X-Trace: 1" "$url/hello.txt"
grep -q '^:status: 200$' "$work/out" && grep -qi '^content-length: 6$' "$work/out"; check "-i headers"
expect "HEAD" 0 "$get" -I "$url/blob.bin"
grep -qi '^content-length: 3000000$' "$work/out"; check "HEAD headers"
expect "range" 0 "$get" --range 1-3 "$url/hello.txt"
[ "$(cat "$work/out")" = ell ]; check "range body"
expect "empty file" 0 "$get" -o "$work/empty" "$url/empty.txt"
[ -f "$work/empty" ] && [ ! -s "$work/empty" ]; check "empty file created"

# Whole downloads, verified.
expect "download + md5" 0 "$get" --md5 --expect-md5 "$sum" -o "$work/a.bin" "$url/blob.bin"
cmp -s "$work/a.bin" "$work/srv/html/blob.bin"; check "download bytes"
grep -q "^$sum  $work/a.bin\$" "$work/err"; check "md5 line"
expect "md5 mismatch" 4 "$get" --expect-md5 00000000000000000000000000000000 "$url/hello.txt"
expect "stdout md5" 0 "$get" --md5 "$url/hello.txt"
grep -q "^$(printf 'hello\n' | md5sum | cut -d' ' -f1)  -\$" "$work/err"; check "stdout md5 line"
expect "chunks" 0 "$get" --chunk 256K --expect-md5 "$sum" -o "$work/b.bin" "$url/blob.bin"
cmp -s "$work/b.bin" "$work/srv/html/blob.bin"; check "chunk bytes"

# Interrupted, then resumed: a timeout part-way, and a prefix fetched on purpose.
expect "interrupted" 1 "$get" --retry 0 --timeout 400 -o "$work/c.bin" "$url/slow/blob.bin"
grep -q "rerun with --resume" "$work/err"; check "interrupted hint"
size=$(stat -c %s "$work/c.bin")
[ "$size" -gt 0 ] && [ "$size" -lt 3000000 ]; check "interrupted leaves a partial file ($size)"
expect "resume" 0 "$get" --resume --expect-md5 "$sum" -o "$work/c.bin" "$url/blob.bin"
cmp -s "$work/c.bin" "$work/srv/html/blob.bin"; check "resumed bytes"
expect "resume complete file" 0 "$get" --resume --expect-md5 "$sum" -o "$work/c.bin" "$url/blob.bin"
grep -q "already complete" "$work/err"; check "already complete"
expect "prefix" 0 "$get" --range 0-99999 -o "$work/d.bin" "$url/blob.bin"
expect "resume in chunks" 0 "$get" --resume --chunk 1M --expect-md5 "$sum" -o "$work/d.bin" "$url/blob.bin"
cmp -s "$work/d.bin" "$work/srv/html/blob.bin"; check "chunk-resumed bytes"

# A part whose resource changed on the server before the resume: If-Range
# (the ETag, or Last-Modified where nginx sends no ETag) makes nginx answer
# 200, and drannel-get starts over instead of splicing two versions.
md5of() { md5sum <"$1" | cut -d' ' -f1; }
mtime=$(date +%s)
for where in crawl crawl-noetag; do
  for change in same-size longer shorter; do
    name="$where/$change"
    head -c 1500000 /dev/urandom >"$work/srv/html/v.bin"
    touch -d "@$((mtime -= 10))" "$work/srv/html/v.bin"
    rm -f "$work/v.bin" "$work/v.bin.drannel-get"
    expect "$name: interrupted" 1 "$get" --retry 0 --timeout 300 -o "$work/v.bin" "$url/$where/v.bin"
    [ -s "$work/v.bin" ] && [ -s "$work/v.bin.drannel-get" ]; check "$name: part and validators kept"
    case $change in
      same-size) n=1500000 ;;
      longer) n=1700000 ;;
      shorter) n=200000 ;;
    esac
    head -c "$n" /dev/urandom >"$work/srv/html/v.bin"
    touch -d "@$((mtime -= 10))" "$work/srv/html/v.bin"
    expect "$name: resumed" 0 "$get" --resume -o "$work/v.bin" "$url/$where/v.bin"
    grep -q "changed; downloading it again from byte 0" "$work/err"; check "$name: change reported"
    [ "$(md5of "$work/v.bin")" = "$(md5of "$work/srv/html/v.bin")" ]; check "$name: MD5 of the new version"
    [ ! -e "$work/v.bin.drannel-get" ]; check "$name: validators removed"
  done
  # Unchanged: the resume continues the part.
  head -c 1500000 /dev/urandom >"$work/srv/html/v.bin"
  touch -d "@$((mtime -= 10))" "$work/srv/html/v.bin"
  expect "$where/unchanged: interrupted" 1 "$get" --retry 0 --timeout 300 -o "$work/v.bin" "$url/$where/v.bin"
  expect "$where/unchanged: resumed" 0 "$get" --resume -v -o "$work/v.bin" "$url/$where/v.bin"
  grep -q "^> If-Range: " "$work/err" && ! grep -q "changed" "$work/err"; check "$where/unchanged: If-Range sent, part kept"
  [ "$(md5of "$work/v.bin")" = "$(md5of "$work/srv/html/v.bin")" ]; check "$where/unchanged: MD5"
done

# A part made by another tool has no validators: resumed, with a warning.
head -c 123456 "$work/srv/html/blob.bin" >"$work/other.bin"
expect "part without validators" 0 "$get" --resume -o "$work/other.bin" "$url/blob.bin"
grep -q "cannot be proven" "$work/err"; check "part without validators: warning"
[ "$(md5of "$work/other.bin")" = "$sum" ]; check "part without validators: MD5"

# Parallel: 4 threads against nginx and the fake, then one interrupted and resumed.
expect "-j 4 nginx" 0 "$get" -j 4 --chunk 512K -o "$work/p.bin" "$url/blob.bin"
[ "$(md5of "$work/p.bin")" = "$sum" ]; check "-j 4 nginx: MD5"
[ ! -e "$work/p.bin.drannel-get" ]; check "-j 4 nginx: validators removed"
expect "-j 4 fake" 0 "$get" --fake --fake-size 5M -j 4 -o "$work/pf.bin"
expect "fake, one stream" 0 "$get" --fake --fake-size 5M -o "$work/sf.bin"
[ "$(md5of "$work/pf.bin")" = "$(md5of "$work/sf.bin")" ]; check "-j 4 fake: MD5"
head -c 12000000 /dev/urandom >"$work/srv/html/par.bin"
(timeout -s KILL 1.5 "$get" -j 4 --chunk 128K -o "$work/par.bin" "$url/crawl/par.bin") 2>/dev/null &&
  echo "FAIL -j 4 was not interrupted" >&2
grep -q '^segment ' "$work/par.bin.drannel-get"; check "-j 4 interrupted: segments recorded"
awk '$1 == "segment" && $4 < $3 - $2 + 1 { print "bytes=" $2 + $4 "-" }' "$work/par.bin.drannel-get" >"$work/want"
[ -s "$work/want" ]; check "-j 4 interrupted: segments left to fetch"
expect "-j 4 resumed" 0 "$get" --resume -j 4 -v -o "$work/par.bin" "$url/crawl/par.bin"
while read -r r; do
  grep -q "^> Range: $r" "$work/err" || { echo "FAIL -j 4 resumed: no request from $r" >&2; failures=$((failures + 1)); }
done <"$work/want"
[ "$(md5of "$work/par.bin")" = "$(md5of "$work/srv/html/par.bin")" ]; check "-j 4 resumed: MD5"

# --chunk is bounded, and positions near the top of the range never overflow.
expect "huge chunk" 2 "$get" --chunk 9223372036854775807 --resume -o "$work/d.bin" "$url/blob.bin"
expect "chunk at the top of the range" 3 "$get" --retry 0 --fake --chunk 1G -r 9223372036854775000- -o "$work/top.bin"
! grep -q "runtime error" "$work/err"; check "chunk at the top: no undefined behaviour"

# The MD5 of a body on stdout needs no copy in memory: 300 MB pass with the
# data segment limited to 64 MiB (sanitizers reserve more than that).
if ! ldd "$get" | grep 'libasan\|libtsan\|libubsan' >/dev/null; then
  head -c 300000000 /dev/zero >"$work/srv/html/zero.bin"
  zsum=$(md5of "$work/srv/html/zero.bin")
  expect "stdout MD5 in bounded memory" 0 bash -c 'ulimit -d 65536; exec "$0" "$@" >/dev/null' \
    "$get" --expect-md5 "$zsum" "$url/zero.bin"
  rm -f "$work/srv/html/zero.bin"
fi

# lighttpd answers a 416 without Content-Range: a complete file is still
# recognised (the length comes from a one-byte ranged GET), and a changed file
# is still caught.
lighttpd_bin=${LIGHTTPD_BIN:-/usr/sbin/lighttpd}
if [ -x "$lighttpd_bin" ]; then
  mkdir -p "$work/lt/html"
  lighttpd_conf() {
    cat >"$work/lt/conf" <<CONF
server.document-root = "$work/lt/html"
server.bind = "127.0.0.1"
server.port = $1
server.errorlog = "$work/lt/error.log"
server.stat-cache-engine = "disable"
\$HTTP["url"] =~ "^/" { connection.kbytes-per-second = 1024 }
CONF
  }
  trap 'loopback_stop LIGHTTPD; nginx_stop; rm -rf "$work"' EXIT
  if ! loopback_start LIGHTTPD lighttpd_conf -- "$lighttpd_bin" -D -f "$work/lt/conf"; then
    echo "FAIL lighttpd did not start" >&2
    failures=$((failures + 1))
  else
    lurl=http://127.0.0.1:$LIGHTTPD_PORT
    head -c 1500000 /dev/urandom >"$work/lt/html/l.bin"
    cp "$work/lt/html/l.bin" "$work/l.bin"
    expect "lighttpd: complete file, 416 without Content-Range" 0 "$get" --resume -o "$work/l.bin" "$lurl/l.bin"
    grep -q "already complete" "$work/err"; check "lighttpd: already complete"
    rm -f "$work/l.bin"
    # This lighttpd sends neither ETag nor Last-Modified: the recorded total
    # is what shows the change (its stat cache, off above, would hide even
    # that for a second).
    expect "lighttpd: interrupted" 1 "$get" --retry 0 --timeout 300 -o "$work/l.bin" "$lurl/l.bin"
    head -c 1700000 /dev/urandom >"$work/lt/html/l.bin"
    expect "lighttpd: changed file resumed" 0 "$get" --resume -o "$work/l.bin" "$lurl/l.bin"
    grep -q "changed; downloading it again from byte 0" "$work/err"; check "lighttpd: change reported"
    [ "$(md5of "$work/l.bin")" = "$(md5of "$work/lt/html/l.bin")" ]; check "lighttpd: MD5 of the new version"
  fi
fi

# The same code on the fake transport.
expect "fake" 0 "$get" --fake -i --fake-size 100
grep -q '^:status: 200$' "$work/out" && grep -q '^line 000001 ' "$work/out"; check "fake body"
expect "fake 404" 3 "$get" --fake fake://elsewhere/x
expect "fake range + resume" 0 "$get" --fake --fake-size 64K --range 0-999 -o "$work/f.bin"
expect "fake resume" 0 "$get" --fake --fake-size 64K --resume --md5 -o "$work/f.bin"
[ "$(stat -c %s "$work/f.bin")" -eq 65536 ]; check "fake resumed size"
expect "fake chunks" 0 "$get" --fake --fake-size 64K --chunk 10K -o "$work/g.bin"
cmp -s "$work/f.bin" "$work/g.bin"; check "fake chunks equal fake resume"
expect "fake summary" 0 "$get" --fake -v -H "X-Trace: 7" -o /dev/null
grep -q '"headers":\["X-Trace: 7"\]' "$work/err"; check "fake request summary"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all drannel-get checks passed"
