"""The agent with its application root on a full file system (a small tmpfs the test mounts):
shell commands are still answered, a configuration change and a deployment fail with their own
errors and leave what was there as it was, an upgrade that does not fit takes back what it wrote,
and once space is freed everything works again without a restart.

The tmpfs is 4 MiB, so the download reserve is its default: 5 % of it, 209715 bytes."""
import json
import os
import re
import unittest

import test_faults_deploy as faults
from harness import mount_tmpfs, wait_until

TMPFS_BYTES = 4 << 20
RESERVE = TMPFS_BYTES // 20


class FullDisk(faults.FaultTest):
    def setUp(self):
        super().setUp()
        mount_tmpfs(self.ws, self.app_root, "4m")

    def deploy_app(self, server, archive, request_id, app, app_name, route="files"):
        self.send({"cmdType": "deploy", "requestId": request_id,
                   "cmdInfo": {"appName": app_name, "app": app, "fileType": "tar.gz",
                               "fileUrl": f"{server.base}/{route}/{archive}"}})

    def answered(self, request_id, timeout=60):
        """The result of request_id and, after a success, its read-back."""
        record = self.results(1, timeout)[request_id]
        if record["status"]["statusCode"] == 200:
            json.loads(self.client.next_message(30)[1])
        return record

    def change_config(self, request_id):
        self.send({"cmdType": "config", "requestId": request_id,
                   "cmdInfo": {"cmd": "json", "appName": "demo", "fileName": "model.json",
                               "parameter": {"notes": "n" * 100000}}})
        outcome, _ = (json.loads(self.client.next_message(30)[1]) for _ in range(2))
        return outcome

    def free_bytes(self):
        st = os.statvfs(self.app_root)
        return st.f_bavail * st.f_frsize

    def test_a_full_application_root_fails_writes_cleanly_and_recovers_once_freed(self):
        self.make_archive("demo-1.tar.gz", "echo small")
        # The upgrade: a few KiB to download, 5 MB once unpacked, below the installed directory.
        src = self.ws.path("src", "upgrade")
        os.makedirs(os.path.join(src, "demo"))
        with open(os.path.join(src, "demo", "big"), "wb") as f:
            f.write(b"\0" * 5_000_000)
        faults.subprocess.run(["tar", "-czf", os.path.join(self.served, "demo-2.tar.gz"), "demo/big"],
                              cwd=src, check=True, timeout=60)
        self.make_archive("second-1.tar.gz", "head -c 300000 /dev/urandom")
        server = faults.FaultyServer(self.ws, self.served)
        self.start()

        self.deploy_app(server, "demo-1.tar.gz", "install", "myapp", "demo")
        self.assertEqual(self.answered("install")["status"]["statusCode"], 200)
        config = os.path.join(self.app_root, "demo", "model.json")
        with open(config, "w") as f:
            f.write('{"notes": "x"}')

        # An upgrade whose new file does not fit: the unpack's failure, and nothing of it left.
        free_before = self.free_bytes()
        self.deploy_app(server, "demo-2.tar.gz", "upgrade", "demo", "demo")
        self.assertFailed(self.answered("upgrade"), "unpack demo-2.tar.gz: ", "no space left on device")
        self.assertEqual(sorted(os.listdir(os.path.join(self.app_root, "demo"))), ["blob", "install.sh", "model.json"])
        self.assertGreaterEqual(self.free_bytes(), free_before - 64 * 1024)

        filler = faults.FullFileSystem.fill(os.path.join(self.app_root, "filler"))
        self.send({"cmdType": "bash", "requestId": "shell", "cmdInfo": {"cmd": "echo still here"}})
        self.assertEqual(self.results(1, 30)["shell"]["result"]["message"], "still here\n")

        outcome = self.change_config("config-full")
        self.assertEqual(outcome["status"]["statusCode"], 400, outcome)
        self.assertIn("no space left on device", outcome["status"]["errMsg"])
        with open(config) as f:
            self.assertEqual(f.read(), '{"notes": "x"}')

        self.deploy_app(server, "second-1.tar.gz", "deploy-full", "myapp", "second")
        record = self.answered("deploy-full")
        self.assertFailed(record)
        size = os.path.getsize(os.path.join(self.served, "second-1.tar.gz"))
        self.assertRegex(record["status"]["errMsg"],
                         "^download second-1.tar.gz: not enough space on " + re.escape(self.app_root) +
                         f": {size} bytes needed, [0-9]+ free, {RESERVE} kept in reserve$")
        self.assertEqual(sorted(os.listdir(self.app_root)), ["demo", "filler"])

        # Space freed: the same commands go through, with the same agent.
        os.remove(filler)
        self.assertEqual(self.change_config("config-room")["status"]["statusCode"], 200)
        self.deploy_app(server, "second-1.tar.gz", "deploy-room", "myapp", "second")
        self.assertEqual(self.answered("deploy-room")["status"]["statusCode"], 200)
        self.assertEqual(sorted(os.listdir(self.app_root)), ["demo", "second"])
        self.assertIsNone(self.agent.proc.poll())

    def test_a_download_takes_its_length_on_the_disk_before_its_body_and_leaves_nothing(self):
        self.make_archive("held-1.tar.gz", "head -c 1000000 /dev/urandom")
        size = os.path.getsize(os.path.join(self.served, "held-1.tar.gz"))
        server = faults.FaultyServer(self.ws, self.served)
        self.start()
        # The server sends the head and 64 KiB of the body, then holds the rest back.
        self.deploy_app(server, "held-1.tar.gz", "held", "myapp", "held", route="stall-body")
        download = os.path.join(self.app_root, ".korvane-download-held-1.tar.gz")
        wait_until(lambda: os.path.exists(download) and os.stat(download).st_blocks * 512 >= size, 30,
                   "the whole announced length taken on the disk while the body is held back")
        self.assertFailed(self.answered("held"), "body ended early")
        self.assertEqual(os.listdir(self.app_root), [])


if __name__ == "__main__":
    unittest.main()
