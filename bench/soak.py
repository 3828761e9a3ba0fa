#!/usr/bin/python3
"""Soak: --commands commands of every family against one agent on a local mosquitto and RabbitMQ,
--window of them in flight at once, and what the agent holds afterwards.

The families, in a repeating mix of 20: 6 "bash" (output, failure, stderr), 4 "config" (a YAML and
a JSON change, each answered by the change and the read-back; a refused change), 4 "pid" through
the tests' fake systemctl (a running and an unknown service), 4 "deploy" that fail at the download
(404, refused connection), 2 "deploy" whose install script fails after download and unpacking.
Each in-flight slot has its own application for the configuration changes.

Resident memory, private memory, descriptors and threads are read with nothing in flight: after
the first --baseline commands (1,000), every --sample commands, and at the end. The target: RSS
and descriptors at the end within 5 % of the baseline; no result lost.

With --leak-check the agent must be a build with AddressSanitizer (-DKORVANE_SANITIZE=address,...):
it runs with detect_leaks=1 and bench/lsan_exit.c preloaded, since the agent ends with _exit,
which skips the sanitizer's own leak check at exit; the soak ends with SIGINT, and the leak
report (if any) is the agent's standard error.

    /usr/bin/python3 bench/soak.py [--agent build/korvane] [--commands 100000] [--window 8] [--leak-check] [--json FILE]
"""
import argparse
import collections
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import harness

INSTALL_FAILS = "#!/bin/bash\necho 'installing'\necho 'no such package' >&2\nexit 7\n"


def make_failing_archive(served):
    src = tempfile.mkdtemp(prefix="korvane-soak-src-")
    os.makedirs(os.path.join(src, "myapp"))
    with open(os.path.join(src, "myapp", "install.sh"), "w") as f:
        f.write(INSTALL_FAILS)
    with open(os.path.join(src, "myapp", "app.json"), "w") as f:
        f.write('{"port": 8080}')
    subprocess.run(["tar", "-czf", os.path.join(served, "broken-1.tar.gz"), "myapp"], cwd=src, check=True)
    shutil.rmtree(src)


def family_mix(base_url, refused_url):
    """(name, cmdType, cmdInfo as a function of the slot, results expected, succeed expected)."""
    deploy = lambda url, s: {"appName": f"broken{s}", "app": "myapp", "fileType": "tar.gz", "fileUrl": url}
    return [
        ("bash", "bash", lambda s: {"cmd": "echo soak"}, 1, 1),
        ("bash", "bash", lambda s: {"cmd": "ls /nonexistent-dir"}, 1, 0),
        ("config", "config", lambda s: {"cmd": "yaml", "appName": f"cam{s}", "fileName": "app.yaml",
                                        "parameter": {"fps": 15 + s}}, 2, 1),
        ("pid", "pid", lambda s: {"appName": "svc"}, 1, 1),
        ("deploy-404", "deploy", lambda s: deploy(base_url + "/status/404/broken-1.tar.gz", s), 1, 0),
        ("bash", "bash", lambda s: {"cmd": "echo out; echo err >&2"}, 1, 1),
        ("config", "config", lambda s: {"cmd": "json", "appName": f"cam{s}", "fileName": "model.json",
                                        "parameter": {"threshold": 0.25 + s}}, 2, 1),
        ("pid", "pid", lambda s: {"appName": "nosuchsvc"}, 1, 0),
        ("deploy-refused", "deploy", lambda s: deploy(refused_url, s), 1, 0),
        ("deploy-script", "deploy", lambda s: deploy(base_url + "/files/broken-1.tar.gz", s), 1, 0),
        ("bash", "bash", lambda s: {"cmd": "echo soak"}, 1, 1),
        ("config", "config", lambda s: {"cmd": "json", "appName": f"cam{s}", "fileName": "model.json",
                                        "parameter": {"missing": 1}}, 2, 0),
        ("pid", "pid", lambda s: {"appName": "svc"}, 1, 1),
        ("deploy-404", "deploy", lambda s: deploy(base_url + "/status/404/broken-1.tar.gz", s), 1, 0),
        ("bash", "bash", lambda s: {"cmd": "true"}, 1, 1),
        ("config", "config", lambda s: {"cmd": "yaml", "appName": f"cam{s}", "fileName": "app.yaml",
                                        "parameter": {"name": f"cam{s}"}}, 2, 1),
        ("pid", "pid", lambda s: {"appName": "svc"}, 1, 1),
        ("deploy-refused", "deploy", lambda s: deploy(refused_url, s), 1, 0),
        ("deploy-script", "deploy", lambda s: deploy(base_url + "/files/broken-1.tar.gz", s), 1, 0),
        ("bash", "bash", lambda s: {"cmd": "echo soak"}, 1, 1),
    ]


def snapshot(pid, done):
    memory = benchlib.memory_kib(pid)
    return {"commands": done, "rss_kib": memory["rss"], "uss_kib": memory["uss"],
            "fds": benchlib.descriptors(pid), "threads": benchlib.threads(pid), "at": time.monotonic()}


class Driver:
    """Keeps `window` commands in flight, slot by slot, and checks every result that comes back."""

    def __init__(self, agent, client, mix, window, timeout=120):
        self.agent, self.client, self.mix, self.window, self.timeout = agent, client, mix, window, timeout
        self.sent = 0
        self.pending = {}  # request id -> [slot, family, results still due, succeed expected, deadline]
        self.lost = 0
        self.unexpected = collections.Counter()
        self.per_family = collections.Counter()

    def send(self, slot):
        name, cmd_type, info, results, succeed = self.mix[self.sent % len(self.mix)]
        request_id = f"q{self.sent}"
        payload = json.dumps({"cmdType": cmd_type, "requestId": request_id, "cmdInfo": info(slot)})
        self.pending[request_id] = [slot, name, results, succeed, time.monotonic() + self.timeout]
        self.client.client.publish(self.agent.command_topic, payload, qos=0)
        self.sent += 1
        self.per_family[name] += 1

    def run_until(self, total):
        """Sends until `total` commands have gone out, then waits until none is in flight."""
        busy = {p[0] for p in self.pending.values()}
        for slot in range(self.window):
            if slot not in busy and self.sent < total:
                self.send(slot)
        while self.pending:
            try:
                _, payload = self.client.messages.get(timeout=1)
            except queue.Empty:
                self.expire()
                continue
            result = json.loads(payload)
            entry = self.pending.get(result.get("requestId"))
            if entry is None:
                self.unexpected["unknown request"] += 1
                continue
            first = entry[2] == (2 if entry[1] == "config" else 1)
            if first and result["status"]["succeed"] != entry[3]:
                self.unexpected[f"{entry[1]} succeed={result['status']['succeed']}: {result['status']['errMsg'][:60]}"] += 1
            entry[2] -= 1
            if entry[2] == 0:
                del self.pending[result["requestId"]]
                if self.sent < total:
                    self.send(entry[0])

    def expire(self):
        now = time.monotonic()
        for request_id, entry in list(self.pending.items()):
            if entry[4] < now:
                self.lost += 1
                del self.pending[request_id]


def prepare_agent(ws, broker, window, leak_check):
    state = ws.path("systemd")
    os.makedirs(state)
    agent = ws.agent(broker.url(), asset="soak")
    units = os.path.join(agent.dir, "units")
    agent.env.update(PATH=os.path.join(benchlib.FAKES, "units") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                     FAKE_SYSTEMD_STATE=state, FAKE_SYSTEMD_UNIT_DIR=units)
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        agent.env.pop(name, None)
    # A running service for "pid": its unit file, and the fake's record of its main process.
    with open(os.path.join(units, "svc.service"), "w") as f:
        f.write("[Service]\nExecStart=/bin/true\nX-FakeMainPID=812\n")
    with open(os.path.join(state, "svc.pid"), "w") as f:
        f.write("812\n")
    for slot in range(window):
        app = os.path.join(agent.dir, "app", f"cam{slot}")
        os.makedirs(app)
        with open(os.path.join(app, "app.yaml"), "w") as f:
            f.write("# camera settings\nfps: 30\nname: cam\n")
        with open(os.path.join(app, "model.json"), "w") as f:
            f.write('{"threshold": 0.5, "id": 12}')
    if leak_check:
        shim = ws.path("lsan_exit.so")
        subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(benchlib.ROOT, "bench", "lsan_exit.c")],
                       check=True)
        agent.env.update(LD_PRELOAD=shim, ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0",
                         LSAN_OPTIONS="report_objects=1")
    return agent, state


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--commands", type=int, default=100000)
    parser.add_argument("--baseline", type=int, default=1000)
    parser.add_argument("--sample", type=int, default=10000)
    parser.add_argument("--window", type=int, default=8)
    parser.add_argument("--leak-check", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-soak-")
        benchlib.amqp_node(cleanups, ws.dir)
        served = ws.path("served")
        os.makedirs(served)
        make_failing_archive(served)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(benchlib.FAKES, "archive_server.py"), served,
                                   ws.path("requests.log")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ws.on_cleanup(lambda: harness.stop_process(server))
        base_url = "http://127.0.0.1:%s" % server.stdout.readline().decode().strip()
        refused_url = f"http://127.0.0.1:{ws.closed_port()}/broken-1.tar.gz"

        broker = ws.mosquitto()
        agent, state = prepare_agent(ws, broker, args.window, args.leak_check)
        agent.start_subscribed(broker, timeout=120)
        agent.wait_for_line("AMQP!!!", timeout=120)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        driver = Driver(agent, client, family_mix(base_url, refused_url), args.window)
        pid = agent.proc.pid

        started = time.monotonic()
        driver.run_until(min(args.baseline, args.commands))
        time.sleep(0.5)
        samples = [snapshot(pid, driver.sent)]
        print(f"after {driver.sent}: RSS {samples[0]['rss_kib']} KiB, USS {samples[0]['uss_kib']} KiB, "
              f"{samples[0]['fds']} descriptors, {samples[0]['threads']} threads", flush=True)
        while driver.sent < args.commands:
            driver.run_until(min(args.commands, (driver.sent // args.sample + 1) * args.sample))
            time.sleep(0.5)
            samples.append(snapshot(pid, driver.sent))
            s = samples[-1]
            print(f"after {driver.sent}: RSS {s['rss_kib']} KiB, USS {s['uss_kib']} KiB, {s['fds']} descriptors, "
                  f"{s['threads']} threads; {driver.lost} lost; {(s['at'] - started):.0f} s", flush=True)
        elapsed = time.monotonic() - started
        for s in samples:
            s["at"] = round(s["at"] - started, 1)
        base, end = samples[0], samples[-1]
        summary = {
            "commands": driver.sent, "window": args.window, "seconds": elapsed, "per_second": driver.sent / elapsed,
            "lost": driver.lost, "unexpected": dict(driver.unexpected), "per_family": dict(driver.per_family),
            "rss_growth_percent": 100 * (end["rss_kib"] - base["rss_kib"]) / base["rss_kib"],
            "fds_growth_percent": 100 * (end["fds"] - base["fds"]) / base["fds"],
            "baseline": base, "end": end, "vm_hwm_kib": benchlib.status_kib(pid, "VmHWM"),
        }
        agent.proc.send_signal(2)
        summary["exit_status"] = agent.proc.wait(300)
        stderr = agent.read_stderr()
        summary["leak_report"] = "LeakSanitizer" in stderr or "AddressSanitizer" in stderr
        summary["stderr_tail"] = stderr[-3000:]
        summary["leak_check"] = args.leak_check
        print(f"{driver.sent} commands in {elapsed:.0f} s ({summary['per_second']:.0f}/s), {driver.lost} results lost, "
              f"unexpected outcomes {dict(driver.unexpected)}")
        print(f"RSS {base['rss_kib']} -> {end['rss_kib']} KiB ({summary['rss_growth_percent']:+.1f} %), descriptors "
              f"{base['fds']} -> {end['fds']} ({summary['fds_growth_percent']:+.1f} %), threads {base['threads']} -> "
              f"{end['threads']}; peak RSS {summary['vm_hwm_kib']} KiB; exit status {summary['exit_status']}")
        if args.leak_check:
            print("leak check: " + ("REPORTED\n" + stderr[-3000:] if summary["leak_report"] else "no leak reported"))
        benchlib.write_json(args.json, {"median": summary, "samples": samples})
        failed = driver.lost or summary["leak_report"] or abs(summary["rss_growth_percent"]) > 5 \
            or abs(summary["fds_growth_percent"]) > 5
        return 1 if failed else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
