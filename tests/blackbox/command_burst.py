"""A burst of 1,000 commands sent at once, all in flight at the same time on their own threads:
every one is answered, none is lost, and no thread fails to start. On a 32-bit board the address
space holds only a few hundred threads of the default 8 MiB stack, so this is the test of the
command threads' stack budget there; scripts/test-armhf.sh runs it against the armhf build under
qemu-arm.

The commands are "docker" "rm" requests to a daemon of our own on a Unix socket that holds every
container listing for a while before answering with none: each command's thread stays blocked in
its request until all of them have arrived, and the daemon counts how many it held at once.
Commands that start programs would not do here: Debian 12's qemu-user (7.2) runs the C library's
spawn as a fork of the whole emulator, and among a thousand threads that fork now and then hangs
before its exec, whatever the agent does.

Not named test_*.py: the suite's other builds run the 300-command test of test_mqtt.py, and a
64-bit address space shows nothing more with 1,000.
"""
import asyncio
import json
import os
import threading
import time
import unittest

from harness import Workspace

COUNT = int(os.environ.get("KORVANE_BURST_COUNT", "1000"))
HOLD_SECONDS = float(os.environ.get("KORVANE_BURST_HOLD", "10"))
# Not a timing test: the bound only turns a hang into a failure on a slow, loaded machine.
DEADLINE_SECONDS = int(os.environ.get("KORVANE_BURST_DEADLINE", "600"))


class HoldingDaemon:
    """Answers every request with an empty container list, once it has held it HOLD_SECONDS
    after the last request arrived, so that all requests of a burst are open together."""

    def __init__(self, path):
        self.path = path
        self.open_now = 0
        self.most_open = 0
        self.served = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.last_arrival = time.monotonic()
        server = self.loop.run_until_complete(asyncio.start_unix_server(self._serve, self.path, backlog=4096))
        self.server = server
        self.ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            self.open_now += 1
            self.most_open = max(self.most_open, self.open_now)
            self.last_arrival = time.monotonic()
            while time.monotonic() - self.last_arrival < HOLD_SECONDS:
                await asyncio.sleep(0.2)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 2\r\nConnection: close\r\n\r\n[]")
            await writer.drain()
            self.served += 1
            self.open_now -= 1
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class CommandBurst(unittest.TestCase):
    def test_burst_of_concurrent_commands_all_answered(self):
        ws = Workspace(self, "korvane-burst-")
        daemon = HoldingDaemon(os.path.join(ws.dir, "docker.sock"))
        self.addCleanup(daemon.stop)
        broker = ws.mosquitto()
        agent = ws.agent(broker.url(), env={"DOCKER_HOST": "unix://" + daemon.path}).start_subscribed(
            broker, timeout=120)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        for i in range(COUNT):
            command = {"cmdType": "docker", "requestId": f"b{i}",
                       "cmdInfo": {"cmd": "rm", "image": "x", "name": f"c{i}", "options": {"ports": [], "env": {}}}}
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
            self.assertEqual(record["status"], {"errMsg": "Not found container.", "statusCode": 404, "succeed": 0},
                             record)
        # Every command's thread was blocked in its request at the same moment.
        self.assertEqual(daemon.most_open, COUNT)
        self.assertIsNone(agent.proc.poll(), "the agent ended")
        failures = [line for line in agent.log_lines() if "start command task" in line]
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
