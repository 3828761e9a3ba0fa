#!/usr/bin/python3
"""The agent's footprint at rest: started, connected to a local mosquitto and to RabbitMQ
(consuming "nifi"), then left alone.

For each of --repeats fresh agents (one after the other, so that no two share pages): resident
(RSS), proportional (PSS) and private (USS) memory, threads and open descriptors once start-up
is over, and the CPU time it takes over --seconds of idleness (utime + stime from
/proc/PID/stat, and the scheduler's exact run time of all threads). Medians over the agents;
the mappings of the last one, biggest private first, show where the memory lies.

The floors, measured the same way and alone: bench/idle_floor.cpp, a process that only loads
(and, with libcurl, initialises) shared libraries and waits, built with the agent's whole set of
libraries and with smaller sets. The agent's own share is its figure minus the whole set's.

    /usr/bin/python3 bench/idle.py [--agent build/korvane] [--seconds 60] [--repeats 3] [--json FILE]

Targets (amd64): RSS under 6 MiB, USS under 2 MiB, CPU under 0.1 %.
"""
import argparse
import os
import subprocess
import sys
import time

import benchlib
from benchlib import harness


BASE_LIBS = ["-lssl", "-lcrypto", "-lyaml-cpp", "-lrabbitmq", "-lsnappy"]
FLOORS = [
    ("libstdc++ and libc only", [], False),
    ("+ OpenSSL, yaml-cpp, rabbitmq-c, snappy", BASE_LIBS, False),
    ("+ libcurl, initialised, and what it links", BASE_LIBS + ["-lcurl"], True),
    ("+ libarchive and what it links: the agent's whole set", BASE_LIBS + ["-lcurl", "-larchive"], True),
]


def build_floors(directory):
    source = os.path.join(benchlib.ROOT, "bench", "idle_floor.cpp")
    programs = []
    for i, (name, libs, curl) in enumerate(FLOORS):
        program = os.path.join(directory, f"idle_floor{i}")
        subprocess.run(["g++", "-O2", "-o", program, source, *(["-DWITH_CURL"] if curl else []),
                        "-Wl,--no-as-needed", *libs, "-pthread"], check=True)
        programs.append((name, program))
    return programs


def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        return len({line.split()[-1] for line in f if ".so" in line.split()[-1]})


def measure_floor(program, settle):
    proc = subprocess.Popen([program])
    try:
        time.sleep(settle)
        memory = benchlib.memory_kib(proc.pid)
        return {"rss_kib": memory["rss"], "uss_kib": memory["uss"], "pss_kib": memory["pss"],
                "libraries": shared_objects(proc.pid)}
    finally:
        proc.kill()
        proc.wait()


def measure_one(ws, broker, asset, seconds, settle):
    agent = ws.agent(broker.url(), asset=asset).start_subscribed(broker)
    agent.wait_for_line("AMQP!!!", timeout=60)
    time.sleep(settle)  # the connections' first keep-alive exchanges are over
    pid = agent.proc.pid
    memory = benchlib.memory_kib(pid)
    figures = {"rss_kib": memory["rss"], "pss_kib": memory["pss"], "uss_kib": memory["uss"],
               "threads": benchlib.threads(pid), "fds": benchlib.descriptors(pid),
               "vm_hwm_kib": benchlib.status_kib(pid, "VmHWM")}
    cpu0, ns0, t0 = benchlib.cpu_seconds(pid), benchlib.run_ns(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, ns1, t1 = benchlib.cpu_seconds(pid), benchlib.run_ns(pid), time.monotonic()
    figures.update(cpu_percent=100 * (cpu1 - cpu0) / (t1 - t0), cpu_exact_percent=100 * (ns1 - ns0) / 1e9 / (t1 - t0),
                   cpu_seconds=cpu1 - cpu0, window_s=t1 - t0)
    after = benchlib.memory_kib(pid)
    figures.update(rss_after_kib=after["rss"], uss_after_kib=after["uss"])
    figures["mappings"] = benchlib.mappings_kib(pid)[:14]
    figures["libraries"] = shared_objects(pid)
    agent.kill()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-idle-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto()
        floors = build_floors(ws.dir)
        floor_runs = [[measure_floor(program, 1.5) for _, program in floors] for _ in range(args.repeats)]
        floor_summary = [dict(name=name, **{k: benchlib.median([r[i][k] for r in floor_runs])
                                           for k in ("rss_kib", "uss_kib", "pss_kib", "libraries")})
                         for i, (name, _) in enumerate(floors)]
        runs = [measure_one(ws, broker, f"idle{i}", args.seconds, args.settle) for i in range(args.repeats)]
        keys = ("rss_kib", "pss_kib", "uss_kib", "threads", "fds", "cpu_percent", "cpu_exact_percent",
                "rss_after_kib", "uss_after_kib")
        summary = {k: benchlib.median([r[k] for r in runs]) for k in keys}
        print(f"idle agent, median of {len(runs)} agents, {args.seconds:.0f} s each:")
        print(f"  RSS {summary['rss_kib'] / 1024:.2f} MiB (target < 6), USS {summary['uss_kib'] / 1024:.2f} MiB "
              f"(target < 2), PSS {summary['pss_kib'] / 1024:.2f} MiB")
        print(f"  threads {summary['threads']:.0f}, descriptors {summary['fds']:.0f}")
        print(f"  CPU {summary['cpu_percent']:.4f} % from utime+stime, {summary['cpu_exact_percent']:.4f} % "
              f"from the scheduler (target < 0.1 %)")
        whole = floor_summary[-1]
        print(f"  floors (a process that only loads libraries, alone; median of {args.repeats}):")
        for f in floor_summary:
            print(f"    {f['name']:<55} RSS {f['rss_kib'] / 1024:5.2f} MiB, USS {f['uss_kib'] / 1024:5.2f} MiB, "
                  f"{f['libraries']:.0f} shared objects")
        print(f"  the agent's own share: RSS {(summary['rss_kib'] - whole['rss_kib']) / 1024:.2f} MiB, "
              f"USS {(summary['uss_kib'] - whole['uss_kib']) / 1024:.2f} MiB")
        print("  mappings of the last agent (KiB resident / private / count):")
        for name, rss, uss, count in runs[-1]["mappings"]:
            print(f"    {name:<40} {rss:6d} {uss:6d} {count:3d}")
        benchlib.write_json(args.json, {"seconds": args.seconds, "runs": runs, "median": summary,
                                        "floors": floor_summary})
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
