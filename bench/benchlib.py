"""What the benchmarks share: cleanups, the RabbitMQ node, what /proc says about a process, and
the peak memory of the workers a program starts.

Every benchmark can write its figures as JSON (--json FILE) for bench/report.py; the numbers
printed on standard output are the same ones.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import harness  # noqa: E402,F401  (re-exported for the benchmarks)

FAKES = os.path.join(ROOT, "tests", "fakes")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


class Cleanups:
    """Stands in for a TestCase: the harness registers its cleanups here."""

    def __init__(self):
        self.fns = []

    def addCleanup(self, fn, *args):
        self.fns.append(lambda: fn(*args))

    def run(self):
        for fn in reversed(self.fns):
            try:
                fn()
            except Exception as e:  # every cleanup runs whatever one of them did
                print(f"cleanup: {e}", file=sys.stderr)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


LOAD_AT_START = load_average()


def write_json(path, data):
    if not path:
        return
    data = dict(data, load_average_at_start=LOAD_AT_START, load_average_at_end=load_average())
    with open(path, "w") as f:
        json.dump(data, f, indent=1)


def amqp_node(cleanups, workdir):
    """The AMQP broker the agents use: the one named by KORVANE_TEST_AMQP_* in the environment,
    or a private node started here. Sets KORVANE_TEST_AMQP_* (the harness hands them to every
    agent) and makes sure the queue "nifi" exists. Returns (url, user, password)."""
    if not os.environ.get("KORVANE_TEST_AMQP_URL"):
        node = os.path.join(workdir, "rabbitmq")
        subprocess.run([os.path.join(ROOT, "scripts", "rabbitmq.sh"), "start", node], check=True,
                       stdout=subprocess.DEVNULL)
        cleanups.addCleanup(subprocess.run, [os.path.join(ROOT, "scripts", "rabbitmq.sh"), "stop", node])
        with open(os.path.join(node, "env")) as f:
            for line in f:
                name, value = line.split()[1].split("=", 1)
                os.environ[name] = value
    url, user, password = (os.environ[f"KORVANE_TEST_AMQP_{n}"] for n in ("URL", "USER", "PASSWORD"))
    import pika  # Debian's python3-pika
    params = pika.ConnectionParameters("127.0.0.1", int(url.rsplit(":", 1)[1]),
                                       credentials=pika.PlainCredentials(user, password))
    with pika.BlockingConnection(params) as connection:
        connection.channel().queue_declare("nifi", durable=True)
    return url, user, password


# ---- the worker's peak memory


class WorkerMeter:
    """Peak resident memory of every korvane-worker a program starts while KORVANE_WORKER names
    `self.path`: a script that runs the real worker under GNU time, which appends the worker's
    ru_maxrss (KiB) and command line to a file. time passes every descriptor through (the worker
    reads its operation's files from 3 and 4) and returns the worker's exit status; its own
    output file stays open in the worker, unused. The worker gets an empty environment, hence the
    absolute paths. Costs a shell and time's fork per worker, a few milliseconds."""

    def __init__(self, directory, worker):
        self.path = os.path.join(directory, "korvane-worker-metered")
        self.log = os.path.join(directory, "worker-peaks")
        with open(self.path, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/time -a -o %s -f '%%M %%C' %s \"$@\"\n"
                    % (shlex.quote(self.log), shlex.quote(os.path.abspath(worker))))
        os.chmod(self.path, 0o755)

    def runs(self):
        """(operation, peak KiB) of every worker that ended so far, in order."""
        if not os.path.exists(self.log):
            return []
        found = []
        with open(self.log) as f:
            for line in f:  # "Command terminated by signal 9" and the like precede the figure
                words = line.split()
                if len(words) > 2 and words[0].isdigit():
                    operation = next((w for w in words[2:] if not w.startswith("-")), "?")
                    found.append((operation, int(words[0])))
        return found

    def peaks(self):
        """Per operation ("http", "unpack"): how many workers ran and the highest peak among them."""
        found = {}
        for operation, kib in self.runs():
            entry = found.setdefault(operation, {"workers": 0, "peak_kib": 0})
            entry["workers"] += 1
            entry["peak_kib"] = max(entry["peak_kib"], kib)
        return found


# ---- what /proc says about a process; proc may name a copy of another system's (an emulated
# board's) files of the process, laid out as /proc is


def status_kib(pid, field, proc="/proc"):
    with open(f"{proc}/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def smaps_rollup_kib(pid, proc="/proc"):
    """Rss, Pss, Private_Clean, ... of the whole process, in KiB."""
    values = {}
    with open(f"{proc}/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


def memory_kib(pid, proc="/proc"):
    """Resident, proportional and unique (private) memory, in KiB."""
    r = smaps_rollup_kib(pid, proc)
    return {"rss": r.get("Rss", 0), "pss": r.get("Pss", 0),
            "uss": r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)}


def mappings_kib(pid, proc="/proc"):
    """Resident and private KiB per mapping name (a library, [heap], [stack], anonymous), biggest
    private first: where the memory of a process lies."""
    totals = {}
    name = None
    with open(f"{proc}/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anonymous]"
                name = os.path.basename(name) if name.startswith("/") else name
                totals.setdefault(name, {"rss": 0, "uss": 0, "count": 0})
                totals[name]["count"] += 1
            elif parts[0] == "Rss:":
                totals[name]["rss"] += int(parts[1])
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                totals[name]["uss"] += int(parts[1])
    return sorted(([n, v["rss"], v["uss"], v["count"]] for n, v in totals.items()), key=lambda x: (-x[2], -x[1]))


def threads(pid, proc="/proc"):
    return len(os.listdir(f"{proc}/{pid}/task"))


def descriptors(pid, proc="/proc"):
    return len(os.listdir(f"{proc}/{pid}/fd"))


def cpu_seconds(pid):
    """utime + stime of the process (all its threads, in clock ticks turned into seconds)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_ns(pid):
    """Time on a CPU of all threads, in nanoseconds (the scheduler's exact count)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total
