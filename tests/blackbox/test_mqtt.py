"""The MQTT command channel, seen from outside: a real mosquitto (and a SOCKS5 proxy) on every
transport, an independent MQTT client on the test side, and a scripted fake broker for what a
real broker will not do."""
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import AGENT, Certificates, Workspace, connect_client_id, connect_level, suback, wait_until

ECHO = json.dumps({"cmdType": "bash", "requestId": "r1", "cmdInfo": {"cmd": "echo hi"}})


def js(text):
    """A JSON string as the agent writes it: <, > and & escaped as well."""
    return json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def expected_bash_result(payload, asset, request_id, cmd, message, err="", status=200, succeed=1):
    """The exact bytes of a "bash" result, with the time stamps taken from the payload itself."""
    stamps = re.findall(rb'"(releasedAt|updatedAt)":(\d+)', payload)
    times = {k.decode(): v.decode() for k, v in stamps}
    record = (f'{{"assetCode":{js(asset)},"requestId":{js(request_id)},'
              f'"result":{{"appName":"","appRepoPath":"","command":"bash","message":{js(message)},'
              f'"pid":-1,"releasedAt":{times.get("releasedAt")},"size":-1,"subCommand":{js(cmd)},'
              f'"updatedAt":{times.get("updatedAt")}}},'
              f'"status":{{"errMsg":{js(err)},"statusCode":{status},"succeed":{succeed}}}}}')
    return record.encode()


class ChannelTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self, "korvane-mqtt-")

    def assert_echo_round_trip(self, broker, agent):
        client = self.ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        client.publish(agent.command_topic, ECHO)
        topic, payload = client.next_message(timeout=15)
        self.assertEqual(topic, agent.result_topic)
        self.assertEqual(payload, expected_bash_result(payload, agent.asset, "r1", "echo hi", "hi\n"))
        stamp = int(re.search(rb'"releasedAt":(\d+)', payload).group(1))
        self.assertEqual(stamp % 1000, 0)
        self.assertLess(abs(stamp / 1000 - time.time()), 60)
        return client


class Transports(ChannelTest):
    """One command over each way of reaching the broker, with its byte-exact result."""

    def run_over(self, url_of, env_of=lambda ws, broker: {}, **listeners):
        broker = self.ws.mosquitto(**listeners)
        agent = self.ws.agent(url_of(broker), env=env_of(self.ws, broker)).start_subscribed(broker)
        self.assert_echo_round_trip(broker, agent)
        self.assertEqual(agent.proc.poll(), None)

    def test_tcp(self):
        self.run_over(lambda b: b.url("tcp"))

    def test_port_alone_means_local_tcp(self):
        self.run_over(lambda b: f":{b.port('tcp')}")

    def test_tls_verified_against_the_trusted_certificates(self):
        trust = lambda ws, b: {"SSL_CERT_FILE": ws.certificates().ca}
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                self.run_over(lambda b: b.url("tls", host=host), trust, tls=True)

    def test_tls_refuses_an_untrusted_broker(self):
        broker = self.ws.mosquitto(tls=True)
        agent = self.ws.agent(broker.url("tls")).start()  # the test CA is not trusted
        self.assertEqual(agent.wait_exit(), 1)
        self.assertTrue(any("[ERROR]" in l and "TLS handshake" in l for l in agent.log_lines()), agent.log_lines())

    def test_websocket(self):
        self.run_over(lambda b: b.url("ws", userinfo="someone:secret"), websockets=True)

    def test_secure_websocket(self):
        self.run_over(lambda b: b.url("wss", host="localhost"), lambda ws, b: {"SSL_CERT_FILE": ws.certificates().ca},
                      wss=True)

    def test_unix_socket(self):
        self.run_over(lambda b: b.url("unix"), unix=True)

    def test_socks5_proxy(self):
        for user in (None, "proxyuser"):
            with self.subTest(proxy_auth=user):
                proxy = self.ws.microsocks(user, "proxypass" if user else None)
                self.run_over(lambda b: b.url("tcp"), lambda ws, b: {"all_proxy": proxy.url()})

    def test_socks5_proxy_carries_tls(self):
        proxy = self.ws.microsocks()
        self.run_over(lambda b: b.url("tls", host="localhost"),
                      lambda ws, b: {"ALL_PROXY": proxy.url("socks5h"), "SSL_CERT_FILE": ws.certificates().ca},
                      tls=True)

    def test_proxy_that_is_down_is_not_bypassed_unless_no_proxy_says_so(self):
        broker = self.ws.mosquitto()
        dead = "socks5://127.0.0.1:1"
        agent = self.ws.agent(broker.url(), env={"all_proxy": dead}).start()
        self.assertEqual(agent.wait_exit(), 1)
        self.ws.agent(broker.url(), asset="dev2", env={"all_proxy": dead, "NO_PROXY": "127.0.0.0/8"}) \
            .start_subscribed(broker)


class Authentication(ChannelTest):
    def setUp(self):
        super().setUp()
        self.broker = self.ws.mosquitto(users={"agent": "s3cret:/@", "test": "test"})

    def client(self):
        return self.ws.mqtt_client(self.broker, user="test", password="test")

    def test_credentials_from_the_settings(self):
        agent = self.ws.agent(self.broker.url(), env={"KORVANE_MQTT_USER": "agent", "KORVANE_MQTT_PASSWORD": "s3cret:/@"})
        agent.start_subscribed(self.broker)
        client = self.client()
        client.subscribe(agent.result_topic)
        client.publish(agent.command_topic, ECHO)
        self.assertIn(b'"message":"hi\\n"', client.next_message(15)[1])

    def test_no_child_finds_the_secrets_in_the_agents_environment(self):
        # Over tcp:// the certificate files are not read, but their paths are taken all the same.
        secrets = {"KORVANE_MQTT_USER": "agent", "KORVANE_MQTT_PASSWORD": "s3cret:/@",
                   "KORVANE_MQTT_CERT": "/secret-place/device.crt", "KORVANE_MQTT_KEY": "/secret-place/device.key",
                   "KORVANE_MQTT_CA": "/secret-place/ca.pem"}
        agent = self.ws.agent(self.broker.url(), env=secrets)
        agent.start_subscribed(self.broker)
        client = self.client()
        client.subscribe(agent.result_topic)
        # What the kernel shows of the agent's environment: the block it started with, which
        # removing a variable does not change.
        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "bash", "requestId": "env", "cmdInfo": {"cmd": "tr '\\0' '\\n' < /proc/$PPID/environ"}}))
        shown = json.loads(client.next_message(15)[1])["result"]["message"]
        self.assertIn("KORVANE_LOG=" + agent.log + "\n", shown)
        # Named, not shown: a failure must not print the secrets it found.
        names = [n for n in agent.env if n.startswith(("KORVANE_MQTT_", "KORVANE_AMQP_"))]
        self.assertEqual([n for n in names if n + "=" in shown], [])
        self.assertEqual([v for v in ("s3cret:/@", "/secret-place/") if v in shown], [])

    def test_credentials_in_the_address_win_and_are_percent_decoded(self):
        url = self.broker.url(userinfo="agent:s3cret%3A%2F%40")
        agent = self.ws.agent(url, env={"KORVANE_MQTT_USER": "agent", "KORVANE_MQTT_PASSWORD": "wrong"})
        agent.start_subscribed(self.broker)

    def test_wrong_password_ends_the_process_with_status_1(self):
        agent = self.ws.agent(self.broker.url(), env={"KORVANE_MQTT_USER": "agent", "KORVANE_MQTT_PASSWORD": "no"})
        agent.start()
        self.assertEqual(agent.wait_exit(), 1)
        errors = [l for l in agent.log_lines() if l.startswith("[ERROR]")]
        self.assertEqual(len(errors), 1, agent.log_lines())
        self.assertTrue(errors[0].endswith("connection refused: not authorized"), errors)


# The broker lets the test's anonymous client send commands and read results, and only the
# user "device-dev1" read the commands and write the results: a round trip works only when the
# broker took the agent's certificate CN as its user name.
DEVICE_ACL = """topic write /korvane/dev1
topic read /korvane/dev1/result
user device-dev1
topic read /korvane/dev1
topic write /korvane/dev1/result
"""


class DeviceCertificates(ChannelTest):
    """A broker that requires a client certificate on its TLS listeners (ssl:// and wss://)."""

    def setUp(self):
        super().setUp()
        self.broker = self.ws.mosquitto(tls=True, wss=True, client_certificates=True, acl=DEVICE_ACL)
        self.cert, self.key = self.ws.certificates().client("device-dev1")

    def device_env(self, cert=None, key=None):
        return {"KORVANE_MQTT_CERT": cert or self.cert, "KORVANE_MQTT_KEY": key or self.key,
                "KORVANE_MQTT_CA": self.ws.certificates().ca}

    def test_accepted_with_the_device_certificate_on_every_tls_transport(self):
        proxy = self.ws.microsocks()
        cases = [("ssl", self.broker.url("tls", host="localhost"), {}),
                 ("wss", self.broker.url("wss", host="localhost"), {}),
                 ("ssl through socks5", self.broker.url("tls", host="localhost"), {"ALL_PROXY": proxy.url("socks5h")})]
        for name, url, extra in cases:
            with self.subTest(name):
                agent = self.ws.agent(url, env={**self.device_env(), **extra}).start_subscribed(self.broker)
                self.assert_echo_round_trip(self.broker, agent)
                agent.kill()
        self.assertIn("u'device-dev1'", self.broker.log_text())

    def test_the_certificate_settings_do_not_reach_a_child(self):
        agent = self.ws.agent(self.broker.url("tls", host="localhost"), env=self.device_env())
        agent.start_subscribed(self.broker)
        client = self.ws.mqtt_client(self.broker)
        client.subscribe(agent.result_topic)
        client.publish(agent.command_topic, json.dumps({"cmdType": "bash", "requestId": "env", "cmdInfo": {"cmd": "env"}}))
        message = json.loads(client.next_message(timeout=15)[1])["result"]["message"]
        self.assertIn("KORVANE_LOG=", message)
        self.assertNotIn("KORVANE_MQTT_", message)

    def test_refused_without_a_certificate_of_the_brokers_ca(self):
        stranger_cert, stranger_key = Certificates(self.ws.path("other-ca")).client("device-dev1")
        # Under TLS 1.3 the broker judges the certificate after the agent's handshake is over, and
        # its alert may be lost to the reset of the connection: the broker's log has the reason.
        cases = [("certificate of another CA", self.device_env(stranger_cert, stranger_key),
                  "certificate verify failed"),
                 ("no certificate", {"KORVANE_MQTT_CA": self.ws.certificates().ca}, "peer did not return a certificate")]
        for name, env, reason in cases:
            with self.subTest(name):
                agent = self.ws.agent(self.broker.url("tls", host="localhost"), env=env).start()
                self.assertEqual(agent.wait_exit(), 1)
                lines = agent.log_lines()
                self.assertTrue(lines[-2].endswith("In connectToMqtt Function"), lines)
                self.assertTrue(lines[-1].startswith("[ERROR]"), lines)
                self.assertIn(reason, self.broker.log_text())

    def test_unusable_certificate_files_end_start_up_with_status_1(self):
        missing = self.ws.path("missing.key")
        cases = [("missing key", self.device_env(key=missing), f"client key {missing}: no such file or directory"),
                 ("key of another certificate", self.device_env(key=self.ws.certificates().key),
                  f"client key {self.ws.certificates().key}: does not match client certificate {self.cert}"),
                 ("certificate without key", {"KORVANE_MQTT_CERT": self.cert},
                  f"client key: not set beside client certificate {self.cert}")]
        for name, env, error in cases:
            with self.subTest(name):
                agent = self.ws.agent(self.broker.url("tls", host="localhost"), env=env).start()
                self.assertEqual(agent.wait_exit(), 1)
                lines = agent.log_lines()
                self.assertTrue(lines[-1].startswith("[ERROR]") and lines[-1].endswith(": " + error), lines)
                if os.path.exists(env.get("KORVANE_MQTT_KEY", missing)):
                    with open(env["KORVANE_MQTT_KEY"]) as f:
                        key_line = f.read().splitlines()[1]
                    self.assertNotIn(key_line, "\n".join(lines) + agent.read_stderr())

    def test_only_tls_transports_read_the_files(self):
        missing = self.ws.path("missing.pem")
        self.ws.agent(self.broker.url("tcp"), env=self.device_env(missing, missing)).start_subscribed(self.broker)


class StartupOutcomes(ChannelTest):
    def test_unknown_scheme(self):
        agent = self.ws.agent("amqp://127.0.0.1:5672").start()
        self.assertEqual(agent.wait_exit(), 1)
        lines = agent.log_lines()
        self.assertTrue(lines[-2].endswith("In connectToMqtt Function"), lines)
        self.assertTrue(lines[-1].startswith("[ERROR]") and lines[-1].endswith(": unknown protocol"), lines)

    def test_unreadable_address(self):
        agent = self.ws.agent("tcp://127.0.0.1:port").start()
        self.assertEqual(agent.wait_exit(), 1)
        self.assertTrue(agent.log_lines()[-1].endswith(": no servers defined to connect to"), agent.log_lines())

    def test_nobody_listening(self):
        agent = self.ws.agent("tcp://127.0.0.1:1").start()
        self.assertEqual(agent.wait_exit(), 1)
        self.assertIn("connection refused", agent.log_lines()[-1].lower())


class Commands(ChannelTest):
    def setUp(self):
        super().setUp()
        self.broker = self.ws.mosquitto()
        self.agent = self.ws.agent(self.broker.url()).start_subscribed(self.broker)
        self.client = self.ws.mqtt_client(self.broker)
        self.client.subscribe(self.agent.result_topic)

    def send(self, cmd, request_id):
        self.client.publish(self.agent.command_topic,
                            json.dumps({"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": cmd}}))

    def test_long_command_then_short_one(self):
        self.send("sleep 2; echo long", "long")
        self.agent.wait_for_line("Get command message")
        self.send("echo short", "short")
        first = self.client.next_message(15)[1]
        second = self.client.next_message(15)[1]
        self.assertIn(b'"requestId":"short"', first)
        self.assertIn(b'"requestId":"long"', second)
        self.assertEqual(second, expected_bash_result(second, "dev1", "long", "sleep 2; echo long", "long\n"))

    def test_failing_command_result_is_exact(self):
        self.send("printf 'a\\tb<&>'; exit 3", "f")
        payload = self.client.next_message(15)[1]
        self.assertEqual(payload, expected_bash_result(payload, "dev1", "f", "printf 'a\\tb<&>'; exit 3", "a\tb<&>",
                                                       err="exit status 3", status=400, succeed=0))
        self.assertIn(b"a\\tb\\u003c\\u0026\\u003e", payload)

    def test_payload_that_is_not_json(self):
        self.client.publish(self.agent.command_topic, "not json at all")
        self.agent.wait_for_line("Unmarshal Error: ")
        lines = self.agent.log_lines()
        got = [i for i, l in enumerate(lines) if l.endswith("Get command message: not json at all")]
        self.assertEqual(len(got), 1, lines)
        self.assertTrue(lines[got[0]].startswith("[INFO]"))
        # Other threads (the AMQP consumer) may log in between; the delivery
        # thread's own next line is the decoding error.
        after = [l for l in lines[got[0] + 1:] if "command_channel.cpp:" in l]
        self.assertTrue(after and after[0].startswith("[ERROR]") and "Unmarshal Error: " in after[0], lines)
        self.assertEqual(self.client.results_before_marker(self.agent.command_topic), [])

    def test_a_payload_can_neither_forge_a_log_line_nor_reach_a_terminal(self):
        forged = b"[ERROR] 2099/01/01 00:00:00 main.cpp:1: forged"
        self.client.publish(self.agent.command_topic, b"not json\n" + forged + b"\x1b]0;owned\x07\xc2\x9b\xff")
        self.agent.wait_for_line("Unmarshal Error: ")
        with open(self.agent.log, "rb") as f:
            text = f.read()
        self.assertIn(b"Get command message: not json\n\t" + forged + rb"\x1b]0;owned\x07\xc2\x9b\xff" + b"\n", text)
        self.assertNotIn(b"\n" + forged, text)
        self.assertEqual([line for line in text.split(b"\n")[:-1] if not line.startswith((b"[", b"\t"))], [])

    def test_result_goes_to_this_device_whatever_the_envelope_says(self):
        self.client.subscribe("/korvane/other/result")
        self.client.publish(self.agent.command_topic,
                            json.dumps({"cmdType": "noSuchType", "assetCode": "other", "requestId": "x"}))
        topic, payload = self.client.next_message(15)
        self.assertEqual(topic, "/korvane/dev1/result")
        self.assertIn(b'"statusCode":404', payload)
        self.assertEqual(self.client.results_before_marker(self.agent.command_topic), [])

    def test_null_payload_is_an_empty_envelope_and_answered(self):
        self.client.publish(self.agent.command_topic, "null")
        record = json.loads(self.client.next_message(15)[1])
        self.assertEqual((record["assetCode"], record["requestId"]), ("dev1", ""))
        self.assertEqual(record["status"]["succeed"], 0)

    def test_retained_command_runs_when_the_subscription_is_made(self):
        self.client.subscribe("/korvane/dev3/result")
        self.client.publish("/korvane/dev3", json.dumps(
            {"cmdType": "bash", "requestId": "kept", "cmdInfo": {"cmd": "echo retained"}}), retain=True)
        self.ws.agent(self.broker.url(), asset="dev3").start_subscribed(self.broker)
        topic, payload = self.client.next_message(15)
        self.assertEqual(topic, "/korvane/dev3/result")
        self.assertIn(b'"message":"retained\\n"', payload)

    def test_many_concurrent_commands_all_answered(self):
        count = 300
        for i in range(count):
            self.send("sleep 1; echo $((40+2))", f"c{i}")
        ids = set()
        for _ in range(count):
            payload = self.client.next_message(30)[1]
            ids.add(json.loads(payload)["requestId"])
        self.assertEqual(ids, {f"c{i}" for i in range(count)})


class PacketBound(ChannelTest):
    def test_packet_above_the_bound_is_dropped_and_the_connection_serves_on(self):
        broker = self.ws.mosquitto()
        agent = self.ws.agent(broker.url(), env={"KORVANE_MQTT_MAX_PACKET_BYTES": "65536"}).start_subscribed(broker)
        client = self.ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        big = json.dumps({"cmdType": "bash", "requestId": "big", "cmdInfo": {"cmd": "echo " + "x" * 100 * 1024}})
        client.publish(agent.command_topic, big)
        client.publish(agent.command_topic, ECHO)
        payload = client.next_message(15)[1]
        self.assertIn(b'"requestId":"r1"', payload)
        lines = agent.log_lines()
        size = 1 + 3 + 2 + len(agent.command_topic) + len(big)  # the whole PUBLISH as it arrives
        self.assertTrue(any(l.startswith("[ERROR]") and l.endswith(
            f": incoming MQTT packet of {size} bytes dropped: larger than the 65536 bytes allowed") for l in lines), lines)
        self.assertEqual(sum("Get command message" in l for l in lines), 1, lines)
        self.assertEqual(broker.subscriptions_to(agent.command_topic), 1, "the connection must stay")
        self.assertEqual(client.results_before_marker(agent.command_topic), [])


class Reconnection(ChannelTest):
    def test_broker_restart_keeps_the_result_finished_during_the_outage(self):
        broker = self.ws.mosquitto(persistent=True)
        agent = self.ws.agent(broker.url()).start_subscribed(broker)
        client = self.ws.mqtt_client(broker, persistent_id="korvane-test-results")
        client.subscribe(agent.result_topic)
        # The command waits for the broker to be gone, and its last step leaves a marker file.
        gone, done = self.ws.path("gone"), self.ws.path("done")
        cmd = f"while [ ! -e {gone} ]; do sleep 0.05; done; echo finished; : > {done}"
        client.publish(agent.command_topic, json.dumps({"cmdType": "bash", "requestId": "during", "cmdInfo": {"cmd": cmd}}))
        agent.wait_for_line("Get command message")
        broker.stop()
        agent.wait_disconnected(broker)
        open(gone, "w").close()
        agent.wait_commands_finished([done])  # its result was handed on while there was no broker
        broker.start()
        broker.wait_subscription(agent.command_topic, count=2, timeout=60)
        payload = client.next_message(30)[1]
        self.assertEqual(payload, expected_bash_result(payload, "dev1", "during", cmd, "finished\n"))
        # Subscribed again: commands work as before.
        client.publish(agent.command_topic, ECHO)
        payload = client.next_message(15)[1]
        self.assertIn(b'"requestId":"r1"', payload)
        self.assertEqual(agent.proc.poll(), None)
        self.assertFalse(any(l.startswith("[ERROR]") for l in agent.log_lines()), agent.log_lines())

    def test_results_kept_during_an_outage_are_bounded(self):
        broker = self.ws.mosquitto(persistent=True)
        agent = self.ws.agent(broker.url()).start_subscribed(broker)
        client = self.ws.mqtt_client(broker, persistent_id="korvane-test-bound")
        client.subscribe(agent.result_topic)
        count, bound = 1010, 1000
        # Every command waits at a FIFO until the broker is gone: opening it for writing and
        # closing it again lets every waiting reader finish.
        gate = self.ws.path("gate")
        os.mkfifo(gate)
        for i in range(count):
            client.client.publish(agent.command_topic, json.dumps(
                {"cmdType": "bash", "requestId": f"k{i}", "cmdInfo": {"cmd": f"cat {gate} >/dev/null; echo {i}"}}))
        agent.wait_for_line("Get command message", timeout=60, count=count)
        broker.stop()
        released_until = time.time() + 60
        while time.time() < released_until and self.dropped_results(agent) < count - bound:
            try:
                os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader at this moment
            time.sleep(0.1)
        self.assertEqual(self.dropped_results(agent), count - bound, agent.log_lines()[-5:])
        broker.start()
        got = [json.loads(client.next_message(60)[1])["requestId"] for _ in range(bound)]
        self.assertEqual(client.results_before_marker(agent.command_topic), [])
        self.assertEqual(len(set(got)), bound)
        # The drops are logged off the connection's thread, counted: how many share a line depends
        # on how fast the commands end, so only their sum is exact (the unit tests pin the count).
        dropped = [l for l in agent.log_lines() if DROPPED.search(l)]
        self.assertTrue(all(l.startswith("[ERROR]") and l.endswith(
            " dropped while reconnecting: more than 1000 results or 8 MiB waiting") for l in dropped), dropped)
        self.assertEqual(self.dropped_results(agent), count - bound)
        self.assertEqual(agent.proc.poll(), None)

    @staticmethod
    def dropped_results(agent):
        return sum(int(m.group(1)) for m in map(DROPPED.search, agent.log_lines()) if m)


DROPPED = re.compile(r": (\d+) results? dropped while reconnecting: ")


# The time limits shortened through the agent's settings, so that a silent broker shows in seconds.
SHORT_KEEP_ALIVE = {"KORVANE_MQTT_KEEPALIVE_SECONDS": "2", "KORVANE_MQTT_PING_TIMEOUT_SECONDS": "1"}
SHORT_CONNECT_TIMEOUT = {"KORVANE_MQTT_CONNECT_TIMEOUT_SECONDS": "2"}


def connect_keep_alive(body):
    """The keep-alive, in seconds, that a CONNECT packet's body announces."""
    name_length = int.from_bytes(body[0:2], "big")
    return int.from_bytes(body[2 + name_length + 2:2 + name_length + 4], "big")


def connack(code=0):
    return bytes([0x20, 2, 0, code])


def publish(topic, payload):
    """A QoS 0 PUBLISH as a broker sends it."""
    body = len(topic).to_bytes(2, "big") + topic.encode() + payload
    length, n = b"", len(body)
    while True:
        digit, n = n % 128, n // 128
        length += bytes([digit | (0x80 if n else 0)])
        if not n:
            break
    return bytes([0x30]) + length + body


def publish_topic_and_payload(body):
    """Topic and payload of a QoS 0 PUBLISH body."""
    n = int.from_bytes(body[0:2], "big")
    return body[2:2 + n].decode(), body[2 + n:]


# Runs the agent in network and mount namespaces of its own (unshare -mn), where the only name
# server is a socket that receives every query and answers none. The agent inherits that
# socket, so the name server stays silent exactly as long as the agent runs.
SILENT_NAME_SERVER = """
import os, socket, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["mount", "--bind", sys.argv[1], "/etc/resolv.conf"], check=True)
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sink.bind(("127.0.0.1", 53))
os.set_inheritable(sink.fileno(), True)
os.execv(sys.argv[2], [sys.argv[2]])
"""


class FakeBrokerCases(ChannelTest):
    """Protocol situations a real broker does not produce."""

    def test_falls_back_to_3_1_and_keeps_that_level(self):
        def script(conn, index):
            header, body = conn.read_packet()
            if connect_level(body) == 4:
                conn.send(connack(1))  # unacceptable protocol version
                conn.read_packet()
                return
            conn.send(connack(0))
            header, body = conn.read_packet()  # SUBSCRIBE
            conn.send(suback(body[0:2]))
            if index == 1:
                conn.close()  # a loss: the reconnection must stay at level 3
            else:
                conn.read_packet()

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url()).start()
        fake.wait_connections(3, timeout=30)
        wait_until(lambda: sum(1 for p in fake.packets if p[0] == 2 and p[1] >> 4 == 1) == 1, 10, "third CONNECT")
        connects = [(i, connect_level(b), connect_client_id(b)) for i, h, b in fake.packets if h >> 4 == 1]
        self.assertEqual([c[:2] for c in connects], [(0, 4), (1, 3), (2, 3)])
        self.assertEqual(connects[0][2], "")
        self.assertEqual([connect_keep_alive(b) for i, h, b in fake.packets if h >> 4 == 1], [30, 30, 30])
        for _, _, client_id in connects[1:]:
            self.assertTrue(0 < len(client_id) <= 23, client_id)
        self.assertEqual(agent.proc.poll(), None)

    def test_ping_timeout_leads_to_reconnection(self):
        def script(conn, index):
            conn.read_packet()
            conn.send(connack(0))
            header, body = conn.read_packet()
            conn.send(suback(body[0:2]))
            while True:
                conn.read_packet()  # PINGREQ, never answered

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url(), env=SHORT_KEEP_ALIVE).start()
        fake.wait_connections(1)
        start = time.time()
        fake.wait_connections(2, timeout=30)
        lost_after = time.time() - start
        pings = [p for p in fake.packets if p[0] == 0 and p[1] == 0xC0]
        self.assertEqual(len(pings), 1)
        self.assertEqual(connect_keep_alive(fake.packets[0][2]), 2)
        # 2 s keep-alive (+ up to one check, as often as the keep-alive) + 1 s ping timeout, and
        # some room for a loaded machine.
        self.assertTrue(2.9 <= lost_after <= 10, lost_after)
        self.assertEqual(agent.proc.poll(), None)

    def test_failed_fallback_names_both_refusals(self):
        def script(conn, index):
            header, body = conn.read_packet()
            conn.send(connack(4 if connect_level(body) == 4 else 1))
            conn.read_packet()

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url()).start()
        self.assertEqual(agent.wait_exit(), 1)
        self.assertEqual([connect_level(b) for _, h, b in fake.packets if h >> 4 == 1], [4, 3])
        last = agent.log_lines()[-1]
        self.assertTrue(last.startswith("[ERROR]") and last.endswith(
            ": connection refused: bad user name or password; "
            "MQTT 3.1 fallback: connection refused: unacceptable protocol version"), last)

    def test_broker_that_never_answers_ends_start_up_within_the_deadline(self):
        # A CONNECT without an answer is no sign of an older broker: no second wait under 3.1.
        # The broker reads until the agent closes the connection.
        fake = self.ws.fake_broker(lambda conn, index: (conn.read_packet(), conn.read_packet()))
        start = time.time()
        agent = self.ws.agent(fake.url(), env=SHORT_CONNECT_TIMEOUT).start()
        self.assertEqual(agent.wait_exit(timeout=20), 1)
        self.assertGreater(time.time() - start, 1.9)
        self.assertEqual([connect_level(b) for _, h, b in fake.packets if h >> 4 == 1], [4])
        self.assertTrue(agent.log_lines()[-1].endswith(": connect timeout: no CONNACK within 2 s"), agent.log_lines())

    def test_name_lookup_that_never_ends_is_bounded_by_the_deadline(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a network namespace")
        resolv = self.ws.path("resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:3\n")  # a lookup of 90 s and more
        agent = self.ws.agent("tcp://broker.example.net:1883", env=SHORT_CONNECT_TIMEOUT)
        with open(agent.stdout, "wb") as out, open(agent.stderr, "wb") as err:
            agent.proc = subprocess.Popen(["unshare", "-mn", "/usr/bin/python3", "-c", SILENT_NAME_SERVER, resolv, AGENT],
                                          env=agent.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        agent.wait_for_line("In connectToMqtt Function", timeout=10)
        start = time.time()
        self.assertEqual(agent.wait_exit(timeout=20), 1, agent.read_stderr())
        self.assertGreater(time.time() - start, 1.9)
        self.assertTrue(agent.log_lines()[-1].endswith(": connect timeout: no CONNACK within 2 s"), agent.log_lines())

    def test_message_on_another_topic_is_not_carried_out(self):
        command = json.dumps({"cmdType": "bash", "requestId": "{id}", "cmdInfo": {"cmd": "echo hi"}})

        def script(conn, index):
            conn.read_packet()
            conn.send(connack(0))
            header, body = conn.read_packet()
            conn.send(suback(body[0:2]))
            conn.send(publish("/korvane/other", command.replace("{id}", "stray").encode()))
            conn.send(publish("/korvane/dev1", command.replace("{id}", "right").encode()))
            while True:
                conn.read_packet()

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url()).start()
        wait_until(lambda: any(h >> 4 == 3 for _, h, _ in fake.packets), 15, "a result")
        results = [publish_topic_and_payload(b) for _, h, b in fake.packets if h >> 4 == 3]
        self.assertEqual([(t, json.loads(p)["requestId"]) for t, p in results], [("/korvane/dev1/result", "right")])
        lines = agent.log_lines()
        self.assertFalse(any("stray" in l for l in lines), lines)
        self.assertTrue(any(l.startswith("[ERROR]") and l.endswith(
            ": Message on topic /korvane/other dropped: not the command topic /korvane/dev1") for l in lines), lines)
        self.assertEqual(agent.proc.poll(), None)

    def test_connection_closed_before_suback(self):
        def script(conn, index):
            conn.read_packet()
            conn.send(connack(0))
            conn.read_packet()  # SUBSCRIBE
            conn.close()

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url()).start()
        self.assertEqual(agent.wait_exit(), 1)
        self.assertTrue(any(l.startswith("[ERROR]") and l.endswith(": connection lost before Subscribe completed")
                            for l in agent.log_lines()), agent.log_lines())

    def test_refused_subscription_and_malformed_packet(self):
        def script(conn, index):
            conn.read_packet()
            conn.send(connack(0))
            header, body = conn.read_packet()
            conn.send(suback(body[0:2], 0x80))  # refused: not a failure
            if index == 0:
                conn.send(bytes([0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F]))  # five length bytes
            else:
                conn.send(publish("/korvane/dev1", ECHO.encode()))  # answered after all that
            while True:
                conn.read_packet()

        fake = self.ws.fake_broker(script)
        agent = self.ws.agent(fake.url()).start()
        fake.wait_connections(2, timeout=30)
        wait_until(lambda: any(i == 1 and h >> 4 == 3 for i, h, _ in fake.packets), 15, "the result on the new connection")
        self.assertEqual(agent.proc.poll(), None)
        self.assertFalse(any(l.startswith("[ERROR]") for l in agent.log_lines()), agent.log_lines())


if __name__ == "__main__":
    unittest.main()
