# SPDX-License-Identifier: MIT
# Sourced by the demonstration, the tour tests and drannel-get's command-line
# test: a private nginx serving a folder on a free 127.0.0.1 port, in the
# foreground as one process, so that stopping its PID stops all of it.
#
#   nginx_start PREFIX [SERVER_LINES]   serves PREFIX/html; sets NGINX_PORT, NGINX_PID
#   nginx_stop                          stops it (only the PID nginx_start started)
#   nginx_required                      for a test: exits 77 (CTest's skip) with the
#                                       C++ tests' reason when nginx is not installed
#
# The nginx program is $NGINX_BIN, as for the C++ tests (tests/support/nginx.h),
# else Debian's /usr/sbin/nginx.
#
# Any other server that listens where its configuration says starts the same way:
#
#   loopback_start NAME WRITE... -- SERVER...
#       picks a free port, runs WRITE... PORT to write the configuration, then
#       SERVER... in the background, up to ten times until SERVER itself
#       listens on the port (not another process that took it first);
#       sets NAME_PID (at once, for a trap) and NAME_PORT; 1 when it never answers
#   loopback_stop NAME                  stops NAME_PID (only the PID it started)

NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}

# The configuration is the C++ tests' (conf_text in tests/support/nginx.cpp),
# less their TLS and logging options: change both together.
_nginx_conf() {
  cat <<CONF
daemon off;
master_process off;
pid nginx.pid;
lock_file nginx.lock;
error_log error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  types { text/plain txt; text/html html; }
  default_type application/octet-stream;
  keepalive_timeout 5s;
  server {
    listen 127.0.0.1:$1;
    root html;
$2
  }
}
CONF
}

# PORT: the inodes of the sockets listening on 127.0.0.1:PORT or *:PORT, from
# the kernel's table (read as tests/support/nginx.cpp's listener_on reads it:
# 127.0.0.1 in either byte order, as the kernel's own order prints it).
_listeners() {
  local hex
  printf -v hex '%04X' "$1"
  awk -v p="$hex" '$4 == "0A" && ($2 == "0100007F:" p || $2 == "7F000001:" p || $2 == "00000000:" p) { print $10 }' \
    /proc/net/tcp
}

# PID PORT: 0 when PID itself holds the socket listening on PORT, 1 when no
# socket listens there, 2 when another process holds it. A probe that
# connects could not tell the server started here from another one that took
# the port first (the server then retries its bind for seconds), and would
# count as a connection to that other server.
_listener_on() {
  local inodes inode
  inodes=$(_listeners "$2")
  [ -n "$inodes" ] || return 1
  for inode in $inodes; do
    # grep reads all of it (no -q): a listing cut short would fail the pipe.
    ls -l "/proc/$1/fd" 2>/dev/null | grep -F "socket:[$inode]" >/dev/null && return 0
  done
  return 2
}

loopback_start() {
  local _name=$1 _try _port _i _pid _who
  local -a _write=()
  shift
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
    _write+=("$1")
    shift
  done
  shift
  for _try in 1 2 3 4 5 6 7 8 9 10; do
    _port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    [ -z "$(_listeners "$_port")" ] || continue
    "${_write[@]}" "$_port" || return 1
    "$@" &
    _pid=$!
    printf -v "${_name}_PID" %s "$_pid"
    for _i in $(seq 100); do
      kill -0 "$_pid" 2>/dev/null || break
      _who=0
      _listener_on "$_pid" "$_port" || _who=$?
      case $_who in
        0)
          printf -v "${_name}_PORT" %s "$_port"
          return 0
          ;;
        2) break ;;
      esac
      sleep 0.05
    done
    loopback_stop "$_name"
  done
  return 1
}

loopback_stop() {
  local _var=$1_PID
  if [ -n "${!_var:-}" ]; then
    kill "${!_var}" 2>/dev/null || true
    wait "${!_var}" 2>/dev/null || true
    printf -v "$_var" %s ''
  fi
}

# FILE SERVER_LINES PORT
_nginx_write_conf() {
  _nginx_conf "$3" "$2" >"$1"
}

nginx_required() {
  if [ ! -x "$NGINX_BIN" ]; then
    echo "nginx not installed ($NGINX_BIN)"
    exit 77
  fi
}

nginx_start() {
  local prefix=$1 extra=${2:-}
  [ -x "$NGINX_BIN" ] || { echo "nginx not found at $NGINX_BIN" >&2; return 1; }
  mkdir -p "$prefix/html" "$prefix/tmp"
  loopback_start NGINX _nginx_write_conf "$prefix/nginx.conf" "$extra" -- \
    "$NGINX_BIN" -p "$prefix" -c nginx.conf -e error.log && return 0
  echo "nginx did not start; its log:" >&2
  cat "$prefix/error.log" >&2 2>/dev/null || true
  return 1
}

nginx_stop() {
  loopback_stop NGINX
}
