"""A RabbitMQ cluster behind haproxy for the black-box tests and the benchmarks, and the polls that
tell when a crowd of agents answers again.

    nodes = cluster.start(ws, 2)                # scripts/rabbitmq.sh cluster start, stopped with ws
    agent = ws.agent(nodes.url, asset="c1", env=nodes.agent_env())
    nodes.connections()                         # {1: 2, 2: 1}: sessions haproxy holds to each node
    observer = nodes.client(ws, node=2)         # a paho client straight to node 2's MQTT listener
    answered = reach_all(observer, [agent], "tag", timeout=60)

A node that cannot start makes the test skip, except under CI=true, where it is a failure.
"""
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time
import unittest

import harness

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "rabbitmq.sh")


def start(ws, nodes):
    """Starts a cluster of `nodes` in the workspace and registers its stop with it."""
    missing = [p for p in ("haproxy", "/usr/lib/rabbitmq/bin/rabbitmq-server") if not _installed(p)]
    cannot = f"a RabbitMQ cluster cannot run here: {', '.join(missing)} missing" if missing else None
    cluster = Cluster(ws.path("cluster"))
    if not cannot:
        ws.on_cleanup(cluster.stop)
        done = cluster.start(nodes)
        if done.returncode != 0:
            cannot = f"the RabbitMQ cluster did not start:\n{done.stdout}{done.stderr}"
    if cannot:
        if os.environ.get("CI") == "true":
            raise AssertionError(cannot)
        raise unittest.SkipTest(cannot)
    return cluster


def _installed(program):
    return os.access(program, os.X_OK) if os.path.isabs(program) else any(
        os.access(os.path.join(d, program), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


class Cluster:
    def __init__(self, directory):
        self.dir = directory
        self.env = {}

    def _script(self, *args, timeout=300):
        return subprocess.run([SCRIPT, "cluster", *args], capture_output=True, text=True, timeout=timeout)

    def start(self, nodes):
        done = self._script("start", self.dir, str(nodes))
        if done.returncode == 0:
            with open(os.path.join(self.dir, "env")) as f:
                for line in f:
                    for word in line.split()[1:]:
                        name, value = word.split("=", 1)
                        self.env[name] = value
        return done

    def stop(self):
        self._script("stop", self.dir)

    @property
    def nodes(self):
        return int(self.env["KORVANE_CLUSTER_NODES"])

    @property
    def url(self):
        return self.env["KORVANE_CLUSTER_MQTT_URL"]

    def agent_env(self):
        return {"KORVANE_MQTT_USER": self.env["KORVANE_CLUSTER_MQTT_USER"],
                "KORVANE_MQTT_PASSWORD": self.env["KORVANE_CLUSTER_MQTT_PASSWORD"]}

    def node_env(self, node, what):
        return self.env[f"KORVANE_CLUSTER_NODE{node}_{what}"]

    def client(self, ws, node):
        """A paho client connected straight to one node, past haproxy."""
        client = harness.MqttClient(int(self.node_env(node, "MQTT_PORT")), user=self.env["KORVANE_CLUSTER_MQTT_USER"],
                                    password=self.env["KORVANE_CLUSTER_MQTT_PASSWORD"])
        ws.on_cleanup(client.close)
        return client

    def haproxy_stats(self):
        """haproxy's counters of its backend: {"node1": {"scur": "2", "status": "UP", ...}, ...,
        "BACKEND": {...}}."""
        lines = self._haproxy("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = (dict(zip(header, line.split(","))) for line in lines[1:])
        return {row["svname"]: row for row in rows if row.get("pxname") == "nodes"}

    def _haproxy(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.env["KORVANE_CLUSTER_HAPROXY_SOCKET"])
            s.sendall(command.encode() + b"\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode()

    def node_of_pid(self):
        """{pid: node} of every process with a session through haproxy: haproxy's sessions by their
        client port, matched with the processes' own connections to haproxy's port."""
        node_of_port = {int(m[1]): int(m[2]) for m in re.finditer(r" src=[\d.]+:(\d+) fe=\S+ be=\S+ srv=node(\d+)",
                                                                  self._haproxy("show sess"))}
        port = self.url.rsplit(":", 1)[1]
        sockets = subprocess.run(["ss", "-Htnp", "state", "established", f"( dport = :{port} )"],
                                 capture_output=True, text=True, timeout=30).stdout
        found = {}
        for line in sockets.splitlines():
            local = re.search(r"127\.0\.0\.1:(\d+)\s", line)
            pid = re.search(r"pid=(\d+)", line)
            if local and pid and int(local[1]) in node_of_port:
                found[int(pid[1])] = node_of_port[int(local[1])]
        return found

    def connections(self):
        """MQTT sessions that haproxy holds to each node."""
        return {int(name[4:]): int(row["scur"]) for name, row in self.haproxy_stats().items()
                if name.startswith("node")}

    def busiest_node(self):
        counts = self.connections()
        return max(counts, key=lambda node: counts[node])

    def stop_node(self, node):
        """Starts stopping a node (an orderly stop, as an operator's) and returns the running stop."""
        return subprocess.Popen([SCRIPT, "cluster", "stop-node", self.dir, str(node)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def start_node(self, node):
        done = self._script("start-node", self.dir, str(node))
        if done.returncode != 0:
            raise AssertionError(f"node {node} did not start again:\n{done.stdout}{done.stderr}")

    def running_nodes(self, asking):
        """Names of the nodes that `asking` sees running in its cluster."""
        done = subprocess.run([self.node_env(asking, "CTL"), "cluster_status", "--formatter", "json"],
                              capture_output=True, text=True, timeout=120, check=True)
        return sorted(json.loads(done.stdout)["running_nodes"])

    def all_names(self):
        return sorted(self.node_env(k, "NAME") for k in range(1, self.nodes + 1))


# ---- commands to a crowd of agents


def bash_command(request_id, line="true"):
    return json.dumps({"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": line}})


class Results:
    """The request ids of the results an observer receives, with when each arrived, from a
    thread of its own so that nothing piles up while the caller waits."""

    def __init__(self, client):
        self.client = client
        self.arrived = {}
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while not self._done.is_set():
            try:
                _, payload = self.client.messages.get(timeout=0.1)
            except queue.Empty:
                continue
            try:
                request_id = json.loads(payload).get("requestId", "")
            except (ValueError, AttributeError):
                continue
            with self._lock:
                self.arrived.setdefault(request_id, time.monotonic())

    def seen(self, request_id):
        with self._lock:
            return self.arrived.get(request_id)

    def close(self):
        self._done.set()
        self._thread.join(5)


def reach_all(client, results, agents, tag, timeout, resend=0.5):
    """Sends each agent a command with a fresh request id every `resend` seconds until it answers
    one of them (a command published while an agent has no subscription reaches nobody).
    Returns {asset: time of its first answer}; an agent missing from it did not answer within
    `timeout`."""
    answered = {}
    sent = {a.asset: [] for a in agents}
    end = time.monotonic() + timeout
    attempt = 0
    while len(answered) < len(agents) and time.monotonic() < end:
        for agent in agents:
            if agent.asset not in answered:
                request_id = f"{tag}-{attempt}-{agent.asset}"
                sent[agent.asset].append(request_id)
                client.client.publish(agent.command_topic, bash_command(request_id), qos=0)
        until = min(end, time.monotonic() + resend)
        while time.monotonic() < until and len(answered) < len(agents):
            for asset, ids in sent.items():
                if asset not in answered:
                    times = [t for t in map(results.seen, ids) if t is not None]
                    if times:
                        answered[asset] = min(times)
            time.sleep(0.02)
        attempt += 1
    return answered


def command_each(client, results, agents, tag, count, timeout):
    """Sends `count` commands to each agent at once; returns the request ids not answered within
    `timeout`."""
    wanted = [f"{tag}-{n}-{a.asset}" for a in agents for n in range(count)]
    for n in range(count):
        for agent in agents:
            client.client.publish(agent.command_topic, bash_command(f"{tag}-{n}-{agent.asset}"), qos=0)
    end = time.monotonic() + timeout
    while time.monotonic() < end and any(results.seen(r) is None for r in wanted):
        time.sleep(0.05)
    return [r for r in wanted if results.seen(r) is None]
