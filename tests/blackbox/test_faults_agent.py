"""Faults around the running agent: its MQTT broker killed and restarted again and again while
commands run, the agent itself killed (SIGKILL) in the middle of configuration writes, a
thousand commands at once, slow ones among them, and a command flooding its output (the run
that matters is the thread-sanitizer build's, where every black-box file runs too)."""
import json
import os
import random
import time
import unittest

from harness import (Workspace, agent_sanitizer, kill_hard, process_resources, settled_resources,
                     use_fake_systemd, wait_until)


def sanitizer_reports(agent):
    return [l for l in agent.read_stderr().splitlines() if "Sanitizer" in l]


class BrokerKilled(unittest.TestCase):
    ROUNDS = 5
    PER_ROUND = 20

    def test_commands_are_served_after_every_restart_and_outage_results_arrive(self):
        ws = Workspace(self, "korvane-faults-")
        broker = ws.mosquitto(persistent=True)
        agent = ws.agent(broker.url()).start_subscribed(broker)
        # A persistent session at a persistent broker: results the agent publishes after a restart
        # are kept for this client until it is back. The first stop is orderly, so the broker's
        # store holds the session; every later restart comes back to that store after SIGKILL.
        client = ws.mqtt_client(broker, persistent_id="korvane-faults-results")
        client.subscribe(agent.result_topic)
        # The agent's own threads and descriptors once start-up is complete, before any command,
        # and again once the first is over.
        agent.wait_for_line("AMQP!!!")
        idle = process_resources(agent.proc.pid)
        self.round_trip(client, agent, "warm-up")
        baseline = settled_resources(agent.proc.pid, idle)

        received = 0
        for round_no in range(self.ROUNDS):
            # Every command waits until the broker is gone and the agent knows it, and leaves a
            # marker as its last step: all of them finish during the outage.
            gone = ws.path(f"gone-{round_no}")
            ids = {f"r{round_no}-{i}" for i in range(self.PER_ROUND)}
            for request_id in sorted(ids):
                cmd = f"while [ ! -e {gone} ]; do sleep 0.05; done; echo {request_id}; : > {ws.path(request_id)}"
                client.publish(agent.command_topic, json.dumps(
                    {"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": cmd}}))
            received += self.PER_ROUND
            agent.wait_for_line("Get command message", count=received + round_no + 1)
            if round_no == 0:
                broker.stop()
            else:
                kill_hard(broker.proc)
            agent.wait_disconnected(broker)
            open(gone, "w").close()
            agent.wait_commands_finished([ws.path(request_id) for request_id in ids])
            broker.start()
            broker.wait_subscription(agent.command_topic, count=round_no + 2, timeout=60)
            got = {}
            for _ in ids:
                record = json.loads(client.next_message(30)[1])
                got[record["requestId"]] = record
            self.assertEqual(set(got), ids)
            for request_id, record in got.items():
                self.assertEqual(record["result"]["message"], request_id + "\n")
            self.round_trip(client, agent, f"after-{round_no}")

        self.assertIsNone(agent.proc.poll())
        self.assertEqual(settled_resources(agent.proc.pid, baseline), baseline,
                         "(descriptors, threads) before the restarts and after")
        self.assertFalse([l for l in agent.log_lines() if l.startswith("[ERROR]")], agent.log_lines())
        self.assertEqual(sanitizer_reports(agent), [])

    def round_trip(self, client, agent, request_id):
        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": "echo served"}}))
        record = json.loads(client.next_message(30)[1])
        self.assertEqual((record["requestId"], record["result"]["message"]), (request_id, "served\n"))


class AgentKilledDuringConfigWrites(unittest.TestCase):
    LOOPS = 12
    EDITS = 8
    BLOB = 400000  # bytes of the member every edit replaces: a write takes a while

    def test_file_is_the_old_or_the_new_one_never_a_mix(self):
        ws = Workspace(self, "korvane-faults-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url())
        app = os.path.join(agent.dir, "app", "cam")
        os.makedirs(app)
        path = os.path.join(app, "model.json")
        with open(path, "w") as f:
            json.dump({"gen": -1, "blob": "x", "table": {f"k{i}": i for i in range(5000)}}, f)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        # The file as the agent writes it, which the expected contents are made from.
        agent.start_subscribed(broker)
        self.edit(client, agent, "normalise", -1, "x")
        self.results_of(client, "normalise", 2)
        template = self.read(path)
        self.assertEqual(template.count('"gen": -1'), 1)
        self.assertEqual(template.count('"blob": "x"'), 1)

        def content(gen, blob):
            return template.replace('"gen": -1', f'"gen": {gen}').replace('"blob": "x"', f'"blob": "{blob}"')

        rng = random.Random(1234)
        cut_short = 0
        for loop in range(self.LOOPS):
            before = self.read(path)
            allowed = {before}
            for j in range(self.EDITS):
                gen, blob = loop * self.EDITS + j, chr(ord("a") + j) * self.BLOB
                last = content(gen, blob)
                allowed.add(last)
                self.edit(client, agent, f"e{gen}", gen, blob)
            time.sleep(rng.uniform(0, 0.6))
            kill_hard(agent.proc)
            after = self.read(path)
            self.assertTrue(after in allowed, f"loop {loop}: the file is neither the old nor a new content "
                                              f"({len(after)} bytes, starts {after[:80]!r})")
            json.loads(after)
            cut_short += after != last
            agent.start_subscribed(broker)
        self.assertGreater(cut_short, 0, "every kill came after the last write: nothing was tested")

        # Restarted after all that, the agent changes the file as before.
        self.edit(client, agent, "final", 7, "z")
        outcome, read_back = self.results_of(client, "final", 2)
        self.assertEqual(outcome["status"]["statusCode"], 200, outcome)
        self.assertEqual(self.read(path), content(7, "z"))
        self.assertEqual(list(read_back["result"]["message"]), ["model.json"])

    @staticmethod
    def results_of(client, request_id, count):
        """The next count results of request_id; those of commands killed earlier are passed over."""
        records = []
        end = time.time() + 30
        while len(records) < count:
            record = json.loads(client.next_message(max(0.1, end - time.time()))[1])
            if record["requestId"] == request_id:
                records.append(record)
        return records

    @staticmethod
    def edit(client, agent, request_id, gen, blob):
        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "config", "requestId": request_id,
             "cmdInfo": {"cmd": "json", "appName": "cam", "fileName": "model.json",
                         "parameter": {"gen": gen, "blob": blob}}}))

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()


class ThousandCommands(unittest.TestCase):
    COUNT = 1000

    def test_all_answered_with_slow_ones_among_them(self):
        ws = Workspace(self, "korvane-faults-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url())
        state = use_fake_systemd(agent)
        with open(os.path.join(state, "svc.pid"), "w") as f:
            f.write("812\n")
        app = os.path.join(agent.dir, "app", "cam")
        os.makedirs(app)
        with open(os.path.join(app, "model.json"), "w") as f:
            f.write('{"n": -1}')
        agent.start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        kinds = ("slow", "config", "pid", "echo")
        expected = 0
        for i in range(self.COUNT):
            kind = kinds[i % len(kinds)]
            request_id = f"{kind}-{i}"
            if kind == "slow":
                envelope = {"cmdType": "bash", "cmdInfo": {"cmd": f"sleep 2; echo {i}"}}
            elif kind == "echo":
                envelope = {"cmdType": "bash", "cmdInfo": {"cmd": f"echo {i}"}}
            elif kind == "pid":
                envelope = {"cmdType": "pid", "cmdInfo": {"appName": "svc"}}
            else:
                envelope = {"cmdType": "config", "cmdInfo": {"cmd": "json", "appName": "cam",
                                                              "fileName": "model.json", "parameter": {"n": i}}}
                expected += 1  # and its read-back
            envelope["requestId"] = request_id
            client.client.publish(agent.command_topic, json.dumps(envelope))
            expected += 1

        deadline = 300 if agent_sanitizer() else 60
        end = time.time() + deadline
        by_id = {}
        for _ in range(expected):
            record = json.loads(client.next_message(max(0.1, end - time.time()))[1])
            by_id.setdefault(record["requestId"], []).append(record)
        self.assertEqual(len(by_id), self.COUNT)
        for request_id, records in by_id.items():
            kind, i = request_id.split("-")
            first = records[0]
            with self.subTest(request_id=request_id):
                self.assertEqual(first["status"]["statusCode"], 200, first)
                if kind in ("slow", "echo"):
                    self.assertEqual(first["result"]["message"], f"{i}\n")
                elif kind == "pid":
                    self.assertEqual((first["result"]["pid"], first["result"]["message"]), (812, "812"))
                else:
                    self.assertEqual([r["result"]["subCommand"] for r in records], ["json", "get"])
                    self.assertIn("n", records[1]["result"]["message"]["model.json"])
        with open(os.path.join(app, "model.json")) as f:
            self.assertIn(json.load(f)["n"], range(1, self.COUNT, len(kinds)))
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(sanitizer_reports(agent), [])


class OutputPastTheBound(unittest.TestCase):
    BOUND = 65536
    PRINTED = 50 * 1024 * 1024

    def test_a_flood_of_output_is_answered_cut_and_marked_and_the_agent_goes_on(self):
        """50 MiB of NUL bytes, six bytes each in JSON, would make a result beyond any MQTT packet."""
        ws = Workspace(self, "korvane-faults-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url(), env={"KORVANE_OUTPUT_MAX_BYTES": str(self.BOUND)}).start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        for request_id, cmd in (("flood", f"head -c {self.PRINTED} /dev/zero"), ("next", "echo next")):
            client.publish(agent.command_topic, json.dumps(
                {"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": cmd}}))
            record = json.loads(client.next_message(60)[1])
            self.assertEqual((record["requestId"], record["status"]["statusCode"]), (request_id, 200))
            if request_id == "flood":
                self.assertEqual(record["result"]["message"], "\0" * self.BOUND +
                                 f"\n[korvane: {self.PRINTED - self.BOUND} bytes of output left out]")
            else:
                self.assertEqual(record["result"]["message"], "next\n")
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(sanitizer_reports(agent), [])


if __name__ == "__main__":
    unittest.main()
