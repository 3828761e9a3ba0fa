"""The AMQP consumer of the running agent against the suite's RabbitMQ node (scripts/rabbitmq.sh):
deliveries and their log lines, refused dials, a restarting broker, heartbeats and the stop.

The agent always consumes "nifi" on the virtual host "/", so the tests here share that queue:
they run one after another, and each waits until its own agent is the queue's only consumer."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import pika

from harness import Workspace, connected_to, wait_until

AGENT = os.environ.get("KORVANE_BIN", "build/korvane")
AMQP_URL = os.environ.get("KORVANE_TEST_AMQP_URL", "")
AMQP_USER = os.environ.get("KORVANE_TEST_AMQP_USER", "")
AMQP_PASSWORD = os.environ.get("KORVANE_TEST_AMQP_PASSWORD", "")
AMQP_CTL = os.environ.get("KORVANE_TEST_AMQP_CTL", "")
MESSAGE = re.compile(r"^\[(INFO|WARNING|ERROR)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: (.*)$")


def broker_port():
    return int(AMQP_URL.rsplit(":", 1)[1])


def amqp_connection(user=None, password=None):
    params = pika.ConnectionParameters(
        "127.0.0.1", broker_port(), credentials=pika.PlainCredentials(user or AMQP_USER, password or AMQP_PASSWORD),
        socket_timeout=10, blocked_connection_timeout=10)
    return pika.BlockingConnection(params)


def ctl(*args):
    return subprocess.run([AMQP_CTL, *args], capture_output=True, text=True, timeout=120, check=True).stdout


def nifi_state():
    """(messages, consumers) of "nifi", or None when the queue does not exist."""
    try:
        with amqp_connection() as connection:
            method = connection.channel().queue_declare("nifi", passive=True).method
            return method.message_count, method.consumer_count
    except pika.exceptions.ChannelClosedByBroker:
        return None


def nifi_consumers():
    """The number of consumers of "nifi", or None when the queue does not exist."""
    state = nifi_state()
    return state and state[1]


def ensure_nifi():
    if nifi_consumers() is None:
        with amqp_connection() as connection:
            connection.channel().queue_declare("nifi", durable=True)


def delete_nifi():
    with amqp_connection() as connection:
        connection.channel().queue_delete("nifi")


def publish(*bodies):
    with amqp_connection() as connection:
        channel = connection.channel()
        for body in bodies:
            channel.basic_publish("", "nifi", body)


class FrameRecorder:
    """A TCP relay between the agent and the broker that records the AMQP frames going either way."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = []      # frames from the agent: (type, channel, payload)
        self.received = []  # frames from the broker
        self.agent_closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.listener.settimeout(30)
        try:
            agent, _ = self.listener.accept()
        except OSError:
            return
        broker = socket.create_connection(("127.0.0.1", broker_port()))
        self.broker_side_port = broker.getsockname()[1]
        from_broker = threading.Thread(target=self._pump, args=(broker, agent, self.received, False), daemon=True)
        from_broker.start()
        self._pump(agent, broker, self.sent, True)
        self.agent_closed.set()
        from_broker.join(10)
        agent.close()
        broker.close()

    @staticmethod
    def _pump(source, sink, frames, skip_header):
        buffer = b""
        header_left = 8 if skip_header else 0
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                sink.sendall(data)
            except OSError:
                pass
            buffer += data
            if header_left:
                cut = min(header_left, len(buffer))
                buffer, header_left = buffer[cut:], header_left - cut
            while len(buffer) >= 8:
                kind, channel, size = struct.unpack(">BHI", buffer[:7])
                if len(buffer) < 8 + size:
                    break
                frames.append((kind, channel, buffer[7:7 + size]))
                buffer = buffer[8 + size:]

    @staticmethod
    def methods(frames):
        return [(channel, struct.unpack(">HH", payload[:4]), payload[4:]) for kind, channel, payload in frames if kind == 1]

    def close(self):
        self.listener.close()


class AgentWithBrokers(unittest.TestCase):
    def setUp(self):
        if not AMQP_URL:
            self.skipTest("no RabbitMQ for the tests: scripts/test.sh starts one")
        self.ws = Workspace(self, "korvane-amqp-")
        self.dir = self.ws.dir
        self.log = os.path.join(self.dir, "korvane.log")
        self.mqtt_port = self.ws.mosquitto().port()
        self.config = os.path.join(self.dir, "config.yaml")
        with open(self.config, "w") as f:
            f.write(f"assetcode: amqp1\ndevicetype: gw\nmqtturl: tcp://127.0.0.1:{self.mqtt_port}\n")
        self.env = dict(os.environ, KORVANE_CONFIG=self.config, KORVANE_LOG=self.log,
                        KORVANE_APP_ROOT=os.path.join(self.dir, "app"), KORVANE_UNIT_DIR=os.path.join(self.dir, "units"),
                        KORVANE_AMQP_URL=AMQP_URL, KORVANE_AMQP_USER=AMQP_USER, KORVANE_AMQP_PASSWORD=AMQP_PASSWORD)
        for k in ("DOCKER_HOST", "DOCKER_CERT_PATH", "all_proxy", "ALL_PROXY"):
            self.env.pop(k, None)

    def start_agent(self, **env):
        with open(os.path.join(self.dir, "stderr"), "w") as stderr:
            agent = subprocess.Popen([AGENT], env=dict(self.env, **env), stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))
        return agent

    def run_agent(self, **env):
        agent = self.start_agent(**env)
        try:
            agent.wait(timeout=60)
        except subprocess.TimeoutExpired:
            agent.kill()
            self.fail("the agent did not stop")
        with open(os.path.join(self.dir, "stderr")) as f:
            return agent.returncode, f.read()

    def messages(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [MESSAGE.match(line).group(2) if MESSAGE.match(line) else line for line in f.read().splitlines()]

    def wait_for(self, predicate, what, deadline=30):
        end = time.time() + deadline
        while time.time() < end:
            if predicate():
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}; log: {self.messages()}")

    def wait_for_message(self, text, deadline=30):
        self.wait_for(lambda: text in self.messages(), repr(text), deadline)

    def start_consuming_agent(self, **env):
        """An agent whose consumer is the only one of "nifi"."""
        ensure_nifi()
        self.wait_for(lambda: nifi_consumers() == 0, "no other consumer of nifi")
        agent = self.start_agent(**env)
        self.wait_for_message("AMQP!!!")
        self.wait_for(lambda: nifi_consumers() == 1, "the agent's consumer")
        return agent

    def stop(self, agent):
        agent.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(30), 0)
        self.assertEqual(self.messages()[-1], "Interrupt, exit.")


class Deliveries(AgentWithBrokers):
    def test_bodies_are_logged_in_map_form_and_bad_ones_skipped(self):
        agent = self.start_consuming_agent()
        publish(b'{"b":{"c":"y"},"a":"x"}', b"null", b"[1,2]", b"not json", b'{"n":2.5,"t":true,"l":[1,"x"]}')
        start = self.messages().index("AMQP!!!")
        self.wait_for(lambda: len(self.messages()) >= start + 6, "five deliveries")
        self.assertEqual(self.messages()[start + 1:], [
            "Finish: map[a:x b:map[c:y]]",
            "Finish: map[]",
            "Unmarshal Error: json: cannot unmarshal array into value of type object",
            "Unmarshal Error: invalid character 'o' in literal null (expecting 'u')",
            "Finish: map[l:[1 x] n:2.5 t:true]",
        ])
        self.assertIn("Start Comsumer Work", self.messages()[:start])
        with open(self.log) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[start + 1].startswith("[INFO] "))
        self.assertTrue(lines[start + 3].startswith("[ERROR] "))
        self.stop(agent)

    def test_a_body_can_neither_forge_a_log_line_nor_reach_a_terminal(self):
        agent = self.start_consuming_agent()
        forged = b"[ERROR] 2099/01/01 00:00:00 main.go:1: forged"
        publish(b'{"a":"x\\n' + forged + b'","b":"\\u001b[31mred\\r"}', b'{"after":"forgery"}')
        self.wait_for_message("Finish: map[after:forgery]")
        with open(self.log, "rb") as f:
            text = f.read()
        self.assertIn(b"Finish: map[a:x\n\t" + forged + rb" b:\x1b[31mred\x0d]" + b"\n", text)
        self.assertNotIn(b"\n" + forged, text)
        self.assertEqual([line for line in text.split(b"\n")[:-1] if not line.startswith((b"[", b"\t"))], [])
        self.stop(agent)

    def test_delivery_over_the_bound_is_logged_as_too_large_and_the_next_goes_on(self):
        bound = 65536
        agent = self.start_consuming_agent(KORVANE_AMQP_MAX_DELIVERY_BYTES=str(bound))
        compact = dict(separators=(",", ":"))
        # Three body frames at RabbitMQ's frame_max of 128 KiB; then exactly the bound.
        big = json.dumps({"big": "x" * 300000}, **compact).encode()
        exact = json.dumps({"e": "y" * (bound - 8)}, **compact).encode()
        self.assertEqual(len(exact), bound)
        publish(big, exact, b'{"after":"big"}')
        start = self.messages().index("AMQP!!!")
        self.wait_for(lambda: len(self.messages()) >= start + 4, "three deliveries")
        self.assertEqual(self.messages()[start + 1:], [
            f"AMQP delivery too large: {len(big)} bytes, over the bound of {bound} bytes",
            "Finish: map[e:" + "y" * (bound - 8) + "]",
            "Finish: map[after:big]",
        ])
        with open(self.log) as f:
            self.assertTrue(f.read().splitlines()[start + 1].startswith("[ERROR] "))
        self.stop(agent)

    def test_missing_queue_still_completes_start_up(self):
        ensure_nifi()
        self.wait_for(lambda: nifi_consumers() == 0, "no other consumer of nifi")
        delete_nifi()
        self.addCleanup(ensure_nifi)
        recorder = FrameRecorder()
        self.addCleanup(recorder.close)
        agent = self.start_agent(KORVANE_AMQP_URL=f"127.0.0.1:{recorder.port}")
        self.wait_for_message("AMQP!!!")
        # The broker refuses the consume by closing the channel; the agent's close-ok shows it
        # has taken the refusal in.
        wait_until(lambda: (1, (20, 41)) in [(c, m) for c, m, _ in FrameRecorder.methods(recorder.sent)],
                   30, "the agent's answer to the closed channel")
        self.assertIsNone(agent.poll())
        messages = self.messages()
        self.assertEqual(messages[messages.index("AMQP!!!"):], ["AMQP!!!"])
        self.stop(agent)


class RefusedDials(AgentWithBrokers):
    def assert_start_up_stopped(self, status, stderr, text):
        self.assertEqual(status, 2, stderr)
        self.assertIn(text, stderr)
        messages = self.messages()
        self.assertIn(text, messages[-1])
        with open(self.log) as f:
            self.assertTrue(f.read().splitlines()[-1].startswith("[ERROR] "))
        self.assertNotIn("Start Comsumer Work", messages)
        # The MQTT channel was up before the AMQP dial.
        self.assertIn("In connectToMqtt Function", messages)

    def test_wrong_password(self):
        status, stderr = self.run_agent(KORVANE_AMQP_PASSWORD="wrong-" + AMQP_PASSWORD)
        self.assert_start_up_stopped(status, stderr, "refused the credentials")
        with open(self.log) as f:
            self.assertNotIn("wrong-" + AMQP_PASSWORD, f.read() + stderr)

    def test_nothing_listening(self):
        status, stderr = self.run_agent(KORVANE_AMQP_URL=f"127.0.0.1:{self.ws.closed_port()}")
        self.assert_start_up_stopped(status, stderr, "connection refused")

    def test_blank_in_the_broker_address(self):
        status, stderr = self.run_agent(KORVANE_AMQP_URL="127.0.0.1 :5672")
        self.assert_start_up_stopped(status, stderr, "invalid broker address")

    def test_broker_without_plain(self):
        # A broker whose connection.start offers only AMQPLAIN.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        seen = []

        def serve():
            listener.settimeout(30)
            peer, _ = listener.accept()
            with peer:
                seen.append(peer.recv(8))
                args = bytes([0, 9]) + struct.pack(">I", 0)
                for text in (b"AMQPLAIN", b"en_US"):
                    args += struct.pack(">I", len(text)) + text
                payload = struct.pack(">HH", 10, 10) + args
                peer.sendall(struct.pack(">BHI", 1, 0, len(payload)) + payload + b"\xce")
                peer.settimeout(10)
                seen.append(peer.recv(4096))  # end of stream: no credentials are sent

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        status, stderr = self.run_agent(KORVANE_AMQP_URL=f"127.0.0.1:{listener.getsockname()[1]}")
        thread.join(10)
        self.assert_start_up_stopped(status, stderr, "PLAIN")
        self.assertEqual(seen, [b"AMQP\x00\x00\x09\x01", b""])


class Credentials(AgentWithBrokers):
    def test_password_with_reserved_characters(self):
        user, password = f"korvane-{os.getpid()}", "p@ss:w/rd %#?"
        ctl("add_user", user, password)
        self.addCleanup(ctl, "delete_user", user)
        ctl("set_permissions", "-p", "/", user, ".*", ".*", ".*")
        agent = self.start_consuming_agent(KORVANE_AMQP_USER=user, KORVANE_AMQP_PASSWORD=password)
        publish(b'{"who":"special"}')
        self.wait_for_message("Finish: map[who:special]")
        self.stop(agent)


class BrokerRestart(AgentWithBrokers):
    def test_consumer_ends_silently_and_the_agent_runs_on(self):
        agent = self.start_consuming_agent()
        before = len(self.messages())
        ctl("stop_app")
        try:
            # The agent has seen its connection end before the broker is back.
            wait_until(lambda: not connected_to(agent.pid, broker_port()), 30, "the agent to see the broker gone")
        finally:
            ctl("start_app")
        ctl("await_startup")
        ensure_nifi()
        publish(b'{"after":"restart"}')
        # The command channel carries on without the consumer; its answer comes after the
        # delivery was in the queue, which nobody took.
        result = json.loads(self.command_result("echo still here"))
        self.assertEqual((result["status"]["statusCode"], result["result"]["message"]), (200, "still here\n"))
        self.assertIsNone(agent.poll())
        self.assertEqual(nifi_state(), (1, 0))
        since = [m for m in self.messages()[before:] if not m.startswith(("Get command message: ", "BASH!!!"))]
        self.assertEqual(since, [])
        self.stop(agent)

    def command_result(self, cmd):
        import paho.mqtt.client as paho
        results = []
        subscribed = threading.Event()
        client = paho.Client(client_id=f"amqp-test-{os.getpid()}")
        client.on_subscribe = lambda *args: subscribed.set()
        client.on_message = lambda c, u, message: results.append(message.payload.decode())
        client.connect("127.0.0.1", self.mqtt_port)
        client.loop_start()
        self.addCleanup(lambda: (client.loop_stop(), client.disconnect()))
        client.subscribe("/korvane/amqp1/result")
        self.assertTrue(subscribed.wait(10))
        client.publish("/korvane/amqp1", json.dumps({"cmdType": "bash", "requestId": "r1", "cmdInfo": {"cmd": cmd}}))
        self.wait_for(lambda: results, "the command's result")
        return results[0]


class Stop(AgentWithBrokers):
    def test_idle_connection_lives_on_heartbeats_and_sigint_closes_the_channel(self):
        recorder = FrameRecorder()
        self.addCleanup(recorder.close)
        # A heartbeat of 1 s from the agent's settings, which the broker (60 s) takes.
        agent = self.start_consuming_agent(KORVANE_AMQP_URL=f"127.0.0.1:{recorder.port}", KORVANE_AMQP_HEARTBEAT_SECONDS="1")
        connections = ctl("list_connections", "peer_port", "timeout", "--quiet").splitlines()
        self.assertIn(f"{recorder.broker_side_port}\t1", connections)
        # Idle for longer than three heartbeat intervals, as the agent's own heartbeats show:
        # only heartbeats keep both sides from giving the connection up.
        wait_until(lambda: sum(f[0] == 8 for f in recorder.sent) >= 5 or recorder.agent_closed.is_set(), 30,
                   "five heartbeats from the agent")
        self.assertGreater(sum(f[0] == 8 for f in recorder.received), 0)
        self.assertFalse(recorder.agent_closed.is_set())
        publish(b'{"still":"open"}')
        self.wait_for_message("Finish: map[still:open]")

        self.stop(agent)
        sent = FrameRecorder.methods(recorder.sent)
        received = FrameRecorder.methods(recorder.received)
        close = [m for m in sent if m[1] == (20, 40)]
        self.assertEqual(len(close), 1, sent)
        channel, _, args = close[0]
        self.assertEqual(channel, 1)
        self.assertEqual(struct.unpack(">H", args[:2])[0], 200)
        self.assertIn((1, (20, 41)), [(c, m) for c, m, _ in received])
        self.assertNotIn((10, 50), [m for _, m, _ in sent])  # the connection itself is left open


if __name__ == "__main__":
    unittest.main()
