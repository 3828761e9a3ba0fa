"""Faults around an application install and a configuration change: an HTTP server that stalls
or drops the connection half way, a full file system (a small tmpfs as the application root)
during the download, the unpack and a configuration write, an agent killed during an unpack, and
two deployments that name the same archive file at once, and the worker that downloads and unpacks
killed or over its limits. Each is answered with a result that
says what happened; nothing of the application is left installed half way and no configuration
file is damaged.

The agent gives a download up after KORVANE_DOWNLOAD_STALL_SECONDS without a byte (60 s unless
set); the tests set 3 s."""
import errno
import http.server
import json
import os
import signal
import subprocess
import threading
import time
import unittest

from harness import Workspace, agent_sanitizer, kill_hard, mount_tmpfs, use_fake_systemd, wait_until

STALL_SECONDS = 3
INSTALL = """#!/bin/bash
printf '[Service]\\nExecStart=/bin/true\\n' > "$FAKE_SYSTEMD_UNIT_DIR/$1.service"
systemctl start "$1"
"""


class FaultyServer:
    """Serves archives from a directory, and misbehaves on request:

    /files/NAME        the file, 200
    /half/NAME         the head with the full length, half the body, then the connection closes
    /stall-head/NAME   takes the request and answers nothing
    /stall-body/NAME   the head with the full length and 64 KiB of the body, then nothing
    /slow/NAME         the file, 200, in 32 KiB pieces 20 ms apart
    """

    def __init__(self, ws, root):
        self.release = threading.Event()
        self.requests = []
        release, requests = self.release, self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                requests.append(self.path)
                kind, _, name = self.path.lstrip("/").partition("/")
                try:
                    with open(os.path.join(root, name), "rb") as f:
                        body = f.read()
                except OSError:
                    self.send_error(404)
                    return
                if kind == "stall-head":
                    release.wait(120)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if kind == "files":
                    self.wfile.write(body)
                elif kind == "half":
                    self.wfile.write(body[:len(body) // 2])
                    self.close_connection = True
                elif kind == "stall-body":
                    self.wfile.write(body[:65536])
                    self.wfile.flush()
                    release.wait(120)
                elif kind == "slow":
                    for at in range(0, len(body), 32768):
                        self.wfile.write(body[at:at + 32768])
                        self.wfile.flush()
                        time.sleep(0.02)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        ws.on_cleanup(self.close)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class FaultTest(unittest.TestCase):
    def setUp(self):
        if agent_sanitizer() == "thread":
            self.skipTest("install faults run in the plain and address-sanitizer builds")
        self.ws = Workspace(self, "korvane-faults-")
        self.broker = self.ws.mosquitto()
        self.agent = self.ws.agent(self.broker.url(), asset="dev5",
                                   env={"KORVANE_DOWNLOAD_STALL_SECONDS": str(STALL_SECONDS)})
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            self.agent.env.pop(name, None)
        self.systemd_state = use_fake_systemd(self.agent)
        self.app_root = os.path.join(self.agent.dir, "app")
        self.served = self.ws.path("served")
        os.makedirs(self.served)

    def start(self):
        self.agent.start_subscribed(self.broker)
        self.client = self.ws.mqtt_client(self.broker)
        self.client.subscribe(self.agent.result_topic)

    def send(self, envelope):
        self.client.publish(self.agent.command_topic, json.dumps(envelope))

    def deploy(self, url, request_id, app_name="demo"):
        self.send({"cmdType": "deploy", "subCmdType": "install", "requestId": request_id,
                   "cmdInfo": {"appName": app_name, "app": "myapp", "fileType": "tar.gz", "fileUrl": url}})

    def results(self, count, timeout):
        """count results by request id; each id at most once (a failed install has no read-back)."""
        got = {}
        end = time.time() + timeout
        while len(got) < count:
            record = json.loads(self.client.next_message(max(0.1, end - time.time()))[1])
            self.assertNotIn(record["requestId"], got, record)
            got[record["requestId"]] = record
        return got

    def make_archive(self, name, blob_command, served=None):
        """served/name: myapp/install.sh first, then myapp/blob made by blob_command (sh); the
        blob's path is returned."""
        served = served or self.served
        src = self.ws.path("src", os.path.basename(served), name)
        os.makedirs(os.path.join(src, "myapp"))
        with open(os.path.join(src, "myapp", "install.sh"), "w") as f:
            f.write(INSTALL)
        subprocess.run(["sh", "-c", blob_command + " > myapp/blob"], cwd=src, check=True, timeout=120)
        subprocess.run(["tar", "-czf", os.path.join(served, name), "myapp/install.sh", "myapp/blob"],
                       cwd=src, check=True, timeout=120)
        return os.path.join(src, "myapp", "blob")

    def assertFailed(self, record, *texts):
        self.assertEqual((record["status"]["statusCode"], record["status"]["succeed"]), (400, 0), record)
        for text in texts:
            self.assertIn(text, record["status"]["errMsg"])
        self.assertEqual((record["result"]["pid"], record["result"]["size"]), (-1, -1))

    def assertNothingInstalled(self):
        self.assertEqual(sorted(os.listdir(self.app_root)), [])
        self.assertEqual(os.listdir(os.path.join(self.agent.dir, "units")), [])
        self.assertFalse(os.path.exists(os.path.join(self.systemd_state, "calls")))  # no systemctl at all


class Downloads(FaultTest):
    def test_stalled_and_dropped_transfers_fail_and_leave_nothing(self):
        self.make_archive("myapp-1.tar.gz", "head -c 1000000 /dev/urandom")
        server = FaultyServer(self.ws, self.served)
        self.start()
        cases = {"stall-head": "Operation too slow", "stall-body": "body ended early",
                 "half": "body ended early"}
        started = time.time()
        for kind in cases:
            self.deploy(f"{server.base}/{kind}/myapp-1.tar.gz", kind, app_name=f"demo-{kind}")
        results = self.results(len(cases), timeout=STALL_SECONDS + 30)
        self.assertLess(time.time() - started, STALL_SECONDS + 20)
        for kind, text in cases.items():
            with self.subTest(kind=kind):
                self.assertFailed(results[kind], text)
                self.assertEqual(results[kind]["result"]["appRepoPath"], "myapp:myapp-1")
        self.assertNothingInstalled()

        # The agent serves the next install from a server that behaves.
        self.deploy(f"{server.base}/files/myapp-1.tar.gz", "good")
        first, read_back = (json.loads(self.client.next_message(30)[1]) for _ in range(2))
        self.assertEqual(first["status"]["statusCode"], 200, first)
        self.assertEqual(read_back["result"]["subCommand"], "get")
        self.assertEqual(sorted(os.listdir(self.app_root)), ["demo"])
        self.assertIsNone(self.agent.proc.poll())


class KilledAndConcurrentInstalls(FaultTest):
    def test_an_install_killed_during_its_unpack_leaves_nothing_that_counts_as_installed(self):
        # install.sh comes first; the blob, a few hundred KiB compressed, keeps the unpack busy
        # writing long enough for the kill to land in the middle of it.
        full = 200_000_000
        self.make_archive("big-1.tar.gz", f"head -c {full} /dev/zero")
        server = FaultyServer(self.ws, self.served)
        self.start()
        self.deploy(f"{server.base}/files/big-1.tar.gz", "killed")
        wait_until(lambda: self.below_root("install.sh"), 60, "install.sh unpacked below the root")
        kill_hard(self.agent.proc)
        blobs = self.below_root("blob")
        self.assertTrue(blobs and os.path.getsize(blobs[0]) < full, "the unpack had ended before the kill")
        self.assertNotIn("demo", os.listdir(self.app_root))

        # Started again, the agent installs the same application whole.
        self.agent.start_subscribed(self.broker)
        self.deploy(f"{server.base}/files/big-1.tar.gz", "again")
        first, read_back = (json.loads(self.client.next_message(120)[1]) for _ in range(2))
        self.assertEqual(first["status"]["statusCode"], 200, first)
        self.assertEqual(read_back["result"]["subCommand"], "get")
        self.assertEqual(sorted(os.listdir(self.app_root)), ["demo"])
        self.assertEqual(os.path.getsize(os.path.join(self.app_root, "demo", "blob")), full)

    def test_two_deployments_of_one_archive_name_from_two_servers_both_install_their_own(self):
        # Both servers trickle their archive, so the two transfers overlap.
        blobs, servers = {}, {}
        for which in ("one", "two"):
            served = self.ws.path("served-" + which)
            os.makedirs(served)
            blobs[which] = self.make_archive("same-1.tar.gz", f"(echo {which}; head -c 1000000 /dev/urandom)", served)
            servers[which] = FaultyServer(self.ws, served)
        self.start()
        for which, server in servers.items():
            self.deploy(f"{server.base}/slow/same-1.tar.gz", which, app_name=which)
        records = {}

        def answered(which):  # a success has its read-back after its result, a failure none
            got = records.get(which, [])
            return len(got) == 2 or (len(got) == 1 and got[0]["status"]["statusCode"] != 200)
        while not all(answered(which) for which in servers):
            record = json.loads(self.client.next_message(60)[1])
            records.setdefault(record["requestId"], []).append(record)
        for which in servers:
            with self.subTest(which):
                first = records[which][0]
                self.assertEqual(first["status"]["statusCode"], 200, first)
                self.assertEqual(first["result"]["size"],
                                 os.path.getsize(os.path.join(self.ws.path("served-" + which), "same-1.tar.gz")))
                with open(os.path.join(self.app_root, which, "blob"), "rb") as got, open(blobs[which], "rb") as sent:
                    self.assertTrue(got.read() == sent.read(), f"{which}'s blob differs from what its server sent")
        self.assertEqual(sorted(os.listdir(self.app_root)), ["one", "two"])

    def below_root(self, name):
        """Every file called name anywhere below the application root, hidden directories too."""
        return [os.path.join(top, name) for top, _, files in os.walk(self.app_root) if name in files]


def worker_children(agent_pid, operation):
    """PIDs of the agent's workers running operation ("http", "unpack")."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == agent_pid and argv[0].endswith(b"korvane-worker") and operation.encode() in argv:
            found.append(int(entry))
    return found


def mapped_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split()[5] for line in f if len(line.split()) > 5}


class Worker(FaultTest):
    """Downloads and unpacks run in the agent's worker: one that dies fails its command alone."""

    def kill_worker(self, operation, sign, what):
        """Waits for sign() while the agent's worker for operation runs, then kills that worker."""
        found = []

        def running():
            found[:] = worker_children(self.agent.proc.pid, operation)
            return found and sign()
        wait_until(running, 60, what)
        for pid in found:
            os.kill(pid, signal.SIGKILL)

    def test_a_worker_killed_mid_download_or_mid_unpack_fails_its_command_and_the_agent_goes_on(self):
        full = 200_000_000
        self.make_archive("big-1.tar.gz", f"head -c {full} /dev/zero")
        self.make_archive("slow-1.tar.gz", "head -c 8000000 /dev/urandom")
        server = FaultyServer(self.ws, self.served)
        self.start()

        self.deploy(f"{server.base}/slow/slow-1.tar.gz", "download")
        archive = os.path.join(self.app_root, ".korvane-download-slow-1.tar.gz")
        self.kill_worker("http", lambda: os.path.exists(archive) and os.path.getsize(archive) > 0,
                         "the download under way")
        self.assertFailed(self.results(1, 30)["download"], "worker: signal: killed")

        self.deploy(f"{server.base}/files/big-1.tar.gz", "unpack")
        self.kill_worker("unpack", lambda: self.below_root("install.sh"), "the unpack under way")
        record = self.results(1, 60)["unpack"]
        self.assertFailed(record, "unpack big-1.tar.gz: worker: signal: killed")
        self.assertNothingInstalled()

        self.send({"cmdType": "bash", "requestId": "after", "cmdInfo": {"cmd": "echo still here"}})
        self.assertEqual(self.results(1, 30)["after"]["result"]["message"], "still here\n")
        # The agent itself never loads the libraries of the worker's work.
        heavy = [name for name in mapped_objects(self.agent.proc.pid)
                 if any(lib in name for lib in ("libcurl", "libarchive", "libsnappy", "libnghttp", "libgnutls"))]
        self.assertEqual(heavy, [])

    def test_a_worker_over_its_file_size_limit_fails_the_install_clearly(self):
        self.agent.env["KORVANE_WORKER_MAX_FILE_BYTES"] = "1000000"
        self.make_archive("large-1.tar.gz", "head -c 2000000 /dev/zero")
        self.make_archive("small-1.tar.gz", "head -c 1000 /dev/zero")
        server = FaultyServer(self.ws, self.served)
        self.start()
        self.deploy(f"{server.base}/files/large-1.tar.gz", "large", app_name="large")
        self.assertFailed(self.results(1, 60)["large"], "unpack large-1.tar.gz: worker: signal: file size limit exceeded")
        self.deploy(f"{server.base}/files/small-1.tar.gz", "small", app_name="small")
        first, read_back = (json.loads(self.client.next_message(30)[1]) for _ in range(2))
        self.assertEqual(first["status"]["statusCode"], 200, first)
        self.assertEqual(sorted(os.listdir(self.app_root)), ["small"])

    def below_root(self, name):
        return [os.path.join(top, name) for top, _, files in os.walk(self.app_root) if name in files]


class FullFileSystem(FaultTest):
    def setUp(self):
        super().setUp()
        mount_tmpfs(self.ws, self.app_root, "2m")

    def test_install_that_does_not_fit_leaves_nothing(self):
        # 3 MB of noise does not fit as a download: refused on its length before its body; 3 MB of
        # zeros downloads in a few KiB and fills the disk while it is unpacked, after install.sh
        # is already there.
        self.make_archive("noise-1.tar.gz", "head -c 3000000 /dev/urandom")
        self.make_archive("zeros-1.tar.gz", "head -c 3000000 /dev/zero")
        server = FaultyServer(self.ws, self.served)
        self.start()
        expected = {"noise-1.tar.gz": f"download noise-1.tar.gz: not enough space on {self.app_root}: ",
                    "zeros-1.tar.gz": "no space left on device"}
        for name, text in expected.items():
            with self.subTest(archive=name):
                self.deploy(f"{server.base}/files/{name}", name)
                record = self.results(1, timeout=30)[name]
                self.assertFailed(record, text)
                self.assertEqual(record["result"]["appRepoPath"], "myapp:" + name.split(".")[0])
                self.assertNothingInstalled()
        log = "\n".join(self.agent.log_lines())
        self.assertIn("Unzip error: ", log)
        self.assertIsNone(self.agent.proc.poll())

    def test_configuration_write_that_does_not_fit_leaves_the_file_as_it_was(self):
        app = os.path.join(self.app_root, "cam")
        os.makedirs(app)
        config = os.path.join(app, "model.json")
        original = '{"threshold": 0.5, "notes": "x"}'
        with open(config, "w") as f:
            f.write(original)
        filler = self.fill(os.path.join(self.app_root, "filler"))
        self.start()
        change = {"cmd": "json", "appName": "cam", "fileName": "model.json",
                  "parameter": {"notes": "n" * 200000, "threshold": 0.7}}
        self.send({"cmdType": "config", "requestId": "full", "cmdInfo": change})
        outcome, read_back = (json.loads(self.client.next_message(30)[1]) for _ in range(2))
        self.assertEqual(outcome["status"]["statusCode"], 400, outcome)
        self.assertIn("no space left on device", outcome["status"]["errMsg"])
        self.assertEqual(read_back["result"]["message"], {"model.json": {"notes": "x", "threshold": 0.5}})
        with open(config) as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(sorted(os.listdir(app)), ["model.json"])  # no temporary file left behind

        # Once there is room again the same change goes through.
        os.remove(filler)
        self.send({"cmdType": "config", "requestId": "room", "cmdInfo": change})
        outcome, _ = (json.loads(self.client.next_message(30)[1]) for _ in range(2))
        self.assertEqual(outcome["status"]["statusCode"], 200, outcome)
        with open(config) as f:
            self.assertEqual(json.load(f), {"notes": "n" * 200000, "threshold": 0.7})

    @staticmethod
    def fill(path):
        """Fills the file system with one file; returns its path."""
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 65536)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        return path


if __name__ == "__main__":
    unittest.main()
