#!/usr/bin/env bash
# One change of one member of a 10 MiB JSON file and of a 10 MiB YAML file: the agent's change
# against the same edit by jq and by a Python round trip (python3-yaml, with and without libyaml),
# all in this run on this machine. Prints each best-of-N time and the ratios.
#
#   bench/config_bench/run.sh [BUILD_DIR (default build)] [SIZE_MIB (default 10)] [RUNS (default 3)]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
size=${2:-10}
runs=${3:-3}
work=$(mktemp -d /tmp/korvane-config-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" korvane_config > /dev/null
# The shallowest copy: a build directory may hold others (sanitizer builds) below it.
lib() { find "$build" -name "lib$1.a" -printf '%d %p\n' | sort -n | head -n 1 | cut -d' ' -f2; }
g++ -std=c++20 -O2 -Isrc bench/config_bench/config_bench.cpp "$(lib korvane_config)" "$(lib korvane_runtime)" \
  "$(lib korvane_common)" -lyaml-cpp -pthread -o "$work/config_bench"

/usr/bin/python3 bench/config_bench/make_files.py "$work/files" "$size"
echo "files: $(du -b "$work/files/big.json" | cut -f1) bytes JSON, $(du -b "$work/files/big.yaml" | cut -f1) bytes YAML"

app="$work/root/cam"
fresh() { rm -rf "$app"; mkdir -p "$app"; cp "$work/files/$1" "$app/"; }
# The best of $runs runs of "$@" on a fresh copy of file $1: "wall cpu" in seconds, cpu being
# user + system time. The agent syncs the new file to disk before its rename; jq and Python do not,
# so on a busy disk the agent's wall time carries a wait the others skip: cpu shows the work alone.
best() {
  local file=$1; shift
  local best_wall="" best_cpu=""
  for _ in $(seq "$runs"); do
    fresh "$file"
    local TIMEFORMAT='%R %U %S'
    local measured
    measured=$( { time "$@" > "$work/last.out"; } 2>&1 )
    read -r wall user sys <<< "$measured"
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    best_wall=$(awk -v a="$wall" -v b="$best_wall" 'BEGIN { print (b == "" || a < b) ? a : b }')
    best_cpu=$(awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best_wall $best_cpu"
}

agent_json=$(best big.json "$work/config_bench" json "$work/root" cam big.json '{"target": 2}' change-only)
fresh big.json
detail_json=$("$work/config_bench" json "$work/root" cam big.json '{"target": 2}')
jq_json=$(best big.json sh -c "jq --indent 1 '.target = 2' '$app/big.json' > '$app/tmp' && mv '$app/tmp' '$app/big.json'")
py_json=$(best big.json /usr/bin/python3 -c "
import json; p='$app/big.json'; d=json.load(open(p)); d['target']=2
open(p + '.tmp','w').write(json.dumps(d, indent=1, sort_keys=True)); import os; os.replace(p + '.tmp', p)")

agent_yaml=$(best big.yaml "$work/config_bench" yaml "$work/root" cam big.yaml '{"target": 2}' change-only)
fresh big.yaml
detail_yaml=$("$work/config_bench" yaml "$work/root" cam big.yaml '{"target": 2}')
py_edit() {
  /usr/bin/python3 -c "
import os, yaml; p='$app/big.yaml'
d=yaml.load(open(p), Loader=$1); d['target']=2
with open(p + '.tmp','w') as f: yaml.dump(d, f, Dumper=$2, default_flow_style=False, indent=4)
os.replace(p + '.tmp', p)"
}
pyc_yaml=$(best big.yaml py_edit yaml.CSafeLoader yaml.CSafeDumper)
pypure_yaml=$(best big.yaml py_edit yaml.SafeLoader yaml.SafeDumper)

# "wall cpu" of the agent and of another: both times, and how many times as fast the agent is.
compare() {
  read -r aw ac <<< "$2"
  read -r ow oc <<< "$3"
  awk -v name="$1" -v aw="$aw" -v ac="$ac" -v ow="$ow" -v oc="$oc" 'BEGIN {
    printf "      %-28s wall %7.2fs cpu %7.2fs   agent %.2fx as fast (wall), %.2fx (cpu)\n", name, ow, oc, ow / aw, oc / ac }'
}
read -r w c <<< "$agent_json"
echo "JSON  agent                          wall ${w}s cpu ${c}s   ($detail_json)"
compare "jq" "$agent_json" "$jq_json"
compare "python3 json" "$agent_json" "$py_json"
read -r w c <<< "$agent_yaml"
echo "YAML  agent                          wall ${w}s cpu ${c}s   ($detail_yaml)"
compare "python3-yaml with libyaml" "$agent_yaml" "$pyc_yaml"
compare "python3-yaml pure Python" "$agent_yaml" "$pypure_yaml"
