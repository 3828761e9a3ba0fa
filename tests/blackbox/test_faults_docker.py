"""dockerd stopped in the middle of an image pull that a "docker" command started: the command is
answered with a failure, no container is left behind, and once the daemon is back the same
command succeeds.

The private dockerd and its registry are those of test_docker.py. The pull goes through a relay
in the daemon's namespace that lets the first layer download start and then holds it, so the
daemon is stopped while the pull is certainly running."""
import json
import os
import random
import subprocess
import unittest

from harness import Workspace, agent_sanitizer, wait_until
from test_docker import PrivateDockerd

# Relays 127.0.0.1:LISTEN to 127.0.0.1:TARGET. The first response to a layer (blob) request is
# cut after HOLD_AFTER bytes and then held: the connection stays open and nothing more comes.
# Prints "held" once that has happened.
RELAY = r"""
import socket, sys, threading
listen, target, hold_after = int(sys.argv[1]), int(sys.argv[2]), 32768
held = threading.Event()

def serve(client):
    upstream = socket.create_connection(("127.0.0.1", target))
    holding = []
    def upward():
        while True:
            data = client.recv(65536)
            if not data:
                break
            if b"/blobs/sha256:" in data and b"GET " in data and not held.is_set() and not holding:
                holding.append(True)
            upstream.sendall(data)
    threading.Thread(target=upward, daemon=True).start()
    sent = 0
    while True:
        data = upstream.recv(65536)
        if not data:
            break
        if holding and not held.is_set():
            data = data[:hold_after - sent]
            sent += len(data)
            client.sendall(data)
            if sent >= hold_after:
                held.set()
                print("held", flush=True)
                threading.Event().wait()
            continue
        client.sendall(data)
    client.close()

server = socket.create_server(("127.0.0.1", listen))
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


class DockerdStoppedDuringPull(unittest.TestCase):
    def setUp(self):
        if agent_sanitizer() == "thread":
            self.skipTest("container faults run in the plain and address-sanitizer builds")
        self.daemon = PrivateDockerd()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()

    def start_relay(self):
        port = random.randint(40000, 49999)  # the namespace is empty: nothing else binds
        out = open(os.path.join(self.daemon.dir, "relay.out"), "w")
        relay = subprocess.Popen(["nsenter", "--net=" + self.daemon.ns_path, "/usr/bin/python3", "-c", RELAY,
                                  str(port), str(self.daemon.registry_port)], stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.daemon.procs.append(relay)  # stopped with the daemon
        wait_until(lambda: "ready" in self.relay_output(), 20, "the relay")
        return port

    def relay_output(self):
        with open(os.path.join(self.daemon.dir, "relay.out")) as f:
            return f.read()

    def test_failure_result_then_success_once_the_daemon_is_back(self):
        image = f"127.0.0.1:{self.start_relay()}/team/model:2"
        ws = Workspace(self, "korvane-faults-docker-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url(), env={"DOCKER_HOST": "unix://" + self.daemon.socket,
                                            "DOCKER_API_VERSION": "1.41"}).start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        run = {"cmd": "run", "image": image, "name": "m1", "options": {"ports": [], "env": {}}}

        client.publish(agent.command_topic, json.dumps({"cmdType": "docker", "requestId": "cut", "cmdInfo": run}))
        wait_until(lambda: "held" in self.relay_output(), 60, "the layer download to start")
        self.daemon.dockerd.terminate()
        try:
            self.daemon.dockerd.wait(30)
        except subprocess.TimeoutExpired:
            self.daemon.dockerd.kill()
            self.daemon.dockerd.wait(10)
        record = json.loads(client.next_message(60)[1])
        self.assertEqual(record["requestId"], "cut")
        self.assertEqual((record["status"]["statusCode"], record["status"]["succeed"]), (400, 0), record)
        self.assertNotEqual(record["status"]["errMsg"], "")
        self.assertEqual(record["result"]["message"], "")
        with open(agent.stdout) as f:
            self.assertIn("Downloading", f.read())  # the pull was under way

        self.daemon._unmount_all()
        self.daemon._start_dockerd()
        self.assertNotIn("m1", self.daemon.docker("ps", "-a", "--format", "{{.Names}}").stdout.split())
        client.publish(agent.command_topic, json.dumps({"cmdType": "docker", "requestId": "again", "cmdInfo": run}))
        record = json.loads(client.next_message(120)[1])
        self.assertEqual((record["requestId"], record["status"]["statusCode"]), ("again", 200), record)
        self.assertEqual(record["result"]["message"], "Create Container: m1")
        self.assertIsNone(agent.proc.poll())


if __name__ == "__main__":
    unittest.main()
