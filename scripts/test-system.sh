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
# shellcheck source=scripts/rootfs.sh
. scripts/rootfs.sh

step() { # NAME COMMAND... (keeps the command's status: a step may run as a condition)
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "--- $name: $((SECONDS - start)) s"
  return $status
}

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || step "dependencies" scripts/install-deps.sh > /dev/null

if [ -z "${KORVANE_DEB:-}" ]; then
  step "amd64 package (with lintian)" scripts/package.sh amd64
  KORVANE_DEB=$(ls "$PWD"/build-pkg/korvane_*_amd64.deb)
fi
KORVANE_DEB=$(realpath "$KORVANE_DEB")
export KORVANE_DEB

build_rootfs() { # TARBALL
  local tarball=$1 work
  work=$(mktemp -d /var/tmp/korvane-rootfs-XXXXXX)
  echo "Root file system: debootstrap of $includes from $source_mirror"
  if ! step "debootstrap" timeout 900 debootstrap --variant=minbase --include="$includes" bookworm "$work/root" \
    "$source_mirror" > "$work/debootstrap.log" 2>&1; then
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
# systemd for the machine, logrotate for the package's rotation file, and the package's own
# dependencies.
includes=$(rootfs_packages "$KORVANE_DEB" systemd systemd-sysv dbus logrotate)
source_mirror=$(rootfs_mirror)
rootfs=$cache/rootfs-bookworm-amd64-$(rootfs_key "$source_mirror" "$includes").tar
rootfs_cached "$cache" "$rootfs" rootfs-bookworm-amd64- build_rootfs
export KORVANE_SYSTEM_ROOTFS=$rootfs

work=$(mktemp -d /var/tmp/korvane-system-XXXXXX)
amqp_started=
cleanup() {
  stop_recorded_machine "$work/nspawn.pid" systemd-nspawn 60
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
  # shellcheck disable=SC1090,SC1091
  . "$work-amqp/env"
fi

cd tests/system
step "system tests" timeout --kill-after=30 900 /usr/bin/python3 ../blackbox/run_file.py test_packaged_agent
