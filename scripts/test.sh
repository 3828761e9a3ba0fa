#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs what it needs, builds the
# agent three times (plain, address+undefined sanitizers, thread sanitizer) with warnings as
# errors, and runs the unit and black-box tests against each build. Services the tests share are
# started here and stopped on exit; the rest start their own peers on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# One RabbitMQ node serves the tests of every variant; its address and user reach them as
# KORVANE_TEST_AMQP_URL, _USER, _PASSWORD and _CTL.
amqp_dir=$(mktemp -d /tmp/korvane-rabbitmq-XXXXXX)
trap 'scripts/rabbitmq.sh stop "$amqp_dir"; rm -rf "$amqp_dir"' EXIT
scripts/rabbitmq.sh start "$amqp_dir"
# shellcheck disable=SC1091
. "$amqp_dir/env"

variants=("plain::" "asan:address,undefined" "tsan:thread")
[ -n "${KORVANE_VARIANTS:-}" ] && read -r -a variants <<< "$KORVANE_VARIANTS"

for variant in "${variants[@]}"; do
  name=${variant%%:*}
  sanitize=${variant#*:}
  sanitize=${sanitize%:}
  dir=build-test-$name
  echo "=== $name build ==="
  # Sanitizer builds at -O1 with line tables only: reports keep their source lines, and the
  # suite's three builds stay quick on a two-core machine.
  if [ -n "$sanitize" ]; then flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1"); else flags=(-DCMAKE_BUILD_TYPE=Release); fi
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DKORVANE_WERROR=ON \
    -DKORVANE_SANITIZE="$sanitize" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir"
  echo "=== $name tests ==="
  # Under the thread sanitizer the container and deployment black-box runs are left out: their
  # code runs there through the unit tests, and the slowed daemons would double the suite's time.
  skip=()
  [ "$name" = tsan ] && skip=(-E 'blackbox_test_(docker|deploy)$')
  ctest --test-dir "$dir" --output-on-failure --timeout 1500 -j 2 "${skip[@]}"
done
echo "All tests passed."
