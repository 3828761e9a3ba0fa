"""Start-up and stop of the agent binary, seen from outside: exit statuses, log lines, stderr."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import FAKES, Workspace, stop_process

AGENT = os.environ.get("KORVANE_BIN", "build/korvane")
LINE = re.compile(r"^\[(INFO|WARNING|ERROR)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: ")


class AgentRun(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self, "korvane-startup-")
        self.dir = self.ws.dir
        self.config = os.path.join(self.dir, "config.yaml")
        self.log = os.path.join(self.dir, "korvane.log")
        self.env = dict(os.environ, KORVANE_CONFIG=self.config, KORVANE_LOG=self.log,
                        KORVANE_APP_ROOT=os.path.join(self.dir, "app"),
                        KORVANE_UNIT_DIR=os.path.join(self.dir, "units"))
        for k in ("DOCKER_HOST", "DOCKER_CERT_PATH", "all_proxy", "ALL_PROXY"):
            self.env.pop(k, None)

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def log_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def run_agent(self, **env):
        return subprocess.run([AGENT], env=dict(self.env, **env), capture_output=True, text=True, timeout=60)

    def wait_for_line(self, text, deadline=30):
        end = time.time() + deadline
        while time.time() < end:
            if os.path.exists(self.log) and any(text in l for l in self.log_lines()):
                return
            time.sleep(0.05)
        self.fail(f"no log line with {text!r}: {self.log_lines() if os.path.exists(self.log) else None}")

    def start_agent(self, wait_for_amqp=True, **extra_env):
        # A full start-up needs both brokers; scripts/test.sh starts the suite's RabbitMQ node.
        if not os.environ.get("KORVANE_TEST_AMQP_URL"):
            self.skipTest("no RabbitMQ for the tests: scripts/test.sh starts one")
        self.broker = self.ws.mosquitto()
        port = self.broker.port()
        self.write_config(f"assetcode: 0012\ndevicetype: gw\nmqtturl: tcp://127.0.0.1:{port}\n")
        env = dict(self.env, KORVANE_AMQP_URL=os.environ["KORVANE_TEST_AMQP_URL"],
                   KORVANE_AMQP_USER=os.environ["KORVANE_TEST_AMQP_USER"],
                   KORVANE_AMQP_PASSWORD=os.environ["KORVANE_TEST_AMQP_PASSWORD"], **extra_env)
        agent = subprocess.Popen([AGENT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))
        if wait_for_amqp:
            self.wait_for_line("AMQP!!!")
        return agent


class StartupFailures(AgentRun):
    def test_missing_configuration_file(self):
        done = self.run_agent()
        self.assertEqual(done.returncode, 2)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], LINE)
        self.assertTrue(lines[0].startswith("[ERROR] "))
        want = f"Not found file Error: open {self.config}: no such file or directory"
        self.assertTrue(lines[0].endswith(want), lines[0])
        self.assertIn(f"open {self.config}: no such file or directory", done.stderr)

    def test_asset_code_given_as_a_list(self):
        self.write_config("assetcode:\n  - a\n  - b\nmqtturl: tcp://127.0.0.1:1\n")
        done = self.run_agent()
        self.assertEqual(done.returncode, 2)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(": Unmarshal Error: yaml: line 2, column 3: ", lines[0])
        self.assertIn("yaml: line 2, column 3", done.stderr)

    def test_docker_host_without_scheme(self):
        self.write_config("assetcode: A1\nmqtturl: tcp://127.0.0.1:1\n")
        done = self.run_agent(DOCKER_HOST="localhost:2375")
        self.assertEqual(done.returncode, 2)
        lines = self.log_lines()
        self.assertTrue(lines[0].endswith("Topic: /korvane/A1"), lines)
        self.assertTrue(lines[-1].startswith("[ERROR] "))
        self.assertTrue(lines[-1].endswith("Docker connection Error: unable to parse docker host `localhost:2375`"), lines)
        self.assertIn("unable to parse docker host `localhost:2375`", done.stderr)

    def test_log_directory_missing(self):
        done = self.run_agent(KORVANE_LOG=os.path.join(self.dir, "no", "korvane.log"))
        self.assertEqual(done.returncode, 2)
        self.assertIn("no such file or directory", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "no")))

    def test_secrets_never_reach_log_or_stderr(self):
        done = self.run_agent(KORVANE_MQTT_PASSWORD="s3cret-mqtt", KORVANE_AMQP_PASSWORD="s3cret-amqp")
        self.assertEqual(done.returncode, 2)
        with open(self.log) as f:
            text = f.read()
        for secret in ("s3cret-mqtt", "s3cret-amqp"):
            self.assertNotIn(secret, text + done.stderr + done.stdout)


class RunningAgent(AgentRun):
    def test_sigint_stops_in_order(self):
        # SIGINT waits in the agent's stop-signal queue from before "AMQP!!!" on, so the stop is
        # orderly whether the last start-up step is over yet or not.
        agent = self.start_agent()
        agent.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(30), 0)
        lines = self.log_lines()
        self.assertRegex(lines[-1], LINE)
        self.assertTrue(lines[-1].startswith("[ERROR] ") and lines[-1].endswith(": Interrupt, exit."), lines)

    def test_sigterm_ends_at_once(self):
        agent = self.start_agent()
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(30), -signal.SIGTERM)
        self.assertFalse(any("Interrupt, exit." in l for l in self.log_lines()))


class UnderAServiceManager(AgentRun):
    """The agent started as systemd starts a Type=notify service: NOTIFY_SOCKET names a datagram
    socket (here an abstract one of the test's own), WATCHDOG_USEC asks for pings."""

    def manager_socket(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        name = f"korvane-test-manager-{os.getpid()}-{time.monotonic_ns()}"
        sock.bind("\0" + name)
        sock.settimeout(30)
        return sock, "@" + name

    def test_ready_pings_and_stopping_on_either_stop_signal(self):
        for sig, status in ((signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)):
            with self.subTest(signal=sig.name):
                manager, address = self.manager_socket()
                agent = self.start_agent(wait_for_amqp=False, NOTIFY_SOCKET=address, WATCHDOG_USEC="1000000")
                self.assertEqual(manager.recv(256), b"READY=1")
                self.assertEqual(self.broker.subscriptions_to("/korvane/0012"), 1, "ready before the subscription")
                self.assertEqual([manager.recv(256), manager.recv(256)], [b"WATCHDOG=1", b"WATCHDOG=1"])
                agent.send_signal(sig)
                self.assertEqual(agent.wait(30), status)
                while (datagram := manager.recv(256)) == b"WATCHDOG=1":
                    pass
                self.assertEqual(datagram, b"STOPPING=1")

    def test_pings_go_on_while_the_broker_is_away(self):
        manager, address = self.manager_socket()
        agent = self.start_agent(wait_for_amqp=False, NOTIFY_SOCKET=address, WATCHDOG_USEC="1000000")
        self.assertEqual(manager.recv(256), b"READY=1")
        self.broker.stop()  # the agent reconnects, again and again
        for _ in range(4):
            self.assertEqual(manager.recv(256), b"WATCHDOG=1")
        self.assertIsNone(agent.poll())


# A systemctl or journalctl that keeps the environment it was started with, byte for byte, and
# answers as for a unit without a main process.
RECORDING_FAKE = """#!/bin/sh
cat /proc/$$/environ > "{record}/$(basename "$0").environ"
[ "$1" = show ] && echo MainPID=0
exit 0
"""

# Writes its own environment where the test looks, then ends without starting a service.
RECORDING_INSTALL = """#!/bin/bash
cat /proc/$$/environ > "{record}/install.environ"
"""


class SecretsInChildren(unittest.TestCase):
    """The broker credentials and the AMQP address reach the agent through its environment and
    must go no further: a shell line, an install script, systemctl and journalctl each record the
    environment they were started with."""

    def setUp(self):
        if not os.environ.get("KORVANE_TEST_AMQP_CTL"):
            self.skipTest("no RabbitMQ for the tests: scripts/test.sh starts one")
        self.ws = Workspace(self)
        self.record = self.ws.path("record")
        os.makedirs(self.record)

    def amqp_user(self):
        user, password = f"korvane-user-{os.getpid()}", f"amqp-password-{os.getpid()}"
        ctl = os.environ["KORVANE_TEST_AMQP_CTL"]
        run = lambda *args: subprocess.run([ctl, *args], check=True, capture_output=True, timeout=120)
        run("add_user", user, password)
        self.ws.on_cleanup(lambda: run("delete_user", user))
        run("set_permissions", "-p", "/", user, ".*", ".*", ".*")
        return user, password

    def fake_systemd(self):
        bin_dir = self.ws.path("bin")
        os.makedirs(bin_dir)
        for name in ("systemctl", "journalctl"):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(RECORDING_FAKE.format(record=self.record))
            os.chmod(os.path.join(bin_dir, name), 0o755)
        return bin_dir

    def served_archive(self):
        served = self.ws.path("served")
        os.makedirs(os.path.join(self.ws.path("src"), "myapp"))
        with open(os.path.join(self.ws.path("src"), "myapp", "install.sh"), "w") as f:
            f.write(RECORDING_INSTALL.format(record=self.record))
        os.makedirs(served)
        subprocess.run(["tar", "-czf", os.path.join(served, "myapp-1.tar.gz"), "myapp"], cwd=self.ws.path("src"),
                       check=True, timeout=60)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), served,
                                   self.ws.path("requests.log")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ws.on_cleanup(lambda: stop_process(server))
        return "http://127.0.0.1:%s/files/myapp-1.tar.gz" % server.stdout.readline().decode().strip()

    def recorded(self, name):
        with open(os.path.join(self.record, name + ".environ"), "rb") as f:
            return f.read()

    def test_no_credential_or_broker_address_reaches_a_child(self):
        mqtt_user, mqtt_password = f"mqtt-user-{os.getpid()}", f"mqtt-password-{os.getpid()}"
        amqp_user, amqp_password = self.amqp_user()
        broker = self.ws.mosquitto(users={mqtt_user: mqtt_password})
        url = self.served_archive()
        agent = self.ws.agent(broker.url(), asset="env1", env={
            "KORVANE_MQTT_USER": mqtt_user, "KORVANE_MQTT_PASSWORD": mqtt_password,
            "KORVANE_AMQP_USER": amqp_user, "KORVANE_AMQP_PASSWORD": amqp_password})
        agent.env["PATH"] = self.fake_systemd() + ":" + agent.env.get("PATH", "/usr/bin:/bin")
        # The runner's own copies of the AMQP settings (the harness took the address from them).
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "KORVANE_TEST_AMQP_URL",
                     "KORVANE_TEST_AMQP_USER", "KORVANE_TEST_AMQP_PASSWORD", "KORVANE_TEST_AMQP_CTL"):
            agent.env.pop(name, None)
        agent.start_subscribed(broker)
        agent.wait_for_line("AMQP!!!")  # both brokers took the credentials
        client = self.ws.mqtt_client(broker, user=mqtt_user, password=mqtt_password)
        client.subscribe(agent.result_topic)

        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "bash", "requestId": "env", "cmdInfo": {"cmd": "cat /proc/$$/environ"}}))
        shell = json.loads(client.next_message(30)[1])
        self.assertEqual(shell["status"]["statusCode"], 200, shell)
        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "deploy", "subCmdType": "install", "requestId": "dep", "assetCode": "env1",
             "cmdInfo": {"appName": "envapp", "app": "myapp", "fileType": "tar.gz", "fileUrl": url}}))
        deploy = json.loads(client.next_message(60)[1])
        self.assertEqual(deploy["requestId"], "dep", deploy)

        environments = {"bash": shell["result"]["message"].encode(), "install script": self.recorded("install"),
                        "systemctl": self.recorded("systemctl"), "journalctl": self.recorded("journalctl")}
        secrets = [mqtt_user, mqtt_password, amqp_user, amqp_password, os.environ["KORVANE_TEST_AMQP_URL"]]
        for child, environ in environments.items():
            names = [entry.split(b"=", 1)[0] for entry in environ.split(b"\0") if entry]
            self.assertIn(b"KORVANE_LOG", names, child)  # what is no secret still goes through
            for name in names:
                self.assertFalse(name.startswith((b"KORVANE_MQTT_", b"KORVANE_AMQP_")), f"{child}: {name}")
            for secret in secrets:
                self.assertNotIn(secret.encode(), environ, child)


if __name__ == "__main__":
    unittest.main()
