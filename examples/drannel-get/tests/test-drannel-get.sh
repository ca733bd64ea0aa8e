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
    location /crawl-noetag/ { alias html/; limit_rate 1m; etag off; }
    location /noetag/ { alias html/; etag off; }
    location /unconditional/ { alias html/; etag off; if_modified_since off; }" || exit 1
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
expect "input file and a URL" 2 "$get" --input-file "$work/none" "$url/hello.txt"
expect "input file and -o" 2 "$get" --input-file "$work/none" -o "$work/x"
expect "workers without input file" 2 "$get" -P 2 "$url/hello.txt"
expect "bad worker count" 2 "$get" -P 0 --input-file "$work/none"
expect "bad rate" 2 "$get" --limit-rate 1.5M "$url/hello.txt"
expect "-O and -o" 2 "$get" -O -o "$work/x" "$url/hello.txt"
expect "-u and a bearer token" 2 "$get" -u a:b --oauth2-bearer t "$url/hello.txt"
expect "missing list" 5 "$get" --input-file "$work/none"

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

# SHA-256 and SHA-512: right and wrong, streamed, in chunks, on threads, to
# stdout. A mismatch leaves nothing under the name: the bytes are moved to a
# name said in the message, and the validators file goes.
sha256of() { sha256sum <"$1" | cut -d' ' -f1; }
sha512of() { sha512sum <"$1" | cut -d' ' -f1; }
s256=$(sha256of "$work/srv/html/blob.bin")
s512=$(sha512of "$work/srv/html/blob.bin")
z256=$(printf '%064d' 0)
z512=$(printf '%0128d' 0)
expect "bad sha256" 2 "$get" --expect-sha256 "${s256:1}" "$url/hello.txt"
expect "sha512 digits for sha256" 2 "$get" --expect-sha256 "$s512" "$url/hello.txt"
expect "bad sha512" 2 "$get" --expect-sha512 "$s256" "$url/hello.txt"
for shape in "stream" "chunks --chunk 256K" "threads -j 4 --chunk 512K"; do
  name=${shape%% *}
  read -r -a extra <<<"${shape#* }"
  [ "$name" = stream ] && extra=()
  for alg in 256 512; do
    eval "right=\$s$alg wrong=\$z$alg"
    rm -f "$work/h.bin"*
    expect "sha$alg $name right" 0 "$get" "${extra[@]}" --sha256 --expect-sha$alg "$right" -o "$work/h.bin" "$url/blob.bin"
    cmp -s "$work/h.bin" "$work/srv/html/blob.bin" && grep -q "^$s256  $work/h.bin\$" "$work/err"
    check "sha$alg $name right: bytes and --sha256 line"
    expect "sha$alg $name wrong" 4 "$get" "${extra[@]}" --expect-sha$alg "$wrong" -o "$work/h.bin" "$url/blob.bin"
    moved=$(ls "$work"/h.bin.rejected-* 2>/dev/null)
    [ ! -e "$work/h.bin" ] && [ ! -e "$work/h.bin.drannel-get" ] && [ -n "$moved" ] &&
      cmp -s "$moved" "$work/srv/html/blob.bin" && grep -q "mismatch: got $right, expected $wrong.* its bytes are in $moved\$" "$work/err"
    check "sha$alg $name wrong: nothing under the name, the bytes moved and named"
  done
done
expect "md5 mismatch to a file" 4 "$get" --expect-md5 00000000000000000000000000000000 -o "$work/m.bin" "$url/blob.bin"
[ ! -e "$work/m.bin" ] && cmp -s "$work"/m.bin.rejected-* "$work/srv/html/blob.bin"; check "md5 mismatch to a file: moved away"
rm -f "$work"/m.bin.rejected-*
expect "sha256 of stdout" 0 "$get" --sha256 --expect-sha256 "$(printf 'hello\n' | sha256sum | cut -d' ' -f1)" "$url/hello.txt"
grep -q "^$(printf 'hello\n' | sha256sum | cut -d' ' -f1)  -\$" "$work/err"; check "sha256 of stdout: line"
expect "sha256 of stdout wrong" 4 "$get" --expect-sha256 "$z256" "$url/hello.txt"
expect "sha256 of an empty file" 0 "$get" --expect-sha256 "$(sha256sum </dev/null | cut -d' ' -f1)" -o "$work/e.bin" "$url/empty.txt"

# --if-changed: the first run keeps the validators, the second gets a 304 (If-None-Match
# from nginx's ETag, If-Modified-Since where it sends none) and leaves the file untouched;
# a changed file is replaced whole; a server that ignores the condition sends the whole
# again, which replaces the file.
expect "--if-changed without -o" 2 "$get" -N "$url/hello.txt"
expect "--if-changed with --resume" 2 "$get" -N --resume -o "$work/n.txt" "$url/hello.txt"
for where in "" noetag/ unconditional/; do
  name="--if-changed ${where:-etag/}"
  printf 'version 1\n' >"$work/srv/html/n.txt"
  touch -d "@$(($(date +%s) - 100))" "$work/srv/html/n.txt"
  rm -f "$work/n.txt"*
  expect "$name: first" 0 "$get" -N --json="$work/n.json" -o "$work/n.txt" "$url/${where}n.txt"
  [ "$(cat "$work/n.txt")" = "version 1" ] && [ -s "$work/n.txt.drannel-get" ]; check "$name: first: file and validators"
  before=$(stat -c '%i %Y' "$work/n.txt")
  if [ "$where" = unconditional/ ]; then want=0; else want=6; fi
  expect "$name: unchanged" "$want" "$get" -N -v --json="$work/n.json" -o "$work/n.txt" "$url/${where}n.txt"
  case $where in
    "") grep -q '^> If-None-Match: "' "$work/err" ;;
    *) grep -q '^> If-Modified-Since: ' "$work/err" ;;
  esac
  check "$name: the condition was sent"
  if [ "$want" = 6 ]; then
    grep -q "n.txt: not modified" "$work/err" && [ "$(stat -c '%i %Y' "$work/n.txt")" = "$before" ] &&
      jq -e '.exit == 6 and .http_status == 304 and .reason == "not modified"' "$work/n.json" >/dev/null
    check "$name: unchanged: 304, the file untouched, reported"
  else
    [ "$(cat "$work/n.txt")" = "version 1" ] && [ "$(stat -c %i "$work/n.txt")" != "${before%% *}" ] &&
      jq -e '.exit == 0 and .http_status == 200' "$work/n.json" >/dev/null
    check "$name: condition ignored: the file replaced whole by the same bytes"
  fi
  ls "$work"/n.txt.new-* >/dev/null 2>&1 && { echo "FAIL $name: a temporary file is left" >&2; failures=$((failures + 1)); }
  printf 'version 2, longer\n' >"$work/srv/html/n.txt"
  touch -d "@$(($(date +%s) - 50))" "$work/srv/html/n.txt"
  expect "$name: changed" 0 "$get" -N -o "$work/n.txt" "$url/${where}n.txt"
  [ "$(cat "$work/n.txt")" = "version 2, longer" ]; check "$name: changed: the new version"
  expect "$name: changed, then unchanged" "$want" "$get" -N -o "$work/n.txt" "$url/${where}n.txt"
done
# A new version that fails its check leaves the old file as it was.
expect "--if-changed, new version wrong" 4 "$get" -N --expect-sha256 "$z256" -o "$work/a.bin" "$url/blob.bin"
cmp -s "$work/a.bin" "$work/srv/html/blob.bin" && ls "$work"/a.bin.new-* >/dev/null 2>&1 &&
  grep -q "a.bin is left as it was, the new bytes are in $work/a.bin.new-" "$work/err"
check "--if-changed, new version wrong: the old file stays, the new bytes are named"
rm -f "$work"/a.bin.new-*

# --json: one line per run, on stdout or in a file, also for a failure;
# every line is read back by a JSON parser.
expect "--json on stdout with the body there" 2 "$get" --json "$url/hello.txt"
expect "--json" 0 "$get" --json --expect-sha256 "$s256" -o "$work/j.bin" "$url/blob.bin"
jq -e --arg s "$s256" '.exit == 0 and .bytes == 3000000 and .http_status == 200 and .digests.sha256 == $s
  and .checks[0].ok and .checks[0].from == "--expect-sha256" and (.validators.etag | startswith("\""))' "$work/out" >/dev/null
check "--json: the result on stdout"
expect "--json of a 404" 3 "$get" --json="$work/j.json" -o "$work/missing" "$url/missing"
jq -e '.exit == 3 and .http_status == 404 and (.reason | contains("HTTP 404")) and .file != null' "$work/j.json" >/dev/null
check "--json of a 404: status and reason"
expect "--json of no response" 1 "$get" --retry 0 --json="$work/j.json" "http://127.0.0.1:1/x"
jq -e '.exit == 1 and .http_status == null and .bytes == 0 and .file == null' "$work/j.json" >/dev/null
check "--json of no response"
expect "--json to a file that cannot be made" 5 "$get" --json="$work/no/such/dir/j.json" "$url/hello.txt"
# A list writes every body to a file, so its lines may go to stdout: one per
# line of the list, a bad line's included, and the worst status is the run's.
printf '%s\n' "$url/hello.txt out=$work/jl-hello.txt" "# a comment" "$url/missing out=$work/jl-missing" \
  "not-a-url" >"$work/j.list"
expect "--json of a list on stdout" 3 "$get" --json --input-file "$work/j.list" -P 2
jq -s -e 'length == 3 and (sort_by(.line) | map([.line, .exit]) == [[1, 0], [3, 3], [4, 2]])
  and (map(select(.line == 4))[0] | .url == null and (.reason | contains(":4: ")))' "$work/out" >/dev/null
check "--json of a list on stdout: a line per line of the list"

# Interrupted, then resumed: a timeout part-way, and a prefix fetched on purpose.
expect "interrupted" 1 "$get" --retry 0 --timeout 400 -o "$work/c.bin" "$url/slow/blob.bin"
grep -q "rerun with --resume" "$work/err"; check "interrupted hint"
size=$(stat -c %s "$work/c.bin")
[ "$size" -gt 0 ] && [ "$size" -lt 3000000 ]; check "interrupted leaves a partial file ($size)"
expect "resume" 0 "$get" --resume --expect-md5 "$sum" --expect-sha256 "$s256" -o "$work/c.bin" "$url/blob.bin"
cmp -s "$work/c.bin" "$work/srv/html/blob.bin"; check "resumed bytes"
expect "resume complete file" 0 "$get" --resume --expect-md5 "$sum" -o "$work/c.bin" "$url/blob.bin"
grep -q "already complete" "$work/err"; check "already complete"
expect "prefix" 0 "$get" --range 0-99999 -o "$work/d.bin" "$url/blob.bin"
expect "resume in chunks" 0 "$get" --resume --chunk 1M --expect-md5 "$sum" --expect-sha256 "$s256" --json \
  -o "$work/d.bin" "$url/blob.bin"
jq -e '.resumed and .written == 2900000 and .checks[1].ok and .checks[1].from == "--expect-sha256"' "$work/out" >/dev/null
check "resume in chunks: the SHA-256 of the whole file checked"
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
expect "-j 4 resumed" 0 "$get" --resume -j 4 -v --expect-sha512 "$(sha512of "$work/srv/html/par.bin")" \
  -o "$work/par.bin" "$url/crawl/par.bin"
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
