"""The agent as a device runs it: its Debian package installed with dpkg into a Debian 12 system
booted by a real systemd, started by systemd from its unit, and driven over MQTT from the host.
The agent inside reaches the broker, the AMQP node and the archive server that run here at the
machine's host_address.

PackagedAgentScenarios holds the scenarios; each way of booting the system is a test case of its
own: here a container (systemd-nspawn) sharing the host's loopback, in test_armvm.py a 32-bit ARM
system under full-system emulation.

Environment: KORVANE_DEB (the amd64 package), KORVANE_SYSTEM_ROOTFS (a tarball of the root file
system, with the package's run-time dependencies), KORVANE_TEST_AMQP_URL, _USER and _PASSWORD (a
RabbitMQ node on loopback). scripts/test-system.sh provides all of them.

The tests of a case share one machine and run in the order of their names: the last ones stop,
restart and remove the agent. Each prints its wall time.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))

from harness import Workspace, stop_process, wait_until  # noqa: E402
from machine import NspawnMachine  # noqa: E402

FAKES = os.path.join(os.path.dirname(HERE), "fakes")
ASSET = "sys1"
APP_ROOT = "/usr/local/qel/app"
LOG = "/etc/qel/korvane/korvane.log"
ENV_FILE = "/etc/qel/korvane/korvane.env"

# An installer as the device's applications have them: the unit, a reload, enable and start.
INSTALL = """#!/bin/bash
set -e
cat > "/etc/systemd/system/$1.service" <<UNIT
[Unit]
Description=korvane test application $1
[Service]
ExecStart=/bin/sleep infinity
[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable --now "$1"
echo "installed $1"
"""

# Its service fails at once; the script still succeeds. It waits until systemd has seen the
# service fail and the service's own line has reached the journal, so the agent's look at the
# service comes after both.
INSTALL_FAILING = """#!/bin/bash
set -e
cat > "/etc/systemd/system/$1.service" <<UNIT
[Service]
ExecStart=/bin/sh -c 'echo "model device missing: /dev/model0"; exit 3'
[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable --now "$1"
for i in $(seq 100); do
  systemctl is-failed --quiet "$1" && journalctl -q -u "$1" | grep -q "model device missing" && break
  sleep 0.1
done
"""


def ensure_nifi_queue():
    """The agent consumes "nifi" and declares nothing."""
    import pika  # Debian's python3-pika: run with /usr/bin/python3
    host, port = os.environ["KORVANE_TEST_AMQP_URL"].rsplit(":", 1)
    params = pika.ConnectionParameters(host, int(port), socket_timeout=10, blocked_connection_timeout=10,
                                       credentials=pika.PlainCredentials(os.environ["KORVANE_TEST_AMQP_USER"],
                                                                         os.environ["KORVANE_TEST_AMQP_PASSWORD"]))
    with pika.BlockingConnection(params) as connection:
        try:
            connection.channel().queue_declare("nifi", passive=True)
        except pika.exceptions.ChannelClosedByBroker:
            with pika.BlockingConnection(params) as again:
                again.channel().queue_declare("nifi", durable=True)


def with_amqp_node(env_text, url):
    """The package's settings file with the test node's address (as the machine reaches it),
    user and password."""
    values = {f"KORVANE_AMQP_{name}": os.environ[f"KORVANE_TEST_AMQP_{name}"] for name in ("USER", "PASSWORD")}
    values["KORVANE_AMQP_URL"] = url
    lines = []
    for line in env_text.splitlines():
        name = line.split("=", 1)[0]
        lines.append(f"{name}={values[name]}" if name in values else line)
    return "\n".join(lines) + "\n"


class _ClassCleanups:
    """Lets the black-box Workspace hang its cleanups on the test class."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup


def timed(name, fn, *args):
    """Runs a step and prints its wall time, as the runner scripts do for theirs."""
    started = time.time()
    try:
        return fn(*args)
    finally:
        print(f"--- {name}: {time.time() - started:.1f} s", file=sys.stderr, flush=True)


class PackagedAgentScenarios:
    """The scenarios, on the machine that make_machine gives: a test case mixes this in."""
    REQUIRED = ()  # environment variables the case needs, with the script that sets them
    RUNNER = ""

    @classmethod
    def make_machine(cls, workdir, ports):
        """An unbooted machine whose guest reaches the host's services on ports."""
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        for name in ("KORVANE_DEB", "KORVANE_TEST_AMQP_URL", *cls.REQUIRED):
            if not os.environ.get(name):
                raise unittest.SkipTest(f"{name} is not set ({cls.RUNNER} sets it)")
        ensure_nifi_queue()
        cls.ws = Workspace(_ClassCleanups(cls), prefix="korvane-system-")
        cls.broker = cls.ws.mosquitto()
        cls.served = cls.ws.path("served")
        os.makedirs(cls.served)
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), cls.served, cls.ws.path("requests.log")],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls.ws.on_cleanup(lambda: stop_process(cls.server))
        served_port = int(cls.server.stdout.readline().decode().strip())
        amqp_port = int(os.environ["KORVANE_TEST_AMQP_URL"].rsplit(":", 1)[1])

        # The machine's files live on disk, not in the workspace, which may be on a small /tmp.
        workdir = os.environ.get("KORVANE_SYSTEM_WORKDIR")
        if not workdir:
            workdir = tempfile.mkdtemp(prefix="korvane-system-", dir="/var/tmp")
            cls.ws.on_cleanup(lambda: cls.machine.removed() and shutil.rmtree(workdir))
        cls.machine = cls.make_machine(workdir, [cls.broker.port("tcp"), amqp_port, served_port])
        cls.ws.on_cleanup(cls.machine.remove)
        cls.ws.on_cleanup(cls.machine.stop)
        timed("boot", cls.machine.boot)
        host = cls.machine.host_address
        cls.base = f"http://{host}:{served_port}"
        cls.amqp_url = f"{host}:{amqp_port}"

        timed("package install", cls.install_package)
        cls.active_after_install = cls.machine.run("systemctl", "is-active", "korvane", check=False).stdout.strip()

        cls.configure_agent()
        cls.client = cls.ws.mqtt_client(cls.broker)
        cls.client.subscribe(f"/korvane/{ASSET}/result")
        timed("agent start", cls.start_agent)

    @classmethod
    def install_package(cls):
        cls.machine.copy_in(os.environ["KORVANE_DEB"], "/root/korvane.deb")
        cls.machine.run("dpkg", "-i", "/root/korvane.deb", timeout=300)

    @classmethod
    def configure_agent(cls):
        cls.machine.write_text("/etc/qel/korvane/config.yaml", f"assetcode: {ASSET}\ndevicetype: test\nmqtturl: "
                               f"{cls.broker.url('tcp', host=cls.machine.host_address)}\n")
        cls.machine.write_text(ENV_FILE, with_amqp_node(cls.machine.read_text(ENV_FILE), cls.amqp_url))

    def setUp(self):
        self.started = time.time()

    def tearDown(self):
        print(f"--- {self.id().rsplit('.', 1)[1]}: {time.time() - self.started:.1f} s", file=sys.stderr, flush=True)

    @classmethod
    def start_agent(cls):
        before = cls.broker.subscriptions_to(f"/korvane/{ASSET}")
        # Type=notify: returns once the agent is ready, within the unit's TimeoutStartSec.
        cls.machine.run("systemctl", "start", "korvane", timeout=240)
        cls.wait_subscribed(before)

    @classmethod
    def wait_subscribed(cls, before, timeout=60):
        try:
            wait_until(lambda: cls.broker.subscriptions_to(f"/korvane/{ASSET}") > before, timeout,
                       "the agent's subscription")
        except AssertionError as e:
            status = cls.machine.run("systemctl", "status", "korvane", check=False).stdout
            raise AssertionError(f"{e}; its log: {cls.log_tail()}; {status}") from None

    @classmethod
    def log_tail(cls):
        return (cls.machine.read_text(LOG) or "").splitlines()[-10:]

    def command(self, cmd_type, request_id, info):
        self.client.publish(f"/korvane/{ASSET}",
                            json.dumps({"cmdType": cmd_type, "subCmdType": "", "requestId": request_id,
                                        "assetCode": ASSET, "cmdInfo": info}))

    def result(self, request_id, timeout=90):
        """The next result, which must answer request_id."""
        topic, payload = self.client.next_message(timeout=timeout)
        message = json.loads(payload)
        self.assertEqual(message["requestId"], request_id, message)
        return message

    def ask(self, cmd_type, request_id, info):
        self.command(cmd_type, request_id, info)
        return self.result(request_id)

    def serve_app(self, archive, script):
        src = tempfile.mkdtemp(dir=self.ws.dir)
        os.makedirs(os.path.join(src, "sysapp"))
        with open(os.path.join(src, "sysapp", "install.sh"), "w") as f:
            f.write(script)
        with open(os.path.join(src, "sysapp", "app.yaml"), "w") as f:
            f.write("port: 8080\n")
        subprocess.run(["tar", "-czf", os.path.join(self.served, archive), "sysapp"], cwd=src, check=True, timeout=30)

    def deploy(self, archive, app_name, request_id):
        self.command("deploy", request_id, {"appName": app_name, "app": "sysapp", "fileType": "tar.gz",
                                            "fileUrl": f"{self.base}/files/{archive}"})
        return self.result(request_id)

    def main_pid(self, unit):
        return int(self.machine.unit_property(unit, "MainPID"))

    def assert_succeeded(self, message):
        self.assertEqual((message["status"]["statusCode"], message["status"]["succeed"]), (200, 1), message)

    def test_1_package_installs_an_enabled_service_with_root_only_settings(self):
        self.assertEqual(self.active_after_install, "inactive")  # the example names no real broker
        self.assertEqual(self.machine.run("systemctl", "is-enabled", "korvane").stdout.strip(), "enabled")
        conffiles = self.machine.run("dpkg-query", "-W", "-f=${Conffiles}", "korvane").stdout.split()
        for path in ("/etc/qel/korvane/config.yaml", "/etc/qel/korvane/korvane.env", "/etc/logrotate.d/korvane"):
            self.assertIn(path, conffiles)
        self.assertEqual(self.machine.run("stat", "-c", "%a %U", "/etc/qel/korvane/korvane.env").stdout.strip(),
                         "600 root")
        self.machine.run("logrotate", "--debug", "/etc/logrotate.d/korvane")
        self.assertEqual(self.machine.run("stat", "-c", "%U", f"/proc/{self.main_pid('korvane')}").stdout.strip(),
                         "root")

    def test_2_deploy_and_control_an_application_service(self):
        self.serve_app("sysapp-1.0.tar.gz", INSTALL)
        first = self.deploy("sysapp-1.0.tar.gz", "demo", "s-deploy")
        self.assert_succeeded(first)
        pid = self.main_pid("demo")
        self.assertNotEqual(pid, 0)
        self.assertEqual((first["result"]["pid"], first["result"]["message"], first["result"]["appRepoPath"]),
                         (pid, "demo", "sysapp:sysapp-1"))
        self.assertEqual(first["result"]["size"], os.path.getsize(os.path.join(self.served, "sysapp-1.0.tar.gz")))
        second = self.result("s-deploy")
        self.assertEqual((second["result"]["command"], second["result"]["message"]),
                         ("config", {"app.yaml": {"port": 8080}}))

        answer = self.ask("pid", "s-pid", {"appName": "demo"})
        self.assert_succeeded(answer)
        self.assertEqual((answer["result"]["pid"], answer["result"]["message"]), (pid, str(pid)))

        answer = self.ask("appStop", "s-stop", {"appName": "demo"})
        self.assert_succeeded(answer)
        self.assertEqual(answer["result"]["pid"], -1)
        self.assertEqual(self.machine.run("systemctl", "is-active", "demo", check=False).stdout.strip(), "inactive")
        answer = self.ask("pid", "s-pid-stopped", {"appName": "demo"})
        self.assertEqual(answer["status"], {"errMsg": "Not found process", "statusCode": 400, "succeed": 0})

        answer = self.ask("appStart", "s-start", {"appName": "demo"})
        self.assert_succeeded(answer)
        restarted = self.main_pid("demo")
        self.assertNotIn(restarted, (0, pid))
        self.assertEqual(answer["result"]["pid"], restarted)

        answer = self.ask("systemd", "s-active", {"cmd": "is-active", "service": "demo"})
        self.assert_succeeded(answer)
        self.assertEqual(answer["result"]["message"], "active\n")

        answer = self.ask("delete", "s-delete", {"appName": "demo"})
        self.assert_succeeded(answer)
        self.assertFalse(self.machine.exists(f"{APP_ROOT}/demo"))
        self.assertFalse(self.machine.exists("/etc/systemd/system/demo.service"))
        self.assertEqual(self.machine.run("systemctl", "is-active", "demo", check=False).stdout.strip(), "inactive")

    def test_3_a_service_that_fails_after_its_installer_is_reported_with_its_journal(self):
        self.serve_app("broken-1.0.tar.gz", INSTALL_FAILING)
        answer = self.deploy("broken-1.0.tar.gz", "broken", "s-broken")
        self.assertEqual((answer["status"]["statusCode"], answer["status"]["succeed"]), (400, 0), answer)
        journal = answer["status"]["errMsg"]
        self.assertIn("model device missing: /dev/model0", journal)
        # The journal's own lines, as journalctl gives them now (nothing is logged for the unit since).
        now = self.machine.run("journalctl", "-u", "broken", "-n", "30").stdout
        self.assertEqual(journal, now)
        self.assertIn("broken.service: Main process exited, code=exited, status=3/NOTIMPLEMENTED", journal)
        self.assertEqual(self.client.results_before_marker(f"/korvane/{ASSET}"), [])

    def test_4_systemctl_stop_is_orderly_and_restart_follows_a_kill(self):
        self.machine.run("systemctl", "stop", "korvane", timeout=120)
        last = self.machine.read_text(LOG).splitlines()[-1]
        self.assertTrue(last.startswith("[ERROR] ") and last.endswith("Interrupt, exit."), last)
        self.assertEqual([self.machine.unit_property("korvane", p) for p in ("ExecMainCode", "ExecMainStatus", "Result")],
                         ["1", "0", "success"])  # 1: CLD_EXITED

        self.start_agent()
        killed = self.main_pid("korvane")
        before = self.broker.subscriptions_to(f"/korvane/{ASSET}")
        self.machine.run("sh", "-c", f"kill -9 {killed}")  # the shell's kill: minbase has no procps
        wait_until(lambda: self.main_pid("korvane") not in (0, killed), 60, "systemd to restart the agent")
        self.assertEqual(self.machine.unit_property("korvane", "NRestarts"), "1")
        self.wait_subscribed(before)
        answer = self.ask("bash", "s-back", {"cmd": "echo back"})
        self.assertEqual((answer["status"]["statusCode"], answer["result"]["message"]), (200, "back\n"))


class PackagedAgentUnderSystemd(PackagedAgentScenarios, unittest.TestCase):
    """The amd64 package in a container on the host's kernel, sharing its loopback."""
    REQUIRED = ("KORVANE_SYSTEM_ROOTFS",)
    RUNNER = "scripts/test-system.sh"

    @classmethod
    def make_machine(cls, workdir, ports):
        return NspawnMachine(os.environ["KORVANE_SYSTEM_ROOTFS"], workdir, f"korvane-{uuid.uuid4().hex[:8]}")

    # Here only: a short watchdog for the test (the unit's own fits a slow board), and a stopped
    # agent waits out a whole timeout.
    def test_5_the_watchdog_restarts_a_stopped_agent(self):
        self.assertEqual(self.machine.unit_property("korvane", "Type"), "notify")
        self.machine.run("mkdir", "-p", "/etc/systemd/system/korvane.service.d")
        self.machine.write_text("/etc/systemd/system/korvane.service.d/watchdog.conf", "[Service]\nWatchdogSec=3s\n")
        self.addCleanup(self.machine.run, "systemctl", "daemon-reload")
        self.addCleanup(self.machine.run, "rm", "-r", "/etc/systemd/system/korvane.service.d")
        self.machine.run("systemctl", "daemon-reload")
        before = self.broker.subscriptions_to(f"/korvane/{ASSET}")
        self.machine.run("systemctl", "restart", "korvane", timeout=120)  # returns once READY=1 came
        self.assertEqual(self.machine.unit_property("korvane", "ActiveState"), "active")
        self.wait_subscribed(before)

        # Pings arrive: systemd's time of the last one moves on.
        first = self.machine.unit_property("korvane", "WatchdogTimestampMonotonic")
        wait_until(lambda: self.machine.unit_property("korvane", "WatchdogTimestampMonotonic") not in ("0", first),
                   30, "a watchdog ping")
        stopped = self.main_pid("korvane")
        restarts = int(self.machine.unit_property("korvane", "NRestarts"))
        before = self.broker.subscriptions_to(f"/korvane/{ASSET}")
        self.machine.run("sh", "-c", f"kill -STOP {stopped}")
        wait_until(lambda: self.main_pid("korvane") not in (0, stopped), 90, "systemd to restart the stopped agent")
        self.assertEqual(int(self.machine.unit_property("korvane", "NRestarts")), restarts + 1)
        journal = self.machine.run("journalctl", "-u", "korvane", "--no-pager").stdout
        self.assertIn("korvane.service: Watchdog timeout", journal)
        self.wait_subscribed(before)
        answer = self.ask("bash", "s-watchdog", {"cmd": "echo back"})
        self.assertEqual((answer["status"]["statusCode"], answer["result"]["message"]), (200, "back\n"))

    # Here only: the maintainer scripts are the same on every architecture, and under emulation
    # the upgrade and purge would add two minutes to the booted armhf system's run.
    def test_9_upgrade_restarts_the_agent_and_purge_removes_it(self):
        running = self.main_pid("korvane")
        self.machine.run("dpkg", "-i", "/root/korvane.deb", timeout=300)
        self.assertNotIn(self.main_pid("korvane"), (0, running))
        self.assertEqual(self.machine.run("systemctl", "is-active", "korvane", check=False).stdout.strip(), "active")

        self.machine.run("dpkg", "--purge", "korvane", timeout=300)
        self.assertEqual(self.machine.run("systemctl", "is-active", "korvane", check=False).stdout.strip(), "inactive")
        for path in ("/usr/sbin/korvane", "/usr/libexec/korvane", "/etc/qel", "/lib/systemd/system/korvane.service",
                     "/etc/systemd/system/multi-user.target.wants/korvane.service"):
            self.assertFalse(self.machine.exists(path), path)


if __name__ == "__main__":
    unittest.main()
