#!/usr/bin/env bash
# Installs, from Debian's packages, everything the agent builds with and the tests run against.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get -y -o DPkg::Lock::Timeout=900 install --no-install-recommends "$@"; }

apt-get -o DPkg::Lock::Timeout=900 update
# Build: compiler, CMake, and the libraries the agent links.
apt_install build-essential cmake ninja-build pkg-config \
  libyaml-cpp-dev nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev librabbitmq-dev ca-certificates \
  libarchive-dev libsnappy-dev
# Tests: the unit-test framework and the real peers the black-box tests talk to.
apt_install libgtest-dev openssl python3 mosquitto mosquitto-clients python3-paho-mqtt microsocks procps \
  rabbitmq-server python3-pika \
  tinyproxy lz4 zip xz-utils bzip2 gzip tar \
  jq python3-yaml
# Containers: a private dockerd in a network namespace, a local registry, an image made from busybox.
apt_install docker.io docker-registry busybox-static iproute2 util-linux
