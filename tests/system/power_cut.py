"""Power cuts of the booted armhf system (armvm.py): the agent busy with an operation that must
survive a loss of power, the emulator killed with SIGKILL (ArmVm.power_cut) at a random moment
inside that operation's span, the system booted again from the same disk, and what the agent left
behind checked.

Cut points, each on names of its own so that all of them run side by side under one cut:

    first     a first deployment of an archive of a few MiB, whose install script installs a service
    again     a deployment of a name that was deployed and then deleted
    yaml      a change of a YAML configuration file of a few MiB
    json      a change of a JSON configuration file of a few MiB
    jsonAdd   a new JSON configuration file of a few MiB
    log       a burst of 500 bash commands, each logged when it arrives

Each operation's span, from its command sent to its answer, is measured once beforehand, each
alone: side by side under a cut they only take longer, so the cut stays inside each span. A
round draws for each cut point a moment inside its span, starts each operation that long before
the common cut, cuts, boots and checks:

    - systemd starts the agent and it answers a command;
    - a first installation is whole (every file of the archive with its content) or absent, and
      deploying the same name again succeeds;
    - a configuration file holds exactly its old or exactly its new content, byte for byte;
    - once the next operation of each name has run, no name starting with ".korvane-" (staging,
      downloads) and no archive is left in the application root, and nothing but the
      configuration files beside them;
    - the log holds whole lines up to the cut, at most one of them cut short, and the line of
      every command answered before the cut;
    - the device configuration file is unchanged.

Each round's draws come from a seed, printed; KORVANE_POWER_CUT_SEED gives the first round's (the
later ones count up from it) to replay a failure.
"""
import hashlib
import io
import json
import os
import random
import re
import sys
import tarfile
import time

from test_packaged_agent import ASSET

APP_ROOT = "/usr/local/qel/app"
DEVICE_CONFIG = "/etc/qel/korvane/config.yaml"
LOG = "/etc/qel/korvane/korvane.log"
BURST = 500
# Big enough that writing one takes the emulated guest a while, well below the agent's bounds on
# a command (16 MiB) and on a configuration file (16 MiB).
ARCHIVE_MIB = 3
CONFIG_MIB = 2
# A line as the agent's loggers write it: prefix, date, time, source location.
LOG_LINE = re.compile(rb"\[(INFO|WARNING|ERROR)\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^ :]+:\d+: ")
# Deadlines for a hang: under emulation a deployment of a few MiB takes tens of seconds.
ANSWER_SECONDS = 300


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Answers:
    """Every result the test client receives, by request id, with its time of arrival."""

    def __init__(self, client):
        self.client = client
        self.got = {}

    def _pump(self, timeout):
        try:
            _, payload = self.client.next_message(timeout=timeout)
        except AssertionError:
            return False
        message = json.loads(payload)
        self.got.setdefault(message.get("requestId"), []).append((time.time(), message))
        return True

    def drain(self):
        while self._pump(0.05):
            pass

    def wait(self, request_ids, what, timeout=ANSWER_SECONDS):
        deadline = time.time() + timeout
        while not all(r in self.got for r in request_ids):
            if time.time() > deadline:
                missing = [r for r in request_ids if r not in self.got]
                raise AssertionError(f"no answer to {len(missing)} of {what} ({missing[:3]}...) in {timeout} s")
            self._pump(1)
        return [self.got[r][0][1] for r in request_ids]

    def arrival(self, request_id):
        return self.got[request_id][0][0]


class CutPoint:
    """One operation under a cut: its set-up, its start, and what it must leave behind."""
    name = ""

    def setup(self, run):
        """Once, before the spans are measured."""

    def prepare(self, run, number):
        """In the boot before the cut: what the operation needs in place."""

    def start(self, run, number):
        """Sends the operation; the request ids whose answers end its span."""
        raise NotImplementedError

    def measured(self, run):
        """After the measurement: what it left, kept for the checks, and the state set back."""

    def check(self, run, number):
        """After the boot that follows the cut: (state found, findings)."""
        raise NotImplementedError

    def follow_up(self, run, number, state):
        """The next operation of the same name: its findings."""
        return []

    def clear(self, run, number):
        """After the round's checks: what the next round should not carry."""


class Deployment(CutPoint):
    """A first installation: of a new name ("first"), or of a name deployed and deleted ("again")."""

    def __init__(self, name, fresh_names):
        self.name = name
        self.fresh_names = fresh_names
        self.archive = f"pc{name.lower()}-1.0.tar.gz"
        self.files = {}

    def app_name(self, number):
        return f"pc{self.name.lower()}{number}" if self.fresh_names else f"pc{self.name.lower()}"

    def setup(self, run):
        # Content that does not compress: the download is the archive's full size.
        rng = random.Random(self.name)
        members = {"install.sh": run.install_script.encode(), "app.yaml": b"port: 8080\n"}
        for i in range(ARCHIVE_MIB * 2):
            members[f"data/blob-{i}"] = rng.randbytes(512 * 1024)
        with tarfile.open(os.path.join(run.case.served, self.archive), "w:gz") as tar:
            for path, data in members.items():
                info = tarfile.TarInfo(f"sysapp/{path}")
                info.size, info.mode = len(data), 0o755 if path.endswith(".sh") else 0o644
                tar.addfile(info, io.BytesIO(data))
        self.files = {f"./{path}": sha256(data) for path, data in members.items()}

    def deploy(self, run, request_id, app_name):
        return run.send("deploy", request_id, {"appName": app_name, "app": "sysapp", "fileType": "tar.gz",
                                               "fileUrl": f"{run.case.base}/files/{self.archive}"})

    def prepare(self, run, number):
        if self.fresh_names:
            return
        app_name = self.app_name(number)
        if not run.case.machine.exists(f"{APP_ROOT}/{app_name}"):
            run.expect_success(self.deploy(run, f"{app_name}-{number}-install", app_name))
        run.expect_success(run.send("delete", f"{app_name}-{number}-delete", {"appName": app_name}))

    def start(self, run, number):
        return [self.deploy(run, f"{self.app_name(number)}-{number}", self.app_name(number))]

    def check(self, run, number):
        directory = f"{APP_ROOT}/{self.app_name(number)}"
        listing = run.case.machine.run(
            "sh", "-c", 'cd "$1" 2> /dev/null || exit 3; find . ! -type d -exec sha256sum {} +', "sh", directory,
            check=False, timeout=120)
        if listing.returncode == 3:
            return "absent", []
        found = {}
        for line in listing.stdout.splitlines():
            digest, path = line.split(None, 1)
            found[path] = digest
        if found == self.files:
            return "whole", []
        missing = sorted(set(self.files) - set(found))
        differing = sorted(p for p in self.files if p in found and found[p] != self.files[p])
        extra = sorted(set(found) - set(self.files))
        sizes = run.case.machine.run("sh", "-c", 'cd "$1" && shift && stat -c "%n %s bytes" "$@"', "sh", directory,
                                     *differing[:4], check=False).stdout.split("\n") if differing else []
        return "partial", [f"{directory} is neither whole nor absent: {len(missing)} files missing {missing[:4]}, "
                           f"{len(differing)} with other content {', '.join(filter(None, sizes))}, {len(extra)} not in "
                           f"the archive {extra[:4]}"]

    def follow_up(self, run, number, state):
        app_name = self.app_name(number)
        answer = run.ask_answer(self.deploy(run, f"{app_name}-{number}-redeploy", app_name))
        if (answer["status"]["statusCode"], answer["status"]["succeed"]) != (200, 1):
            return [f"deploying {app_name} again after the cut ({state}) failed: {_short(answer['status'])}"]
        return []


class ConfigChange(CutPoint):
    """A change of one member of a configuration file of a few MiB: from port 1 to port 2. Each
    file in an application of its own, as every change is answered with a listing of all the
    application's configuration files."""

    def __init__(self, kind):
        self.name = kind
        self.app = f"pc{kind}"
        self.file = f"big.{kind}"
        self.path = f"{APP_ROOT}/{self.app}/{self.file}"
        self.old = self.new = None

    def setup(self, run):
        values = {f"key{i:05d}": f"value {i} " + "x" * 56 for i in range(CONFIG_MIB * 1024 * 1024 // 72)}
        if self.name == "yaml":
            text = "port: 8080\n" + "".join(f"{key}: {value}\n" for key, value in values.items())
        else:
            text = json.dumps(dict(values, port=8080), indent=1)
        run.case.machine.run("mkdir", "-p", f"{APP_ROOT}/{self.app}")
        run.case.machine.write_text(self.path, text)
        # The agent's own form of the file, with port 1: the old content of every cut.
        run.expect_success(self.set_port(run, "setup", 1))
        self.old = run.read_bytes(self.path)

    def set_port(self, run, request_id, port):
        return run.send("config", f"{self.name}-{request_id}", {"cmd": self.name, "appName": self.app,
                                                                 "fileName": self.file, "parameter": {"port": port}})

    def start(self, run, number):
        return [self.set_port(run, number, 2)]

    def measured(self, run):
        self.new = run.read_bytes(self.path)
        run.expect_success(self.set_port(run, "reset", 1))

    def check(self, run, number):
        return run.old_or_new(self.path, self.old, self.new)

    def follow_up(self, run, number, state):
        answer = run.ask_answer(self.set_port(run, f"{number}-after", 1))
        findings = []
        if answer["status"]["statusCode"] != 200:
            findings.append(f"changing {self.file} again after the cut ({state}) failed: {_short(answer['status'])}")
        elif run.read_bytes(self.path) != self.old:
            findings.append(f"{self.file} changed back to port 1 is not the same bytes as before")
        return findings


class ConfigAddition(CutPoint):
    """A new JSON configuration file of a few MiB, under a new name each round; gone again once
    its round is checked, so that the listing each addition is answered with stays small."""
    name = "jsonAdd"
    app = "pcadd"

    def __init__(self):
        self.parameter = {f"entry{i:05d}": f"added {i} " + "y" * 56 for i in range(CONFIG_MIB * 1024 * 1024 // 72)}
        self.content = None

    def setup(self, run):
        run.case.machine.run("mkdir", "-p", f"{APP_ROOT}/{self.app}")

    def file(self, number):
        return f"add{number}.json"

    def path(self, number):
        return f"{APP_ROOT}/{self.app}/{self.file(number)}"

    def add(self, run, request_id, number):
        return run.send("config", request_id, {"cmd": "jsonAdd", "appName": self.app, "fileName": self.file(number),
                                               "parameter": self.parameter})

    def start(self, run, number):
        return [self.add(run, f"jsonAdd-{number}", number)]

    def measured(self, run):
        self.content = run.read_bytes(self.path(0))
        run.case.machine.run("rm", self.path(0))

    def check(self, run, number):
        state, findings = run.old_or_new(self.path(number), None, self.content)
        return "absent" if state == "old" else state, findings

    def follow_up(self, run, number, state):
        # Present, it is refused; absent, it is written now.
        answer = run.ask_answer(self.add(run, f"jsonAdd-{number}-again", number))
        expected = (400, "file already exists") if state == "new" else (200, "")
        findings = []
        if (answer["status"]["statusCode"], answer["status"]["errMsg"]) != expected:
            findings.append(f"adding {self.file(number)} again after the cut ({state}) answered "
                            f"{_short(answer['status'])}")
        elif state != "new" and run.read_bytes(self.path(number)) != self.content:
            findings.append(f"{self.file(number)} added again after the cut is not the content asked for")
        return findings

    def clear(self, run, number):
        run.case.machine.run("rm", "-f", self.path(number))


class LogBurst(CutPoint):
    """500 bash commands at once: the agent logs each as it arrives, before it answers."""
    name = "log"

    def __init__(self):
        self.offset = 0
        self.payloads = {}

    def prepare(self, run, number):
        self.offset = int(run.case.machine.run("stat", "-c", "%s", LOG).stdout)

    def start(self, run, number):
        self.payloads = {}
        for i in range(BURST):
            request_id = f"log{number}-{i}"
            self.payloads[request_id] = run.send_payload("bash", request_id, {"cmd": f"echo {i}"})
        return list(self.payloads)

    def check(self, run, number):
        data = run.case.machine.run("tail", "-c", f"+{self.offset + 1}", LOG, text=False, timeout=120).stdout
        findings = []
        nul = data.find(b"\0")
        if nul >= 0:
            findings.append(f"the log holds NUL bytes from offset {self.offset + nul}")
        # A line cut short by the cut is followed, on the same line, by the next boot's first one.
        lines = data.split(b"\n")
        broken = [line[:80] for line in lines[:-1] if not LOG_LINE.match(line)]
        if len(broken) > 1:
            findings.append(f"{len(broken)} lines of the log are not whole lines: {broken[:3]}")
        answered = [r for r in self.payloads if r in run.before_cut]
        lost = [r for r in answered if self.payloads[r].encode() not in data]
        if lost:
            findings.append(f"{len(lost)} of the {len(answered)} commands answered before the cut are not in the log: "
                            f"{lost[:5]}")
        return "whole lines" if len(broken) <= 1 else "torn lines", findings


class PowerCuts:
    """The cut points on the case's booted machine (a PackagedAgentScenarios case on an ArmVm)."""

    def __init__(self, case, install_script, seed=None):
        self.case = case
        self.install_script = install_script
        self.answers = Answers(case.client)
        self.points = [Deployment("first", True), Deployment("again", False), ConfigChange("yaml"),
                       ConfigChange("json"), ConfigAddition(), LogBurst()]
        self.spans = {}
        self.before_cut = set()
        self.seed = int(seed) if seed else random.randrange(1, 2 ** 31)
        self.boot_seconds = []

    # Commands and answers.
    def send_payload(self, cmd_type, request_id, info):
        payload = json.dumps({"cmdType": cmd_type, "subCmdType": "", "requestId": request_id,
                              "assetCode": ASSET, "cmdInfo": info})
        self.case.client.publish(f"/korvane/{ASSET}", payload)
        return payload

    def send(self, cmd_type, request_id, info):
        self.send_payload(cmd_type, request_id, info)
        return request_id

    def ask_answer(self, request_id):
        return self.answers.wait([request_id], request_id)[0]

    def expect_success(self, request_id):
        answer = self.ask_answer(request_id)
        if (answer["status"]["statusCode"], answer["status"]["succeed"]) != (200, 1):
            raise AssertionError(f"{request_id} failed: {answer}")
        return answer

    def read_bytes(self, path):
        result = self.case.machine.run("cat", path, check=False, text=False, timeout=120)
        return result.stdout if result.returncode == 0 else None

    def old_or_new(self, path, old, new):
        """Whether the file holds exactly old (None: absent) or exactly new content."""
        content = self.read_bytes(path)
        if content == old:
            return "old", []
        if content == new:
            return "new", []
        if content is None:
            return "missing", [f"{path} is gone"]
        if not content:
            return "empty", [f"{path} is empty"]
        same = max(_common_prefix(content, c) for c in (old or b"", new))
        if any(whole and len(content) < len(whole) and whole.startswith(content) for whole in (old, new)):
            return "short", [f"{path} is cut short: {len(content)} bytes of {len(new)}"]
        return "mixed", [f"{path} is neither old nor new: {len(content)} bytes, the same as one of them for the "
                         f"first {same}"]

    # The run.
    def measure(self):
        """Sets the cut points up and measures each operation's span, one after the other."""
        for point in self.points:
            point.setup(self)
        for point in self.points:
            point.prepare(self, 0)
            started = time.time()
            ends = point.start(self, 0)
            self.answers.wait(ends, point.name)
            self.spans[point.name] = max(self.answers.arrival(r) for r in ends) - started
        print("power cut spans: " + ", ".join(f"{n} {s:.1f} s" for n, s in self.spans.items()), file=sys.stderr,
              flush=True)
        for point in self.points:
            point.measured(self)

    def cut(self, number):
        """One round: a cut inside every operation, the boot after it, the checks. The round's
        findings by cut point (and "system"), the state each point was found in, the draws, and
        the points whose answer came before the cut (the cut fell after their span)."""
        seed = self.seed + number - 1
        print(f"power cut {number}: seed {seed} (KORVANE_POWER_CUT_SEED={seed} replays it as the first cut)",
              file=sys.stderr, flush=True)
        rng = random.Random(seed)
        for point in self.points:
            point.prepare(self, number)
        machine = self.case.machine
        device_config = machine.run("sha256sum", DEVICE_CONFIG).stdout.split()[0]
        machine.run("sync")
        # Each operation starts its own draw before the common cut: the cut falls at that moment
        # of its span.
        into = {p.name: rng.uniform(0, self.spans[p.name]) for p in self.points}
        cut_after = max(into.values())
        subscribed = self.case.broker.subscriptions_to(f"/korvane/{ASSET}")
        began = time.time()
        ends = {}
        for point in sorted(self.points, key=lambda p: cut_after - into[p.name]):
            _sleep_until(began + cut_after - into[point.name])
            ends[point.name] = point.start(self, number)
        _sleep_until(began + cut_after)
        machine.power_cut()
        self.answers.drain()
        self.before_cut = set(self.answers.got)
        late = [name for name, ids in ends.items() if all(r in self.before_cut for r in ids)]

        findings = {"system": []}
        machine.boot()
        self.boot_seconds.append(machine.boot_seconds)
        try:
            self.case.wait_subscribed(subscribed, timeout=180)
            self.expect_success(self.send("bash", f"up-{number}", {"cmd": "echo up"}))
        except AssertionError as e:
            findings["system"].append(f"the agent did not answer after the boot: {e}")
            return findings, {}, into, late
        states = {}
        for point in self.points:
            states[point.name], findings[point.name] = point.check(self, number)
        for point in self.points:
            findings[point.name] += point.follow_up(self, number, states[point.name])
        findings["system"] += self.leftovers()
        for point in self.points:
            point.clear(self, number)
        if machine.run("sha256sum", DEVICE_CONFIG).stdout.split()[0] != device_config:
            findings["system"].append(f"{DEVICE_CONFIG} changed")
        return findings, states, into, late

    def leftovers(self):
        """What a deployment or a configuration write left behind once the next one of its name ran."""
        findings = []
        root = self.case.machine.run("ls", "-A", APP_ROOT).stdout.split()
        left = [n for n in root if n.startswith(".korvane-") or n.endswith(".tar.gz")]
        if left:
            findings.append(f"left in {APP_ROOT}: {left}")
        for app in ("pcyaml", "pcjson", ConfigAddition.app):
            beside = self.case.machine.run("ls", "-A", f"{APP_ROOT}/{app}").stdout.split()
            strangers = [n for n in beside if not re.fullmatch(r"big\.(yaml|json)|add\d+\.json", n)]
            if strangers:
                findings.append(f"left beside the configuration files of {app}: {strangers}")
        return findings


def _short(status):
    """A failed answer's status, its error (a journal, a script's output) cut to its start."""
    text = status.get("errMsg", "")
    return dict(status, errMsg=text if len(text) <= 160 else text[:160] + "...")


def _common_prefix(a, b):
    n = 0
    for x, y in zip(a, b):
        if x != y:
            break
        n += 1
    return n


def _sleep_until(moment):
    left = moment - time.time()
    if left > 0:
        time.sleep(left)


def summary(runs, spans, seed, boot_seconds):
    """The benchmark's figures from the rounds' (findings, states, draws, answered before the cut)."""
    points = {}
    for number, (findings, states, into, late) in enumerate(runs, 1):
        # "system": the agent back after the boot, what was left in the application tree, the
        # device configuration file.
        for name in [*spans, "system"]:
            entry = points.setdefault(name, {"cuts": 0, "survived": 0, "states": {}, "failures": [],
                                             "answered_before_the_cut": 0})
            entry["cuts"] += 1
            entry["answered_before_the_cut"] += name in late
            found = findings.get(name, [])
            state = states.get(name, "checked" if name == "system" else "not checked")
            entry["states"][state] = entry["states"].get(state, 0) + 1
            if found:
                entry["failures"].append({"cut": number, "seed": seed + number - 1,
                                          "seconds_into_span": round(into.get(name, 0), 2), "found": found})
            else:
                entry["survived"] += 1
    return {"cuts": len(runs), "first_seed": seed, "spans_seconds": {n: round(s, 2) for n, s in spans.items()},
            "boot_seconds": [round(s, 1) for s in boot_seconds], "points": points}
