#!/usr/bin/python3
"""The AMQP consumer against a local RabbitMQ node, beside the floor it cannot beat.

(a) Start-up: from the agent's start to "AMQP!!!" (MQTT connect and subscribe, AMQP dial,
    channel, consume), median of several runs.
(b) A backlog of N deliveries published before the consumer starts (no prefetch limit: the broker
    pushes them all at once): time until every "Finish:" line is in the log, beside the floor of
    N O_DSYNC writes of a log line of the same length; the agent's peak resident memory (VmHWM)
    and its resident memory once idle again.

    /usr/bin/python3 bench/amqp_deliveries.py [--agent build/korvane] [--deliveries 10000] [--starts 5]

Uses the node named by KORVANE_TEST_AMQP_URL/_USER/_PASSWORD, or starts one with scripts/rabbitmq.sh.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import pika

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def log_lines(path, text):
    try:
        with open(path) as f:
            return sum(1 for line in f if text in line)
    except FileNotFoundError:
        return 0


def wait(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.002)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "korvane"))
    parser.add_argument("--deliveries", type=int, default=10000)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korvane-bench-amqp-")
    cleanups = [lambda: shutil.rmtree(work, True)]
    try:
        if not os.environ.get("KORVANE_TEST_AMQP_URL"):
            node = os.path.join(work, "rabbitmq")
            subprocess.run([os.path.join(ROOT, "scripts", "rabbitmq.sh"), "start", node], check=True)
            cleanups.append(lambda: subprocess.run([os.path.join(ROOT, "scripts", "rabbitmq.sh"), "stop", node]))
            with open(os.path.join(node, "env")) as f:
                for line in f:
                    name, value = line.split()[1].split("=", 1)
                    os.environ[name] = value
        url, user, password = (os.environ[f"KORVANE_TEST_AMQP_{n}"] for n in ("URL", "USER", "PASSWORD"))
        params = pika.ConnectionParameters("127.0.0.1", int(url.rsplit(":", 1)[1]),
                                           credentials=pika.PlainCredentials(user, password))

        mqtt_port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"user root\nallow_anonymous true\npersistence false\nlistener {mqtt_port} 127.0.0.1\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanups.append(lambda: (broker.terminate(), broker.wait()))
        time.sleep(0.3)
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as f:
            f.write(f"assetcode: bench\nmqtturl: tcp://127.0.0.1:{mqtt_port}\n")
        log = os.path.join(work, "korvane.log")
        env = dict(os.environ, KORVANE_CONFIG=config, KORVANE_LOG=log, KORVANE_AMQP_URL=url,
                   KORVANE_AMQP_USER=user, KORVANE_AMQP_PASSWORD=password,
                   KORVANE_APP_ROOT=os.path.join(work, "app"), KORVANE_UNIT_DIR=os.path.join(work, "units"))

        def start_agent():
            if os.path.exists(log):
                os.unlink(log)
            started = time.monotonic()
            agent = subprocess.Popen([args.agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait(lambda: log_lines(log, "AMQP!!!") == 1, 60):
                agent.kill()
                sys.exit("the agent did not start")
            return agent, time.monotonic() - started

        def stop_agent(agent):
            agent.send_signal(signal.SIGINT)
            return agent.wait(30)

        with pika.BlockingConnection(params) as connection:
            channel = connection.channel()
            channel.queue_declare("nifi", durable=True)
            channel.queue_purge("nifi")

        startups = []
        for _ in range(args.starts):
            agent, took = start_agent()
            startups.append(took)
            stop_agent(agent)
        print(f"(a) start-up to AMQP!!!: median {statistics.median(startups) * 1000:.1f} ms "
              f"(min {min(startups) * 1000:.1f}, max {max(startups) * 1000:.1f}) over {len(startups)} starts")

        body = b'{"sensor":"temp-01","value":"21.5","unit":"C","site":{"hall":"3","row":"7"}}'
        with pika.BlockingConnection(params) as connection:
            channel = connection.channel()
            for _ in range(args.deliveries):
                channel.basic_publish("", "nifi", body)
        agent, _ = start_agent()
        started = time.monotonic()
        done = wait(lambda: log_lines(log, "Finish: ") >= args.deliveries, 600)
        took = time.monotonic() - started
        peak = status_kib(agent.pid, "VmHWM")
        time.sleep(1)
        idle = status_kib(agent.pid, "VmRSS")
        status = stop_agent(agent)

        line = b"[INFO] 2026/01/01 00:00:00 connection.cpp:54: Finish: map[site:map[hall:3 row:7] sensor:temp-01 unit:C value:21.5]\n"
        floor_path = os.path.join(work, "floor.log")
        fd = os.open(floor_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_DSYNC, 0o644)
        floor_started = time.monotonic()
        for _ in range(args.deliveries):
            os.write(fd, line)
        floor = time.monotonic() - floor_started
        os.close(fd)

        print(f"(b) {args.deliveries} deliveries: all logged={done} in {took:.2f} s "
              f"({args.deliveries / took:.0f}/s); floor of {args.deliveries} O_DSYNC log writes {floor:.2f} s; "
              f"peak RSS {peak} KiB, idle RSS {idle} KiB; exit status {status}")
    finally:
        for cleanup in reversed(cleanups):
            cleanup()


if __name__ == "__main__":
    main()
