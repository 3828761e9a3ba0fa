#!/usr/bin/env bash
# Private RabbitMQ nodes on free loopback ports, each with its own directories, for the test
# suite, the local run and the benchmarks. Every node and Erlang port mapper started here is
# stopped here, by the PID recorded at its start.
#
#   scripts/rabbitmq.sh start DIR   one node; writes DIR/env, to be sourced:
#                                   KORVANE_TEST_AMQP_URL (host:port), KORVANE_TEST_AMQP_USER,
#                                   KORVANE_TEST_AMQP_PASSWORD, KORVANE_TEST_AMQP_CTL (a
#                                   rabbitmqctl bound to this node)
#   scripts/rabbitmq.sh stop DIR    stops the node and its port mapper
#
#   scripts/rabbitmq.sh cluster start DIR N
#                                   N nodes with the MQTT plugin, started at once and joined in
#                                   one cluster (one port mapper, one Erlang cookie), and haproxy
#                                   in front of their MQTT listeners; writes DIR/env:
#                                   KORVANE_CLUSTER_MQTT_URL (tcp://host:port of haproxy),
#                                   KORVANE_CLUSTER_MQTT_USER, KORVANE_CLUSTER_MQTT_PASSWORD,
#                                   KORVANE_CLUSTER_NODES (N), KORVANE_CLUSTER_HAPROXY_SOCKET
#                                   (haproxy's stats socket; server K is nodeK), and for each
#                                   node K: KORVANE_CLUSTER_NODEK_NAME, _CTL, _MQTT_PORT, _AMQP_PORT
#   scripts/rabbitmq.sh cluster stop DIR
#   scripts/rabbitmq.sh cluster stop-node DIR K    stops node K alone; the others go on
#   scripts/rabbitmq.sh cluster start-node DIR K   starts node K again with its state: it rejoins
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR | cluster start DIR N | cluster stop DIR | cluster stop-node|start-node DIR K" >&2
  exit 2
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

secret() { od -An -tx1 -N12 /dev/urandom | tr -d ' \n'; }

kill_recorded() { # PIDFILE: ends the process it names, waiting up to 10 s for it to go
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  rm -f "$1"
  kill "$pid" 2> /dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
}

# The port mapper is started here, in the foreground of a background job, rather than by the
# first node (which leaves it running as a daemon whose PID nobody knows).
start_epmd() { # DIR PORT
  (ERL_EPMD_ADDRESS=127.0.0.1 exec epmd -port "$2" > "$1/epmd.out" 2>&1) &
  echo $! > "$1/epmd.pid"
  local deadline=$((SECONDS + 10))
  until ERL_EPMD_PORT=$2 epmd -names > /dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "epmd did not start; see $1/epmd.out" >&2; return 1; }
    sleep 0.1
  done
}

# Writes a node's environment, configuration and rabbitmqctl wrapper into DIR; no earlier state
# is kept. The caller adds to DIR/rabbitmq.conf and DIR/enabled_plugins.
prepare_node() { # DIR NODENAME AMQP_PORT EPMD_PORT
  local dir=$1 name=$2 amqp_port=$3 epmd_port=$4 ctl
  rm -rf "${dir:?}/home" "$dir/mnesia" "$dir/log" "$dir/env"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\n' "$amqp_port" > "$dir/rabbitmq.conf"
  echo '[].' > "$dir/enabled_plugins"
  # The scripts in /usr/sbin switch user and lose this environment; the ones below do not.
  cat > "$dir/node.env" <<ENV
export HOME=$dir/home RABBITMQ_NODENAME=$name RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port RABBITMQ_DIST_PORT=$(free_port) ERL_EPMD_PORT=$epmd_port ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_PID_FILE=$dir/rabbit.pid
ENV
  ctl=$(ls /usr/lib/rabbitmq/lib/rabbitmq_server-*/sbin/rabbitmqctl | head -n 1)
  printf '#!/bin/sh\n. %s/node.env\nexec %s "$@"\n' "$dir" "$ctl" > "$dir/ctl"
  chmod +x "$dir/ctl"
}

launch_node() { # DIR
  (. "$1/node.env"; exec /usr/lib/rabbitmq/bin/rabbitmq-server > "$1/server.out" 2>&1) &
  echo $! > "$1/server.pid"
}

await_node() { # DIR: fails when the node has not started within 120 s
  local dir=$1 deadline=$((SECONDS + 120))
  # await_startup gives up at once while the node has not yet registered with its port mapper.
  until "$dir/ctl" await_startup --timeout 60 > "$dir/await.out" 2>&1; do
    [ $SECONDS -lt $deadline ] && kill -0 "$(cat "$dir/server.pid")" 2> /dev/null && sleep 1 && continue
    break
  done
  "$dir/ctl" await_startup --timeout 5 > "$dir/await.out" 2>&1 && return 0
  echo "RabbitMQ node in $dir did not start; see $dir/server.out and $dir/log" >&2
  cat "$dir/await.out" >&2
  return 1
}

stop_node() { # DIR
  [ -f "$1/node.env" ] || return 0
  if [ -f "$1/server.pid" ]; then timeout 60 "$1/ctl" stop "$1/rabbit.pid" > /dev/null 2>&1 || true; fi
  kill_recorded "$1/server.pid"
}

# The ports are ones the kernel has just handed out, free a moment ago: another process may take
# one before the node binds it, so a start that fails is tried again on other ports.
start() { # DIR
  local attempt
  for attempt in 1 2 3; do
    start_on_new_ports "$1" && return 0
    echo "RabbitMQ did not start (attempt $attempt of 3)" >&2
  done
  exit 1
}

start_on_new_ports() { # DIR: fails having stopped what it started (set -e does not hold in here)
  local dir=$1 amqp_port epmd_port password
  amqp_port=$(free_port) epmd_port=$(free_port)
  password=$(secret)
  prepare_node "$dir" "korvane-test-$epmd_port@localhost" "$amqp_port" "$epmd_port" || return 1
  start_epmd "$dir" "$epmd_port" || { stop "$dir"; return 1; }
  launch_node "$dir"
  await_node "$dir" || { stop "$dir"; return 1; }
  { "$dir/ctl" add_user agent "$password" && "$dir/ctl" set_permissions -p / agent ".*" ".*" ".*"; } > /dev/null ||
    { stop "$dir"; return 1; }
  cat > "$dir/env" <<ENV
export KORVANE_TEST_AMQP_URL=127.0.0.1:$amqp_port
export KORVANE_TEST_AMQP_USER=agent
export KORVANE_TEST_AMQP_PASSWORD=$password
export KORVANE_TEST_AMQP_CTL=$dir/ctl
ENV
  echo "RabbitMQ on 127.0.0.1:$amqp_port, user agent; environment in $dir/env"
}

stop() { # DIR
  stop_node "$1"
  kill_recorded "$1/epmd.pid"
}

# ---- a cluster behind haproxy

node_name() { echo "korvane-cluster$2-$(cat "$1/epmd.port")@localhost"; } # DIR K

prepare_cluster_node() { # DIR K COOKIE
  local node=$1/node$2 mqtt_port amqp_port
  mqtt_port=$(free_port) amqp_port=$(free_port)
  mkdir -p "$node"
  prepare_node "$node" "$(node_name "$1" "$2")" "$amqp_port" "$(cat "$1/epmd.port")"
  echo "$amqp_port" > "$node/amqp.port"
  # One cookie for all: the nodes and their rabbitmqctl authenticate each other with it.
  printf '%s' "$3" > "$node/home/.erlang.cookie"
  chmod 0400 "$node/home/.erlang.cookie"
  echo "$mqtt_port" > "$node/mqtt.port"
  printf 'mqtt.listeners.tcp.default = 127.0.0.1:%s\nmqtt.allow_anonymous = false\n' "$mqtt_port" >> "$node/rabbitmq.conf"
  echo '[rabbitmq_mqtt].' > "$node/enabled_plugins"
}

# TCP mode, least connections first; a node is checked every 250 ms and leaves the pool at the
# first failed check, and a connection that finds its node gone is sent to another one. The
# time-outs outlast the agents' 30 s keep-alive, so an idle session is never cut by haproxy.
write_haproxy_config() { # DIR N PORT
  local dir=$1 k
  {
    printf 'global\n  maxconn 4096\n  stats socket %s/haproxy.sock mode 600 level admin\n' "$dir"
    printf 'defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 90s\n  timeout server 90s\n'
    printf '  retries 3\n  option redispatch 1\n'
    printf 'frontend mqtt\n  bind 127.0.0.1:%s\n  maxconn 4096\n  default_backend nodes\n' "$3"
    printf 'backend nodes\n  balance leastconn\n'
    printf '  default-server check inter 250ms fastinter 250ms downinter 250ms fall 1 rise 2 on-marked-down shutdown-sessions\n'
    for k in $(seq "$2"); do printf '  server node%s 127.0.0.1:%s\n' "$k" "$(cat "$dir/node$k/mqtt.port")"; done
  } > "$dir/haproxy.cfg"
}

start_haproxy() { # DIR PORT
  (exec haproxy -f "$1/haproxy.cfg" -db > "$1/haproxy.out" 2>&1) &
  echo $! > "$1/haproxy.pid"
  local deadline=$((SECONDS + 10))
  until (: < "/dev/tcp/127.0.0.1/$2") 2> /dev/null; do
    [ $SECONDS -lt $deadline ] && kill -0 "$(cat "$1/haproxy.pid")" 2> /dev/null && sleep 0.1 && continue
    echo "haproxy did not start; see $1/haproxy.out" >&2
    return 1
  done
}

write_cluster_env() { # DIR N PASSWORD HAPROXY_PORT
  local dir=$1 k
  {
    echo "export KORVANE_CLUSTER_MQTT_URL=tcp://127.0.0.1:$4"
    echo "export KORVANE_CLUSTER_MQTT_USER=agent KORVANE_CLUSTER_MQTT_PASSWORD=$3"
    echo "export KORVANE_CLUSTER_NODES=$2 KORVANE_CLUSTER_HAPROXY_SOCKET=$dir/haproxy.sock"
    for k in $(seq "$2"); do
      echo "export KORVANE_CLUSTER_NODE${k}_NAME=$(node_name "$dir" "$k") KORVANE_CLUSTER_NODE${k}_CTL=$dir/node$k/ctl"
      echo "export KORVANE_CLUSTER_NODE${k}_MQTT_PORT=$(cat "$dir/node$k/mqtt.port")" \
        "KORVANE_CLUSTER_NODE${k}_AMQP_PORT=$(cat "$dir/node$k/amqp.port")"
    done
  } > "$dir/env"
}

# As for a single node, the ports were free a moment ago only: a cluster that cannot start is
# started again, from nothing, on other ports.
cluster_start() { # DIR N
  local attempt
  [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
  command -v haproxy > /dev/null || { echo "haproxy is not installed" >&2; exit 1; }
  for attempt in 1 2 3; do
    cluster_start_on_new_ports "$1" "$2" && return 0
    echo "the RabbitMQ cluster did not start (attempt $attempt of 3)" >&2
  done
  exit 1
}

cluster_start_on_new_ports() { # DIR N: fails having stopped what it started
  local dir=$1 n=$2 k cookie password haproxy_port
  # A cluster starts from nothing: no state of an earlier run.
  rm -rf "$dir"/node[0-9]* "$dir"/env "$dir"/haproxy.* "$dir"/epmd.*
  free_port > "$dir/epmd.port"
  cookie=$(secret)$(secret) password=$(secret) haproxy_port=$(free_port)
  start_epmd "$dir" "$(cat "$dir/epmd.port")" || { cluster_stop "$dir"; return 1; }
  for k in $(seq "$n"); do prepare_cluster_node "$dir" "$k" "$cookie" || { cluster_stop "$dir"; return 1; }; done
  # Node start is the cost: all boot at once, then join the first one by one.
  for k in $(seq "$n"); do launch_node "$dir/node$k"; done
  for k in $(seq "$n"); do await_node "$dir/node$k" || { cluster_stop "$dir"; return 1; }; done
  for k in $(seq 2 "$n"); do
    { "$dir/node$k/ctl" stop_app && "$dir/node$k/ctl" join_cluster "$(node_name "$dir" 1)" &&
      "$dir/node$k/ctl" start_app; } > "$dir/node$k/join.out" 2>&1 ||
      { echo "node $k did not join; see $dir/node$k/join.out" >&2; cluster_stop "$dir"; return 1; }
  done
  # Users are the cluster's: made once, after the joins (joining resets a node). The built-in
  # guest user goes, so only this password opens a node.
  { "$dir/node1/ctl" add_user agent "$password" && "$dir/node1/ctl" set_permissions -p / agent ".*" ".*" ".*" &&
    "$dir/node1/ctl" delete_user guest; } > /dev/null || { cluster_stop "$dir"; return 1; }
  write_haproxy_config "$dir" "$n" "$haproxy_port"
  start_haproxy "$dir" "$haproxy_port" || { cluster_stop "$dir"; return 1; }
  write_cluster_env "$dir" "$n" "$password" "$haproxy_port"
  echo "RabbitMQ cluster of $n behind haproxy on 127.0.0.1:$haproxy_port; environment in $dir/env"
}

cluster_stop() { # DIR
  local dir=$1 node stopping=()
  kill_recorded "$dir/haproxy.pid"
  for node in "$dir"/node[0-9]*; do
    [ -d "$node" ] || continue
    stop_node "$node" &
    stopping+=($!)
  done
  # Only the nodes' stops: the port mapper is a background job of this shell too.
  [ ${#stopping[@]} -eq 0 ] || wait "${stopping[@]}"
  kill_recorded "$dir/epmd.pid"
}

[ $# -ge 2 ] || usage
if [ "$1" = cluster ]; then
  [ $# -ge 3 ] || usage
  action=$2
  dir=$(mkdir -p "$3" && cd "$3" && pwd)
  case $action in
    start) [ $# -eq 4 ] || usage; cluster_start "$dir" "$4" ;;
    stop) cluster_stop "$dir" ;;
    stop-node) [ $# -eq 4 ] || usage; stop_node "$dir/node$4" ;;
    start-node)
      if [ $# -ne 4 ] || [ ! -f "$dir/node$4/node.env" ]; then usage; fi
      launch_node "$dir/node$4"
      await_node "$dir/node$4" ;;
    *) usage ;;
  esac
  exit 0
fi
[ $# -eq 2 ] || usage
dir=$(mkdir -p "$2" && cd "$2" && pwd)
case $1 in
  start) start "$dir" ;;
  stop) stop "$dir" ;;
  *) usage ;;
esac
