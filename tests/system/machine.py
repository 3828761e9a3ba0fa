"""A Debian root file system booted by a real systemd under systemd-nspawn, sharing the host's
loopback, and commands run inside it.

    machine = Machine(rootfs_tarball, workdir)   # unpacks a fresh copy of the root file system
    machine.boot()                               # waits until systemd has finished starting up
    machine.run("systemctl", "is-active", "korvane")
    machine.path("/etc/qel/korvane/config.yaml") # the same file seen from the host
    machine.stop(); machine.remove()

Every command has a deadline. The machine is stopped by TERM to the nspawn process this module
started, and its files are removed only when nothing is mounted below them any more.
"""
import os
import shutil
import signal
import subprocess
import time

CONTAINER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Machine:
    def __init__(self, tarball, workdir, name):
        self.root = os.path.join(workdir, "root")
        self.console = os.path.join(workdir, "nspawn.log")
        self.pid_file = os.path.join(workdir, "nspawn.pid")
        self.name = name
        self.proc = None
        self.leader = None
        os.makedirs(self.root)
        subprocess.run(["tar", "-xpf", tarball, "-C", self.root, "--numeric-owner"], check=True, timeout=180)

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def boot(self, timeout=120):
        with open(self.console, "wb") as console:
            self.proc = subprocess.Popen(
                ["systemd-nspawn", "-D", self.root, "--boot", "--register=no", "--keep-unit", "--console=passive",
                 f"--machine={self.name}"], stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        # For the runner's clean-up when a run is cut short before this process can stop it.
        with open(self.pid_file, "w") as f:
            f.write(f"{self.proc.pid}\n")
        deadline = time.time() + timeout
        while self.leader is None:
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd-nspawn exited with {self.proc.returncode}: {self.console_text()}")
            if time.time() > deadline:
                raise AssertionError(f"no container after {timeout} s: {self.console_text()}")
            self.leader = self._init_of(self.proc.pid)
            time.sleep(0.05)
        # The manager answers only once PID 1 has set up its bus; until then systemctl fails.
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"systemd did not finish starting within {timeout} s: {self.console_text()}")
            state = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=left).stdout.strip()
            if state in ("running", "degraded"):
                return state
            time.sleep(0.2)

    @staticmethod
    def _init_of(pid):
        """The container's PID 1 as the host sees it: the child of nspawn that runs systemd (nspawn
        first forks a helper of its own name, which sets up the mounts and then goes away)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
            except (OSError, IndexError, ValueError):
                continue
            if int(rest.split()[1]) == pid and name == "systemd":
                return int(entry)
        return None

    def run(self, *args, check=True, timeout=60, input=None):
        """Runs a program inside the machine, in all its namespaces, with a clean environment."""
        command = ["nsenter", "-t", str(self.leader), "-a", "env", "-i", f"PATH={CONTAINER_PATH}", "LANG=C.UTF-8",
                   "SYSTEMD_COLORS=0", *args]
        result = subprocess.run(command, input=input, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} exited with {result.returncode}: {result.stdout}{result.stderr}")
        return result

    def unit_property(self, unit, name):
        return self.run("systemctl", "show", "-p", name, "--value", unit).stdout.strip()

    def console_text(self):
        try:
            with open(self.console, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self, timeout=60):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)
        os.unlink(self.pid_file)

    def remove(self):
        # A mount left below the root (nspawn cleans up its own) would let the removal reach
        # into the host's file systems.
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f]
        prefix = os.path.realpath(self.root) + "/"
        if any(m == prefix[:-1] or m.startswith(prefix) for m in mounts):
            raise AssertionError(f"mounts remain below {self.root}; not removed")
        shutil.rmtree(self.root)
