#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs what it needs, then runs
# each stage and prints its wall time:
#   plain, asan, tsan  the agent built plain, with address+undefined and with thread sanitizers,
#                      warnings as errors; unit and black-box tests against each build
#   armhf              the ARMv7 cross-build: unit tests, start-up and round trips under qemu-arm,
#                      and its Debian package
#   armvm              that package on a booted Debian 12 armhf system under qemu-system-arm:
#                      the system tests' scenarios, a burst of 500 commands, the idle footprint
#   system             the amd64 package installed and run under a real systemd in a container
#   fuzz               every fuzz target for a bounded time on its seed corpus
# KORVANE_STAGES="plain armhf" narrows the run; KORVANE_SKIP_DEPS=1 skips the package install.
# Services the tests share are started here and stopped on exit; the rest start their own peers
# on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh
export KORVANE_SKIP_DEPS=1  # the stages' own scripts find everything installed

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# One RabbitMQ node serves the tests of every stage; its address and user reach them as
# KORVANE_TEST_AMQP_URL, _USER, _PASSWORD and _CTL.
amqp_dir=$(mktemp -d /tmp/korvane-rabbitmq-XXXXXX)
trap 'scripts/rabbitmq.sh stop "$amqp_dir"; rm -rf "$amqp_dir"' EXIT
trap 'exit 130' INT TERM
scripts/rabbitmq.sh start "$amqp_dir"
# shellcheck disable=SC1091
. "$amqp_dir/env"

variant() { # NAME SANITIZERS
  local name=$1 sanitize=$2 dir=build-test-$1 flags skip=()
  # Sanitizer builds at -O1 with line tables only: reports keep their source lines, and the
  # suite's builds stay quick on a two-core machine.
  if [ -n "$sanitize" ]; then flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1"); else flags=(-DCMAKE_BUILD_TYPE=Release); fi
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DKORVANE_WERROR=ON \
    -DKORVANE_SANITIZE="$sanitize" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir"
  # Under the thread sanitizer the container and deployment black-box runs are left out: their
  # code runs there through the unit tests, and the slowed daemons would double the suite's time.
  [ "$name" = tsan ] && skip=(-E 'blackbox_test_(docker|deploy|faults_deploy|faults_docker)$')
  ctest --test-dir "$dir" --output-on-failure --timeout 1500 -j 2 "${skip[@]}"
}

# The packages are made from the binaries the stages before have tested; scripts/package.sh
# alone builds them afresh with Debian's hardening flags.
armhf() {
  KORVANE_ARMHF_BUILD_DIR=build-test-armhf scripts/test-armhf.sh
  KORVANE_PKG_ARMHF_DIR=build-test-armhf scripts/package.sh armhf
}

system() {
  if [ -f build-test-plain/build.ninja ]; then
    KORVANE_PKG_AMD64_DIR=build-test-plain scripts/package.sh amd64
    KORVANE_DEB=$(ls "$PWD"/build-test-plain/korvane_*_amd64.deb) scripts/test-system.sh
  else
    scripts/test-system.sh
  fi
}

# The armhf stage's package when there is one (KORVANE_STAGES="armvm" after an earlier run);
# otherwise scripts/package.sh armhf builds one.
armvm() {
  local deb
  deb=$(ls "$PWD"/build-test-armhf/korvane_*_armhf.deb 2> /dev/null || true)
  KORVANE_DEB=$deb scripts/test-armvm.sh
}

fuzz() {
  KORVANE_FUZZ_BUILD_DIR=build-test-fuzz scripts/fuzz.sh
}

run_stage() {
  case $1 in
    plain) variant plain "" ;;
    asan) variant asan address,undefined ;;
    tsan) variant tsan thread ;;
    armhf | armvm | system | fuzz) "$1" ;;
    *) echo "unknown stage: $1" >&2; return 2 ;;
  esac
}

stages=(plain asan tsan armhf armvm system fuzz)
[ -n "${KORVANE_STAGES:-}" ] && read -r -a stages <<< "$KORVANE_STAGES"
timings=()
for stage in "${stages[@]}"; do
  echo "=== $stage ==="
  started=$SECONDS
  run_stage "$stage"
  timings+=("$stage $((SECONDS - started)) s")
  echo "=== $stage passed in $((SECONDS - started)) s ==="
done
printf '%s\n' "${timings[@]}"
echo "All tests passed."
