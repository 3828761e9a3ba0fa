#!/usr/bin/env bash
# One change of one member of a 10 MiB JSON file and of a 10 MiB YAML file: the agent's change
# against the same edit by jq and by a Python round trip (python3-yaml, with and without libyaml),
# all in this run on this machine. Prints each median-of-N time and the ratios; with
# KORVANE_BENCH_JSON=FILE also writes them there as JSON.
#
#   bench/config_bench/run.sh [BUILD_DIR (default build)] [SIZE_MIB (default 10)] [RUNS (default 5)]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
size=${2:-10}
runs=${3:-5}
work=$(mktemp -d /tmp/korvane-config-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" korvane_config > /dev/null
# The shallowest copy: a build directory may hold others (sanitizer builds) below it.
lib() { find "$build" -name "lib$1.a" -printf '%d %p\n' | sort -n | head -n 1 | cut -d' ' -f2; }
g++ -std=c++20 -O2 -Isrc bench/config_bench/config_bench.cpp "$(lib korvane_config)" "$(lib korvane_runtime)" \
  "$(lib korvane_formats)" "$(lib korvane_common)" -lyaml-cpp -pthread -o "$work/config_bench"

/usr/bin/python3 bench/config_bench/make_files.py "$work/files" "$size"
echo "files: $(du -b "$work/files/big.json" | cut -f1) bytes JSON, $(du -b "$work/files/big.yaml" | cut -f1) bytes YAML"

app="$work/root/cam"
fresh() { rm -rf "$app"; mkdir -p "$app"; cp "$work/files/$1" "$app/"; }
# The median of $runs runs of "$@" on a fresh copy of file $1: "wall cpu" in seconds, cpu being
# user + system time. The agent syncs the new file to disk before its rename; jq and Python do not,
# so on a busy disk the agent's wall time carries a wait the others skip: cpu shows the work alone.
median_of() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
typical() {
  local file=$1; shift
  local walls="" cpus=""
  for _ in $(seq "$runs"); do
    fresh "$file"
    local TIMEFORMAT='%R %U %S'
    local measured
    measured=$( { time "$@" > "$work/last.out"; } 2>&1 )
    read -r wall user sys <<< "$measured"
    walls+="$wall"$'\n'
    cpus+=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')$'\n'
  done
  echo "$(printf '%s' "$walls" | median_of) $(printf '%s' "$cpus" | median_of)"
}

agent_json=$(typical big.json "$work/config_bench" json "$work/root" cam big.json '{"target": 2}' change-only)
fresh big.json
detail_json=$("$work/config_bench" json "$work/root" cam big.json '{"target": 2}')
jq_json=$(typical big.json sh -c "jq --indent 1 '.target = 2' '$app/big.json' > '$app/tmp' && mv '$app/tmp' '$app/big.json'")
py_json=$(typical big.json /usr/bin/python3 -c "
import json; p='$app/big.json'; d=json.load(open(p)); d['target']=2
open(p + '.tmp','w').write(json.dumps(d, indent=1, sort_keys=True)); import os; os.replace(p + '.tmp', p)")

agent_yaml=$(typical big.yaml "$work/config_bench" yaml "$work/root" cam big.yaml '{"target": 2}' change-only)
fresh big.yaml
detail_yaml=$("$work/config_bench" yaml "$work/root" cam big.yaml '{"target": 2}')
py_edit() {
  /usr/bin/python3 -c "
import os, yaml; p='$app/big.yaml'
d=yaml.load(open(p), Loader=$1); d['target']=2
with open(p + '.tmp','w') as f: yaml.dump(d, f, Dumper=$2, default_flow_style=False, indent=4)
os.replace(p + '.tmp', p)"
}
pyc_yaml=$(typical big.yaml py_edit yaml.CSafeLoader yaml.CSafeDumper)
pypure_yaml=$(typical big.yaml py_edit yaml.SafeLoader yaml.SafeDumper)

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

if [ -n "${KORVANE_BENCH_JSON:-}" ]; then
  pair() { read -r w c <<< "$1"; echo "{\"wall_s\": $w, \"cpu_s\": $c}"; }
  cat > "$KORVANE_BENCH_JSON" <<JSON
{"size_mib": $size, "runs": $runs, "json_bytes": $(du -b "$work/files/big.json" | cut -f1),
 "yaml_bytes": $(du -b "$work/files/big.yaml" | cut -f1),
 "agent_json": $(pair "$agent_json"), "jq_json": $(pair "$jq_json"), "python_json": $(pair "$py_json"),
 "agent_yaml": $(pair "$agent_yaml"), "python_libyaml_yaml": $(pair "$pyc_yaml"),
 "python_pure_yaml": $(pair "$pypure_yaml"), "detail_json": "$detail_json", "detail_yaml": "$detail_yaml",
 "load_average_at_end": "$(cut -d' ' -f1-3 /proc/loadavg)"}
JSON
fi
