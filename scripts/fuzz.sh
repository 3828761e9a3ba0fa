#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with address and undefined-behaviour sanitizers) in
# build-fuzz and runs each for a bounded time on its committed seed corpus. A crash, a leak, a
# hang or a violated property fails the run; the input that did it is kept as
# build-fuzz/artifacts/<target>-crash-... and the log as build-fuzz/logs/<target>.log.
#
#   scripts/fuzz.sh                                 every target, KORVANE_FUZZ_SECONDS each
#   scripts/fuzz.sh fuzz_yaml fuzz_json             only these
#   KORVANE_FUZZ_SECONDS=3600 scripts/fuzz.sh fuzz_yaml      a longer hunt
#   build-fuzz/fuzz/fuzz_yaml build-fuzz/artifacts/fuzz_yaml-crash-...   replays one input
#
# KORVANE_FUZZ_SECONDS (default 45) is each target's time; KORVANE_FUZZ_JOBS (default 2) how many
# run side by side. The defaults keep the whole stage, clang build included, within about eight
# minutes on a two-core machine. Inputs the fuzzers add go to build-fuzz/corpus/<target>, which
# later runs reuse and which is never committed: fuzz/corpus holds only the small seed sets.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KORVANE_FUZZ_SECONDS:-45}
jobs=${KORVANE_FUZZ_JOBS:-2}
dir=${KORVANE_FUZZ_BUILD_DIR:-build-fuzz}
all=(fuzz_json fuzz_envelope fuzz_device_config fuzz_yaml fuzz_mqtt_codec fuzz_snappy fuzz_reference)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

echo "=== fuzz build ==="
if [ ! -f "$dir/build.ninja" ]; then
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" \
    -DKORVANE_TESTS=OFF -DKORVANE_FUZZ=ON -DKORVANE_WERROR=ON > "$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
fi
cmake --build "$dir" --target "${targets[@]}"

mkdir -p "$dir/artifacts" "$dir/logs"
run_target() {
  local target=$1 scratch=$dir/corpus/$1 dict=fuzz/dict/$1.dict
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$dir/artifacts/$target-")
  [ -f "$dict" ] && args+=(-dict="$dict")
  mkdir -p "$scratch"
  # The scratch corpus comes first: libFuzzer writes what it finds to the first directory only.
  # The outer limit only catches a fuzzer that stops honouring its own.
  if timeout --kill-after=10 $((seconds + 120)) "$dir/fuzz/$target" "${args[@]}" "$scratch" "fuzz/corpus/$target" \
      > "$dir/logs/$target.log" 2>&1; then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$dir/logs/$target.log" | awk '{print $2}') runs, no finding"
  else
    echo "$target: FAILED (log: $dir/logs/$target.log)"
    tail -n 40 "$dir/logs/$target.log"
    return 1
  fi
}

echo "=== fuzzing: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time ==="
failed=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] && echo "Fuzzing found nothing." || { echo "Fuzzing found a fault; see above."; exit 1; }
