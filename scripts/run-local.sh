#!/usr/bin/env bash
# Builds the agent and runs it in the foreground against a local MQTT broker and a private
# RabbitMQ node (with the queue "nifi"), with its configuration, log and application tree under
# ./run. Ctrl-C stops the agent in order (SIGINT) and then both brokers; so does any other end
# of the script.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${KORVANE_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh run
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
# The brokers run in sessions of their own: Ctrl-C reaches the terminal's whole process group, and
# the node's port mapper, killed by it, would leave the node unstoppable. They stop here instead.
setsid mosquitto -c "$run/mosquitto.conf" &
broker=$!
trap 'kill $broker 2>/dev/null; wait $broker 2>/dev/null || true; scripts/rabbitmq.sh stop "$run/rabbitmq"' EXIT
trap 'exit 130' INT TERM HUP
sleep 0.5

setsid scripts/rabbitmq.sh start "$run/rabbitmq"
# shellcheck disable=SC1091
. "$run/rabbitmq/env"
amqp_port=${KORVANE_TEST_AMQP_URL##*:}
# The agent declares nothing: the queue it consumes must exist.
/usr/bin/python3 - "$amqp_port" "$KORVANE_TEST_AMQP_USER" "$KORVANE_TEST_AMQP_PASSWORD" <<'PY'
import sys, pika
port, user, password = sys.argv[1:]
params = pika.ConnectionParameters("127.0.0.1", int(port), credentials=pika.PlainCredentials(user, password))
with pika.BlockingConnection(params) as connection:
    connection.channel().queue_declare("nifi")
PY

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
And a delivery for the AMQP consumer, logged as "Finish: map[...]":
  /usr/bin/python3 -c 'import pika; c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", $amqp_port, credentials=pika.PlainCredentials("$KORVANE_TEST_AMQP_USER", "$KORVANE_TEST_AMQP_PASSWORD"))); c.channel().basic_publish("", "nifi", b"{\\"hello\\":\\"world\\"}"); c.close()'
Ctrl-C stops the agent.
MSG
KORVANE_AMQP_URL=$KORVANE_TEST_AMQP_URL KORVANE_AMQP_USER=$KORVANE_TEST_AMQP_USER \
  KORVANE_AMQP_PASSWORD=$KORVANE_TEST_AMQP_PASSWORD \
  KORVANE_CONFIG=$run/config.yaml KORVANE_LOG=$run/korvane.log KORVANE_APP_ROOT=$run/app \
  KORVANE_UNIT_DIR=$run/units ./build/korvane || status=$?
echo "korvane exited with status ${status:-0}"
