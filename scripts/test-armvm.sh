#!/usr/bin/env bash
# The armhf package on a booted 32-bit ARM system: Debian 12 armhf under full-system emulation
# (qemu-system-arm -M virt, Debian's armmp kernel, 512 MiB, 2 CPUs, a virtio disk, user-mode
# networking that reaches only the host's brokers), the package installed with dpkg and driven
# over MQTT from the host by the same scenarios as the amd64 system tests (tests/system), then a
# burst of 500 concurrent commands, the agent's idle footprint read inside the guest, and a power
# cut (tests/system/power_cut.py: SIGKILL of the emulator while the agent deploys, changes
# configuration files and logs; the system booted again from the same disk and checked). As root.
#
#   scripts/test-armvm.sh          the tests, with one power cut (KORVANE_POWER_CUTS, default 1)
#   scripts/test-armvm.sh powercut the benchmark of power cuts: the system set up as for the tests,
#                                  then KORVANE_POWER_CUTS cuts (default 20), what each cut point
#                                  survived written to KORVANE_BENCH_RESULTS as powercut.json
#   scripts/test-armvm.sh shell    the system booted with the package installed and the agent
#                                  running against mosquitto and RabbitMQ on the host; a shell in
#                                  it (ssh), the machine stopped when the shell ends
#   scripts/test-armvm.sh image    only the cached image, made if it is not there
#
# KORVANE_DEB=path uses a built package (korvane_<version>_armhf.deb) instead of building one
# (scripts/package.sh armhf). The disk image, the kernel and the initrd (debootstrap --foreign for
# armhf, its second stage under qemu-arm-static) are cached in KORVANE_ROOTFS_CACHE (default
# /var/cache/korvane), keyed on the mirror, the package list and the files laid into the guest
# (tests/system/vm-root) and the code below that makes it; the guest writes to a qcow2 overlay in
# the run's own directory, which lasts across its power cuts and goes with the run, never to the
# cached image. KORVANE_POWER_CUT_SEED replays the seed a cut printed.
# KORVANE_TEST_AMQP_URL, _USER, _PASSWORD: a RabbitMQ node to use; without them one is started.
# KORVANE_SKIP_DEPS=1 skips the package install. Boot time and each step's wall time are printed,
# the image's steps with the CPU time they took (on a loaded machine, the better measure of what
# they cost); the idle figures go to KORVANE_BENCH_RESULTS (default build-bench/results) as
# armvm.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/rootfs.sh
. scripts/rootfs.sh

# Both keep the command's status: the image's steps run as conditions, where set -e is off.
step() { # NAME COMMAND...
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "--- $name: $((SECONDS - start)) s"
  return $status
}

# A step of the image, with the CPU time of everything it ran (user + system, in seconds), from
# the shell's own `times`, which a command substitution (a subshell) would not see.
cpu_step() { # NAME COMMAND...
  local name=$1 start=$SECONDS status=0 file
  shift
  file=$(mktemp)
  times > "$file"
  "$@" || status=$?
  times >> "$file"
  echo "--- $name: $((SECONDS - start)) s, CPU $(awk 'NR % 2 == 0 { gsub(/[ms]/, " "); t[NR] = $1 * 60 + $2 + $3 * 60 + $4 }
    END { printf "%.0f", t[4] - t[2] }' "$file") s"
  rm -f "$file"
  return $status
}

mode=${1:-test}
case $mode in
  test | shell | image | powercut) ;;
  *) echo "usage: $0 [shell | image | powercut]" >&2; exit 2 ;;
esac

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || step "dependencies" scripts/install-deps.sh > /dev/null

if [ -z "${KORVANE_DEB:-}" ]; then
  step "armhf package (with lintian)" scripts/package.sh armhf
  KORVANE_DEB=$(ls "$PWD"/build-pkg-armhf/korvane_*_armhf.deb)
fi
KORVANE_DEB=$(realpath "$KORVANE_DEB")
[ "$(dpkg-deb -f "$KORVANE_DEB" Architecture)" = armhf ] || { echo "$KORVANE_DEB is not an armhf package" >&2; exit 1; }
export KORVANE_DEB

overlay=$root/tests/system/vm-root

# Runs COMMAND... in a mount namespace of its own with armhf programs handed to qemu-arm-static
# by binfmt_misc; the registration is taken back afterwards unless it was there before. Ours has
# the F flag (the emulator is opened now), so the chroot at ROOT needs no copy of it; one made
# earlier without it gets its emulator copied into ROOT for the time of the command.
with_arm_binfmt() { # ROOT COMMAND...
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    root=$1 dir=/proc/sys/fs/binfmt_misc registered= copied=
    shift
    [ -e $dir/register ] || mount -t binfmt_misc binfmt_misc $dir
    if [ ! -e $dir/qemu-arm ]; then
      grep "^:qemu-arm:" /usr/lib/binfmt.d/qemu-arm.conf > $dir/register
      registered=1
    elif ! grep -q "^flags:.*F" $dir/qemu-arm; then
      interpreter=$(sed -n "s/^interpreter //p" $dir/qemu-arm)
      mkdir -p "$root${interpreter%/*}"
      cp "$(realpath "$interpreter")" "$root$interpreter"
      copied=$root$interpreter
    fi
    status=0
    "$@" || status=$?
    [ -z "$registered" ] || echo -1 > $dir/qemu-arm
    [ -z "$copied" ] || rm -f "$copied"
    exit $status' with-arm-binfmt "$@"
}

# The guest's own settings on top of debootstrap's tree; the initramfs ones must be there before
# the kernel's package is configured.
lay_overlay() { # ROOT
  cp -a "$overlay/." "$1/"
}

# The second stage runs debootstrap's own dependency resolution inside the chroot, emulated, over
# the suite's whole package list, once per pre-dependency: minutes. The list cut down to the
# packages the first stage fetched gives the same answers.
trim_package_list() { # ROOT
  local list ids
  ids=$(cut -d' ' -f1 "$1/debootstrap/debpaths" | tr '\n' ' ')
  for list in "$1"/var/lib/apt/lists/*_Packages; do
    awk -v wanted=" $ids" 'BEGIN { RS = ""; ORS = "\n\n" }
      { for (i = 1; i <= NF; i++) if ($i == "Package:") { if (index(wanted, " " $(i + 1) " ")) print; break } }' \
      "$list" > "$list.trimmed"
    mv "$list.trimmed" "$list"
  done
}

second_stage() { # ROOT
  local r=$1 conf=$1/etc/initramfs-tools/update-initramfs.conf
  # Only for this run of dpkg: no fsync per file (the image is made afresh if anything fails),
  # the files laid in above kept over the packages' defaults, no documentation. No CA
  # certificates either: putting each in the trust store takes several emulated programs, two
  # minutes in all, and the tests talk to their brokers over tcp://.
  printf '%s\n' force-unsafe-io force-confold path-exclude=/usr/share/doc/* path-exclude=/usr/share/man/* \
    path-exclude=/usr/share/locale/* path-exclude=/usr/share/info/* path-exclude=/usr/share/ca-certificates/mozilla/* \
    > "$r/etc/dpkg/dpkg.cfg.d/korvane-vm-build"
  # The kernel's package makes the initrd; the trigger that would make it again at the end is
  # held back (about a minute under emulation).
  mkdir -p "${conf%/*}"
  echo update_initramfs=no > "$conf"
  with_arm_binfmt "$r" timeout 1500 chroot "$r" /debootstrap/debootstrap --second-stage
  sed -i 's/^update_initramfs=no$/update_initramfs=yes/' "$conf"
  rm -f "$r/etc/dpkg/dpkg.cfg.d/korvane-vm-build"
}

configure_guest() { # ROOT
  local r=$1 unit
  lay_overlay "$r"
  mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
  for unit in /etc/systemd/system/korvane-vm-ssh.service /etc/systemd/system/korvane-vm-booted.service \
    /lib/systemd/system/systemd-networkd.service; do
    ln -sf "$unit" "$r/etc/systemd/system/multi-user.target.wants/"
  done
  # Nothing that runs on a timer or asks at the console: the tests own the machine's time. No
  # login sessions (logind, and the D-Bus daemon it starts) and no virtual terminal: the
  # emulated start-up is a minute shorter, and the serial console's login works without them.
  for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer e2scrub_reap.service \
    fstrim.timer logrotate.timer systemd-firstboot.service systemd-logind.service; do
    ln -sf /dev/null "$r/etc/systemd/system/$unit"
  done
  rm -f "$r/etc/systemd/system/getty.target.wants/getty@tty1.service"
  # root logs in at the serial console without a password; ssh takes only the boot's key.
  sed -i 's/^root:[^:]*:/root::/' "$r/etc/shadow"
  mkdir -p "$r/etc/dropbear"
  with_arm_binfmt "$r" chroot "$r" dropbearkey -t ed25519 -f /etc/dropbear/dropbear_ed25519_host_key > /dev/null
  rm -f "$r"/var/cache/apt/archives/*.deb
  rm -rf "$r"/var/lib/apt/lists/* "$r/debootstrap"
}

# The cache entry: disk.img (ext4, made from the tree without a loop mount), vmlinuz, initrd.img.
build_image() { # ENTRY
  local entry=$1 work=$1.partial log
  rm -rf "$work"
  mkdir -p "$work"
  log=$work/debootstrap.log
  echo "Root file system: debootstrap of $includes from $source_mirror"
  if ! cpu_step "debootstrap (first stage)" timeout 900 debootstrap --arch=armhf --foreign --variant=minbase \
    --include="$includes" bookworm "$work/root" "$source_mirror" > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    return 1
  fi
  lay_overlay "$work/root"
  cpu_step "package list trimmed" trim_package_list "$work/root"
  if ! cpu_step "debootstrap (second stage, emulated)" second_stage "$work/root" >> "$log" 2>&1; then
    tail -n 40 "$log" >&2
    tail -n 40 "$work/root/debootstrap/debootstrap.log" >&2 2> /dev/null || true
    return 1
  fi
  grep -- '^--- ' "$log"
  cpu_step "guest settings" configure_guest "$work/root"
  cp "$(ls "$work"/root/boot/vmlinuz-* | tail -n 1)" "$work/vmlinuz"
  cp "$(ls "$work"/root/boot/initrd.img-* | tail -n 1)" "$work/initrd.img"
  cpu_step "disk image" mkfs.ext4 -q -F -L root -d "$work/root" "$work/disk.img" 1536M
  rm -rf --one-file-system "$work/root"
  mv "$work" "$entry"
}

cache=${KORVANE_ROOTFS_CACHE:-/var/cache/korvane}
# systemd for the machine, udev and kmod for its devices, Debian's kernel for the board, logrotate
# for the package's rotation file, dropbear for the driver's commands, and the package's own
# dependencies, so that dpkg -i needs no network (the guest has none).
includes=$(rootfs_packages "$KORVANE_DEB" systemd systemd-sysv dbus udev kmod linux-image-armmp logrotate dropbear-bin)
source_mirror=$(rootfs_mirror)
recipe=$(declare -f with_arm_binfmt lay_overlay trim_package_list second_stage configure_guest build_image
  cd "$overlay" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
image=$cache/rootfs-bookworm-armhf-$(rootfs_key armhf "$source_mirror" "$includes" "$recipe")
step "root file system" rootfs_cached "$cache" "$image" rootfs-bookworm-armhf- build_image
export KORVANE_VM_IMAGE=$image
[ "$mode" != image ] || exit 0

work=$(mktemp -d /var/tmp/korvane-armvm-XXXXXX)
amqp_started=
cleanup() {
  stop_recorded_machine "$work/qemu.pid" qemu-system-arm 30
  rm -rf "$work"
  if [ -n "$amqp_started" ]; then "$root/scripts/rabbitmq.sh" stop "$work-amqp"; rm -rf "$work-amqp"; fi
}
trap cleanup EXIT
export KORVANE_SYSTEM_WORKDIR=$work

if [ -z "${KORVANE_TEST_AMQP_URL:-}" ]; then
  amqp_started=1
  # Its programs would read the standard input that the shell mode hands on to the guest.
  step "RabbitMQ" scripts/rabbitmq.sh start "$work-amqp" < /dev/null
  # shellcheck disable=SC1090,SC1091
  . "$work-amqp/env"
fi

if [ "$mode" = shell ]; then
  /usr/bin/python3 tests/system/armvm.py --deb "$KORVANE_DEB" "$image" "$work"
  exit 0
fi

results=${KORVANE_BENCH_RESULTS:-$root/build-bench/results}
cd tests/system
if [ "$mode" = powercut ]; then
  # Only the power cuts, after the set-up every test of the file shares (boot, package, agent).
  # Each cut costs a boot: a few minutes under emulation.
  cuts=${KORVANE_POWER_CUTS:-20}
  export KORVANE_POWER_CUTS=$cuts KORVANE_POWER_CUT_RESULTS=$results/powercut.json
  step "power cuts" timeout --kill-after=30 $((900 + cuts * 900)) /usr/bin/python3 ../blackbox/run_file.py \
    test_armvm.PackagedAgentOnArmVm.test_8_power_cuts_leave_installations_configuration_files_and_the_log_whole
  exit 0
fi
export KORVANE_ARMVM_RESULTS=$results/armvm.json
step "armhf system tests" timeout --kill-after=30 1500 /usr/bin/python3 ../blackbox/run_file.py test_armvm
