#!/usr/bin/env bash
# The agent cross-built for 32-bit ARMv7 boards (armhf) and tested under qemu-arm, on a Debian 12
# machine as root: the whole unit-test suite, the start-up black-box tests, one "bash" command
# round trip over a real broker, and a burst of 1,000 concurrent commands. No binfmt_misc is
# needed: every armhf program runs through qemu-arm-static named explicitly.
#
# Installs its packages unless KORVANE_SKIP_DEPS=1. Uses the RabbitMQ node named by
# KORVANE_TEST_AMQP_* when set (scripts/test.sh starts one), else starts its own.
# KORVANE_ARMHF_BUILD_DIR overrides the build directory (default build-armhf).
#
#   scripts/test-armhf.sh           builds, then tests
#   scripts/test-armhf.sh build     only the cross build
#   scripts/test-armhf.sh test      only the tests, of the build there is
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
phase=${1:-all}
case $phase in all | build | test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh

dir=${KORVANE_ARMHF_BUILD_DIR:-build-armhf}
qemu=$(command -v qemu-arm-static)

declare -a timings=()
step_started=0
step=""
begin() {
  step=$1
  step_started=$SECONDS
  echo "=== armhf: $1 ==="
}
finish() {
  timings+=("$step: $((SECONDS - step_started)) s")
  step=""
}
report_times() {
  [ -n "$step" ] && timings+=("$step: failed after $((SECONDS - step_started)) s")
  echo "=== armhf: step times ==="
  printf '%s\n' "${timings[@]}"
}

trap report_times EXIT
if [ "$phase" != build ] && [ -z "${KORVANE_TEST_AMQP_URL:-}" ]; then
  amqp_dir=$(mktemp -d /tmp/korvane-rabbitmq-XXXXXX)
  trap 'report_times; scripts/rabbitmq.sh stop "$amqp_dir"; rm -rf "$amqp_dir"' EXIT
  scripts/rabbitmq.sh start "$amqp_dir"
  # shellcheck disable=SC1091
  . "$amqp_dir/env"
fi

if [ "$phase" != test ]; then
  begin "cross build"
  # -O2 without debug information: what a board runs, built quickly on two cores. -Wno-psabi as
  # in the toolchain file, which a flags setting of our own replaces.
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_CXX_FLAGS=-O2 -Wno-psabi" -DKORVANE_WERROR=ON > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir"
  readelf -h "$dir/korvane" | grep -q 'Machine: *ARM$' || { echo "$dir/korvane is not an ARM program" >&2; exit 1; }
  finish
fi
[ "$phase" = build ] && exit 0

begin "unit tests under qemu-arm"
# qemu-user runs the C library's vfork-style spawn as a fork of the whole emulator: a failed
# exec shows as exit status 127 instead of its reason, the emulator's own ignored signals reach
# the child, and a fork among many threads now and then leaves the child hung before its exec.
# These three process-runner tests, and the worker test that starts a missing program, show the
# emulator's fork and exec, not the board; the amd64 builds run them.
# A death test in its own process re-executes the test program, which the host cannot exec
# without binfmt_misc; the amd64 builds run it too.
emulated='^(ProcessTest\.(StartFailuresGiveTheReasonAndNoOutput|ChildGetsEmptySignalMaskAndDefaultDispositions|ManyThreadsRunProcessesAtOnce)|WorkerRun\.FailuresOfTheWorkerItselfAreNamed|LogGroupCommit\.LinesAfterTheCloseAreDroppedEvenWhenTheDescriptorIsReused)$'
echo "Not run under qemu-arm (emulator limits, see above): $emulated"
ctest --test-dir "$dir" -L unit -E "$emulated" --output-on-failure --timeout 600 -j 2
finish

# The black-box tests start the agent as KORVANE_BIN and signal it by PID: exec keeps that PID
# the emulator's, which hands each signal on to the agent.
wrapper="$root/$dir/korvane-qemu"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$qemu" "$root/$dir/korvane" > "$wrapper"
chmod +x "$wrapper"
export KORVANE_BIN=$wrapper
# The agent's own path is the emulator's here, so it is told where its worker is.
export KORVANE_WORKER=$root/$dir/korvane-worker-emulated
blackbox() { (cd tests/blackbox && timeout "$1" /usr/bin/python3 -m unittest -v "${@:2}"); }

begin "start-up black-box tests"
blackbox 900 test_startup
finish

begin "command round trip"
blackbox 300 test_mqtt.Transports.test_tcp
finish

begin "1,000-command burst"
blackbox 900 command_burst
finish

echo "armhf tests passed."
