#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a Debian root of another architecture for the cross-architecture CI
# stages, with debootstrap, so that the host's own packages are never
# touched (no foreign architecture is added to its dpkg):
#   debian-root.sh native ARCH DIR
#       a root that this host runs itself (i386 on amd64), entered with
#       chroot; scripts/deps.sh installs the build's packages inside it.
#   debian-root.sh run DIR COMMAND...
#       runs COMMAND in the native root DIR with the source tree at /src,
#       under the root's own personality (uname -m says i686 in an i386 one).
#   debian-root.sh sysroot ARCH DIR PACKAGE...
#       the packages (and what they depend on) unpacked, not configured: the
#       sysroot of a cross compiler and the library prefix of qemu-user, for
#       an architecture this host cannot run.
# A root made before with the same arguments is kept as it is (DIR/.made
# records them); anything else in DIR is replaced. Needs root and
# debootstrap (scripts/deps.sh --cross).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm

# Runs a command inside a native root, with the tree at /src, /dev and /proc
# mounted in a mount namespace of its own (gone when it ends).
in_root() {
  unshare -m --propagation private sh -c '
    set -e
    src=$1 dir=$2
    shift 2
    # The root a mount point of its own, as / is: tests make it private.
    mount --bind "$dir" "$dir"
    mount --bind "$src" "$dir/src"
    mount --bind /dev "$dir/dev"
    mount -t proc proc "$dir/proc"
    exec chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"' \
    sh "$(dirname "$here")" "$dir" "$@"
}

if [ "$1" = run ]; then
  dir=$2
  shift 2
  read -r _ arch _ <"$dir/.made"
  case $arch in i386 | armhf | armel) in_root setarch linux32 "$@" ;; *) in_root "$@" ;; esac
  exit
fi
kind=$1 arch=$2 dir=$3
shift 3
want="$kind $arch $suite $*"

if [ -f "$dir/.made" ] && [ "$(cat "$dir/.made")" = "$want" ]; then
  echo "debian-root: $dir is the $arch root already"
else
  rm -rf "$dir"
  mkdir -p "$dir"
  case $kind in
    native)
      debootstrap --arch="$arch" --variant=minbase --include=ca-certificates \
        "$suite" "$dir" >"$dir.log" 2>&1 || { tail -20 "$dir.log" >&2; exit 1; }
      mkdir -p "$dir/src"
      ;;
    sysroot)
      # The first stage only fetches and unpacks; the packages asked for are
      # fetched with it, and unpacked here.
      include=$(IFS=,; echo "$*")
      debootstrap --foreign --arch="$arch" --variant=minbase --include="$include" \
        "$suite" "$dir" >"$dir.log" 2>&1 || { tail -20 "$dir.log" >&2; exit 1; }
      for deb in "$dir"/var/cache/apt/archives/*.deb; do
        dpkg-deb -x "$deb" "$dir"
      done
      ;;
    *)
      echo "debian-root: unknown kind $kind" >&2
      exit 2
      ;;
  esac
  echo "$want" >"$dir/.made"
  echo "debian-root: made the $arch root in $dir"
fi
if [ "$kind" = native ]; then
  # What the build and tests need, as on the host; quick when all is there.
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  in_root bash /src/scripts/deps.sh >>"$dir.log" 2>&1 || { tail -20 "$dir.log" >&2; exit 1; }
fi
