#!/usr/bin/python3
"""Command round trip through a local mosquitto: the agent against the floor it cannot beat.

(a) 1,000 sequential "bash" commands running "true": publish-to-result latency, median and p99,
    beside the floor measured in the same run: a bare MQTT round trip through the same broker
    (publish, a second client answers, the answer arrives) + one `sh -c true` spawn + two
    O_DSYNC writes of a log line (the agent logs two lines per "bash" command).
(b) 2,000 "bash" commands published at once: time until every result is in, results missing,
    and the agent's peak resident memory (VmHWM).

    /usr/bin/python3 bench/mqtt_roundtrip.py [--agent build/korvane] [--sequential 1000] [--burst 2000]
"""
import argparse
import json
import os
import queue
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox"))
import harness  # noqa: E402


class Cleanups:
    """Stands in for a TestCase: the harness registers its cleanups here."""

    def __init__(self):
        self.fns = []

    def addCleanup(self, fn, *args):
        self.fns.append(lambda: fn(*args))

    def run(self):
        for fn in reversed(self.fns):
            fn()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def bare_mqtt_round_trips(broker, count):
    asker = harness.MqttClient(broker.port("tcp"))
    answerer = harness.MqttClient(broker.port("tcp"))
    answerer.client.on_message = lambda c, u, m: c.publish("bench/answer", m.payload, qos=0)
    answerer.subscribe("bench/ask")
    asker.subscribe("bench/answer")
    times = []
    for i in range(count):
        start = time.perf_counter()
        asker.client.publish("bench/ask", str(i), qos=0)
        asker.next_message(10)
        times.append(time.perf_counter() - start)
    asker.close()
    answerer.close()
    return times


def spawns(count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        pid = os.posix_spawn("/bin/sh", ["sh", "-c", "true"], os.environ)
        os.waitpid(pid, 0)
        times.append(time.perf_counter() - start)
    return times


def dsync_writes(path, count):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_DSYNC, 0o644)
    line = b"[INFO] 2024/01/01 00:00:00 channel.cpp:75: Get command message: " + b"x" * 64 + b"\n"
    times = []
    for _ in range(count):
        start = time.perf_counter()
        os.write(fd, line)
        times.append(time.perf_counter() - start)
    os.close(fd)
    return times


def command(request_id):
    return json.dumps({"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": "true"}})


def sequential(agent, client, count):
    times = []
    for i in range(count):
        start = time.perf_counter()
        client.publish(agent.command_topic, command(f"s{i}"))
        payload = client.next_message(30)[1]
        times.append(time.perf_counter() - start)
        if f'"requestId":"s{i}"'.encode() not in payload:
            raise SystemExit(f"unexpected result {payload!r}")
    return times


def burst(agent, client, count):
    start = time.perf_counter()
    for i in range(count):
        client.client.publish(agent.command_topic, command(f"b{i}"), qos=0)
    seen = set()
    deadline = time.time() + 300
    while len(seen) < count and time.time() < deadline:
        try:
            seen.add(json.loads(client.messages.get(timeout=10)[1])["requestId"])
        except queue.Empty:
            break
    return time.perf_counter() - start, count - len(seen)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", "build/korvane"))
    parser.add_argument("--sequential", type=int, default=1000)
    parser.add_argument("--burst", type=int, default=2000)
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url()).start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        sequential(agent, client, 50)  # warm-up
        agent_times = sequential(agent, client, args.sequential)
        mqtt_times = bare_mqtt_round_trips(broker, args.sequential)
        spawn_times = spawns(args.sequential)
        write_times = dsync_writes(os.path.join(agent.dir, "floor.log"), args.sequential)
        floor = statistics.median(mqtt_times) + statistics.median(spawn_times) + 2 * statistics.median(write_times)
        ms = lambda s: f"{s * 1000:.3f} ms"
        print(f"(a) {args.sequential} sequential 'true' commands")
        print(f"    agent round trip: median {ms(statistics.median(agent_times))}, p99 {ms(percentile(agent_times, 99))}")
        print(f"    floor: {ms(floor)} = MQTT round trip {ms(statistics.median(mqtt_times))} + "
              f"sh -c true {ms(statistics.median(spawn_times))} + 2 x O_DSYNC write {ms(statistics.median(write_times))}")
        print(f"    ratio median / floor: {statistics.median(agent_times) / floor:.2f}")

        elapsed, missing = burst(agent, client, args.burst)
        print(f"(b) burst of {args.burst} commands: all results in {elapsed:.2f} s, missing {missing}, "
              f"agent peak RSS {peak_rss_kib(agent.proc.pid) / 1024:.1f} MiB")
        return 1 if missing else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
