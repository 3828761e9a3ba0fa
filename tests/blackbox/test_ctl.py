"""korvanectl against real agents and a real mosquitto: every command family, a fleet with
failures and a device that never answers, a broker that goes away while it waits, and how it
logs in."""
import json
import os
import subprocess
import unittest

from harness import FAKES, Workspace, stop_process, use_fake_systemd, wait_until

CTL = os.environ.get("KORVANECTL_BIN", "build/korvanectl")

INSTALL = """#!/bin/bash
printf '[Service]\\nExecStart=/bin/true\\n' > "$FAKE_SYSTEMD_UNIT_DIR/$1.service"
systemctl start "$1"
"""


def ctl(*args, env=None, timeout=120):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE")}
    environment.update(env or {})
    return subprocess.run([CTL, *args], capture_output=True, text=True, timeout=timeout, env=environment)


class EveryFamily(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        served = self.ws.path("served")
        os.makedirs(os.path.join(self.ws.path("src"), "myapp"))
        with open(self.ws.path("src", "myapp", "install.sh"), "w") as f:
            f.write(INSTALL)
        with open(self.ws.path("src", "myapp", "app.json"), "w") as f:
            f.write('{"port": 8080}')
        os.makedirs(served)
        subprocess.run(["tar", "-czf", os.path.join(served, "myapp-1.tar.gz"), "myapp"], cwd=self.ws.path("src"),
                       check=True)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), served,
                                   self.ws.path("requests.log")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ws.on_cleanup(lambda: stop_process(server))
        self.archive = "http://127.0.0.1:%s/files/myapp-1.tar.gz" % server.stdout.readline().decode().strip()
        self.broker = self.ws.mosquitto()
        self.agent = self.ws.agent(self.broker.url("tcp"), asset="0012",
                                   env={"DOCKER_HOST": "unix://" + self.ws.path("no-docker.sock")})
        use_fake_systemd(self.agent)
        self.agent.start_subscribed(self.broker)

    def test_each_command_is_answered_and_reported(self):
        # (arguments, exit status, (command, subCommand, statusCode, message) of each JSON line)
        cases = [
            (["deploy", "--url", self.archive, "--type", "tar.gz", "--app", "myapp", "--name", "demo"], 0,
             [("deploy", "deploy", 200, "demo"), ("config", "get", 200, {"app.json": {"port": 8080}})]),
            (["pid", "--app", "demo"], 0, [("app", "pid", 200, "4242")]),
            (["stop", "--app", "demo"], 0, [("deploy", "appStop", 200, "demo")]),
            (["start", "--app", "demo"], 0, [("deploy", "appStart", 200, "demo")]),
            (["config", "json", "--app", "demo", "--file", "app.json", "--set", "port=9090"], 0,
             [("config", "json", 200, '{"port":9090}'), ("config", "get", 200, {"app.json": {"port": 9090}})]),
            (["config", "yaml", "--app", "demo", "--file", "none.yaml", "--set", "fps=15"], 1,
             [("config", "yaml", 400, ""), ("config", "get", 200, {"app.json": {"port": 9090}})]),
            (["config", "add", "--app", "demo", "--file", "extra.json", "--param", '{"on":true}'], 0,
             [("config", "jsonAdd", 200, '{"on":true}'),
              ("config", "get", 200, {"app.json": {"port": 9090}, "extra.json": {"on": True}})]),
            # Only the read-back: the refused change that asks for it is korvanectl's business.
            (["config", "get", "--app", "demo"], 0,
             [("config", "get", 200, {"app.json": {"port": 9090}, "extra.json": {"on": True}})]),
            (["systemd", "--", "is-active", "demo.service"], 0, [("systemd", "is-active", 200, "")]),
            (["bash", "--", "echo", "$((6*7))"], 0, [("bash", "echo $((6*7))", 200, "42\n")]),
            (["docker", "run", "--image", "m:1", "--name", "m", "--port", "8080:80"], 1, [("docker", "run", 400, "")]),
            (["docker", "rm", "--name", "m"], 1, [("docker", "rm", 400, "Failed get container")]),
            (["send", "--", '{"cmdType":"pid","cmdInfo":{"appName":"demo"}}'], 0, [("app", "pid", 200, "4242")]),
            (["delete", "--app", "demo"], 0, [("deploy", "delete", 200, "demo")]),
        ]
        for args, status, expected in cases:
            with self.subTest(args[0:2]):
                at = args.index("--") if "--" in args else len(args)
                done = ctl("--broker", self.broker.url("tcp"), "--json", "--timeout", "60", *args[:at], "0012", *args[at:])
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                results = [json.loads(line) for line in done.stdout.splitlines()]
                seen = [(r["result"]["command"], r["result"]["subCommand"], r["status"]["statusCode"],
                         r["result"]["message"]) for r in results]
                self.assertEqual(seen, expected)
                self.assertEqual({r["assetCode"] for r in results}, {"0012"})
                self.assertEqual(len({r["requestId"] for r in results}), 1)
        self.assertEqual(os.listdir(os.path.join(self.agent.dir, "app")), [])


class Fleet(unittest.TestCase):
    def test_twenty_devices_with_failures_and_one_that_never_answers(self):
        ws = Workspace(self)
        broker = ws.mosquitto()
        assets = [f"{n:04d}" for n in range(1, 21)]
        for n, asset in enumerate(assets):
            # Every third device fails the command below.
            ws.agent(broker.url("tcp"), asset=asset, env={"FLEET_FAIL": "1" if n % 3 == 0 else ""}).start_subscribed(broker)
        devices = ws.path("devices.txt")
        with open(devices, "w") as f:
            f.write("# the fleet\n" + "\n".join(assets[1:]) + "\n\n")

        done = ctl("--broker", broker.url("tcp"), "--timeout", "10", "-f", devices, "bash", assets[0], "ghost",
                   "--", 'test -z "$FLEET_FAIL" && echo fine')
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[-1].split(" (")[0], "21 devices: 13 succeeded, 7 failed, 1 did not answer")
        by_device = {line.split()[0]: line for line in lines[:-1]}
        self.assertEqual(sorted(by_device), sorted(assets + ["ghost"]))
        for n, asset in enumerate(assets):
            expected = "400 " if n % 3 == 0 else "200 "
            self.assertIn(expected, by_device[asset])
            self.assertTrue(by_device[asset].endswith("error: exit status 1" if n % 3 == 0 else "fine"),
                            by_device[asset])
        self.assertIn("no answer within 10 s", by_device["ghost"])

        # Without the silent device: failures alone are 1; all answered with success is 0.
        failing = ctl("--broker", broker.url("tcp"), "-f", devices, "bash", "--", 'test -z "$FLEET_FAIL"')
        self.assertEqual(failing.returncode, 1, failing.stdout + failing.stderr)
        fine = ctl("--broker", broker.url("tcp"), "--json", "-f", devices, "bash", "--", "true")
        self.assertEqual(fine.returncode, 0, fine.stdout + fine.stderr)
        self.assertEqual(sorted(json.loads(line)["assetCode"] for line in fine.stdout.splitlines()), assets[1:])


class BrokerAndLogin(unittest.TestCase):
    def test_the_broker_going_away_while_waiting_is_no_answer(self):
        ws = Workspace(self)
        broker = ws.mosquitto()
        agent = ws.agent(broker.url("tcp"), asset="0012").start_subscribed(broker)
        marker = ws.path("started")
        waiting = subprocess.Popen([CTL, "--broker", broker.url("tcp"), "--timeout", "5", "bash", "0012", "--",
                                    f"touch {marker}; sleep 1; echo late"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ws.on_cleanup(lambda: stop_process(waiting))
        wait_until(lambda: os.path.exists(marker), 30, "the command to start on the device")
        broker.stop()
        out, err = waiting.communicate(timeout=60)
        self.assertEqual(waiting.returncode, 2, out + err)
        self.assertIn("0012  ---  5.00 s  no answer within 5 s", out)
        self.assertTrue(agent.proc.poll() is None)

    def test_client_certificates_on_tls_and_secure_websocket(self):
        ws = Workspace(self)
        broker = ws.mosquitto(tls=True, wss=True, client_certificates=True)
        certs = ws.certificates()
        device_cert, device_key = certs.client("0012")
        ws.agent(broker.url("tls", host="localhost"), asset="0012",
                 env={"KORVANE_MQTT_CERT": device_cert, "KORVANE_MQTT_KEY": device_key,
                      "KORVANE_MQTT_CA": certs.ca}).start_subscribed(broker)
        cert, key = certs.client("operator")
        options = ["--cert", cert, "--key", key, "--ca", certs.ca]
        settings = {"KORVANE_MQTT_CERT": cert, "KORVANE_MQTT_KEY": key, "KORVANE_MQTT_CA": certs.ca}
        cases = [("tls", options, {}, 0), ("wss", options, {}, 0), ("tls", [], settings, 0),
                 ("tls", ["--ca", certs.ca], {}, 69)]
        for kind, args, env, status in cases:
            with self.subTest(kind=kind, args=args, env=env):
                done = ctl("--broker", broker.url(kind, host="localhost"), *args, "bash", "0012", "--", "echo", "ok",
                           env=env)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        self.assertIn("u'operator'", broker.log_text())

    def test_login_and_the_statuses_of_mistakes(self):
        ws = Workspace(self)
        broker = ws.mosquitto(users={"agent": "agent-secret", "ops": "ops-secret"})
        ws.agent(broker.url("tcp"), asset="0012",
                 env={"KORVANE_MQTT_USER": "agent", "KORVANE_MQTT_PASSWORD": "agent-secret"}).start_subscribed(broker)
        password_file = ws.path("ops.password")
        with open(password_file, "w") as f:
            f.write("ops-secret\n")
        wrong_file = ws.path("wrong.password")
        with open(wrong_file, "w") as f:
            f.write("guess\n")
        url = broker.url("tcp")
        cases = [
            ([f"--broker={url}", "--user", "ops", "--password-file", password_file], {}, 0, ""),
            (["--user", "ops"], {"KORVANECTL_BROKER": url, "KORVANE_MQTT_PASSWORD": "ops-secret"}, 0, ""),
            (["--broker", url, "--user", "ops", "--password-file", wrong_file], {}, 69, "korvanectl: " + url + ": "),
            (["--broker", url, "--password-file", ws.path("missing")], {}, 66, "korvanectl: open "),
            (["--broker", f"127.0.0.1:{ws.closed_port()}"], {}, 69, "korvanectl: 127.0.0.1:"),
            (["--broker", url, "--password", "ops-secret"], {}, 64, "--password would show in the process list"),
        ]
        for args, env, status, error in cases:
            with self.subTest(args=args):
                done = ctl(*args, "bash", "0012", "--", "echo", "ok", env=env)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(error, done.stderr)
                self.assertNotIn("ops-secret", done.stdout + done.stderr)
                if status == 0:
                    self.assertRegex(done.stdout, r"^0012  200  \d+\.\d\d s  ok\n1 device: 1 succeeded")
        usage = ctl("--help")
        self.assertEqual(usage.returncode, 0)
        self.assertIn("usage: korvanectl [OPTIONS] COMMAND", usage.stdout)


if __name__ == "__main__":
    unittest.main()
