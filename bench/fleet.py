#!/usr/bin/python3
"""A fleet of agents on one machine: --agents agents (300 by default), each with its own asset
code, configuration file, log, application tree and unit directory, all on one local mosquitto
and one RabbitMQ node.

1. Start-up: every agent started, then the time until all of them consume "nifi".
2. Memory: the sum of PSS over all agents (each shared page counted once in all), beside the
   sum of RSS, the median agent's RSS, and the threads in all.
3. One "bash" command to each agent at once: time from the first publication until all results
   are in, results missing (--rounds rounds, median).
4. mosquitto restarted (--restarts times, median): from the stop, and from the moment the new
   broker listens, until every agent has answered a command again. Commands are sent again
   every --resend seconds to each agent not yet answered, since a command published before an
   agent has subscribed again reaches nobody. Restarts are --pause seconds apart (65): the
   client keeps lengthening its wait after failed attempts while the last one is under a minute
   old, and closer restarts would measure that back-off rather than a restart.

    /usr/bin/python3 bench/fleet.py [--agent build/korvane] [--agents 300] [--rounds 3] [--restarts 3] [--json FILE]
"""
import argparse
import json
import os
import queue
import sys
import time

import benchlib
from benchlib import harness


def command(asset, request_id):
    return json.dumps({"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": f"echo {asset}"}})


def start_fleet(ws, mqtt_url, count, batch, env=None):
    """Starts the agents, `batch` at a time, and waits until each consumes "nifi"."""
    agents = []
    started = time.monotonic()
    for i in range(count):
        agent = ws.agent(mqtt_url, asset=f"fleet{i:03d}", env=env)
        agents.append(agent.start())
        if (i + 1) % batch == 0:
            time.sleep(0.05)
    pending = list(agents)
    deadline = time.monotonic() + 600
    while pending and time.monotonic() < deadline:
        pending = [a for a in pending if not any("AMQP!!!" in line for line in a.log_lines())]
        dead = [a for a in pending if a.proc.poll() is not None]
        if dead:
            raise SystemExit(f"{len(dead)} agents exited at start-up, e.g. {dead[0].asset}: "
                             f"{dead[0].log_lines()[-3:]} {dead[0].read_stderr()}")
        time.sleep(0.2)
    if pending:
        raise SystemExit(f"{len(pending)} agents did not start within 600 s")
    return agents, time.monotonic() - started


def fleet_memory(agents):
    totals = {"pss_kib": 0, "rss_kib": 0, "uss_kib": 0, "threads": 0, "fds": 0}
    per_agent_rss = []
    for agent in agents:
        memory = benchlib.memory_kib(agent.proc.pid)
        totals["pss_kib"] += memory["pss"]
        totals["rss_kib"] += memory["rss"]
        totals["uss_kib"] += memory["uss"]
        totals["threads"] += benchlib.threads(agent.proc.pid)
        totals["fds"] += benchlib.descriptors(agent.proc.pid)
        per_agent_rss.append(memory["rss"])
    totals["median_agent_rss_kib"] = benchlib.median(per_agent_rss)
    return totals


def collect(client, wanted, deadline):
    """Request ids from the results that arrive until all of `wanted` are in or the deadline passes."""
    seen = {}
    while wanted - seen.keys() and time.monotonic() < deadline:
        try:
            _, payload = client.messages.get(timeout=0.2)
        except queue.Empty:
            continue
        request_id = json.loads(payload).get("requestId")
        if request_id in wanted and request_id not in seen:
            seen[request_id] = time.monotonic()
    return seen


def command_all(client, agents, tag):
    wanted = {f"{tag}-{a.asset}" for a in agents}
    started = time.monotonic()
    for agent in agents:
        client.client.publish(agent.command_topic, command(agent.asset, f"{tag}-{agent.asset}"), qos=0)
    seen = collect(client, wanted, started + 300)
    return (max(seen.values()) - started) if seen else float("nan"), len(wanted) - len(seen)


def restart_and_reach_all(ws, broker, agents, tag, resend, timeout=300):
    """Restarts the broker; returns (seconds from the stop, seconds from listening again, missing,
    when the answers came: the broker's downtime, then the first, median and 90th percentile
    answer counted from listening again)."""
    stopped = time.monotonic()
    broker.restart()
    listening = time.monotonic()
    client = ws.mqtt_client(broker)
    client.subscribe("/korvane/+/result")
    answered = {}
    attempt = 0
    while len(answered) < len(agents) and time.monotonic() - listening < timeout:
        for agent in agents:
            if agent.asset not in answered:
                client.client.publish(agent.command_topic, command(agent.asset, f"{tag}-{attempt}-{agent.asset}"), qos=0)
        until = time.monotonic() + resend
        while time.monotonic() < until and len(answered) < len(agents):
            try:
                _, payload = client.messages.get(timeout=0.05)
            except queue.Empty:
                continue
            request_id = json.loads(payload).get("requestId", "")
            if request_id.startswith(f"{tag}-"):
                answered.setdefault(request_id.rsplit("-", 1)[1], time.monotonic())
        attempt += 1
    client.close()
    if not answered:
        return float("nan"), float("nan"), len(agents), {}
    last = max(answered.values())
    after = sorted(t - listening for t in answered.values())
    spread = {"down_s": listening - stopped, "first_s": after[0], "p50_s": benchlib.percentile(after, 50),
              "p90_s": benchlib.percentile(after, 90)}
    return last - stopped, last - listening, len(agents) - len(answered), spread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--agents", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--restarts", type=int, default=3)
    parser.add_argument("--batch", type=int, default=25)
    parser.add_argument("--resend", type=float, default=0.5)
    parser.add_argument("--pause", type=float, default=65)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-fleet-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto()
        agents, startup_s = start_fleet(ws, broker.url(), args.agents, args.batch)
        time.sleep(2)
        print(f"{args.agents} agents consuming \"nifi\" {startup_s:.1f} s after the first start")
        memory_idle = fleet_memory(agents)

        client = ws.mqtt_client(broker)
        client.subscribe("/korvane/+/result")
        rounds = [command_all(client, agents, f"r{i}") for i in range(args.rounds)]
        for i, (took, missing) in enumerate(rounds):
            print(f"  round {i + 1}: one command to each, all results in {took:.3f} s, missing {missing}")
        memory = fleet_memory(agents)
        client.close()
        print(f"memory: PSS sum {memory['pss_kib'] / 1024:.1f} MiB, RSS sum {memory['rss_kib'] / 1024:.1f} MiB, "
              f"USS sum {memory['uss_kib'] / 1024:.1f} MiB, median agent RSS {memory['median_agent_rss_kib'] / 1024:.2f} MiB, "
              f"{memory['threads']} threads, {memory['fds']} descriptors (idle before the commands: PSS sum "
              f"{memory_idle['pss_kib'] / 1024:.1f} MiB)")

        restarts = []
        for i in range(args.restarts):
            restarts.append(restart_and_reach_all(ws, broker, agents, f"x{i}", args.resend))
            print(f"  restart {i + 1}: all answer again {restarts[-1][0]:.2f} s after the stop, "
                  f"{restarts[-1][1]:.2f} s after the broker listens again; missing {restarts[-1][2]}; broker down "
                  f"{restarts[-1][3].get('down_s', 0):.2f} s; answers from listening: first "
                  f"{restarts[-1][3].get('first_s', 0):.2f} s, median {restarts[-1][3].get('p50_s', 0):.2f} s, "
                  f"90 % {restarts[-1][3].get('p90_s', 0):.2f} s")
            if i + 1 < args.restarts:
                time.sleep(args.pause)
        alive = sum(a.proc.poll() is None for a in agents)

        summary = {
            "agents": args.agents, "alive_at_end": alive, "startup_s": startup_s,
            "all_results_s": benchlib.median([r[0] for r in rounds]),
            "results_missing": sum(r[1] for r in rounds),
            "restart_from_stop_s": benchlib.median([r[0] for r in restarts]),
            "restart_from_listening_s": benchlib.median([r[1] for r in restarts]),
            "restart_missing": sum(r[2] for r in restarts),
        }
        print(f"median: all {args.agents} results in {summary['all_results_s']:.3f} s; after a broker restart all "
              f"answer again in {summary['restart_from_stop_s']:.2f} s from the stop "
              f"({summary['restart_from_listening_s']:.2f} s from listening); {alive} agents alive at the end")
        benchlib.write_json(args.json, {"median": summary, "rounds": rounds, "restarts": restarts,
                                        "memory_idle": memory_idle, "memory": memory})
        return 0 if alive == args.agents and not summary["results_missing"] and not summary["restart_missing"] else 1
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
