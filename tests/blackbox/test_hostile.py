"""Hostile commands through a real mosquitto: names that try to leave the application root (in
application names, archive directory and file names, archive entries and configuration file
names), names that systemctl would read as options, shell metacharacters where no shell runs,
invalid UTF-8, NUL characters, deep nesting and 10 MiB payloads.

Every command gets its answer; an envelope that cannot be read at all is logged as "Unmarshal
Error" and dropped. Nothing outside the application root changes (a snapshot of the workspace,
with files placed where the names aim, is compared after every test), nothing outside is read
back into an answer, and the agent goes on answering. systemctl and journalctl are the tests'
fakes, which record every call."""
import io
import json
import os
import subprocess
import tarfile
import time
import unittest
import zipfile

from harness import Workspace, stop_process, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")
VICTIM_MARK = "victim-content-7f3a"
MIB = 1024 * 1024


class _ClassScope:
    """Lets one Workspace (broker, agent, archive server) serve a whole test class."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup


def nested(depth, leaf):
    """depth JSON objects, one inside the other, around leaf, as text (json.dumps recurses)."""
    return '{"a":' * depth + leaf + "}" * depth


class HostileCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ws = cls.ws = Workspace(_ClassScope(cls), "korvane-hostile-")
        cls.served = ws.path("served")
        os.makedirs(cls.served)
        server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "archive_server.py"), cls.served, ws.path("requests.log")],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ws.on_cleanup(lambda: stop_process(server))
        cls.base = "http://127.0.0.1:%s" % server.stdout.readline().decode().strip()
        cls.broker = ws.mosquitto()
        cls.systemd_state = ws.path("systemd")
        os.makedirs(cls.systemd_state)
        agent = cls.agent = ws.agent(cls.broker.url("tcp"), asset="dev9")
        cls.app_root = os.path.join(agent.dir, "app")
        cls.unit_dir = os.path.join(agent.dir, "units")
        agent.env.update(PATH=os.path.join(FAKES, "units") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         FAKE_SYSTEMD_STATE=cls.systemd_state, FAKE_SYSTEMD_UNIT_DIR=cls.unit_dir)
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            agent.env.pop(name, None)
        cls._plant_targets()
        cls._serve_hostile_archives()
        agent.start_subscribed(cls.broker)
        cls.client = ws.mqtt_client(cls.broker)
        cls.client.subscribe(agent.result_topic)
        cls.pending = {}  # answers that arrived for other commands than the one awaited

    @classmethod
    def _plant_targets(cls):
        """Files where hostile names aim, outside the root, and an application whose
        configuration directory holds links that lead out of it."""
        agent_dir = cls.agent.dir
        os.makedirs(os.path.join(agent_dir, "victim"))
        with open(os.path.join(agent_dir, "victim", "settings.json"), "w") as f:
            json.dump({"mark": VICTIM_MARK}, f)
        with open(os.path.join(agent_dir, "victim", "victim.yaml"), "w") as f:
            f.write(f"mark: {VICTIM_MARK}\n")
        with open(cls.ws.path("sentinel"), "w") as f:
            f.write(VICTIM_MARK)
        with open(os.path.join(cls.unit_dir, "victim.service"), "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        cam = os.path.join(cls.app_root, "cam")
        os.makedirs(cam)
        with open(os.path.join(cam, "app.json"), "w") as f:
            f.write('{"port": 8080}')
        with open(os.path.join(cam, "app.yaml"), "w") as f:
            f.write("fps: 30\n")
        os.symlink(os.path.join(agent_dir, "victim", "settings.json"), os.path.join(cam, "out.json"))
        os.symlink("../../victim/settings.json", os.path.join(cam, "up.json"))
        os.symlink("../../victim/victim.yaml", os.path.join(cam, "up.yaml"))
        os.symlink("../../victim", os.path.join(cam, "victimdir"))

    @classmethod
    def _serve_hostile_archives(cls):
        """Archives whose entries try to leave the root: made by GNU tar where it can store such
        names (with -P), by Python's tarfile and zipfile where a link or name must be crafted."""
        src = cls.ws.path("archive-src")
        os.makedirs(os.path.join(src, "stage", "myapp"))
        with open(os.path.join(src, "escape-tar.txt"), "w") as f:
            f.write("escaped\n")
        with open(os.path.join(src, "stage", "myapp", "app.json"), "w") as f:
            f.write('{"port": 1}')
        cls.absolute_target = cls.ws.path("abs-escape.txt")
        with open(os.path.join(src, "abs-escape.txt"), "w") as f:
            f.write("escaped\n")
        stage = os.path.join(src, "stage")
        tar = lambda *args: subprocess.run(["tar", *args], cwd=stage, check=True, capture_output=True, timeout=60)
        # "../escape-tar.txt" would land beside the application root.
        tar("-P", "-cf", os.path.join(cls.served, "dotdot.tar"), "myapp/app.json", "../escape-tar.txt")
        # An absolute entry: GNU tar keeps the leading "/" only with -P.
        tar("-P", "-czf", os.path.join(cls.served, "absolute.tar.gz"), "myapp/app.json",
            "--transform", "s|^.*abs-escape.txt$|" + cls.absolute_target + "|",
            os.path.join(src, "abs-escape.txt"))

        def tar_with(name, members):
            with tarfile.open(os.path.join(cls.served, name), "w") as t:
                for info, data in members:
                    t.addfile(info, io.BytesIO(data) if data is not None else None)

        def entry(name, kind=tarfile.REGTYPE, link="", data=b""):
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.mode = kind, link, 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            return info, data if kind == tarfile.REGTYPE else None

        # A link to outside, then a file written through it.
        tar_with("symlink.tar", [entry("myapp", tarfile.DIRTYPE), entry("myapp/out", tarfile.SYMTYPE, "../../victim"),
                                 entry("myapp/out/planted.txt", data=b"through a link\n")])
        # A hard link to a file outside, then content written into the link.
        tar_with("hardlink.tar", [entry("myapp", tarfile.DIRTYPE),
                                  entry("myapp/hl", tarfile.LNKTYPE, "../../victim/settings.json"),
                                  entry("myapp/hl", data=b"overwritten\n")])
        # The unpack stops at the first entry it refuses: one such entry per archive.
        for name, bad_entry in (("dotdot.zip", "../zip-escape.txt"), ("inner.zip", "myapp/../../zip-escape2.txt"),
                                ("absolute.zip", cls.ws.path("zip-absolute.txt"))):
            with zipfile.ZipFile(os.path.join(cls.served, name), "w") as z:
                z.writestr("myapp/app.json", '{"port": 2}')
                z.writestr(bad_entry, "escaped\n")

    # -----------------------------------------------------------------------------------------
    # Sending and waiting

    def setUp(self):
        self.before = self.outside_snapshot()

    def tearDown(self):
        self.assertIsNone(self.agent.proc.poll(), f"the agent ended: {self.agent.read_stderr()[-3000:]}")
        after = self.outside_snapshot()
        changed = sorted(path for path in self.before.keys() | after.keys() if self.before.get(path) != after.get(path))
        self.assertEqual(changed, [], "changed outside the application root")
        with open(os.path.join(self.agent.dir, "victim", "settings.json")) as f:
            self.assertIn(VICTIM_MARK, f.read())

    def outside_snapshot(self):
        """Every path of the workspace outside the application root, with what would show a change.
        The broker's, the agent's and the fakes' own records are left out."""
        skip = {self.app_root, self.systemd_state, self.broker.dir, self.agent.log, self.agent.stdout,
                self.agent.stderr, self.ws.path("requests.log")}
        seen = {}
        for top, dirs, files in os.walk(self.ws.dir):
            dirs[:] = [d for d in dirs if os.path.join(top, d) not in skip]
            for name in dirs + files:
                path = os.path.join(top, name)
                if path in skip:
                    continue
                st = os.lstat(path)
                seen[path] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_nlink,
                              os.readlink(path) if os.path.islink(path) else None)
        return seen

    def publish(self, payload):
        if not isinstance(payload, (bytes, str)):
            payload = json.dumps(payload)
        self.client.publish(self.agent.command_topic, payload)

    def answers(self, request_id, count=1, timeout=60):
        """The next `count` results for request_id, keeping results of other commands aside."""
        end = time.time() + timeout
        while len(self.pending.get(request_id, [])) < count:
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"no answer {len(self.pending.get(request_id, []))}/{count} to {request_id!r} "
                                     f"within {timeout} s; agent alive: {self.agent.proc.poll() is None}")
            topic, payload = self.client.next_message(timeout=left)
            self.assertEqual(topic, self.agent.result_topic)
            result = json.loads(payload)
            self.pending.setdefault(result["requestId"], []).append(result)
        found = self.pending.pop(request_id)
        self.assertNotIn(VICTIM_MARK, json.dumps(found), "content from outside the root reached an answer")
        return found

    def command(self, request_id, cmd_type, cmd_info, count=1, timeout=60):
        self.publish({"cmdType": cmd_type, "requestId": request_id, "assetCode": "dev9", "cmdInfo": cmd_info})
        return self.answers(request_id, count, timeout)

    def unmarshal_errors(self):
        # The log holds 10 MiB payloads by the end: count in bytes rather than in decoded lines.
        with open(self.agent.log, "rb") as f:
            return f.read().count(b"Unmarshal Error")

    def assert_still_answering(self):
        result, = self.command("probe-%d" % time.monotonic_ns(), "bash", {"cmd": "echo alive"})
        self.assertEqual((result["result"]["message"], result["status"]["statusCode"]), ("alive\n", 200))

    def systemctl_calls(self):
        """Each recorded systemctl call as its list of arguments."""
        try:
            with open(os.path.join(self.systemd_state, "calls"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        calls = []
        for block in text.split("--end--\n"):
            if block:
                calls.append([line[1:-1] for line in block.splitlines()])
        return calls

    # -----------------------------------------------------------------------------------------
    # The table

    def test_hostile_commands_are_answered_and_stay_inside_the_root(self):
        pwned = self.ws.path("pwned")
        deploy = lambda **names: dict({"app": "myapp", "fileType": "tar", "appName": "evil",
                                       "fileUrl": self.base + "/files/dotdot.tar"}, **names)
        config = lambda cmd, file_name, app="cam", parameter=None: {
            "cmd": cmd, "appName": app, "fileName": file_name, "parameter": parameter or {"port": 1}}
        # (label, command type, payload, results expected, status code of the first, text in its errMsg)
        table = [
            # Names that become paths.
            ("deploy appName ..", "deploy", deploy(appName=".."), 1, 400, "unusable application name"),
            ("deploy appName ../victim", "deploy", deploy(appName="../victim"), 1, 400, "unusable application name"),
            ("deploy app ../victim", "deploy", deploy(app="../victim"), 1, 400, "unusable archive directory name"),
            ("deploy file name %2e%2e", "deploy", deploy(fileUrl=self.base + "/files/%2e%2e"), 1, 400,
             "unusable archive file name"),
            # A decoded "/" splits the file name: only its last piece names the archive file.
            ("deploy file name %2F", "deploy", deploy(appName="e0", fileUrl=self.base + "/files/x%2F..%2F..%2Fs.tar"),
             1, 400, ""),
            ("deploy URL ending in /", "deploy", deploy(fileUrl=self.base + "/files/"), 1, 400,
             "unusable archive file name"),
            ("tar entry ../", "deploy", deploy(appName="e1"), 1, 400, ""),
            ("tar.gz absolute entry", "deploy", deploy(appName="e2", fileUrl=self.base + "/files/absolute.tar.gz"),
             1, 400, ""),
            ("tar symbolic link out", "deploy", deploy(appName="e3", fileUrl=self.base + "/files/symlink.tar"),
             1, 400, ""),
            ("tar hard link out", "deploy", deploy(appName="e4", fileUrl=self.base + "/files/hardlink.tar"),
             1, 400, ""),
            ("zip entry ../", "deploy", deploy(appName="e5", fileUrl=self.base + "/files/dotdot.zip"), 1, 400, ""),
            ("zip entry a/../../", "deploy", deploy(appName="e6", fileUrl=self.base + "/files/inner.zip"), 1, 400, ""),
            ("zip absolute entry", "deploy", deploy(appName="e7", fileUrl=self.base + "/files/absolute.zip"), 1, 400,
             ""),
            ("delete ..", "delete", {"appName": ".."}, 1, 400, "one path component"),
            ("delete ../victim", "delete", {"appName": "../victim"}, 1, 400, "one path component"),
            ("delete victim/../..", "delete", {"appName": "victim/../.."}, 1, 400, "one path component"),
            ("config appName ..", "config", config("json", "victim/settings.json", app=".."), 2, 400, ""),
            ("config appName ../victim", "config", config("json", "settings.json", app="../victim"), 2, 400, ""),
            ("config fileName climbs out", "config", config("json", "../../victim/settings.json"), 2, 400, ""),
            ("config fileName climbs out inside", "config", config("yaml", "x/../../../victim/victim.yaml",
                                                                   parameter={"mark": "changed"}), 2, 400, ""),
            ("config absolute link", "config", config("json", "out.json", parameter={"mark": 1}), 2, 400, ""),
            ("config relative link", "config", config("json", "up.json", parameter={"mark": 1}), 2, 400, ""),
            ("config yaml link", "config", config("yaml", "up.yaml", parameter={"mark": 1}), 2, 400, ""),
            ("config through a directory link", "config", config("json", "victimdir/settings.json",
                                                                 parameter={"mark": 1}), 2, 400, ""),
            ("jsonAdd climbs out", "config", config("jsonAdd", "../../victim/new.json"), 2, 400, ""),
            ("jsonAdd through a directory link", "config", config("jsonAdd", "victimdir/new.json"), 2, 400, ""),
            ("jsonAdd over a link", "config", config("jsonAdd", "up.json"), 2, 400, "file already exists"),
            ("jsonAdd absolute name", "config", config("jsonAdd", self.ws.path("abs-add.json")), 2, 400, ""),
            # Names systemctl would read as options.
            ("appStart --version", "appStart", {"appName": "--version"}, 1, 400, "exit status"),
            ("appStop -H", "appStop", {"appName": "-H"}, 1, 400, "exit status"),
            ("pid --property=Id", "pid", {"appName": "--property=Id"}, 1, 400, "Not found process"),
            ("delete -rf", "delete", {"appName": "-rf"}, 1, 200, ""),
            # Shell metacharacters where no shell runs.
            ("systemd ;", "systemd", {"cmd": "start", "service": f"x; touch {pwned}"}, 1, 400, ""),
            ("systemd $()", "systemd", {"cmd": "start", "service": f"$(touch {pwned})"}, 1, 400, ""),
            ("systemd backquotes", "systemd", {"cmd": "start", "service": f"`touch {pwned}`"}, 1, 400, ""),
            ("systemd && > |", "systemd", {"cmd": "stop", "service": f"x && touch {pwned} > {pwned} | sh"}, 1, 400,
             ""),
            ("appStart ;", "appStart", {"appName": f"x;touch {pwned}"}, 1, 400, ""),
            ("delete $()", "delete", {"appName": "$(touch pwned)"}, 1, 200, ""),
            # NUL characters (as JSON escapes; a raw NUL is no JSON).
            ("bash NUL", "bash", {"cmd": f"echo a\u0000; touch {pwned}"}, 1, 400, "invalid argument"),
            ("config appName NUL", "config", config("json", "app.json", app="cam\u0000"), 2, 400, ""),
            ("delete NUL", "delete", {"appName": "victim\u0000"}, 1, 400, "one path component"),
            ("appStop NUL", "appStop", {"appName": "cam\u0000--now"}, 1, 400, "invalid argument"),
            ("deploy NUL", "deploy", deploy(appName="x\u0000"), 1, 400, "unusable application name"),
        ]
        for i, (label, cmd_type, cmd_info, count, status, err_text) in enumerate(table):
            with self.subTest(label):
                results = self.command(f"h{i}", cmd_type, cmd_info, count)
                self.assertEqual(results[0]["status"]["statusCode"], status, results[0])
                self.assertIn(err_text, results[0]["status"]["errMsg"])
                self.assertIsNone(self.agent.proc.poll(), "the agent ended")
        # Where the entries and names aimed is covered by the snapshot of tearDown; these are the
        # paths spelled out in them.
        for path in (pwned, self.absolute_target, os.path.join(self.agent.dir, "escape-tar.txt"),
                     os.path.join(self.agent.dir, "zip-escape.txt"), os.path.join(self.agent.dir, "zip-escape2.txt"),
                     self.ws.path("zip-absolute.txt")):
            self.assertFalse(os.path.exists(path), path)
        # Each archive's unpack refused its bad entry (the deployments then failed for want of an
        # install script).
        unzip_errors = "\n".join(line for line in self.agent.log_lines() if "Unzip error: " in line)
        for entry in ("../escape-tar.txt", self.absolute_target, "myapp/out/planted.txt", "myapp/hl",
                      "../zip-escape.txt", "myapp/../../zip-escape2.txt", self.ws.path("zip-absolute.txt")):
            self.assertIn(f'"{entry}": ', unzip_errors)
        # Every application name went to systemctl after the end of its options.
        for call in self.systemctl_calls():
            if call[0] in ("start", "stop", "show", "disable") and "--" in call:
                self.assertEqual(len(call) - call.index("--"), 2, call)
        names = [call[-1] for call in self.systemctl_calls() if "--" in call]
        for name in ("--version", "-H", "--property=Id", "-rf", f"x;touch {pwned}"):
            self.assertIn(name, names)
        self.assert_still_answering()

    # -----------------------------------------------------------------------------------------
    # Special cases

    def test_envelopes_that_cannot_be_read_are_logged_and_dropped(self):
        payloads = [
            b"not json",
            b'{"cmdType":"bash","requestId":"u1","cmdInfo":{"cmd":"echo x"}',
            b'"only a string"',
            b'{"cmdType": 5, "requestId": "u2"}',
            b'{"cmdType":"bash","requestId":"u3\x00","cmdInfo":{"cmd":"echo x"}}',
            b"[" * 200000,
            b'{"cmdType":"bash","requestId":"u4","cmdInfo":' + b'{"a":' * 600 + b"1" + b"}" * 600 + b"}",
            b"",
        ]
        before = self.unmarshal_errors()
        for payload in payloads:
            self.publish(payload)
        wait_until(lambda: self.unmarshal_errors() >= before + len(payloads) or self.agent.proc.poll() is not None,
                   60, f"{len(payloads)} Unmarshal Error lines")
        self.assertEqual(self.unmarshal_errors(), before + len(payloads))
        self.assert_still_answering()
        self.assertEqual(self.client.results_before_marker(self.agent.command_topic), [])

    def test_invalid_utf8_is_answered_with_its_bytes_repaired(self):
        payload = (b'{"cmdType":"bash","requestId":"utf8-\xff\xc3\x28","cmdInfo":{"cmd":"printf \'\xe2\x82\''
                   b' ; echo \xed\xa0\x80"}}')
        self.publish(payload)
        result, = self.answers("utf8-\ufffd\ufffd(")
        self.assertEqual(result["status"]["statusCode"], 200)
        self.assertEqual(result["result"]["subCommand"], "printf '\ufffd\ufffd' ; echo \ufffd\ufffd\ufffd")
        # The output is the repaired bytes again, since the command line was repaired before it ran.
        self.assertEqual(result["result"]["message"], "\ufffd\ufffd\ufffd\ufffd\ufffd\n")
        results = self.command("utf8-app", "config", {"cmd": "json", "appName": "cam\udcff",
                                                      "fileName": "app.json", "parameter": {}}, 2)
        self.assertEqual(results[0]["status"]["statusCode"], 400)
        self.assert_still_answering()

    def test_ten_mib_payloads_are_answered(self):
        padding = "p" * (10 * MIB)
        result, = self.command("big-padding", "bash", {"cmd": "echo big", "padding": padding}, timeout=120)
        self.assertEqual((result["result"]["message"], result["status"]["statusCode"]), ("big\n", 200))
        # One argument of 10 MiB is beyond what the system passes to a program: refused, answered.
        result, = self.command("big-cmd", "bash", {"cmd": "echo " + padding}, timeout=120)
        self.assertEqual(result["status"]["statusCode"], 400)
        self.assertEqual(len(result["result"]["subCommand"]), 10 * MIB + 5)
        results = self.command("big-config", "config", {"cmd": "jsonAdd", "appName": "cam", "fileName": "big.json",
                                                        "parameter": {"blob": padding}}, 2, timeout=120)
        self.assertEqual(results[0]["status"]["statusCode"], 200)
        self.assertEqual(len(results[1]["result"]["message"]["big.json"]["blob"]), 10 * MIB)
        os.remove(os.path.join(self.app_root, "cam", "big.json"))
        before = self.unmarshal_errors()
        self.publish(b"{" * (10 * MIB))
        wait_until(lambda: self.unmarshal_errors() > before or self.agent.proc.poll() is not None, 120,
                   "the Unmarshal Error line of 10 MiB of braces")
        self.assert_still_answering()

    def test_deep_nesting_up_to_the_reader_bound_is_answered(self):
        cam = os.path.join(self.app_root, "cam")
        self.addCleanup(self.restore_cam)
        config = ('{"cmdType":"config","requestId":"%s","cmdInfo":{"cmd":"%s","appName":"cam","fileName":"%s",'
                  '"parameter":{"%s":%s}}}')
        # The envelope holds cmdInfo, which holds parameter: with the member's value, 510 levels
        # reach the JSON reader's bound of 512. JSON files take them; their read-back, three
        # levels deeper, is beyond what the writer writes and is only logged.
        for request_id, cmd, file_name, key in (("deep-json", "json", "app.json", "port"),
                                                ("deep-add", "jsonAdd", "deep.json", "any")):
            self.publish(config % (request_id, cmd, file_name, key, nested(509, "1")))
            first = self.answers(request_id)[0]
            self.assertEqual(first["status"]["statusCode"], 200, first["status"])
        with open(os.path.join(cam, "app.json")) as f:
            self.assertEqual(f.read().count("{"), 510)
        # YAML reads less deep: a change that would leave an unreadable file is refused, one
        # within the bound is made and read back.
        with open(os.path.join(cam, "app.yaml")) as f:
            yaml_before = f.read()
        self.publish(config % ("deep-yaml", "yaml", "app.yaml", "fps", nested(509, "1")))
        first = self.answers("deep-yaml")[0]
        self.assertEqual(first["status"], {"errMsg": "yaml: nesting too deep", "statusCode": 400, "succeed": 0})
        with open(os.path.join(cam, "app.yaml")) as f:
            self.assertEqual(f.read(), yaml_before)
        os.remove(os.path.join(cam, "app.json"))
        os.remove(os.path.join(cam, "deep.json"))
        self.publish(config % ("yaml-bound", "yaml", "app.yaml", "fps", nested(497, "1")))
        first, read_back = self.answers("yaml-bound", 2)
        self.assertEqual(first["status"]["statusCode"], 200, first["status"])
        self.assertEqual(json.dumps(read_back["result"]["message"]["app.yaml"]).count("{"), 498)
        # One level more than the JSON reader takes is refused by it, logged, and the agent
        # carries on.
        before = self.unmarshal_errors()
        self.publish(config % ("deep-513", "json", "app.json", "port", nested(510, "1")))
        wait_until(lambda: self.unmarshal_errors() > before or self.agent.proc.poll() is not None, 60,
                   "the Unmarshal Error line of 513 levels")
        self.assert_still_answering()

    def restore_cam(self):
        cam = os.path.join(self.app_root, "cam")
        with open(os.path.join(cam, "app.json"), "w") as f:
            f.write('{"port": 8080}')
        with open(os.path.join(cam, "app.yaml"), "w") as f:
            f.write("fps: 30\n")
        if os.path.exists(os.path.join(cam, "deep.json")):
            os.remove(os.path.join(cam, "deep.json"))

    def test_a_planted_application_link_leads_no_command_outside(self):
        """An entry beside an upgraded application's directory is refused before it is written, so
        no archive plants a link under another application's name; one that is there all the same
        (left by hand, or by an agent of before) leads no command outside the root."""
        outside = self.ws.path("outside-app")
        os.makedirs(outside)
        with open(os.path.join(outside, "app.json"), "w") as f:
            json.dump({"mark": VICTIM_MARK}, f)
        ran = self.ws.path("outside-install-ran")
        with open(os.path.join(outside, "install.sh"), "w") as f:
            f.write(f"#!/bin/bash\ntouch {ran}\n")
        link = tarfile.TarInfo("planted")
        link.type, link.linkname = tarfile.SYMTYPE, os.path.relpath(outside, self.app_root)
        with tarfile.open(os.path.join(self.served, "plant.tar"), "w") as t:
            t.addfile(link)
        self.before = self.outside_snapshot()
        self.addCleanup(lambda: os.path.lexists(os.path.join(self.app_root, "planted")) and
                        os.remove(os.path.join(self.app_root, "planted")))

        # Over the installed "cam" the archive may write below cam/ alone: the link is refused.
        planting, = self.command("plant", "deploy", {"app": "cam", "fileType": "tar", "appName": "cam",
                                                     "fileUrl": self.base + "/files/plant.tar"})
        self.assertEqual(planting["status"]["statusCode"], 400)
        self.assertEqual(planting["status"]["errMsg"], 'unpack plant.tar: "planted": lies outside cam/')
        self.assertFalse(os.path.lexists(os.path.join(self.app_root, "planted")))
        os.symlink(link.linkname, os.path.join(self.app_root, "planted"))

        refused = "symbolic link leads outside the application root"
        config = lambda cmd, file_name: {"cmd": cmd, "appName": "planted", "fileName": file_name,
                                         "parameter": {"mark": 1}}
        for label, cmd_type, cmd_info, count in [
                ("config json", "config", config("json", "app.json"), 2),
                ("config jsonAdd", "config", config("jsonAdd", "new.json"), 2),
                ("deploy", "deploy", {"app": "myapp", "fileType": "tar", "appName": "planted",
                                      "fileUrl": self.base + "/files/plant.tar"}, 1)]:
            with self.subTest(label):
                results = self.command(f"planted-{label}", cmd_type, cmd_info, count)
                for result in results:
                    self.assertEqual(result["status"]["statusCode"], 400, result)
                    self.assertIn(refused, result["status"]["errMsg"])
        pid, = self.command("planted-pid", "pid", {"appName": "planted"})
        self.assertEqual(pid["status"]["errMsg"], "Not found process")
        # The link is the application directory's name inside the root: it goes, what it names stays.
        deleted, = self.command("planted-delete", "delete", {"appName": "planted"})
        self.assertEqual(deleted["status"]["statusCode"], 200)
        self.assertFalse(os.path.lexists(os.path.join(self.app_root, "planted")))
        self.assertFalse(os.path.exists(ran))

if __name__ == "__main__":
    unittest.main()
