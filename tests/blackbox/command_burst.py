"""A burst of 1,000 "bash" commands sent at once, all running at the same time on their own
threads: every one is answered with status 200 and its own output, none is lost, and no thread
fails to start. On a 32-bit board the address space holds only a few hundred threads of the
default 8 MiB stack, so this is the test of the command threads' stack budget there;
scripts/test-armhf.sh runs it against the armhf build under qemu-arm.

Under Debian 12's qemu-user (7.2) a few commands of the burst are never answered: the emulator
runs the C library's vfork-style spawn as a fork of itself, and among many threads that fork
now and then hangs before its exec (the hung child shows as a copy of the emulator, never as
"sh"). Every command is still received and every thread starts.

Not named test_*.py: the suite's other builds run the 300-command test of test_mqtt.py, and a
64-bit address space shows nothing more with 1,000.
"""
import json
import os
import signal
import time
import unittest

from harness import Workspace

SLEEP = os.environ.get("KORVANE_BURST_SLEEP", "1")
COUNT = int(os.environ.get("KORVANE_BURST_COUNT", "1000"))
# Not a timing test: the bound only turns a hang into a failure on a slow, loaded machine.
DEADLINE_SECONDS = int(os.environ.get("KORVANE_BURST_DEADLINE", "600"))


def kill_children(pid):
    """Ends what the agent started and left running, before the agent itself is ended: a child
    that outlived its command would otherwise stay behind the test."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGKILL)


class CommandBurst(unittest.TestCase):
    def test_burst_of_concurrent_commands_all_answered(self):
        ws = Workspace(self, "korvane-burst-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url()).start_subscribed(broker, timeout=120)
        ws.on_cleanup(lambda: kill_children(agent.proc.pid))
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        for i in range(COUNT):
            command = {"cmdType": "bash", "requestId": f"b{i}", "cmdInfo": {"cmd": f"sleep {SLEEP}; echo {i}"}}
            client.publish(agent.command_topic, json.dumps(command))

        answered = {}
        end = time.time() + DEADLINE_SECONDS
        while len(answered) < COUNT and time.time() < end:
            try:
                record = json.loads(client.next_message(timeout=max(1, end - time.time()))[1])
            except AssertionError:
                break
            request_id = record["requestId"]
            self.assertNotIn(request_id, answered, "answered twice")
            answered[request_id] = record
        received = sum("Get command message" in line for line in agent.log_lines())
        errors = [line for line in agent.log_lines() if line.startswith("[ERROR]")][:20]
        self.assertEqual(len(answered), COUNT,
                         f"{len(answered)} answered; the agent received {received}; errors: {errors}")

        for i in range(COUNT):
            record = answered[f"b{i}"]
            self.assertEqual(record["status"]["statusCode"], 200, record)
            self.assertEqual(record["result"]["message"], f"{i}\n", record)
        self.assertIsNone(agent.proc.poll(), "the agent ended")
        failures = [line for line in agent.log_lines() if "start command task" in line]
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
