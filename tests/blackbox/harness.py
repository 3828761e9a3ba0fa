"""Real peers for the black-box tests, each in a temporary directory of its own, on free loopback ports.

    ws = Workspace(self)                       # a unittest.TestCase; everything is cleaned up with it
    broker = ws.mosquitto(tls=True, ws=True)   # listeners: tcp always; tls, ws, wss, unix on request
    agent = ws.agent(broker.url("tcp"), asset="dev1")
    agent.start(); agent.wait_for_line("In connectToMqtt Function")
    client = ws.mqtt_client(broker)            # an independent MQTT client (paho) on the TCP listener
    client.subscribe("/korvane/dev1/result"); client.publish("/korvane/dev1", payload)
    client.next_message(timeout=10)

Every wait has a deadline and fails the test instead of hanging. Processes are stopped by the PID
the harness started them with, never by name. The agent is started with KORVANE_CONFIG, KORVANE_LOG,
KORVANE_APP_ROOT and KORVANE_UNIT_DIR pointing into the workspace; extra environment (an AMQP URL,
proxy variables, credentials) goes in through agent(..., env={...}).
"""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

AGENT = os.environ.get("KORVANE_BIN", "build/korvane")
LOG_LINE = re.compile(r"^\[(INFO|WARNING|ERROR)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: ")

# Variables of the test runner's own environment that would change how the agent connects.
_AGENT_ENV_DROP = ("DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION",
                   "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "KORVANE_MQTT_USER",
                   "KORVANE_MQTT_PASSWORD", "KORVANE_AMQP_URL", "KORVANE_AMQP_USER", "KORVANE_AMQP_PASSWORD",
                   "SSL_CERT_FILE", "SSL_CERT_DIR")


def candidate_port():
    """A port the kernel has just handed out: likely free, but only a server that binds it knows.
    Callers start their server on it and pick another when the server finds it taken."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tcp_sockets_of(pid):
    """(state, local port, remote port) of each TCP socket that process pid holds, from the
    kernel's tables of the test's network namespace."""
    try:
        inodes = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return []  # gone, or an fd closed while listed: asked again at the next poll
    found = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if f"socket:[{fields[9]}]" in inodes:
                port = lambda address: int(address.rsplit(":", 1)[1], 16)
                found.append((fields[3], port(fields[1]), port(fields[2])))
    return found


def listens_on(pid, port):
    """Whether process pid itself listens on port: another server that happens to hold the
    port does not count."""
    return any(state == "0A" and local == port for state, local, _ in _tcp_sockets_of(pid))


def connected_to(pid, port):
    """Whether process pid still holds a connection to port, open or closed only by the peer:
    once the broker is gone, its end shows that the process noticed."""
    return any(state in ("01", "08") and remote == port for state, _, remote in _tcp_sockets_of(pid))


def start_on_free_ports(start, attempts=5):
    """Calls start() until it succeeds. start picks its ports itself and raises PortTaken when
    its server found one of them taken."""
    for attempt in range(attempts):
        try:
            return start()
        except PortTaken:
            if attempt == attempts - 1:
                raise


class PortTaken(Exception):
    pass


def children_of(pid):
    """The PIDs whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def wait_until(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def stop_process(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


class Workspace:
    """One temporary directory and every process a test starts, all removed with the test."""

    def __init__(self, test, prefix="korvane-"):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self._cleanups = []
        test.addCleanup(self._cleanup)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def on_cleanup(self, fn):
        self._cleanups.append(fn)

    def _cleanup(self):
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception:  # cleanup goes on whatever one step did
                pass
        shutil.rmtree(self.dir, True)

    def certificates(self):
        if not hasattr(self, "_certs"):
            self._certs = Certificates(self.path("certs"))
        return self._certs

    def closed_port(self):
        """A loopback port that refuses every connection until the workspace goes: bound here and
        never listened on, so no other process can take it meanwhile."""
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.on_cleanup(sock.close)
        return sock.getsockname()[1]

    def mosquitto(self, **listeners):
        broker = Mosquitto(self, **listeners)
        broker.start()
        return broker

    def microsocks(self, user=None, password=None):
        proxy = Microsocks(self, user, password)
        proxy.start()
        return proxy

    def agent(self, mqtt_url, asset="dev1", env=None):
        return Agent(self, mqtt_url, asset, env or {})

    def mqtt_client(self, broker, **kwargs):
        client = MqttClient(broker.port("tcp"), **kwargs)
        self.on_cleanup(client.close)
        return client

    def fake_broker(self, script):
        fake = FakeBroker(script)
        self.on_cleanup(fake.close)
        return fake


class Certificates:
    """A CA and a server certificate for localhost and 127.0.0.1; client() adds device certificates."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.ca = os.path.join(directory, "ca.crt")
        self.ca_key = os.path.join(directory, "ca.key")
        self.cert = os.path.join(directory, "server.crt")
        self.key = os.path.join(directory, "server.key")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key, "-out", self.ca,
                 "-days", "2", "-subj", f"/CN=korvane test CA {os.path.basename(directory)}")
        self._sign("server", "/CN=localhost",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")

    def client(self, common_name):
        """A device certificate with this CN that the CA signed: (certificate path, key path)."""
        return self._sign(f"client-{common_name}", f"/CN={common_name}", "extendedKeyUsage=clientAuth\n")

    def _sign(self, name, subject, extensions):
        cert, key = (os.path.join(self.dir, name + suffix) for suffix in (".crt", ".key"))
        csr, ext = (os.path.join(self.dir, name + suffix) for suffix in (".csr", ".ext"))
        with open(ext, "w") as f:
            f.write(extensions)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
                 "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Mosquitto:
    """A private mosquitto. The first start() finds its ports (mosquitto cannot bind port 0 and
    report it: it tries ports the kernel just handed out, and others when one is taken); later
    starts keep them, so that agents find the broker where it was."""

    def __init__(self, ws, tcp=True, tls=False, websockets=False, wss=False, unix=False, users=None,
                 persistent=False, client_certificates=False, acl=None):
        self.ws = ws
        self.dir = tempfile.mkdtemp(prefix="mosquitto-", dir=ws.dir)
        self.kinds = [kind for kind, wanted in (("tcp", tcp), ("tls", tls), ("ws", websockets), ("wss", wss)) if wanted]
        self.ports = {}
        self.socket_path = os.path.join(self.dir, "mqtt.sock") if unix else None
        self.users = users or {}
        # Persistent: sessions of clients with clean_session off outlive a restart, QoS 0 included.
        self.persistent = persistent
        # Client certificates: the TLS listeners (tls, wss) accept only clients with a certificate
        # of the workspace's CA, and take its CN as the client's user name (which acl, the text of
        # an ACL file, may name).
        self.client_certificates = client_certificates
        self.acl = acl
        self.log = os.path.join(self.dir, "broker.log")
        self.proc = None
        ws.on_cleanup(self.stop)

    def _write_config(self):
        lines = ["user root", "per_listener_settings false", f"log_dest file {self.log}", "log_type all"]
        if self.persistent:
            lines += ["persistence true", f"persistence_location {self.dir}/", "queue_qos0_messages true",
                      "max_queued_messages 0"]
        else:
            lines.append("persistence false")
        if self.users:
            pwfile = os.path.join(self.dir, "passwords")
            for i, (user, password) in enumerate(self.users.items()):
                flags = ["-c"] if i == 0 else []
                subprocess.run(["mosquitto_passwd", *flags, "-b", pwfile, user, password], check=True,
                               capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {pwfile}"]
        else:
            lines.append("allow_anonymous true")
        tls_lines = []
        if "tls" in self.ports or "wss" in self.ports:
            c = self.ws.certificates()
            tls_lines = [f"cafile {c.ca}", f"certfile {c.cert}", f"keyfile {c.key}"]
            if self.client_certificates:
                tls_lines += ["require_certificate true", "use_identity_as_username true"]
        if self.acl is not None:
            acl_file = os.path.join(self.dir, "acl")
            with open(acl_file, "w") as f:
                f.write(self.acl)
            lines.append(f"acl_file {acl_file}")
        if "tcp" in self.ports:
            lines.append(f"listener {self.ports['tcp']} 127.0.0.1")
        if "tls" in self.ports:
            lines += [f"listener {self.ports['tls']} 127.0.0.1", *tls_lines]
        if "ws" in self.ports:
            lines += [f"listener {self.ports['ws']} 127.0.0.1", "protocol websockets"]
        if "wss" in self.ports:
            lines += [f"listener {self.ports['wss']} 127.0.0.1", "protocol websockets", *tls_lines]
        if self.socket_path:
            lines.append(f"listener 0 {self.socket_path}")
        self.config = os.path.join(self.dir, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def port(self, kind="tcp"):
        return self.ports[kind]

    def url(self, kind="tcp", host="127.0.0.1", userinfo=""):
        if kind == "unix":
            return f"unix://{self.socket_path}"
        scheme = {"tcp": "tcp", "tls": "ssl", "ws": "ws", "wss": "wss"}[kind]
        at = f"{userinfo}@" if userinfo else ""
        return f"{scheme}://{at}{host}:{self.ports[kind]}"

    def start(self):
        if self.ports:
            self._start()
        else:
            start_on_free_ports(self._start_on_new_ports)

    def _start_on_new_ports(self):
        self.ports = {kind: candidate_port() for kind in self.kinds}
        self._write_config()
        try:
            self._start()
        except PortTaken:
            self.ports = {}
            raise

    def _start(self):
        logged_before = len(self.log_text())
        self.proc = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # Ready when mosquitto itself listens on every port: another server on one of them (or an
        # earlier broker still going away) is no sign.
        wait_until(lambda: self.proc.poll() is not None or all(listens_on(self.proc.pid, p) for p in self.ports.values()),
                   10, f"mosquitto on ports {sorted(self.ports.values())}")
        if self.socket_path:
            wait_until(lambda: os.path.exists(self.socket_path) or self.proc.poll() is not None, 10,
                       "mosquitto's unix socket")
        if self.proc.poll() is not None:
            startup = self.log_text()[logged_before:]
            if "Address already in use" in startup:
                raise PortTaken(startup)
            raise AssertionError(f"mosquitto exited at start: {startup}")

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def subscriptions_to(self, topic):
        return self.log_text().count(f"\t{topic} (QoS 0)")

    def wait_subscription(self, topic, count=1, timeout=30):
        """Waits until the broker has seen `count` SUBSCRIBEs to topic since the test began."""
        wait_until(lambda: self.subscriptions_to(topic) >= count, timeout, f"{count} subscriptions to {topic}")

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""


class Microsocks:
    def __init__(self, ws, user=None, password=None):
        self.port = None
        self.user, self.password = user, password
        self.stderr = os.path.join(ws.dir, f"microsocks-{uuid.uuid4().hex[:8]}.stderr")
        self.proc = None
        ws.on_cleanup(self.stop)

    def url(self, scheme="socks5"):
        auth = f"{self.user}:{self.password}@" if self.user else ""
        return f"{scheme}://{auth}127.0.0.1:{self.port}"

    def start(self):
        start_on_free_ports(self._start_on_new_port)

    def _start_on_new_port(self):
        self.port = candidate_port()
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if self.user:
            args += ["-u", self.user, "-P", self.password]
        with open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        wait_until(lambda: self.proc.poll() is not None or listens_on(self.proc.pid, self.port), 10, "microsocks")
        if self.proc.poll() is not None:
            with open(self.stderr, errors="replace") as f:
                said = f.read()
            if "in use" in said:
                raise PortTaken(said)
            raise AssertionError(f"microsocks exited at start: {said}")

    def stop(self):
        stop_process(self.proc)


class Agent:
    """The agent binary with its configuration, log and trees in the workspace."""

    def __init__(self, ws, mqtt_url, asset, env):
        self.ws = ws
        self.asset = asset
        self.dir = tempfile.mkdtemp(prefix=f"agent-{asset}-", dir=ws.dir)
        os.makedirs(os.path.join(self.dir, "app"))
        os.makedirs(os.path.join(self.dir, "units"))
        self.config = os.path.join(self.dir, "config.yaml")
        self.log = os.path.join(self.dir, "korvane.log")
        self.write_config(f"assetcode: {asset}\ndevicetype: test\nmqtturl: {mqtt_url}\n")
        self.env = {k: v for k, v in os.environ.items() if k not in _AGENT_ENV_DROP}
        self.env.update(KORVANE_CONFIG=self.config, KORVANE_LOG=self.log,
                        KORVANE_APP_ROOT=os.path.join(self.dir, "app"), KORVANE_UNIT_DIR=os.path.join(self.dir, "units"))
        # A full start-up needs the AMQP broker too: the suite's RabbitMQ node (scripts/rabbitmq.sh).
        for name in ("URL", "USER", "PASSWORD"):
            if f"KORVANE_TEST_AMQP_{name}" in os.environ:
                self.env[f"KORVANE_AMQP_{name}"] = os.environ[f"KORVANE_TEST_AMQP_{name}"]
        self.env.update(env)
        self.proc = None
        self.stdout = os.path.join(self.dir, "stdout")
        self.stderr = os.path.join(self.dir, "stderr")
        ws.on_cleanup(self.kill)

    @property
    def command_topic(self):
        return f"/korvane/{self.asset}"

    @property
    def result_topic(self):
        return f"/korvane/{self.asset}/result"

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def start(self):
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen([AGENT], env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        return self

    def start_subscribed(self, broker, timeout=30):
        """Starts the agent and waits until the broker has its subscription to the command topic."""
        before = broker.subscriptions_to(self.command_topic)
        self.start()
        wait_until(lambda: broker.subscriptions_to(self.command_topic) > before or self.proc.poll() is not None,
                   timeout, "the agent's subscription")
        if self.proc.poll() is not None:
            raise AssertionError(f"agent exited ({self.proc.returncode}): {self.log_lines()} {self.read_stderr()}")
        return self

    def log_lines(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def wait_for_line(self, text, timeout=30, count=1):
        wait_until(lambda: sum(text in l for l in self.log_lines()) >= count or self.proc.poll() is not None,
                   timeout, f"log line {text!r}")
        if sum(text in l for l in self.log_lines()) < count:
            raise AssertionError(f"agent exited ({self.proc.returncode}) without {text!r}: {self.log_lines()}")

    def wait_disconnected(self, broker, timeout=30):
        """Waits until the agent has closed its connection to the stopped broker: it knows the
        connection is lost, and what it publishes from now on waits for the next one."""
        wait_until(lambda: not connected_to(self.proc.pid, broker.port()), timeout, "the agent to see the broker gone")

    def wait_commands_finished(self, markers, timeout=30):
        """Waits until every marker file exists (each command writes its own as its last step) and
        the agent has no child process left: the commands are over and their results handed on."""
        wait_until(lambda: all(os.path.exists(m) for m in markers) and not children_of(self.proc.pid), timeout,
                   f"{len(markers)} commands to finish")

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running after {timeout} s: {self.log_lines()}")

    def interrupt(self, timeout=30):
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def read_stderr(self):
        with open(self.stderr, errors="replace") as f:
            return f.read()


class MqttClient:
    """An MQTT client independent of the agent (Debian's paho), collecting what it receives."""

    def __init__(self, port, host="127.0.0.1", user=None, password=None, persistent_id=None):
        import paho.mqtt.client as paho  # Debian's python3-paho-mqtt: run the tests with /usr/bin/python3
        self.messages = queue.Queue()
        self._subscribed = queue.Queue()
        # A persistent session keeps the subscription at a persistent broker across its restarts.
        self.client = paho.Client(client_id=persistent_id or f"test-{uuid.uuid4().hex[:12]}",
                                  clean_session=persistent_id is None)
        self.client.reconnect_delay_set(0.1, 0.5)
        if user:
            self.client.username_pw_set(user, password)
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload))
        self.client.on_subscribe = lambda c, u, mid, q: self._subscribed.put(mid)
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: connected.set() if rc == 0 else None
        self.client.connect(host, port, keepalive=30)
        self.client.loop_start()
        if not connected.wait(10):
            raise AssertionError("test client could not connect")

    def subscribe(self, topic):
        _, mid = self.client.subscribe(topic, 0)
        end = time.time() + 10
        while time.time() < end:
            try:
                if self._subscribed.get(timeout=0.2) == mid:
                    return
            except queue.Empty:
                pass
        raise AssertionError(f"no SUBACK for {topic}")

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=0, retain=retain)
        info.wait_for_publish()

    def next_message(self, timeout=10):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no message within {timeout} s")

    def results_before_marker(self, command_topic, timeout=15):
        """Sends a command that answers at once and gives the request ids (or payloads) of the
        messages that arrive before its result. The agent takes commands in the order they
        arrive, so what an earlier message was going to cause is done, or under way, by then:
        the marker's result is the sign that the earlier path ran, where waiting a fixed time
        for nothing would prove nothing."""
        marker = f"marker-{uuid.uuid4().hex[:8]}"
        self.publish(command_topic, json.dumps({"cmdType": "bash", "requestId": marker, "cmdInfo": {"cmd": "true"}}))
        before = []
        while True:
            _, payload = self.next_message(timeout)
            try:
                request_id = json.loads(payload).get("requestId")
            except (ValueError, AttributeError):
                request_id = payload
            if request_id == marker:
                return before
            before.append(request_id)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class FakeBroker:
    """A scripted MQTT peer for what a real broker will not do.

    script(conn, index) runs on a thread for each accepted connection (index counts from 0); it
    uses conn.read_packet() -> (header_byte, body) and conn.send(bytes). Received packets are also
    recorded in self.packets as (connection index, header byte, body)."""

    def __init__(self, script):
        self.script = script
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.connections = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return f"tcp://127.0.0.1:{self.port}"

    def _accept(self):
        index = 0
        while not self._closed:
            try:
                sock, _ = self.sock.accept()
            except OSError:
                return
            conn = FakeConnection(sock, index, self.packets)
            self.connections.append(conn)
            threading.Thread(target=self._run, args=(conn, index), daemon=True).start()
            index += 1

    def _run(self, conn, index):
        try:
            self.script(conn, index)
        except (OSError, ConnectionError):
            pass

    def wait_connections(self, count, timeout=60):
        wait_until(lambda: len(self.connections) >= count, timeout, f"{count} connections to the fake broker")

    def close(self):
        self._closed = True
        self.sock.close()
        for conn in self.connections:
            conn.close()


class FakeConnection:
    def __init__(self, sock, index, record):
        self.sock = sock
        self.sock.settimeout(120)
        self.index = index
        self.record = record

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("peer closed")
            data += chunk
        return data

    def read_packet(self):
        header = self._read_exact(1)[0]
        length, shift = 0, 0
        while True:
            digit = self._read_exact(1)[0]
            length += (digit & 0x7F) << shift
            shift += 7
            if not digit & 0x80:
                break
        body = self._read_exact(length)
        self.record.append((self.index, header, body))
        return header, body

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def connect_level(body):
    """The protocol level of a CONNECT packet's body."""
    name_length = int.from_bytes(body[0:2], "big")
    return body[2 + name_length]


def connect_client_id(body):
    name_length = int.from_bytes(body[0:2], "big")
    at = 2 + name_length + 4
    id_length = int.from_bytes(body[at:at + 2], "big")
    return body[at + 2:at + 2 + id_length].decode()


def suback(packet_id_bytes, code=0):
    return bytes([0x90, 3]) + packet_id_bytes + bytes([code])


# --- Faults: breaking the agent's surroundings ------------------------------------------------

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")


def agent_sanitizer(path=None):
    """"thread" or "address" when the agent binary is a sanitizer build, else ""."""
    with open(path or AGENT, "rb") as f:
        binary = f.read()
    if b"libtsan.so" in binary:
        return "thread"
    if b"libasan.so" in binary:
        return "address"
    return ""


def process_resources(pid):
    """(open descriptors, threads) of a running process."""
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def settled_resources(pid, baseline, timeout=15):
    """Waits until the process is back at baseline (descriptors, threads), or gives what it has."""
    try:
        wait_until(lambda: process_resources(pid) == baseline, timeout, "descriptors and threads to settle")
    except AssertionError:
        pass
    return process_resources(pid)


def kill_hard(proc, timeout=10):
    """SIGKILL by PID, as a crash or a power cut ends a process: no clean-up of its own."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout)


def use_fake_systemd(agent):
    """Puts the tests' systemctl and journalctl on the agent's PATH, their state in the workspace."""
    state = os.path.join(agent.dir, "systemd")
    os.makedirs(state, exist_ok=True)
    agent.env.update(PATH=os.path.join(FAKES, "units") + ":" + agent.env.get("PATH", "/usr/bin:/bin"),
                     FAKE_SYSTEMD_STATE=state, FAKE_SYSTEMD_UNIT_DIR=os.path.join(agent.dir, "units"))
    return state


def mount_tmpfs(ws, path, size="2m"):
    """A small tmpfs at path (root only), unmounted with the workspace."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise unittest.SkipTest(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    ws.on_cleanup(lambda: subprocess.run(["umount", "-l", path], capture_output=True, timeout=30))
