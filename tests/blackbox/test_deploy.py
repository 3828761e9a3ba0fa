"""Application deployment over MQTT through the real broker: the archive comes from an HTTP server on
loopback (HTTPS with a CA of the test's own where the trust store is tested), the agent's systemctl
and journalctl are the tests' own fakes, which keep unit state in the workspace and answer as systemd
does where the agent reads them."""
import functools
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import unittest

from harness import Workspace, agent_sanitizer, stop_process, use_fake_systemd, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")

INSTALL = """#!/bin/bash
echo "installing $1"
printf '[Service]\\nExecStart=/bin/true\\nX-FakeMainPID=%s\\n' "${MAIN_PID:-4242}" > "$FAKE_SYSTEMD_UNIT_DIR/$1.service"
systemctl start "$1"
"""


class DeployOverMqtt(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.served = self.ws.path("served")
        os.makedirs(self.served)
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), self.served, self.ws.path("requests.log")],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ws.on_cleanup(lambda: stop_process(self.server))
        self.base = "http://127.0.0.1:%s" % self.server.stdout.readline().decode().strip()
        self.broker = self.ws.mosquitto()
        state = self.ws.path("systemd")
        os.makedirs(state)
        self.agent = self.ws.agent(self.broker.url("tcp"), asset="dev7")
        self.agent.env.update(PATH=os.path.join(FAKES, "units") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                              FAKE_SYSTEMD_STATE=state,
                              FAKE_SYSTEMD_UNIT_DIR=os.path.join(self.agent.dir, "units"))
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            self.agent.env.pop(name, None)
        self.agent.start_subscribed(self.broker)
        self.client = self.ws.mqtt_client(self.broker)
        self.client.subscribe(self.agent.result_topic)

    def serve_app(self, name, script):
        src = self.ws.path("src", name)
        os.makedirs(os.path.join(src, "myapp"))
        with open(os.path.join(src, "myapp", "install.sh"), "w") as f:
            f.write(script)
        with open(os.path.join(src, "myapp", "app.json"), "w") as f:
            f.write('{"port": 8080}')
        subprocess.run(["tar", "-czf", os.path.join(self.served, name), "myapp"], cwd=src, check=True)

    def deploy(self, name, app_name, request_id):
        command = {"cmdType": "deploy", "subCmdType": "install", "requestId": request_id, "assetCode": "dev7",
                   "cmdInfo": {"appName": app_name, "app": "myapp", "fileType": "tar.gz",
                               "fileUrl": self.base + "/files/" + name}}
        self.client.publish(self.agent.command_topic, json.dumps(command))

    def next_result(self):
        topic, payload = self.client.next_message(timeout=60)
        self.assertEqual(topic, self.agent.result_topic)
        return json.loads(payload)

    def test_a_deploy_is_answered_by_its_result_then_the_read_back(self):
        self.serve_app("myapp-1.2.tar.gz", INSTALL)
        self.deploy("myapp-1.2.tar.gz", "demo", "r-deploy")
        first = self.next_result()
        second = self.next_result()

        size = os.path.getsize(os.path.join(self.served, "myapp-1.2.tar.gz"))
        self.assertEqual(first["status"], {"errMsg": "", "statusCode": 200, "succeed": 1})
        result = first["result"]
        self.assertEqual((result["command"], result["subCommand"], result["appName"], result["message"]),
                         ("deploy", "deploy", "demo", "demo"))
        self.assertEqual((result["pid"], result["size"], result["appRepoPath"]), (4242, size, "myapp:myapp-1"))
        self.assertEqual((first["assetCode"], first["requestId"]), ("dev7", "r-deploy"))

        self.assertEqual((second["result"]["command"], second["result"]["subCommand"]), ("config", "get"))
        self.assertEqual(second["result"]["appName"], "demo")
        self.assertEqual(second["result"]["message"], {"app.json": {"port": 8080}})
        self.assertEqual(second["requestId"], "r-deploy")

        app_dir = os.path.join(self.agent.dir, "app")
        self.assertEqual(sorted(os.listdir(app_dir)), ["demo"])
        log = "\n".join(self.agent.log_lines())
        self.assertIn("Start Deploy:  " + os.path.join(app_dir, "demo", "install.sh"), log)
        self.assertIn("End Deploy..", log)

    def test_a_first_installation_is_on_the_disk_before_it_appears_and_its_rename_after(self):
        """Seen in the agent's and its workers' system calls (strace attached to the running agent):
        the unpack syncs the staging directory's file system, then the staged directory is renamed
        into place over nothing, then the root directory is synced. LeakSanitizer cannot run in a
        traced process, so an address-sanitizer build's workers are let go when they start: there only
        the agent's own calls are seen."""
        self.serve_app("synced-1.tar.gz", INSTALL)
        follow_workers = agent_sanitizer() != "address"
        trace, said = self.ws.path("trace.txt"), self.ws.path("strace-stderr.txt")
        with open(said, "w") as err:
            tracer = subprocess.Popen(["strace", "-f"] + ([] if follow_workers else ["--detach-on=execve"]) +
                                      ["-y", "-e", "trace=syncfs,renameat2,fsync", "-o", trace,
                                       "-p", str(self.agent.proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        self.ws.on_cleanup(lambda: stop_process(tracer))

        def attached():
            with open(said) as f:
                return f"Process {self.agent.proc.pid} attached" in f.read()
        wait_until(attached, 30, "strace attached to the agent")

        self.deploy("synced-1.tar.gz", "demo", "r-synced")
        self.assertEqual(self.next_result()["status"]["statusCode"], 200)
        self.next_result()
        app_dir = os.path.join(self.agent.dir, "app")
        staging = os.path.join(app_dir, ".korvane-staging-demo")
        stop_process(tracer)
        with open(trace) as f:
            calls = f.read().splitlines()

        def first(text):
            found = [i for i, call in enumerate(calls) if text in call]
            self.assertTrue(found, f"no call with {text!r} in:\n" + "\n".join(calls))
            return found[0]
        renamed = first(f"<{staging}>, \"myapp\", ")
        self.assertIn(f"<{app_dir}>, \"demo\", RENAME_NOREPLACE) = 0", calls[renamed])
        if follow_workers:
            self.assertLess(first(f"syncfs(4<{staging}>) = 0"), renamed)
        self.assertTrue(any("fsync(" in call and f"<{app_dir}>) = 0" in call for call in calls[renamed + 1:]),
                        "the root is not synced after the rename:\n" + "\n".join(calls))

    def test_a_failing_install_script_is_answered_once_with_its_output(self):
        self.serve_app("broken-2.tar.gz", "#!/bin/bash\necho 'about to fail'\necho 'no such package' >&2\nexit 7\n")
        self.deploy("broken-2.tar.gz", "broken", "r-fail")
        result = self.next_result()
        self.assertEqual(result["status"], {"errMsg": "about to fail\nno such package\n", "statusCode": 400,
                                            "succeed": 0})
        self.assertEqual((result["result"]["pid"], result["result"]["size"], result["result"]["message"]),
                         (-1, -1, ""))
        self.assertEqual(result["result"]["appRepoPath"], "myapp:broken-2")
        self.assertEqual(self.client.results_before_marker(self.agent.command_topic), [])
        self.assertTrue(any("Fail deploy:  exit status 7" in line for line in self.agent.log_lines()))


class HttpsDownloads(unittest.TestCase):
    """An https:// archive is checked against the trust store the MQTT TLS connection uses: the
    system's, or the CA file and directory that SSL_CERT_FILE and SSL_CERT_DIR name."""

    def setUp(self):
        self.ws = Workspace(self)
        certs = self.ws.certificates()
        self.ca_file = certs.ca
        self.ca_dir = self.ws.path("ca-dir")
        os.makedirs(self.ca_dir)
        shutil.copy(certs.ca, self.ca_dir)
        subprocess.run(["openssl", "rehash", self.ca_dir], check=True, capture_output=True, timeout=60)
        served = self.ws.path("served")
        src = self.ws.path("src")
        os.makedirs(os.path.join(src, "myapp"))
        os.makedirs(served)
        with open(os.path.join(src, "myapp", "install.sh"), "w") as f:
            f.write(INSTALL)
        subprocess.run(["tar", "-czf", os.path.join(served, "myapp-1.tar.gz"), "myapp"], cwd=src, check=True)
        handler = functools.partial(_QuietFiles, directory=served)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.cert, certs.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.ws.on_cleanup(server.server_close)
        self.ws.on_cleanup(server.shutdown)
        self.url = "https://127.0.0.1:%d/myapp-1.tar.gz" % server.server_address[1]
        self.broker = self.ws.mosquitto()

    def deploy_with(self, asset, env):
        agent = self.ws.agent(self.broker.url(), asset=asset, env=env)
        use_fake_systemd(agent)
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            agent.env.pop(name, None)
        agent.start_subscribed(self.broker)
        client = self.ws.mqtt_client(self.broker)
        client.subscribe(agent.result_topic)
        client.publish(agent.command_topic, json.dumps(
            {"cmdType": "deploy", "requestId": asset, "cmdInfo": {"appName": "demo", "app": "myapp",
                                                                  "fileType": "tar.gz", "fileUrl": self.url}}))
        return json.loads(client.next_message(timeout=60)[1])

    def test_the_ca_named_by_ssl_cert_file_or_dir_is_trusted(self):
        cases = [("tls-none", {}, 400), ("tls-file", {"SSL_CERT_FILE": self.ca_file}, 200),
                 ("tls-dir", {"SSL_CERT_DIR": self.ca_dir}, 200)]
        for asset, env, status in cases:
            with self.subTest(asset):
                result = self.deploy_with(asset, env)
                self.assertEqual(result["status"]["statusCode"], status, result)
                if status == 400:
                    self.assertIn("SSL certificate problem", result["status"]["errMsg"])
                else:
                    self.assertEqual(result["result"]["size"], os.path.getsize(
                        os.path.join(self.ws.path("served"), "myapp-1.tar.gz")))


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main()
