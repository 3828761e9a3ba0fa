#!/usr/bin/env bash
# A private RabbitMQ node on free loopback ports, with its own directories, Erlang port mapper
# and user, for the test suite and the local run.
#
#   scripts/rabbitmq.sh start DIR   starts the node and writes DIR/env, to be sourced:
#                                   KORVANE_TEST_AMQP_URL (host:port), KORVANE_TEST_AMQP_USER,
#                                   KORVANE_TEST_AMQP_PASSWORD, KORVANE_TEST_AMQP_CTL (a
#                                   rabbitmqctl bound to this node)
#   scripts/rabbitmq.sh stop DIR    stops the node and its port mapper
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  local amqp_port dist_port epmd_port password ctl
  amqp_port=$(free_port) dist_port=$(free_port) epmd_port=$(free_port)
  password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  # A node starts from nothing: no state of an earlier run.
  rm -rf "$dir/home" "$dir/mnesia" "$dir/log" "$dir/env"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\n' "$amqp_port" > "$dir/rabbitmq.conf"
  echo '[].' > "$dir/enabled_plugins"
  # The scripts in /usr/sbin switch user and lose this environment; the ones below do not.
  cat > "$dir/node.env" <<ENV
export HOME=$dir/home RABBITMQ_NODENAME=korvane-test-$epmd_port@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port RABBITMQ_DIST_PORT=$dist_port ERL_EPMD_PORT=$epmd_port ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_PID_FILE=$dir/rabbit.pid
ENV
  ctl=$(ls /usr/lib/rabbitmq/lib/rabbitmq_server-*/sbin/rabbitmqctl | head -n 1)
  printf '#!/bin/sh\n. %s/node.env\nexec %s "$@"\n' "$dir" "$ctl" > "$dir/ctl"
  chmod +x "$dir/ctl"

  (. "$dir/node.env"; exec /usr/lib/rabbitmq/bin/rabbitmq-server > "$dir/server.out" 2>&1) &
  echo $! > "$dir/server.pid"
  # await_startup gives up at once while the node has not yet registered with its port mapper.
  local deadline=$((SECONDS + 120))
  until "$dir/ctl" await_startup --timeout 60 > "$dir/await.out" 2>&1; do
    [ $SECONDS -lt $deadline ] && kill -0 "$(cat "$dir/server.pid")" 2> /dev/null && sleep 1 && continue
    break
  done
  if ! "$dir/ctl" await_startup --timeout 5 > "$dir/await.out" 2>&1; then
    echo "RabbitMQ did not start; see $dir/server.out and $dir/log" >&2
    cat "$dir/await.out" >&2
    stop
    exit 1
  fi
  "$dir/ctl" add_user agent "$password" > /dev/null
  "$dir/ctl" set_permissions -p / agent ".*" ".*" ".*" > /dev/null
  cat > "$dir/env" <<ENV
export KORVANE_TEST_AMQP_URL=127.0.0.1:$amqp_port
export KORVANE_TEST_AMQP_USER=agent
export KORVANE_TEST_AMQP_PASSWORD=$password
export KORVANE_TEST_AMQP_CTL=$dir/ctl
ENV
  echo "RabbitMQ on 127.0.0.1:$amqp_port, user agent; environment in $dir/env"
}

stop() {
  [ -f "$dir/node.env" ] || return 0
  timeout 60 "$dir/ctl" stop "$dir/rabbit.pid" > /dev/null 2>&1 || true
  if [ -f "$dir/server.pid" ]; then
    local pid
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2> /dev/null || true
    rm -f "$dir/server.pid"
  fi
  # The port mapper outlives the node.
  (. "$dir/node.env"; epmd -kill > /dev/null 2>&1 || true)
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
