#!/usr/bin/python3
"""Command round trip through a local mosquitto: the agent against the floor it cannot beat.

(a) 1,000 sequential "bash" commands running "true": publish-to-result latency, median and p99,
    beside the floor measured in the same run: a bare MQTT round trip through the same broker
    (publish, a second client answers, the answer arrives) + one `sh -c true` spawn + two
    O_DSYNC writes of a log line (the agent logs two lines per "bash" command).
(b) 2,000 "bash" commands published at once: time until every result is in, results missing,
    and the agent's peak resident memory (VmHWM); beside a plain program doing the same work:
    2,000 `sh -c true` started at once and reaped, then 4,000 O_DSYNC log writes one after the
    other.

Each of --rounds rounds starts a fresh agent (connected to both brokers, as on a device) and
measures (a), its floor and (b); the summary is the median over the rounds. The floor's p99 is the
sum of its parts' p99s.

    /usr/bin/python3 bench/mqtt_roundtrip.py [--agent build/korvane] [--sequential 1000] [--burst 2000]
        [--rounds 3] [--json FILE]
"""
import argparse
import json
import os
import queue
import statistics
import sys
import time

import benchlib
from benchlib import harness, percentile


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


def concurrent_spawns(count):
    """`count` `sh -c true` started at once and then reaped: what the burst's processes cost alone."""
    start = time.perf_counter()
    pids = [os.posix_spawn("/bin/sh", ["sh", "-c", "true"], os.environ) for _ in range(count)]
    for pid in pids:
        os.waitpid(pid, 0)
    return time.perf_counter() - start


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
    return benchlib.status_kib(pid, "VmHWM")


def one_round(ws, broker, index, args):
    """A fresh agent: its sequential round trips beside the floor measured right after, then a burst."""
    agent = ws.agent(broker.url(), asset=f"rt{index}").start_subscribed(broker)
    agent.wait_for_line("AMQP!!!", timeout=60)
    client = ws.mqtt_client(broker)
    client.subscribe(agent.result_topic)
    sequential(agent, client, 50)  # warm-up
    agent_times = sequential(agent, client, args.sequential)
    mqtt_times = bare_mqtt_round_trips(broker, args.sequential)
    spawn_times = spawns(args.sequential)
    write_times = dsync_writes(os.path.join(agent.dir, "floor.log"), args.sequential)
    floor = statistics.median(mqtt_times) + statistics.median(spawn_times) + 2 * statistics.median(write_times)
    elapsed, missing = burst(agent, client, args.burst)
    peak = peak_rss_kib(agent.proc.pid)
    # Beside the burst, a plain program doing its processes and its log writes. Not a floor: the
    # agent's writers overlap, and the file system commits overlapping synchronous writes together.
    burst_spawns = concurrent_spawns(args.burst)
    burst_writes = sum(dsync_writes(os.path.join(agent.dir, "floor-burst.log"), 2 * args.burst))
    figures = {
        "median_ms": statistics.median(agent_times) * 1e3, "p99_ms": percentile(agent_times, 99) * 1e3,
        "floor_ms": floor * 1e3, "floor_p99_ms": (percentile(mqtt_times, 99) + percentile(spawn_times, 99)
                                                  + 2 * percentile(write_times, 99)) * 1e3,
        "mqtt_ms": statistics.median(mqtt_times) * 1e3, "spawn_ms": statistics.median(spawn_times) * 1e3,
        "dsync_write_ms": statistics.median(write_times) * 1e3,
        "burst_s": elapsed, "burst_missing": missing, "burst_peak_rss_kib": peak,
        "burst_rival_s": burst_spawns + burst_writes, "burst_spawns_s": burst_spawns, "burst_writes_s": burst_writes,
        "samples_us": {"agent": [round(t * 1e6) for t in agent_times], "mqtt": [round(t * 1e6) for t in mqtt_times],
                       "spawn": [round(t * 1e6) for t in spawn_times],
                       "dsync_write": [round(t * 1e6) for t in write_times]},
    }
    figures["ratio_median"] = figures["median_ms"] / figures["floor_ms"]
    figures["ratio_p99"] = figures["p99_ms"] / figures["floor_p99_ms"]
    agent.kill()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--sequential", type=int, default=1000)
    parser.add_argument("--burst", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto()
        ms = lambda v: f"{v:.3f} ms"
        rounds = []
        for i in range(args.rounds):
            r = one_round(ws, broker, i, args)
            rounds.append(r)
            print(f"round {i + 1}: (a) {args.sequential} sequential 'true' commands: median {ms(r['median_ms'])}, "
                  f"p99 {ms(r['p99_ms'])}; floor {ms(r['floor_ms'])} = MQTT round trip {ms(r['mqtt_ms'])} + "
                  f"sh -c true {ms(r['spawn_ms'])} + 2 x O_DSYNC write {ms(r['dsync_write_ms'])}, "
                  f"floor's p99 {ms(r['floor_p99_ms'])}; ratios {r['ratio_median']:.2f} / {r['ratio_p99']:.2f}")
            print(f"         (b) burst of {args.burst}: all results in {r['burst_s']:.2f} s (plain program {r['burst_rival_s']:.2f} s = "
                  f"{args.burst} x sh -c true at once {r['burst_spawns_s']:.2f} s + {2 * args.burst} O_DSYNC writes "
                  f"{r['burst_writes_s']:.2f} s), missing {r['burst_missing']}, "
                  f"agent peak RSS {r['burst_peak_rss_kib'] / 1024:.1f} MiB")
        keys = ("median_ms", "p99_ms", "floor_ms", "floor_p99_ms", "mqtt_ms", "spawn_ms", "dsync_write_ms",
                "ratio_median", "ratio_p99", "burst_s", "burst_missing", "burst_peak_rss_kib", "burst_rival_s",
                "burst_spawns_s", "burst_writes_s")
        summary = {k: benchlib.median([r[k] for r in rounds]) for k in keys}
        summary["burst_missing_total"] = sum(r["burst_missing"] for r in rounds)
        print(f"median of {len(rounds)} rounds: round trip median {ms(summary['median_ms'])} "
              f"(floor {ms(summary['floor_ms'])}, ratio {summary['ratio_median']:.2f}, target <= 1.5), "
              f"p99 {ms(summary['p99_ms'])} (floor's p99 {ms(summary['floor_p99_ms'])}, ratio {summary['ratio_p99']:.2f}); "
              f"burst {summary['burst_s']:.2f} s, missing {summary['burst_missing_total']} in all (target 0), "
              f"peak RSS {summary['burst_peak_rss_kib'] / 1024:.1f} MiB")
        benchlib.write_json(args.json, {"sequential": args.sequential, "burst": args.burst, "rounds": rounds,
                                        "median": summary})
        return 1 if summary["burst_missing_total"] else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
