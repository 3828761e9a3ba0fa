#!/usr/bin/env bash
# Builds the agent and runs it in the foreground against a local MQTT broker, with its
# configuration, log and application tree under ./run. Ctrl-C stops the agent in order
# (SIGINT) and then the broker.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=OFF >/dev/null
cmake --build build --target korvane

run=$PWD/run
mkdir -p "$run/app" "$run/units"
port=${KORVANE_DEMO_PORT:-1883}
cat > "$run/mosquitto.conf" <<CONF
user root
allow_anonymous true
persistence false
log_dest file $run/mosquitto.log
listener $port 127.0.0.1
CONF
mosquitto -c "$run/mosquitto.conf" &
broker=$!
trap 'kill $broker 2>/dev/null; wait $broker 2>/dev/null || true' EXIT
sleep 0.5

cat > "$run/config.yaml" <<CONF
assetcode: demo
devicetype: local
mqtturl: tcp://127.0.0.1:$port
CONF

cat <<MSG
korvane runs with asset code "demo"; its log is $run/korvane.log.
In another terminal, watch the results and send a command:
  mosquitto_sub -h 127.0.0.1 -p $port -t /korvane/demo/result &
  mosquitto_pub -h 127.0.0.1 -p $port -t /korvane/demo -m '{"cmdType":"bash","requestId":"1","cmdInfo":{"cmd":"uname -a"}}'
Ctrl-C stops the agent.
MSG
KORVANE_CONFIG=$run/config.yaml KORVANE_LOG=$run/korvane.log KORVANE_APP_ROOT=$run/app \
  KORVANE_UNIT_DIR=$run/units ./build/korvane || status=$?
echo "korvane exited with status ${status:-0}"
