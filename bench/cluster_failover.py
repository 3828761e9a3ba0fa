#!/usr/bin/python3
"""A fleet of agents behind haproxy in front of a RabbitMQ cluster, when one node goes away.

--agents agents (300), each with its own asset code, configuration file, log, application tree and
unit directory, connect through haproxy (TCP, least connections, health checks every 250 ms) to a
cluster of --nodes nodes (3) started by scripts/rabbitmq.sh; they consume "nifi" on a separate node.

1. One "bash" command to each, from a client connected straight to a node that stays: all answered.
2. The node holding the most agent sessions is stopped (rabbitmqctl stop, as an operator would).
   From the moment it has dropped its sessions, each agent not yet answered is sent a command with
   a fresh request id every --resend seconds (a command published while an agent has no
   subscription reaches nobody) until it answers: the time until every agent answers again, the
   median and the maximum per agent, counted from the stop and from the drop (target: all within
   30 s of the stop).
3. --after commands to each agent at once once all answer again: how many are lost (target 0).
4. The node started again: the time until it runs in the cluster, and the sessions per node
   before the stop, after it and after the rejoin (haproxy's counts). The machine's load: the
   load average along the way and how busy its CPUs were from the stop until all answered.

    /usr/bin/python3 bench/cluster_failover.py [--agent build/korvane] [--agents 300] [--nodes 3] [--json FILE]
"""
import argparse
import os
import sys
import time

import benchlib
import fleet
from benchlib import harness

sys.path.insert(0, os.path.join(benchlib.ROOT, "tests", "blackbox"))
import cluster  # noqa: E402


def cpu_ticks():
    """(busy, total) jiffies of all CPUs since boot."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def busy_between(before, after):
    return (after[0] - before[0]) / max(1, after[1] - before[1])


def wait_sessions(nodes, count, timeout):
    end = time.monotonic() + timeout
    while sum(nodes.connections().values()) < count and time.monotonic() < end:
        time.sleep(0.2)
    return sum(nodes.connections().values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--agents", type=int, default=300)
    parser.add_argument("--nodes", type=int, default=3)
    parser.add_argument("--batch", type=int, default=25)
    parser.add_argument("--resend", type=float, default=0.5)
    parser.add_argument("--after", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-cluster-")
        benchlib.amqp_node(cleanups, ws.dir)
        started = time.monotonic()
        try:
            nodes = cluster.start(ws, args.nodes)
        except Exception as e:  # a skip or a failure alike: this benchmark cannot run
            raise SystemExit(f"no cluster: {e}")
        cluster_start_s = time.monotonic() - started
        print(f"cluster of {args.nodes} nodes behind haproxy in {cluster_start_s:.1f} s")

        agents, startup_s = fleet.start_fleet(ws, nodes.url, args.agents, args.batch, nodes.agent_env())
        sessions = wait_sessions(nodes, args.agents, 120)
        before = nodes.connections()
        print(f"{args.agents} agents consuming \"nifi\" {startup_s:.1f} s after the first start; "
              f"{sessions} sessions through haproxy, per node {before}")

        victim = nodes.busiest_node()
        node_of_pid = nodes.node_of_pid()
        moved = {a.asset for a in agents if node_of_pid.get(a.proc.pid) == victim}
        survivor = next(k for k in range(1, nodes.nodes + 1) if k != victim)
        observer = nodes.client(ws, survivor)
        observer.subscribe("/korvane/+/result")
        results = cluster.Results(observer)
        cleanups.addCleanup(results.close)
        first = cluster.reach_all(observer, results, agents, "first", args.timeout, args.resend)
        print(f"one command to each: {len(first)} of {args.agents} answered")

        load_at_stop = benchlib.load_average()
        counters_at_stop = nodes.haproxy_stats()
        ticks = cpu_ticks()
        stopping = nodes.stop_node(victim)
        stopped_at = time.monotonic()
        while nodes.connections()[victim] > 0 and time.monotonic() - stopped_at < 60:
            time.sleep(0.05)
        dropped_at = time.monotonic()
        again = cluster.reach_all(observer, results, agents, "again", args.timeout, args.resend)
        busy = busy_between(ticks, cpu_ticks())
        stopping.wait(300)
        stop_done_s = time.monotonic() - stopped_at
        # Where the reconnections went: sessions haproxy opened to the stopping node (its agents'
        # own included), and connections it failed to open and sent elsewhere.
        counters = nodes.haproxy_stats()
        routed = {what: int(counters[name][field] or 0) - int(counters_at_stop[name][field] or 0)
                  for what, name, field in (("to_stopping_node", f"node{victim}", "stot"),
                                            ("connect_errors", "BACKEND", "econ"),
                                            ("redispatched", "BACKEND", "wredis"), ("retried", "BACKEND", "wretr"))}
        from_stop = sorted(t - stopped_at for t in again.values())
        from_drop = sorted(t - dropped_at for t in again.values())
        moved_from_stop = sorted(t - stopped_at for asset, t in again.items() if asset in moved)
        after_stop = nodes.connections()
        print(f"{len(moved)} agents were on node {victim}: answer again from the stop max "
              f"{max(moved_from_stop, default=float('nan')):.2f} s, median {benchlib.median(moved_from_stop):.2f} s")
        print(f"node {victim} stopped: sessions dropped {dropped_at - stopped_at:.2f} s after the stop began, "
              f"the stop took {stop_done_s:.2f} s; {len(again)} of {args.agents} answer again: from the stop max "
              f"{max(from_stop, default=float('nan')):.2f} s, median {benchlib.median(from_stop):.2f} s; from the drop "
              f"max {max(from_drop, default=float('nan')):.2f} s; CPUs {busy * 100:.0f} % busy; per node {after_stop}")

        lost = cluster.command_each(observer, results, agents, "after", args.after, 60)
        print(f"from the stop, haproxy: {routed}")
        print(f"{args.after} commands to each after that: {len(lost)} lost")

        started = time.monotonic()
        nodes.start_node(victim)
        rejoin_s = time.monotonic() - started
        whole = nodes.running_nodes(survivor) == nodes.all_names()
        after_rejoin = nodes.connections()
        lost_after_rejoin = cluster.command_each(observer, results, agents, "rejoined", 1, 60)
        alive = sum(a.proc.poll() is None for a in agents)
        print(f"node {victim} back in {rejoin_s:.1f} s, cluster whole: {whole}; per node {after_rejoin}; "
              f"{len(lost_after_rejoin)} lost after the rejoin; {alive} agents alive")

        summary = {
            "agents": args.agents, "nodes": args.nodes, "cluster_start_s": cluster_start_s, "startup_s": startup_s,
            "first_answered": len(first), "victim": victim,
            "drop_s": dropped_at - stopped_at, "stop_s": stop_done_s,
            "answered_again": len(again), "again_max_s": max(from_stop, default=float("nan")),
            "again_median_s": benchlib.median(from_stop), "again_p90_s": benchlib.percentile(from_stop, 90) if from_stop else float("nan"),
            "again_max_from_drop_s": max(from_drop, default=float("nan")),
            "again_median_from_drop_s": benchlib.median(from_drop),
            "moved": len(moved), "moved_max_s": max(moved_from_stop, default=float("nan")),
            "moved_median_s": benchlib.median(moved_from_stop),
            "after_commands": args.after * args.agents, "after_lost": len(lost),
            "haproxy_from_stop": routed, "rejoin_s": rejoin_s, "whole": whole, "rejoined_lost": len(lost_after_rejoin),
            "connections_before": before, "connections_after_stop": after_stop, "connections_after_rejoin": after_rejoin,
            "load_at_stop": load_at_stop, "cpu_busy_failover": busy, "alive_at_end": alive,
        }
        benchlib.write_json(args.json, {"median": summary})
        ok = (len(first) == len(again) == alive == args.agents and not lost and whole and not lost_after_rejoin)
        return 0 if ok else 1
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
