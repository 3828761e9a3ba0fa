#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs what it needs, then runs
# each stage and prints its wall time:
#   plain   the source tree's layers (scripts/check-layers.py), the agent as shipped (-Os, LTO),
#           warnings as errors, and the black-box tests
#   asan    address+undefined sanitizers: unit and black-box tests
#   tsan    thread sanitizer: what runs on threads (label "threads", tests/CMakeLists.txt)
#   armhf   the ARMv7 cross-build: unit tests, start-up and round trips under qemu-arm, and its
#           Debian packages
#   system  the amd64 package installed and run under a real systemd in a container
#   armvm   the armhf package on a booted Debian 12 armhf system under qemu-system-arm: the
#           system tests' scenarios, a burst of 500 commands, the idle footprint, and a power
#           cut (the emulator killed) with the checks after the next boot
#   fuzz    every fuzz target for a bounded time on its seed corpus
# KORVANE_STAGES="plain armhf" narrows the run; KORVANE_SKIP_DEPS=1 skips the package install.
# Services the tests share are started here and stopped on exit; the rest start their own peers
# on loopback ports they bind.
#
# A stage is a build, which takes both cores, and tests, which mostly wait on agents, brokers
# and daemons. So the tests of one stage run while the next stage builds: at most one build and
# one stage's tests at a time. The tests' output is printed when they end, in one piece.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each background job in a process group of its own, which a failure ends as a whole.
set -m

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export KORVANE_FUZZ_SECONDS=${KORVANE_FUZZ_SECONDS:-20}

logs=$(mktemp -d /tmp/korvane-test-logs-XXXXXX)
amqp_dir=$(mktemp -d /tmp/korvane-rabbitmq-XXXXXX)
declare -A job_pid job_started  # the background jobs by name; each PID leads its process group
step_running=  # the step in the foreground, named when it fails
cleanup() {
  local status=$? pid
  [ $status -eq 0 ] || [ -z "$step_running" ] || echo "=== $step_running FAILED (status $status) ==="
  for pid in "${job_pid[@]}"; do kill -- "-$pid" 2> /dev/null || true; done
  for pid in "${job_pid[@]}"; do wait "$pid" 2> /dev/null || true; done
  scripts/rabbitmq.sh stop "$amqp_dir"
  rm -rf "$amqp_dir" "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

timings=()
in_foreground() { # NAME COMMAND...
  local name=$1 started=$SECONDS
  shift
  echo "=== $name ==="
  step_running=$name
  "$@"
  step_running=
  timings+=("$name: $((SECONDS - started)) s (began at $started s)")
  echo "=== $name passed in $((SECONDS - started)) s ==="
}

begin_job() { # NAME COMMAND...: runs in the background, its output kept until it ends
  local name=$1
  shift
  job_started[$name]=$SECONDS
  # The job writes its own time down: it may end long before end_job looks at it.
  (
    # No job control in here: what the job runs stays in its process group, which a failure ends.
    set +m
    started=$SECONDS status=0
    "$@" || status=$?
    echo $((SECONDS - started)) > "$logs/$name.time"
    exit $status
  ) > "$logs/$name.log" 2>&1 &
  job_pid[$name]=$!
}

end_job() { # NAME [quiet]: waits for it, prints its output (only a failure's when quiet); a
            # failure ends the run
  local name=$1 pid status=0
  [ -n "$name" ] && [ -n "${job_pid[$name]:-}" ] || return 0
  pid=${job_pid[$name]}
  wait "$pid" || status=$?
  unset "job_pid[$name]"
  if [ $status -ne 0 ]; then
    echo "=== $name ==="
    cat "$logs/$name.log"
    echo "=== $name FAILED after $(cat "$logs/$name.time") s ==="
    exit 1
  fi
  if [ "${2:-}" = quiet ]; then tail -n 2 "$logs/$name.log"; else echo "=== $name ==="; cat "$logs/$name.log"; fi
  local took
  took=$(cat "$logs/$name.time")
  timings+=("$name: $took s (began at ${job_started[$name]} s)")
  echo "=== $name passed in $took s ==="
}

# The tests of a stage begin once those of the stage before have ended, with the shared
# RabbitMQ node up.
current_tests=
tests_of() { # NAME COMMAND...
  end_job "$current_tests"
  if [ -n "${job_pid[rabbitmq]:-}" ]; then
    end_job rabbitmq quiet
    # shellcheck disable=SC1091
    . "$amqp_dir/env"
  fi
  current_tests="$1 tests"
  begin_job "$current_tests" "${@:2}"
}

# ---- the stages

configure_variant() { # NAME SANITIZERS
  local dir=build-test-$1 flags
  # Sanitizer builds at -O1 with line tables only: reports keep their source lines, and the
  # suite's builds stay quick on a two-core machine.
  if [ -n "$2" ]; then flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1"); else flags=(-DCMAKE_BUILD_TYPE=Release); fi
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DKORVANE_WERROR=ON \
    -DKORVANE_SANITIZE="$2" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}

# Four at once on two cores: the black-box files mostly wait for their agents and peers.
run_ctest() { # NAME CTEST-ARGS...
  ctest --test-dir "build-test-$1" --output-on-failure --timeout 1500 -j 4 "${@:2}"
}

# The agent as shipped: its unit tests run under the sanitizers and, optimised, on ARMv7; here
# the black-box files test the very programs the package holds.
build_plain() {
  scripts/check-layers.py
  configure_variant plain "" && cmake --build build-test-plain --target blackbox_programs
}
build_asan() { configure_variant asan address,undefined && cmake --build build-test-asan; }
# The thread sanitizer gets what runs on threads: the deployment, container and single-threaded
# module tests have nothing for it to check, and the slowed daemons would double the suite's
# time. Only what it runs is built.
build_tsan() { configure_variant tsan thread && cmake --build build-test-tsan --target threaded_tests; }

# The packages are made from the binaries the stages before have tested; scripts/package.sh
# alone builds them afresh with Debian's hardening flags.
build_armhf() { KORVANE_ARMHF_BUILD_DIR=build-test-armhf scripts/test-armhf.sh build; }
test_armhf() {
  KORVANE_ARMHF_BUILD_DIR=build-test-armhf scripts/test-armhf.sh test
  KORVANE_PKG_ARMHF_DIR=build-test-armhf scripts/package.sh armhf
}

# The armhf stage's package when there is one (KORVANE_STAGES="armvm" after an earlier run);
# otherwise scripts/test-armvm.sh builds one.
test_armvm() {
  KORVANE_DEB=$(ls "$PWD"/build-test-armhf/korvane_*_armhf.deb 2> /dev/null || true) scripts/test-armvm.sh
}

amd64_deb=
package_amd64() {
  local dir=build-pkg
  if [ -f build-test-plain/build.ninja ]; then
    dir=build-test-plain
    KORVANE_PKG_AMD64_DIR=$dir scripts/package.sh amd64
  else
    scripts/package.sh amd64
  fi
  amd64_deb=$(ls "$PWD/$dir"/korvane_*_amd64.deb)
}
test_system() { KORVANE_DEB=$amd64_deb scripts/test-system.sh; }

fuzz() { KORVANE_FUZZ_BUILD_DIR=build-test-fuzz scripts/fuzz.sh; }

run_stage() {
  case $1 in
    plain) in_foreground "plain build" build_plain; tests_of plain run_ctest plain -L blackbox ;;
    asan) in_foreground "asan build" build_asan; tests_of asan run_ctest asan ;;
    tsan) in_foreground "tsan build" build_tsan; tests_of tsan run_ctest tsan -L threads ;;
    armhf) end_job dependencies quiet; in_foreground "armhf build" build_armhf; tests_of armhf test_armhf ;;
    armvm) end_job dependencies quiet; tests_of armvm test_armvm ;;
    system) end_job dependencies quiet; in_foreground "amd64 package" package_amd64; tests_of system test_system ;;
    fuzz) end_job dependencies quiet; in_foreground "fuzz" fuzz ;;
    *) echo "unknown stage: $1" >&2; return 2 ;;
  esac
}

# What the amd64 builds and their tests need first; the cross compiler, fuzzing and packaging
# tools install while plain builds. One RabbitMQ node serves the tests of every stage; its
# address and user reach them as KORVANE_TEST_AMQP_URL, _USER, _PASSWORD and _CTL.
if [ "${KORVANE_SKIP_DEPS:-}" != 1 ]; then
  in_foreground "dependencies for the amd64 builds" scripts/install-deps.sh amd64
  begin_job dependencies scripts/install-deps.sh rest
fi
export KORVANE_SKIP_DEPS=1  # the stages' own scripts find everything installed
begin_job rabbitmq scripts/rabbitmq.sh start "$amqp_dir"

stages=(plain asan tsan armhf system armvm fuzz)
[ -n "${KORVANE_STAGES:-}" ] && read -r -a stages <<< "$KORVANE_STAGES"
for stage in "${stages[@]}"; do
  run_stage "$stage"
done
end_job "$current_tests"
end_job dependencies quiet
end_job rabbitmq quiet
printf '%s\n' "${timings[@]}"
echo "whole run: $SECONDS s"
echo "All tests passed."
