"""A burst of 1,000 commands sent at once, all in flight at the same time on their own threads:
every one is answered, none is lost, and no thread fails to start. On a 32-bit board the address
space holds only a few hundred threads of the default 8 MiB stack, so this is the test of the
command threads' stack budget there; scripts/test-armhf.sh runs it against the armhf build under
qemu-arm.

The commands are "docker" "rm" requests. The agent runs at most KORVANE_WORKER_MAX_RUNNING workers
(here 4) and a command past the bound waits for a free one. A daemon of our own on a Unix socket
holds the first four commands' container listings until the test releases them, so every other
command's thread waits for a worker, all at the same moment, until its wait ends
(KORVANE_WORKER_WAIT_SECONDS, here 30) and it is answered with that failure; then the four are
answered. Only the four start a program: Debian 12's qemu-user (7.2) runs the C library's spawn as
a fork of the whole emulator, and among a thousand threads that fork now and then hangs before
its exec, whatever the agent does.

Not named test_*.py: the suite's other builds run the 300-command test of test_mqtt.py, and a
64-bit address space shows nothing more with 1,000.
"""
import asyncio
import json
import os
import threading
import time
import unittest

from harness import Workspace, wait_until

COUNT = int(os.environ.get("KORVANE_BURST_COUNT", "1000"))
HELD = 4
WAIT_SECONDS = int(os.environ.get("KORVANE_BURST_WAIT", "30"))
# Not a timing test: the bound only turns a hang into a failure on a slow, loaded machine.
DEADLINE_SECONDS = int(os.environ.get("KORVANE_BURST_DEADLINE", "600"))


class HoldingDaemon:
    """Answers every request with an empty container list once released."""

    def __init__(self, path):
        self.path = path
        self.open_now = 0
        self.released = None
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.released = asyncio.Event()
        server = self.loop.run_until_complete(asyncio.start_unix_server(self._serve, self.path, backlog=4096))
        self.server = server
        self.ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            self.open_now += 1
            await self.released.wait()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 2\r\nConnection: close\r\n\r\n[]")
            await writer.drain()
            self.open_now -= 1
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def release(self):
        self.loop.call_soon_threadsafe(self.released.set)

    def stop(self):
        self.release()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


class CommandBurst(unittest.TestCase):
    def test_burst_of_concurrent_commands_all_answered(self):
        ws = Workspace(self, "korvane-burst-")
        daemon = HoldingDaemon(os.path.join(ws.dir, "docker.sock"))
        self.addCleanup(daemon.stop)
        broker = ws.mosquitto()
        agent = ws.agent(broker.url(), env={"DOCKER_HOST": "unix://" + daemon.path,
                                            "KORVANE_WORKER_MAX_RUNNING": str(HELD),
                                            "KORVANE_WORKER_WAIT_SECONDS": str(WAIT_SECONDS)})
        agent.start_subscribed(broker, timeout=120)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)

        def send(i):
            command = {"cmdType": "docker", "requestId": f"b{i}",
                       "cmdInfo": {"cmd": "rm", "image": "x", "name": f"c{i}", "options": {"ports": [], "env": {}}}}
            client.publish(agent.command_topic, json.dumps(command))
        for i in range(HELD):
            send(i)
        wait_until(lambda: daemon.open_now == HELD, 120, "the first commands' requests held by the daemon")
        for i in range(HELD, COUNT):
            send(i)

        answered = {}
        most_threads = 0
        end = time.time() + DEADLINE_SECONDS
        while len(answered) < COUNT and time.time() < end:
            most_threads = max(most_threads, threads_of(agent.proc.pid))
            if len(answered) == COUNT - HELD:
                daemon.release()
            try:
                record = json.loads(client.next_message(timeout=1)[1])
            except AssertionError:
                continue
            request_id = record["requestId"]
            self.assertNotIn(request_id, answered, "answered twice")
            answered[request_id] = record
        received = sum("Get command message" in line for line in agent.log_lines())
        errors = [line for line in agent.log_lines() if line.startswith("[ERROR]")][:20]
        self.assertEqual(len(answered), COUNT,
                         f"{len(answered)} answered; the agent received {received}; errors: {errors}")

        for i in range(COUNT):
            status = answered[f"b{i}"]["status"]
            if i < HELD:
                self.assertEqual(status, {"errMsg": "Not found container.", "statusCode": 404, "succeed": 0})
            else:
                self.assertEqual((status["statusCode"], status["succeed"]), (400, 0), status)
                self.assertIn(f"worker: all {HELD} workers busy for {WAIT_SECONDS} s", status["errMsg"])
        # Every command's thread was alive at the same moment, waiting for a worker.
        self.assertGreaterEqual(most_threads, COUNT)
        self.assertIsNone(agent.proc.poll(), "the agent ended")
        failures = [line for line in agent.log_lines() if "start command task" in line]
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
