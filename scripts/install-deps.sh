#!/usr/bin/env bash
# Installs, from Debian's packages, everything the agent builds with and the tests run against.
#
#   scripts/install-deps.sh        all of it
#   scripts/install-deps.sh run    only what building the agent and running it against local
#                                  brokers need (scripts/run-local.sh)
#   scripts/install-deps.sh amd64  what the amd64 builds and their unit and black-box tests need
#   scripts/install-deps.sh rest   the rest: the ARMv7 cross build, fuzzing, packages, system tests
#                                  (scripts/test.sh installs it while the first build runs)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
# Without an fsync after every file: a machine that loses power while installing is set up again.
apt_install() {
  apt-get -y -o DPkg::Lock::Timeout=900 -o Dpkg::Options::=--force-unsafe-io install --no-install-recommends "$@"
}
apt_update() { apt-get -o DPkg::Lock::Timeout=900 update; }

build_packages=(build-essential cmake ninja-build pkg-config
  libyaml-cpp-dev nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev librabbitmq-dev ca-certificates
  libarchive-dev libsnappy-dev libseccomp-dev)

run() {
  apt_update
  apt_install "${build_packages[@]}" mosquitto mosquitto-clients rabbitmq-server python3 python3-pika
}

amd64() {
  # armhf: the ARMv7 cross-build links against Debian's armhf libraries (multiarch); the one
  # update serves both parts.
  dpkg --add-architecture armhf
  apt_update
  # Build: compiler, CMake, and the libraries the agent links. Tests: the unit-test framework
  # and the real peers the black-box tests talk to, Docker's among them (a private dockerd in a
  # network namespace, a local registry, an image made from busybox).
  apt_install "${build_packages[@]}" \
    libgtest-dev openssl python3 mosquitto mosquitto-clients python3-paho-mqtt microsocks procps \
    rabbitmq-server python3-pika haproxy \
    tinyproxy lz4 zip xz-utils bzip2 gzip tar \
    jq python3-yaml strace \
    docker.io docker-registry busybox-static iproute2 util-linux
}

rest() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt_update
  fi
  # Fuzzing (scripts/fuzz.sh): clang with libFuzzer. Benchmarks (bench/run_all, not run in CI):
  # the report's plot. Debian packages of the agent, checked by lintian; their tests boot a
  # Debian 12 root file system (debootstrap) under systemd-nspawn. ARMv7: cross compiler,
  # emulator, and the armhf libraries the agent and its unit tests link. A booted armhf system
  # (scripts/test-armvm.sh): the full-system emulator, qemu-img for the disk's overlay that
  # power cuts keep, socat for the guest's forwards to the host's brokers, ssh for commands inside.
  apt_install clang-14 libfuzzer-14-dev gnuplot-nox lintian file debootstrap systemd-container \
    crossbuild-essential-armhf qemu-user-static \
    qemu-system-arm qemu-utils socat openssh-client e2fsprogs \
    libboost-dev:armhf libssl-dev:armhf libcurl4-openssl-dev:armhf librabbitmq-dev:armhf libarchive-dev:armhf \
    libsnappy-dev:armhf libseccomp-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libyaml-cpp0.7:armhf
  install_armhf_yaml_cpp_link_files
}

# libyaml-cpp-dev cannot be installed for two architectures at once (the armhf one removes the
# host's), so the armhf build takes the host's headers (the same on every architecture) and the
# armhf link-time files unpacked from the armhf -dev package, without registering it with dpkg.
install_armhf_yaml_cpp_link_files() {
  local dir lib=/usr/lib/arm-linux-gnueabihf
  [ -e "$lib/pkgconfig/yaml-cpp.pc" ] && [ -e "$lib/libyaml-cpp.so" ] && return 0
  dir=$(mktemp -d)
  (cd "$dir" && apt-get download libyaml-cpp-dev:armhf 2>/dev/null) && dpkg-deb -x "$dir"/libyaml-cpp-dev_*_armhf.deb "$dir/root"
  mkdir -p "$lib/pkgconfig" "$lib/cmake"
  cp -a "$dir/root$lib/libyaml-cpp.so" "$lib/"
  cp -a "$dir/root$lib/pkgconfig/yaml-cpp.pc" "$lib/pkgconfig/"
  cp -a "$dir/root$lib/cmake/yaml-cpp" "$lib/cmake/"
  rm -rf "$dir"
}

case ${1:-all} in
  run) run ;;
  amd64) amd64 ;;
  rest) rest ;;
  all) amd64; rest ;;
  *) echo "usage: $0 [run|amd64|rest]" >&2; exit 2 ;;
esac
