#!/usr/bin/env bash
# End-to-end tests of the packaged agent under a real systemd: the amd64 package installed with
# dpkg into a Debian 12 root file system that systemd-nspawn boots, configured against brokers on
# the host's loopback, started by systemd and driven over MQTT (tests/system). As root.
#
#   scripts/test-system.sh
#
# KORVANE_DEB=path uses a built package instead of building one (scripts/package.sh amd64).
# The root file system (debootstrap) is cached as a tarball in KORVANE_ROOTFS_CACHE (default
# /var/cache/korvane), keyed on the mirror and the package list; each run unpacks a fresh copy.
# KORVANE_TEST_AMQP_URL, _USER, _PASSWORD: a RabbitMQ node to use; without them one is started.
# Wall time of each step is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

step() { # NAME COMMAND...
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "--- $name: $((SECONDS - start)) s"
}

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || step "dependencies" scripts/install-deps.sh > /dev/null

if [ -z "${KORVANE_DEB:-}" ]; then
  step "amd64 package (with lintian)" scripts/package.sh amd64
  KORVANE_DEB=$(ls "$PWD"/build-pkg/korvane_*_amd64.deb)
fi
KORVANE_DEB=$(realpath "$KORVANE_DEB")
export KORVANE_DEB

mirror() {
  local uri
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2> /dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2> /dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# systemd for the machine, logrotate for the package's rotation file, and the package's own
# dependencies (versions dropped: the mirror's are the ones the package was built against).
packages() {
  { printf '%s\n' systemd systemd-sysv dbus logrotate
    dpkg-deb -f "$KORVANE_DEB" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g'
  } | sed '/^$/d' | sort -u | paste -sd, -
}

build_rootfs() { # TARBALL INCLUDES MIRROR
  local tarball=$1 work
  work=$(mktemp -d /var/tmp/korvane-rootfs-XXXXXX)
  if ! timeout 900 debootstrap --variant=minbase --include="$2" bookworm "$work/root" "$3" > "$work/debootstrap.log" 2>&1; then
    tail -n 40 "$work/debootstrap.log" >&2
    rm -rf --one-file-system "$work"
    return 1
  fi
  rm -f "$work"/root/var/cache/apt/archives/*.deb
  rm -rf "$work"/root/var/lib/apt/lists/*
  tar -C "$work/root" --numeric-owner -cpf "$tarball.partial" .
  mv "$tarball.partial" "$tarball"
  rm -rf --one-file-system "$work"
}

cache=${KORVANE_ROOTFS_CACHE:-/var/cache/korvane}
mkdir -p "$cache"
includes=$(packages)
source_mirror=$(mirror)
key=$(printf '%s\n' bookworm "$source_mirror" "$includes" "$(dpkg-query -W -f='${Version}' debootstrap)" | sha256sum | cut -c1-16)
rootfs=$cache/rootfs-bookworm-amd64-$key.tar
(
  # One run builds the root file system; a second one waits for it.
  flock -w 1200 9
  if [ ! -f "$rootfs" ]; then
    echo "Root file system: debootstrap of $includes from $source_mirror"
    step "debootstrap" build_rootfs "$rootfs" "$includes" "$source_mirror"
    find "$cache" -maxdepth 1 -name 'rootfs-bookworm-amd64-*.tar' ! -path "$rootfs" -delete
  else
    echo "Root file system: cached $rootfs"
  fi
) 9> "$cache/rootfs.lock"
export KORVANE_SYSTEM_ROOTFS=$rootfs

work=$(mktemp -d /var/tmp/korvane-system-XXXXXX)
amqp_started=
cleanup() {
  # A machine the tests could not stop (a run cut short): TERM to the nspawn they started.
  if [ -f "$work/nspawn.pid" ]; then
    local pid
    pid=$(cat "$work/nspawn.pid")
    if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = systemd-nspawn ]; then
      kill -TERM "$pid" 2> /dev/null || true
      timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2> /dev/null || true
    fi
  fi
  if grep -q " $work/" /proc/self/mountinfo; then
    echo "mounts remain below $work; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  if [ -n "$amqp_started" ]; then "$root/scripts/rabbitmq.sh" stop "$work-amqp"; rm -rf "$work-amqp"; fi
}
trap cleanup EXIT
export KORVANE_SYSTEM_WORKDIR=$work

if [ -z "${KORVANE_TEST_AMQP_URL:-}" ]; then
  amqp_started=1
  step "RabbitMQ" scripts/rabbitmq.sh start "$work-amqp"
  # shellcheck disable=SC1091
  . "$work-amqp/env"
fi

cd tests/system
step "system tests" timeout --kill-after=30 900 /usr/bin/python3 -m unittest -v test_packaged_agent
