#!/usr/bin/env bash
# Power cuts of the booted armhf system, KORVANE_POWER_CUTS (default 20) per cut point, through
# scripts/test-armvm.sh powercut, which writes RESULTS/powercut.json: cuts made and survived per
# cut point, and what was found after each one not survived. A cut not survived is a finding for
# the report, not a failure of the benchmark run; a run that wrote no figures is one.
#
#   bench/power_cut.sh RESULTS
set -euo pipefail
cd "$(dirname "$0")/.."
results=$1
rm -f "$results/powercut.json"
status=0
KORVANE_POWER_CUTS=${KORVANE_POWER_CUTS:-20} KORVANE_BENCH_RESULTS=$results scripts/test-armvm.sh powercut || status=$?
[ -f "$results/powercut.json" ] || { echo "power cuts: no figures (status $status)" >&2; exit 1; }
[ $status = 0 ] || echo "power cuts: some cut points did not survive every cut (see $results/powercut.json)"
