#!/usr/bin/python3
"""A quick command behind a crowd: 5,000 "bash" commands running at once, then one quick "bash"
command, answered after the log writes it waits behind.

The agent's MQTT delivery thread logs each command message ("Get command message: ...") before it
starts the command, and goes on only once that line is on the storage; each command then logs a
line of its own from its own thread. The quick command's message comes after the 5,000 others, so
its answer waits behind at least 5,001 synchronous log writes made one after the other, and one
more for its own command line. The floor is exactly that: 5,002 O_DSYNC writes of a line of the
same length, one after the other, measured in the same run on the same file system with nothing
else running. Target: the quick command answered within twice its floor. Everything the crowd's
commands log besides has to go in the same writes for that.

The crowd's commands each wait for a line from a FIFO (`read line < GATE`), which the benchmark
fills once the quick command is answered, so all of them run while it is; then every one of them
must be answered too.

    /usr/bin/python3 bench/log_burst.py [--agent build/korvane] [--commands 5000] [--json FILE]
"""
import argparse
import json
import os
import sys
import time

import benchlib
from benchlib import harness

# Not a timing test: only turns a hang into a failure on a slow, loaded machine.
DEADLINE_SECONDS = 900


def command(request_id, cmd):
    return json.dumps({"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": cmd}})


def log_line(payload):
    """A "Get command message" line as the agent writes it for payload."""
    return f"[INFO] 2024/01/01 00:00:00 channel.cpp:75: Get command message: {payload}\n".encode()


def sequential_dsync_writes(path, line, count):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_DSYNC, 0o644)
    start = time.perf_counter()
    for _ in range(count):
        os.write(fd, line)
    elapsed = time.perf_counter() - start
    os.close(fd)
    os.unlink(path)
    return elapsed


def cpu_times():
    """(busy, total) clock ticks of all CPUs since boot; busy is all but idle and iowait, so time the
    host kept from this machine (steal) counts as busy."""
    with open("/proc/stat") as f:
        ticks = [int(v) for v in f.readline().split()[1:]]
    idle = ticks[3] + ticks[4]  # idle and iowait
    return sum(ticks) - idle, sum(ticks)


def children(pid):
    """The processes the agent's threads started and that still run."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                count += len(f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return count


def next_result(client, end):
    return json.loads(client.next_message(timeout=max(1, end - time.time()))[1])


def crowd_then_quick(agent, client, gate, count):
    end = time.time() + DEADLINE_SECONDS
    crowd = [command(f"c{i}", f"read line < {gate}; echo {i}") for i in range(count)]
    busy_before, all_before = cpu_times()
    agent_cpu_before = benchlib.cpu_seconds(agent.proc.pid)
    for payload in crowd:
        client.client.publish(agent.command_topic, payload, qos=0)
    sent = time.perf_counter()
    client.publish(agent.command_topic, command("quick", "true"))
    early = []
    while True:
        record = next_result(client, end)
        if record["requestId"] == "quick":
            quick_s = time.perf_counter() - sent
            break
        early.append(record["requestId"])  # a crowd command that failed to run
    running = children(agent.proc.pid)
    peak_rss = benchlib.status_kib(agent.proc.pid, "VmHWM")
    busy_after, all_after = cpu_times()
    # Whether the machine had CPU to spare meanwhile: the writes are not all the quick command waits for.
    machine_busy = (busy_after - busy_before) / max(1, all_after - all_before)
    agent_cpu_s = benchlib.cpu_seconds(agent.proc.pid) - agent_cpu_before

    # Open the gate: a line for each waiting command (a shell's `read` takes one byte at a time).
    holder = os.open(gate, os.O_RDWR)
    try:
        os.write(holder, b"\n" * (2 * count))
        answered = set(early)
        while len(answered) < count and time.time() < end:
            answered.add(next_result(client, end)["requestId"])
        crowd_all_s = time.perf_counter() - sent
    finally:
        os.close(holder)
    return {"quick_s": quick_s, "running_at_answer": running, "failed_before_answer": len(early),
            "crowd_missing": count - len(answered), "crowd_all_s": crowd_all_s, "peak_rss_kib": peak_rss,
            "machine_busy_percent": 100 * machine_busy, "agent_cpu_s": agent_cpu_s, "line": log_line(crowd[-1])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--commands", type=int, default=5000)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto()
        gate = ws.path("gate")
        os.mkfifo(gate)
        agent = ws.agent(broker.url(), asset="crowd").start_subscribed(broker)
        agent.wait_for_line("AMQP!!!", timeout=60)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        r = crowd_then_quick(agent, client, gate, args.commands)
        agent.kill()
        floor_s = sequential_dsync_writes(os.path.join(agent.dir, "floor.log"), r.pop("line"), args.commands + 2)
        figures = dict(r, commands=args.commands, floor_s=floor_s, ratio=r["quick_s"] / floor_s,
                       dsync_write_ms=floor_s / (args.commands + 2) * 1e3)
        print(f"quick command after {args.commands:,} concurrent ones: {figures['quick_s']:.2f} s, "
              f"floor {floor_s:.2f} s ({args.commands + 2:,} O_DSYNC writes of {figures['dsync_write_ms']:.3f} ms); "
              f"ratio {figures['ratio']:.2f} (target <= 2); {figures['running_at_answer']} commands running then, "
              f"{figures['failed_before_answer']} failed before; all {args.commands:,} answered after "
              f"{figures['crowd_all_s']:.2f} s, {figures['crowd_missing']} missing; "
              f"peak RSS {figures['peak_rss_kib'] / 1024:.1f} MiB; until the quick answer the machine's CPUs were "
              f"{figures['machine_busy_percent']:.0f} % busy, the agent used {figures['agent_cpu_s']:.2f} s of CPU")
        benchlib.write_json(args.json, figures)
        return 1 if figures["crowd_missing"] else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
