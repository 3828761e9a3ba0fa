#!/usr/bin/python3
"""The agent's footprint at rest: started, connected to a local mosquitto and to RabbitMQ
(consuming "nifi"), then left alone; once over tcp:// and once over ssl://, the broker's
certificate verified against a hashed CA directory (SSL_CERT_DIR), as the system's trust store is.

For each of --repeats fresh agents per transport (one after the other, so that no two share
pages): resident (RSS), proportional (PSS), private (USS) and private dirty memory (the pages
only this process wrote: its heap, stacks and the libraries' relocated data, which no other
process can share and the kernel cannot drop), threads and open descriptors once start-up is
over, and the CPU time it takes over --seconds of idleness (utime + stime from /proc/PID/stat,
and the scheduler's exact run time of all threads). Medians over the agents; the mappings of
the last agent of each transport, every mapped object (the binary, each shared object, [heap],
[stack], anonymous), biggest private first, show where the memory lies, and a new dependency
shows at once.

The floors, measured the same way and alone: bench/idle_floor.cpp, a process that only loads
shared libraries and waits, built with the agent's whole set of libraries, with smaller sets
and with the larger set the agent linked before downloads and unpacking moved to its worker.
The agent's own share is its figure minus the whole set's.

    /usr/bin/python3 bench/idle.py [--agent build/korvane] [--seconds 60] [--repeats 3] [--json FILE]
                                   [--watchdog SECONDS]

--watchdog runs the agents as systemd runs the service: NOTIFY_SOCKET names a datagram socket of
the benchmark's own (read by a thread here) and WATCHDOG_USEC asks for pings, so the watchdog's
thread and its ticks are part of the figures (the unit's WatchdogSec is 180).

Targets (amd64): over tcp://, RSS at most 6 MiB, private dirty at most 1.25 MiB, USS at most
2 MiB, CPU under 0.1 %; over ssl://, RSS at most 8 MiB.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import harness


OPENSSL = ["-lssl", "-lcrypto"]
AGENT_LIBS = OPENSSL + ["-lyaml-cpp", "-lrabbitmq"]
BEFORE_WORKER = AGENT_LIBS + ["-lsnappy", "-lcurl"]
# (name, libraries, libcurl initialised, the agent's whole set)
FLOORS = [
    ("libstdc++ and libc only", [], False, False),
    ("libstdc++ and libc, OpenSSL linked, not initialised", OPENSSL, False, False),
    ("+ yaml-cpp, rabbitmq-c: the agent's whole set", AGENT_LIBS, False, True),
    ("before the worker: + snappy, libcurl, initialised, and what it links", BEFORE_WORKER, True, False),
    ("before the worker: + libarchive and what it links", BEFORE_WORKER + ["-larchive"], True, False),
]
TARGETS_KIB = {"tcp": {"rss_kib": 6 * 1024, "private_dirty_kib": 1.25 * 1024, "uss_kib": 2 * 1024},
               "ssl": {"rss_kib": 8 * 1024}}


def build_floors(directory):
    source = os.path.join(benchlib.ROOT, "bench", "idle_floor.cpp")
    programs = []
    for i, (name, libs, curl, agents_set) in enumerate(FLOORS):
        program = os.path.join(directory, f"idle_floor{i}")
        subprocess.run(["g++", "-O2", "-o", program, source, *(["-DWITH_CURL"] if curl else []),
                        "-Wl,--no-as-needed", *libs, "-pthread"], check=True)
        programs.append((name, program, agents_set))
    return programs


def trusted_directory(ws):
    """The test CA in a hashed directory, looked up as the system's trust store is."""
    directory = ws.path("trusted")
    os.makedirs(directory, exist_ok=True)
    shutil.copy(ws.certificates().ca, directory)
    subprocess.run(["openssl", "rehash", directory], check=True)
    return directory


def shared_objects(pid, proc="/proc"):
    with open(f"{proc}/{pid}/maps") as f:
        return len({line.split()[-1] for line in f if ".so" in line.split()[-1]})


def memory_figures(pid, proc="/proc"):
    """RSS, PSS, USS and private dirty memory, in KiB."""
    rollup = benchlib.smaps_rollup_kib(pid, proc)
    memory = benchlib.memory_kib(pid, proc)
    return {"rss_kib": memory["rss"], "pss_kib": memory["pss"], "uss_kib": memory["uss"],
            "private_dirty_kib": rollup.get("Private_Dirty", 0)}


def measure_floor(program, settle):
    proc = subprocess.Popen([program])
    try:
        time.sleep(settle)
        return dict(memory_figures(proc.pid), libraries=shared_objects(proc.pid))
    finally:
        proc.kill()
        proc.wait()


def measure_one(ws, broker, kind, env, asset, seconds, settle):
    agent = ws.agent(broker.url(kind), asset=asset, env=env).start_subscribed(broker)
    agent.wait_for_line("AMQP!!!", timeout=60)
    time.sleep(settle)  # the connections' first keep-alive exchanges are over
    pid = agent.proc.pid
    figures = dict(memory_figures(pid), threads=benchlib.threads(pid), fds=benchlib.descriptors(pid),
                   vm_hwm_kib=benchlib.status_kib(pid, "VmHWM"))
    cpu0, ns0, t0 = benchlib.cpu_seconds(pid), benchlib.run_ns(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, ns1, t1 = benchlib.cpu_seconds(pid), benchlib.run_ns(pid), time.monotonic()
    figures.update(cpu_percent=100 * (cpu1 - cpu0) / (t1 - t0), cpu_exact_percent=100 * (ns1 - ns0) / 1e9 / (t1 - t0),
                   cpu_seconds=cpu1 - cpu0, window_s=t1 - t0)
    after = memory_figures(pid)
    figures.update(rss_after_kib=after["rss_kib"], uss_after_kib=after["uss_kib"],
                   private_dirty_after_kib=after["private_dirty_kib"])
    figures["mappings"] = benchlib.mappings_kib(pid)
    figures["libraries"] = shared_objects(pid)
    agent.kill()
    return figures


SUMMARY_KEYS = ("rss_kib", "pss_kib", "uss_kib", "private_dirty_kib", "threads", "fds", "cpu_percent",
                "cpu_exact_percent", "rss_after_kib", "uss_after_kib", "private_dirty_after_kib")


def verdicts(kind, summary):
    """For each target of the transport, whether its figure is within it."""
    return {k: summary[k] <= limit for k, limit in TARGETS_KIB[kind].items()}


def print_transport(kind, summary, met, seconds, count):
    def target(key):
        return f"target <= {TARGETS_KIB[kind][key] / 1024:g}, {'met' if met[key] else 'MISSED'}" \
            if key in met else "no target"
    print(f"idle agent over {kind}://, median of {count} agents, {seconds:.0f} s each:")
    print(f"  RSS {summary['rss_kib'] / 1024:.2f} MiB ({target('rss_kib')}), private dirty "
          f"{summary['private_dirty_kib'] / 1024:.2f} MiB ({target('private_dirty_kib')}), USS "
          f"{summary['uss_kib'] / 1024:.2f} MiB ({target('uss_kib')}), PSS {summary['pss_kib'] / 1024:.2f} MiB")
    print(f"  threads {summary['threads']:.0f}, descriptors {summary['fds']:.0f}")
    print(f"  CPU {summary['cpu_percent']:.4f} % from utime+stime, {summary['cpu_exact_percent']:.4f} % "
          f"from the scheduler (target < 0.1 %)")


def merged_mappings(by_kind):
    """One row per mapped object of the last agent of each transport: name, then resident KiB,
    private KiB and mappings per transport (0 where it is not mapped), biggest private first."""
    kinds = list(by_kind)
    rows = {}
    for i, kind in enumerate(kinds):
        for name, rss, uss, count in by_kind[kind]:
            rows.setdefault(name, [0] * (3 * len(kinds)))[3 * i:3 * i + 3] = [rss, uss, count]
    ordered = sorted(rows.items(), key=lambda item: (-max(item[1][1::3]), -max(item[1][0::3]), item[0]))
    return {"kinds": kinds, "rows": [[name, *values] for name, values in ordered]}


def stand_in_manager(cleanups, seconds):
    """The environment of an agent under a service manager with a watchdog of seconds: an abstract
    datagram socket whose datagrams a thread reads and drops."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"korvane-bench-manager-{os.getpid()}"
    sock.bind("\0" + name)
    sock.settimeout(0.5)
    done = threading.Event()

    def drain():
        while not done.is_set():
            try:
                sock.recv(256)
            except socket.timeout:
                pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    cleanups.addCleanup(lambda: (done.set(), reader.join(), sock.close()))
    return {"NOTIFY_SOCKET": "@" + name, "WATCHDOG_USEC": str(int(seconds * 1e6))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json")
    parser.add_argument("--watchdog", type=float, help="run under a stand-in service manager with this watchdog")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-idle-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto(tls=True)
        manager = stand_in_manager(cleanups, args.watchdog) if args.watchdog else {}
        trust = {"SSL_CERT_DIR": trusted_directory(ws), **manager}
        floors = build_floors(ws.dir)
        floor_runs = [[measure_floor(program, 1.5) for _, program, _ in floors] for _ in range(args.repeats)]
        floor_summary = [dict(name=name, agents_set=agents_set,
                              **{k: benchlib.median([r[i][k] for r in floor_runs])
                                 for k in ("rss_kib", "uss_kib", "pss_kib", "private_dirty_kib", "libraries")})
                         for i, (name, _, agents_set) in enumerate(floors)]
        transports = {}
        for kind, env in (("tcp", manager), ("ssl", trust)):
            runs = [measure_one(ws, broker, "tcp" if kind == "tcp" else "tls", env, f"idle-{kind}{i}", args.seconds,
                                args.settle) for i in range(args.repeats)]
            summary = {k: benchlib.median([r[k] for r in runs]) for k in SUMMARY_KEYS}
            transports[kind] = {"runs": runs, "median": summary, "met": verdicts(kind, summary)}
            print_transport(kind, summary, transports[kind]["met"], args.seconds, len(runs))
        whole = next(f for f in floor_summary if f["agents_set"])
        print(f"floors (a process that only loads libraries, alone; median of {args.repeats}):")
        for f in floor_summary:
            print(f"  {f['name']:<70} RSS {f['rss_kib'] / 1024:5.2f} MiB, USS {f['uss_kib'] / 1024:5.2f} MiB, "
                  f"private dirty {f['private_dirty_kib'] / 1024:5.2f} MiB, {f['libraries']:.0f} shared objects")
        for kind, t in transports.items():
            m = t["median"]
            print(f"the agent's own share over {kind}://: RSS {(m['rss_kib'] - whole['rss_kib']) / 1024:.2f} MiB, "
                  f"USS {(m['uss_kib'] - whole['uss_kib']) / 1024:.2f} MiB, private dirty "
                  f"{(m['private_dirty_kib'] - whole['private_dirty_kib']) / 1024:.2f} MiB")
        mappings = merged_mappings({kind: t["runs"][-1]["mappings"] for kind, t in transports.items()})
        print("every mapping of the last agent of each transport (KiB resident / private / count):")
        print(f"  {'':<40} " + "  ".join(f"{kind + '://':>18}" for kind in mappings["kinds"]))
        for name, *values in mappings["rows"]:
            print(f"  {name:<40} " + "  ".join(f"{values[i]:6d} {values[i + 1]:6d} {values[i + 2]:4d}"
                                               for i in range(0, len(values), 3)))
        tcp = transports["tcp"]
        benchlib.write_json(args.json, {"seconds": args.seconds, "runs": tcp["runs"], "median": tcp["median"],
                                        "met": tcp["met"], "tls": transports["ssl"], "mappings": mappings,
                                        "targets_kib": TARGETS_KIB, "floors": floor_summary})
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
