"""A booted Debian system under a real systemd, and commands and files inside it, whichever way the
system runs:

    NspawnMachine(rootfs_tarball, workdir, name)   a container (systemd-nspawn) on the host's kernel,
                                                   sharing its loopback
    ArmVm(image_dir, workdir, ports)               32-bit ARM under full-system emulation (armvm.py)

    machine.boot()                                 # waits until systemd has finished starting up
    machine.run("systemctl", "is-active", "korvane")
    machine.write_text("/etc/qel/korvane/config.yaml", text)
    machine.host_address                           # where the guest reaches the host's services
    machine.stop(); machine.remove()

Every command has a deadline. A machine is stopped by a signal to the process this module
started, and its files are removed only when nothing is mounted below them any more.
"""
import os
import shutil
import signal
import subprocess
import time

GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# A clean environment for every command inside, whoever runs it there.
GUEST_ENV = ["env", "-i", f"PATH={GUEST_PATH}", "LANG=C.UTF-8", "SYSTEMD_COLORS=0"]


class Machine:
    """What the tests use of a booted system; the subclasses say how it is reached."""

    # The address inside at which the host's services (brokers, archive server) listen, on the
    # same port numbers as on the host's loopback.
    host_address = "127.0.0.1"

    def run(self, *args, check=True, timeout=60, input=None, text=True):
        """Runs a program inside with a clean environment; its output as text, or as bytes."""
        raise NotImplementedError

    def _checked(self, args, result, check):
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} exited with {result.returncode}: {result.stdout}{result.stderr}")
        return result

    def read_text(self, path):
        """The file's text, or None when it cannot be read."""
        result = self.run("cat", path, check=False)
        return result.stdout if result.returncode == 0 else None

    def write_text(self, path, text):
        self.run("sh", "-c", 'cat > "$1"', "sh", path, input=text)

    def exists(self, path):
        return self.run("test", "-e", path, "-o", "-L", path, check=False).returncode == 0

    def copy_in(self, host_path, path):
        raise NotImplementedError

    def removed(self):
        """Whether the machine's own files are gone, so that its work directory may go too."""
        return True

    def unit_property(self, unit, name):
        return self.run("systemctl", "show", "-p", name, "--value", unit).stdout.strip()

    def wait_started(self, deadline, describe):
        """Until systemd has finished starting up: its state, running or degraded."""
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"systemd did not finish starting in time: {describe()}")
            # The manager answers only once PID 1 has set up its bus; until then systemctl fails.
            state = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=left).stdout.strip()
            if state in ("running", "degraded"):
                return state
            time.sleep(0.2)

    def _end_process(self, timeout):
        """TERM to the machine's process (nspawn, the emulator), KILL when it outlasts timeout; its
        PID file goes with it."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)
        os.unlink(self.pid_file)


class NspawnMachine(Machine):
    """A root file system booted by systemd-nspawn; commands enter its namespaces with nsenter,
    files are read and written through the host's view of its root."""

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
        return self.wait_started(deadline, self.console_text)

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

    def run(self, *args, check=True, timeout=60, input=None, text=True):
        """In all the machine's namespaces."""
        command = ["nsenter", "-t", str(self.leader), "-a", *GUEST_ENV, *args]
        return self._checked(args, subprocess.run(command, input=input, capture_output=True, text=text,
                                                  timeout=timeout), check)

    def read_text(self, path):
        try:
            with open(self.path(path), errors="replace") as f:
                return f.read()
        except OSError:
            return None

    def write_text(self, path, text):
        with open(self.path(path), "w") as f:
            f.write(text)

    def exists(self, path):
        return os.path.lexists(self.path(path))

    def copy_in(self, host_path, path):
        shutil.copyfile(host_path, self.path(path))

    def console_text(self):
        try:
            with open(self.console, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self, timeout=60):
        self._end_process(timeout)

    def removed(self):
        # Only once the machine's root is gone: nothing can be mounted below it then.
        return not os.path.exists(self.root)

    def remove(self):
        # A mount left below the root (nspawn cleans up its own) would let the removal reach
        # into the host's file systems.
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f]
        prefix = os.path.realpath(self.root) + "/"
        if any(m == prefix[:-1] or m.startswith(prefix) for m in mounts):
            raise AssertionError(f"mounts remain below {self.root}; not removed")
        shutil.rmtree(self.root)
