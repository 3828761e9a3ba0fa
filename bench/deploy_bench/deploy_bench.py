#!/usr/bin/python3
"""Deployment of a large tar.gz served on loopback, against `curl -s URL | tar -xz -C DIR`.

The archive (about 200 MiB by default) holds random and compressible files mixed. Each round
deploys it through the agent over MQTT (download into the application root, unpack, install
script, pid query through the tests' fake systemctl) and, in the same run, extracts it with the
curl | tar pipeline into a directory of its own. Prints the median of each, their ratio, the
agent's peak resident memory (VmHWM) before and after the deployments, and beside it the peak of
the workers that downloaded and unpacked (korvane-worker, beside the agent unless --worker names
it), each run under GNU time (benchlib.WorkerMeter: a few milliseconds more per worker, two
workers per deployment, counted in the agent's time).

    /usr/bin/python3 bench/deploy_bench/deploy_bench.py [--agent build/korvane] [--worker PATH] [--mib 200]
        [--rounds 3] [--json FILE]

Targets: the agent within 1.15 times the pipeline; the resident agent's peak RSS under 20 MiB
whatever the size (the worker's is reported, without a target: it lives for one operation).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench"))
import benchlib  # noqa: E402
from benchlib import harness  # noqa: E402

FAKES = os.path.join(ROOT, "tests", "fakes")
RESIDENT_TARGET_KIB = 20 * 1024  # the agent's peak RSS; its workers come and go
INSTALL = """#!/bin/bash
printf '[Service]\\nExecStart=/bin/true\\n' > "$FAKE_SYSTEMD_UNIT_DIR/$1.service"
systemctl start "$1"
"""


def make_archive(ws, mib):
    """About `mib` MiB of tar.gz: random files (which gzip cannot shrink) and text (which it can)."""
    src = ws.path("src")
    app = os.path.join(src, "myapp")
    os.makedirs(os.path.join(app, "data"))
    with open(os.path.join(app, "install.sh"), "w") as f:
        f.write(INSTALL)
    random_mib = int(mib * 0.83)
    for i in range(random_mib // 8):
        with open(os.path.join(app, "data", f"random{i}.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
    line = b"".join(b"%08d sensor=%d value=%d.%03d status=ok\n" % (n, n % 97, n % 1013, n % 1000) for n in range(4096))
    for i in range(mib // 8):
        with open(os.path.join(app, "data", f"text{i}.log"), "wb") as f:
            for _ in range((8 << 20) // len(line)):
                f.write(line)
    served = ws.path("served")
    os.makedirs(served)
    subprocess.run(["tar", "-czf", os.path.join(served, "myapp-1.0.tar.gz"), "myapp"], cwd=src, check=True)
    shutil.rmtree(src)
    return served, os.path.getsize(os.path.join(served, "myapp-1.0.tar.gz"))


def deploy_once(agent, client, url, app_name):
    command = {"cmdType": "deploy", "requestId": app_name, "cmdInfo": {
        "appName": app_name, "app": "myapp", "fileType": "tar.gz", "fileUrl": url}}
    start = time.monotonic()
    client.publish(agent.command_topic, json.dumps(command))
    _, payload = client.next_message(timeout=600)
    elapsed = time.monotonic() - start
    result = json.loads(payload)
    if result["status"]["succeed"] != 1:
        raise SystemExit(f"deployment failed: {result}")
    client.next_message(timeout=60)  # the configuration read-back
    return elapsed


def pipeline_once(url, target):
    os.makedirs(target)
    start = time.monotonic()
    subprocess.run(["bash", "-c", 'set -o pipefail; curl -s "$1" | tar -xz -C "$2"', "-", url, target], check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(ROOT, "build", "korvane")))
    parser.add_argument("--worker", help="korvane-worker; default: beside the agent")
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, prefix="korvane-deploy-bench-")
        benchlib.amqp_node(cleanups, ws.dir)
        served, size = make_archive(ws, args.mib)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), served,
                                   ws.path("requests.log")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ws.on_cleanup(lambda: harness.stop_process(server))
        url = "http://127.0.0.1:%s/files/myapp-1.0.tar.gz" % server.stdout.readline().decode().strip()

        broker = ws.mosquitto()
        state = ws.path("systemd")
        os.makedirs(state)
        worker = benchlib.WorkerMeter(ws.dir, args.worker or os.path.join(os.path.dirname(args.agent), "korvane-worker"))
        agent = ws.agent(broker.url("tcp"), asset="bench")
        agent.env["KORVANE_WORKER"] = worker.path
        agent.env.update(PATH=os.path.join(FAKES, "units") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         FAKE_SYSTEMD_STATE=state, FAKE_SYSTEMD_UNIT_DIR=os.path.join(agent.dir, "units"))
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            agent.env.pop(name, None)
        agent.start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        rss_before = benchlib.status_kib(agent.proc.pid, "VmHWM")

        agent_times, pipe_times = [], []
        for i in range(args.rounds):
            pipe_times.append(pipeline_once(url, ws.path(f"pipe{i}")))
            agent_times.append(deploy_once(agent, client, url, f"app{i}"))
            shutil.rmtree(ws.path(f"pipe{i}"))
            shutil.rmtree(os.path.join(agent.dir, "app", f"app{i}"))
        rss_after = benchlib.status_kib(agent.proc.pid, "VmHWM")
        workers = worker.peaks()

        agent_median, pipe_median = statistics.median(agent_times), statistics.median(pipe_times)
        ratio = agent_median / pipe_median
        print(f"archive: {size / (1 << 20):.1f} MiB tar.gz, {args.rounds} rounds")
        print(f"agent deploy:      median {agent_median:.2f} s  ({', '.join(f'{t:.2f}' for t in agent_times)})")
        print(f"curl | tar -xz:    median {pipe_median:.2f} s  ({', '.join(f'{t:.2f}' for t in pipe_times)})")
        print(f"ratio:             {ratio:.3f}  (target <= 1.15)")
        print(f"agent peak RSS:    {rss_before / 1024:.1f} MiB before, {rss_after / 1024:.1f} MiB after"
              f"  (target < {RESIDENT_TARGET_KIB // 1024} MiB)")
        for operation, seen in sorted(workers.items()):
            print(f"worker peak RSS:   {seen['peak_kib'] / 1024:.1f} MiB, {operation} ({seen['workers']} workers)")
        if not {"http", "unpack"} <= workers.keys():
            raise SystemExit(f"the metered worker did not run both operations: {workers}")
        benchlib.write_json(args.json, {"archive_mib": size / (1 << 20), "agent_s": agent_times, "pipeline_s": pipe_times,
                                        "median": {"agent_s": agent_median, "pipeline_s": pipe_median, "ratio": ratio,
                                                   "peak_rss_before_kib": rss_before, "peak_rss_kib": rss_after},
                                        "workers": workers, "resident_target_kib": RESIDENT_TARGET_KIB})
    finally:
        cleanups.run()


if __name__ == "__main__":
    main()
