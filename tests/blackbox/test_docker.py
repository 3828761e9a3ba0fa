"""The "docker" commands against a real dockerd.

A private dockerd runs in a network namespace of the test's own (its bridge, NAT rules and
published ports stay in there), with a local registry in the same namespace that holds an image
made from busybox: team/model:2, whose default command serves /www on port 80 and leaves on
SIGTERM, and team/broken:1, whose layer the registry has lost. The daemon starts once for the
class; each test removes what it made.

Most envelopes go through Control in docker_command_driver (KORVANE_DOCKER_DRIVER), all envelopes
of one call on threads of their own over one shared client, as command tasks run them; that keeps
each case to one short process and shows the operations' standard output apart. One test sends
its commands to the agent itself (KORVANE_BIN) over a real broker.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import Workspace

DRIVER = os.environ.get("KORVANE_DOCKER_DRIVER", "build/tests/docker_command_driver")
DOCKER_CLI = "/usr/bin/docker"  # Debian's client, whatever else is on PATH
WWW_TEXT = "model ok\n"
IMAGE_CMD = '["/bin/sh","-c","trap \\"exit 0\\" TERM; httpd -f -p 80 -h /www & wait"]'


# Fetches a URL without any proxy and prints the body; exit status 1 when nothing answers.
FETCH = """import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
request = urllib.request.Request(sys.argv[1], headers=dict(h.split(": ", 1) for h in sys.argv[2:]))
try:
    sys.stdout.write(opener.open(request, timeout=2).read().decode())
except OSError as e:
    sys.exit(str(e))
"""


def run(cmd, timeout=60, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def wait_until(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def unix_get(path, target, timeout=2):
    """GET over a Unix socket; the status line, or None when nothing answers."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(f"GET {target} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
            return s.recv(4096).decode(errors="replace").split("\r\n", 1)[0]
    except OSError:
        return None


def needs_loader(path):
    """Whether the ELF executable at path names a program interpreter (PT_INTERP): a dynamically
    linked program, which runs only beside its shared libraries."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF":
            return True
        wide, order = header[4] == 2, "little" if header[5] == 1 else "big"
        field = lambda at, size: int.from_bytes(header[at:at + size], order)
        table, entry_size, count = (field(32, 8), field(54, 2), field(56, 2)) if wide else \
            (field(28, 4), field(42, 2), field(44, 2))
        f.seek(table)
        entries = f.read(entry_size * count)
    PT_INTERP = 3
    return any(int.from_bytes(entries[i:i + 4], order) == PT_INTERP for i in range(0, len(entries), entry_size))


class PrivateDockerd:
    """dockerd, its registry and its certificates, in a namespace and a directory of their own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-dockerd-")
        self.ns = "korvane-" + uuid.uuid4().hex[:10]
        self.ns_path = f"/run/netns/{self.ns}"
        self.socket = os.path.join(self.dir, "docker.sock")
        self.tls_port = random.randint(20000, 29999)       # the namespace is empty: nothing else binds
        self.registry_port = random.randint(30000, 39999)
        self.registry = f"127.0.0.1:{self.registry_port}"
        self.procs = []
        self.ns_made = False

    # --- start -------------------------------------------------------------------------------
    def start(self):
        missing = [p for p in ("dockerd", "docker-registry", "nsenter", "ip", "openssl", "busybox")
                   if not shutil.which(p)] + ([] if os.path.exists(DOCKER_CLI) else [DOCKER_CLI])
        if missing:
            raise unittest.SkipTest("dockerd cannot run here: missing " + ", ".join(missing))
        if os.geteuid() != 0:
            raise unittest.SkipTest("dockerd cannot run here: a private daemon needs root")
        busybox = os.path.realpath(shutil.which("busybox"))
        if needs_loader(busybox):
            # The image holds busybox alone: without its libraries its httpd never starts, and
            # every test would wait out its deadline for an answer that cannot come.
            raise AssertionError(f"{busybox} is dynamically linked (another package replaced busybox-static): "
                                 "the test image needs the static build; apt-get install busybox-static")
        self._make_namespace()
        self._make_certificates()
        self._start_dockerd()
        self._start_registry()
        self._push_images()

    def _make_namespace(self):
        if run(["ip", "netns", "add", self.ns]).returncode != 0:
            raise unittest.SkipTest("dockerd cannot run here: cannot make a network namespace")
        self.ns_made = True
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True, timeout=10)

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True, timeout=60)

    def _sign(self, name, ca, ext):
        with open(os.path.join(self.dir, name + ".ext"), "w") as f:
            f.write(ext)
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + "-key.pem", "-out", name + ".csr",
                      "-subj", "/CN=" + name)
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + "-key.pem",
                      "-CAcreateserial", "-out", name + "-cert.pem", "-days", "2", "-extfile", name + ".ext")

    def _make_certificates(self):
        for ca in ("ca", "otherca"):
            self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + "-key.pem",
                          "-out", ca + ".pem", "-days", "2", "-subj", "/CN=" + ca)
        self._sign("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        self._sign("client", "ca", "extendedKeyUsage=clientAuth\n")
        # DOCKER_CERT_PATH directories: the right CA, and one that did not sign the daemon.
        for name, ca in (("certs", "ca"), ("wrongca", "otherca")):
            d = os.path.join(self.dir, name)
            os.mkdir(d)
            shutil.copy(os.path.join(self.dir, ca + ".pem"), os.path.join(d, "ca.pem"))
            shutil.copy(os.path.join(self.dir, "client-cert.pem"), os.path.join(d, "cert.pem"))
            shutil.copy(os.path.join(self.dir, "client-key.pem"), os.path.join(d, "key.pem"))

    def _spawn(self, args, log):
        out = open(os.path.join(self.dir, log), "w")
        proc = subprocess.Popen(["nsenter", "--net=" + self.ns_path, *args], stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.procs.append(proc)
        return proc

    def _start_dockerd(self):
        d = self.dir
        self.dockerd = self._spawn(["dockerd", "--data-root", f"{d}/root", "--exec-root", f"{d}/exec",
                                    "--pidfile", f"{d}/dockerd.pid", "-H", f"unix://{self.socket}",
                                    "-H", f"tcp://127.0.0.1:{self.tls_port}", "--tlsverify",
                                    "--tlscacert", f"{d}/ca.pem", "--tlscert", f"{d}/server-cert.pem",
                                    "--tlskey", f"{d}/server-key.pem"], "dockerd.log")
        end = time.time() + 60
        while time.time() < end:
            if self.dockerd.poll() is not None:
                raise unittest.SkipTest("dockerd cannot run here: it exited at start:\n" + self.log_tail())
            if unix_get(self.socket, "/_ping") == "HTTP/1.0 200 OK":
                return
            time.sleep(0.2)
        raise AssertionError("dockerd did not answer /_ping within 60 s:\n" + self.log_tail())

    def _start_registry(self):
        conf = os.path.join(self.dir, "registry.yml")
        with open(conf, "w") as f:
            f.write(f"version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: {self.dir}/registry\n"
                    f"http:\n  addr: {self.registry}\n")
        self._spawn(["docker-registry", "serve", conf], "registry.log")
        wait_until(lambda: self.fetch(f"http://{self.registry}/v2/").returncode == 0, 20, "the registry")

    def _rootfs(self, extra_file):
        rootfs = os.path.join(self.dir, "rootfs")
        shutil.rmtree(rootfs, ignore_errors=True)
        os.makedirs(os.path.join(rootfs, "bin"))
        os.makedirs(os.path.join(rootfs, "www"))
        shutil.copy(shutil.which("busybox"), os.path.join(rootfs, "bin", "busybox"))
        for applet in run(["busybox", "--list"]).stdout.split():
            if applet != "busybox":
                os.symlink("busybox", os.path.join(rootfs, "bin", applet))
        with open(os.path.join(rootfs, "www", "index.html"), "w") as f:
            f.write(WWW_TEXT)
        with open(os.path.join(rootfs, "www", extra_file), "w") as f:
            f.write(extra_file)
        return rootfs

    def _import_and_push(self, repo, extra_file):
        tag = f"{self.registry}/{repo}"
        tar = subprocess.Popen(["tar", "-C", self._rootfs(extra_file), "-c", "."], stdout=subprocess.PIPE)
        imported = run([DOCKER_CLI, "-H", "unix://" + self.socket, "import", "--change", "CMD " + IMAGE_CMD,
                        "-", tag], stdin=tar.stdout)
        tar.stdout.close()
        tar.wait(30)
        if imported.returncode != 0:
            raise AssertionError("docker import failed: " + imported.stderr)
        for step in (["push", tag], ["rmi", tag]):
            done = self.docker(*step)
            if done.returncode != 0:
                raise AssertionError(f"docker {step[0]} failed: {done.stderr}")

    def _push_images(self):
        self._import_and_push("team/model:2", "model")
        self._import_and_push("team/broken:1", "broken")
        # Lose the broken image's layer: its pull then fails inside the progress stream.
        manifest = self.fetch(f"http://{self.registry}/v2/team/broken/manifests/1",
                              "Accept: application/vnd.docker.distribution.manifest.v2+json").stdout
        layer = json.loads(manifest)["layers"][0]["digest"].split(":", 1)[1]
        os.remove(f"{self.dir}/registry/docker/registry/v2/blobs/sha256/{layer[:2]}/{layer}/data")

    # --- use ---------------------------------------------------------------------------------
    def docker(self, *args, timeout=60):
        return run([DOCKER_CLI, "-H", "unix://" + self.socket, *args], timeout=timeout)

    def in_namespace(self, args, timeout=30, **kw):
        return run(["nsenter", "--net=" + self.ns_path, *args], timeout=timeout, **kw)

    def fetch(self, url, *headers):
        """GET from inside the namespace, where the registry and the published ports are."""
        return self.in_namespace(["/usr/bin/python3", "-c", FETCH, url, *headers])

    def log_tail(self):
        try:
            with open(os.path.join(self.dir, "dockerd.log")) as f:
                return "".join(f.readlines()[-20:])
        except OSError:
            return ""

    # --- stop --------------------------------------------------------------------------------
    def stop(self):
        if self.procs and self.dockerd.poll() is None:
            ids = self.docker("ps", "-aq").stdout.split()
            if ids:
                self.docker("rm", "-f", *ids)
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self._unmount_all()
        if self.ns_made:
            run(["ip", "netns", "del", self.ns])
        shutil.rmtree(self.dir, ignore_errors=True)

    def _unmount_all(self):
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f if line.split()[1].startswith(self.dir + "/")]
        for point in sorted(points, key=len, reverse=True):
            run(["umount", "-l", point])


class DockerCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(DRIVER, os.X_OK):
            raise AssertionError(f"no command driver at {DRIVER} (set KORVANE_DOCKER_DRIVER)")
        cls.daemon = PrivateDockerd()
        try:
            cls.daemon.start()
        except BaseException:
            cls.daemon.stop()
            raise
        cls.image = f"{cls.daemon.registry}/team/model:2"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    # --- helpers -----------------------------------------------------------------------------
    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION")}
        env.update(DOCKER_HOST="unix://" + self.daemon.socket, DOCKER_API_VERSION="1.41")
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def send(self, *payloads, env=None, in_namespace=False):
        """Runs docker envelopes at once; gives their results and the driver's standard output."""
        result_file = os.path.join(self.daemon.dir, "result-" + uuid.uuid4().hex + ".json")
        envelopes = [json.dumps({"cmdType": "docker", "requestId": f"req-{i}", "cmdInfo": p})
                     for i, p in enumerate(payloads)]
        cmd = [DRIVER, result_file, *envelopes]
        if in_namespace:
            cmd = ["nsenter", "--net=" + self.daemon.ns_path, *cmd]
        # Bytes: the progress stream's line ends must come through as the daemon wrote them.
        done = subprocess.run(cmd, capture_output=True, timeout=180, env=env or self.env())
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        with open(result_file) as f:
            results = json.load(f)
        os.remove(result_file)
        return results, done.stdout.decode()

    def run_payload(self, name, image=None, ports=(), env=None):
        return {"cmd": "run", "image": image or self.image, "name": name,
                "options": {"ports": list(ports), "env": env or {}}}

    @staticmethod
    def rm_payload(name):
        return {"cmd": "rm", "image": "x", "name": name, "options": {"ports": [], "env": {}}}

    def remove_later(self, *names):
        self.addCleanup(lambda: self.daemon.docker("rm", "-f", *names))

    def container_names(self):
        return self.daemon.docker("ps", "-a", "--format", "{{.Names}}").stdout.split()

    def assertResult(self, result, sub, name, message, err, status):
        self.assertEqual(result["assetCode"], "dev-1")
        self.assertEqual(result["result"]["command"], "docker")
        self.assertEqual(result["result"]["subCommand"], sub)
        self.assertEqual(result["result"]["appName"], name)
        self.assertEqual(result["result"]["message"], message)
        self.assertEqual((result["result"]["pid"], result["result"]["size"], result["result"]["appRepoPath"]),
                         (-1, -1, ""))
        self.assertEqual(result["status"], {"errMsg": err, "statusCode": status, "succeed": 0 if err else 1})

    def fetch_published(self, port):
        """The page behind a published host port, fetched from inside the daemon's namespace."""
        page = []

        def answered():
            got = self.daemon.fetch(f"http://127.0.0.1:{port}/")
            page.append(got.stdout)
            return got.returncode == 0

        wait_until(answered, 15, f"an answer on published port {port}")
        return page[-1]

    # --- tests -------------------------------------------------------------------------------
    def test_run_publishes_ports_and_environment_then_rm_removes_it(self):
        port = random.randint(40000, 49999)
        self.remove_later("web1")
        (result,), out = self.send(self.run_payload(
            "web1", ports=[{"hostPort": port + 0.9, "containerPort": 80, "protocol": "tcp"}],
            env={"MODEL": "resnet", "MODE": "a b=c"}))
        self.assertResult(result, "run", "web1", "Create Container: web1", "", 200)
        self.assertEqual(result["requestId"], "req-0")
        self.assertIn('{"status":"Pulling from team/model","id":"2"}\r\n', out)  # the stream, unchanged
        self.assertEqual(self.fetch_published(port), WWW_TEXT)
        env = self.daemon.docker("exec", "web1", "env").stdout.splitlines()
        self.assertIn("MODEL=resnet", env)
        self.assertIn("MODE=a b=c", env)

        (again,), out = self.send(self.run_payload("web1"))
        err = again["status"]["errMsg"]
        self.assertTrue(err.startswith('Error response from daemon: Conflict. The container name "/web1" is '
                                       'already in use by container "'), err)
        self.assertResult(again, "run", "web1", "", err, 400)
        self.assertIn("[ERROR] Container Create  " + err + "\n", out)

        (removed,), out = self.send(self.rm_payload("web1"))
        self.assertResult(removed, "rm", "web1", "Remove Container: web1", "", 200)
        self.assertIn(" " + self.image + "\n", out)
        self.assertIn("[INFO] Get web1 / web1-> Remove\n", out)
        self.assertNotIn("[ERROR]", out)
        self.assertNotIn("web1", self.container_names())

        (gone,), _ = self.send(self.rm_payload("web1"))
        self.assertResult(gone, "rm", "web1", "", "Not found container.", 404)

    def test_over_mqtt_the_agent_runs_and_removes_a_container(self):
        ws = Workspace(self, prefix="korvane-docker-mqtt-")
        broker = ws.mosquitto()
        agent = ws.agent(broker.url("tcp"), asset="dev-9",
                         env={"DOCKER_HOST": "unix://" + self.daemon.socket, "DOCKER_API_VERSION": "1.41"})
        agent.start_subscribed(broker)
        client = ws.mqtt_client(broker)
        client.subscribe(agent.result_topic)
        self.remove_later("via-mqtt")

        for request_id, payload, message in (("r-run", self.run_payload("via-mqtt"), "Create Container: via-mqtt"),
                                             ("r-rm", self.rm_payload("via-mqtt"), "Remove Container: via-mqtt")):
            client.publish(agent.command_topic, json.dumps(
                {"cmdType": "docker", "requestId": request_id, "assetCode": "dev-9", "cmdInfo": payload}))
            topic, body = client.next_message(timeout=120)
            result = json.loads(body)
            self.assertEqual((topic, result["requestId"]), (agent.result_topic, request_id))
            self.assertEqual(result["result"]["message"], message, result)
            self.assertEqual(result["status"], {"errMsg": "", "statusCode": 200, "succeed": 1})
        with open(agent.stdout, "rb") as f:
            out = f.read().decode()
        self.assertIn('{"status":"Pulling from team/model","id":"2"}\r\n', out)
        self.assertIn("[INFO] Get via-mqtt / via-mqtt-> Remove\n", out)
        self.assertNotIn("via-mqtt", self.container_names())

    def test_two_runs_with_one_name_at_once_one_conflicts(self):
        self.remove_later("twin")
        results, _ = self.send(self.run_payload("twin"), self.run_payload("twin"))
        statuses = sorted(r["status"]["statusCode"] for r in results)
        self.assertEqual(statuses, [200, 400], results)
        loser = next(r for r in results if r["status"]["statusCode"] == 400)
        self.assertIn("Conflict.", loser["status"]["errMsg"])

    def test_start_failure_leaves_the_container_holding_its_name(self):
        port = random.randint(40000, 49999)
        self.remove_later("holder", "late")
        taken = [{"hostPort": port, "containerPort": 80, "protocol": "tcp"}]
        (first,), _ = self.send(self.run_payload("holder", ports=taken))
        self.assertEqual(first["status"]["statusCode"], 200, first)

        (late,), out = self.send(self.run_payload("late", ports=taken))
        err = late["status"]["errMsg"]
        self.assertTrue(err.startswith("Error response from daemon: "), err)
        self.assertIn("port is already allocated", err)
        self.assertResult(late, "run", "late", "", err, 400)
        self.assertIn("[ERROR] Container Start  " + err + "\n", out)
        self.assertIn("late", self.container_names())

        (again,), _ = self.send(self.run_payload("late"))
        self.assertEqual(again["status"]["statusCode"], 400)
        self.assertIn('The container name "/late" is already in use', again["status"]["errMsg"])

        # The stopped (never started) container is found and removed.
        (removed,), _ = self.send(self.rm_payload("late"))
        self.assertResult(removed, "rm", "late", "Remove Container: late", "", 200)
        self.assertNotIn("late", self.container_names())

    def test_missing_images(self):
        missing = f"{self.daemon.registry}/team/missing:1"
        (result,), out = self.send(self.run_payload("m-missing", image=missing))
        err = result["status"]["errMsg"]
        self.assertEqual(err, f"Error response from daemon: manifest for {missing} not found: "
                              "manifest unknown: manifest unknown")
        self.assertResult(result, "run", "m-missing", "", err, 400)
        self.assertEqual(out, "[ERROR] imagePull  " + err + "\n")

        # The daemon reports this one inside the stream; only the create then fails.
        broken = f"{self.daemon.registry}/team/broken:1"
        (result,), out = self.send(self.run_payload("m-broken", image=broken))
        err = f"Error response from daemon: No such image: {broken}"
        self.assertResult(result, "run", "m-broken", "", err, 400)
        self.assertIn('{"errorDetail":{"message":"unknown blob"},"error":"unknown blob"}\r\n', out)
        self.assertTrue(out.endswith("[ERROR] Container Create  " + err + "\n"), out)
        self.assertNotIn("m-broken", self.container_names())

    def test_rm_compares_the_whole_first_name_with_case(self):
        (pulled,), _ = self.send(self.run_payload("web-1"))
        self.assertEqual(pulled["status"]["statusCode"], 200, pulled)
        self.remove_later("web-1", "Web")
        created = self.daemon.docker("create", "--name", "Web", self.image)
        self.assertEqual(created.returncode, 0, created.stderr)

        (result,), out = self.send(self.rm_payload("web"))
        self.assertResult(result, "rm", "web", "", "Not found container.", 404)
        listed = [line for line in out.splitlines() if line]
        self.assertEqual(len(listed), 2, out)
        for line in listed:
            short_id, image = line.split(" ")
            self.assertEqual(len(short_id), 10)
            self.assertEqual(image, self.image)
        self.assertEqual(sorted(self.container_names()), ["Web", "web-1"])

    def test_api_version_the_daemon_refuses(self):
        (result,), out = self.send(self.rm_payload("any"), env=self.env(DOCKER_API_VERSION=None))
        err = "Error response from daemon: client version 1.43 is too new. Maximum supported API version is 1.41"
        self.assertResult(result, "rm", "any", "Failed get container", err, 400)
        self.assertEqual(out, "[ERROR] Container List  " + err + "\n")

    def test_daemon_not_running(self):
        host = "unix://" + os.path.join(self.daemon.dir, "stopped.sock")
        err = f"Cannot connect to the Docker daemon at {host}. Is the docker daemon running?"
        (run_result, rm_result), out = self.send(self.run_payload("x"), self.rm_payload("x"),
                                                 env=self.env(DOCKER_HOST=host))
        self.assertResult(run_result, "run", "x", "", err, 400)
        self.assertResult(rm_result, "rm", "x", "Failed get container", err, 400)
        self.assertEqual(sorted(out.splitlines()), ["[ERROR] Container List  " + err, "[ERROR] imagePull  " + err])

    def test_tcp_with_tls_and_client_certificates(self):
        host = f"tcp://127.0.0.1:{self.daemon.tls_port}"
        certs = os.path.join(self.daemon.dir, "certs")
        tls = self.env(DOCKER_HOST=host, DOCKER_CERT_PATH=certs, DOCKER_TLS_VERIFY="1")
        self.remove_later("over-tls")
        (created, ), out = self.send(self.run_payload("over-tls"), env=tls, in_namespace=True)
        self.assertResult(created, "run", "over-tls", "Create Container: over-tls", "", 200)
        self.assertIn('"status":', out)
        (removed, ), _ = self.send(self.rm_payload("over-tls"), env=tls, in_namespace=True)
        self.assertResult(removed, "rm", "over-tls", "Remove Container: over-tls", "", 200)

        # A CA that did not sign the daemon: refused when verifying, accepted when not.
        wrong = os.path.join(self.daemon.dir, "wrongca")
        (refused, ), _ = self.send(self.rm_payload("none"), in_namespace=True,
                                   env=self.env(DOCKER_HOST=host, DOCKER_CERT_PATH=wrong, DOCKER_TLS_VERIFY="1"))
        err = refused["status"]["errMsg"]
        self.assertTrue(err.startswith(f"error during connect: GET https://127.0.0.1:{self.daemon.tls_port}"
                                       "/v1.41/containers/json?all=1: "), err)
        self.assertEqual(refused["status"]["statusCode"], 400)
        (unverified, ), _ = self.send(self.rm_payload("none"), in_namespace=True,
                                      env=self.env(DOCKER_HOST=host, DOCKER_CERT_PATH=wrong))
        self.assertResult(unverified, "rm", "none", "", "Not found container.", 404)


if __name__ == "__main__":
    unittest.main()
