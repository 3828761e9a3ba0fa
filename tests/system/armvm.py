"""Debian 12 armhf booted under full-system emulation (qemu-system-arm -M virt): Debian's armmp
kernel and initrd, 512 MiB, 2 CPUs, the cached disk image on a virtio disk behind a qcow2 overlay
in the run's own directory (the image itself is never written), the serial console on a Unix
socket and logged to a file. The overlay outlives the emulator: power_cut() ends it with SIGKILL,
as a board loses its power, and the next boot() starts the same disk again.

The network is QEMU's user mode with restrict=on: the guest reaches nothing but what is forwarded
to it. Each host port the guest needs is forwarded from 10.0.2.100 (guestfwd, a socat to the
host's loopback for each connection); the guest's ssh server (dropbear, tests/system/vm-root)
is forwarded from a free port on the host's loopback, and takes only a key made for this boot
and passed on the kernel command line. Commands run over one ssh connection (a control master).

    vm = ArmVm(image_dir, workdir, forwarded_ports)
    vm.boot()            # start-up state; its seconds in vm.boot_seconds
    vm.run("uname", "-m").stdout     # "armv7l\\n"
    vm.shell()           # an interactive shell
    vm.power_cut()       # SIGKILL of the emulator; vm.boot() again from the same disk
    vm.stop()            # the emulator ended by its PID

    /usr/bin/python3 armvm.py --deb DEB IMAGE_DIR WORKDIR   (scripts/test-armvm.sh shell)
        the package installed, the agent running against a mosquitto on the host, a shell in the
        guest; the machine stopped when the shell ends
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))

from harness import PortTaken, Workspace, candidate_port, listens_on, start_on_free_ports, wait_until  # noqa: E402
from machine import GUEST_ENV, Machine  # noqa: E402

HOST_ADDRESS = "10.0.2.100"
BOOTED = re.compile(r"korvane-vm: (\S+)")


class ArmVm(Machine):
    host_address = HOST_ADDRESS

    def __init__(self, image_dir, workdir, ports, memory_mib=512, cpus=2):
        self.image_dir = image_dir
        self.workdir = workdir
        self.ports = list(ports)
        self.memory_mib = memory_mib
        self.cpus = cpus
        self.console_log = os.path.join(workdir, "console.log")
        self.console_socket = os.path.join(workdir, "console.sock")
        self.pid_file = os.path.join(workdir, "qemu.pid")
        self.key = os.path.join(workdir, "id_ed25519")
        self.control = os.path.join(workdir, "ssh.control")
        self.ssh_port = None
        self.overlay = os.path.join(workdir, "disk.qcow2")
        self.proc = None
        self.boot_seconds = None
        self.boots = 0

    def _command(self, public_key):
        append = f"root=/dev/vda rw console=ttyAMA0 net.ifnames=0 korvane.ssh_key={public_key}"
        forwards = "".join(f",guestfwd=tcp:{HOST_ADDRESS}:{port}-cmd:socat - TCP:127.0.0.1:{port}"
                           for port in self.ports)
        return ["qemu-system-arm", "-M", "virt", "-m", str(self.memory_mib), "-smp", str(self.cpus),
                "-nodefaults", "-display", "none", "-no-reboot",
                "-kernel", os.path.join(self.image_dir, "vmlinuz"),
                "-initrd", os.path.join(self.image_dir, "initrd.img"), "-append", append,
                # The guest sees a disk with a volatile write cache (cache.writeback=on, qemu's
                # default), so its kernel sends flushes for fsync and for the journal's commits,
                # as on a board's eMMC; cache.no-flush=off has qemu honour each one: its qcow2
                # tables written and the overlay synced. A SIGKILL of qemu then loses what the
                # guest had not written out (its page cache) and qemu's table updates since the
                # last flush: a cluster first written after it reads back from the image, as data
                # in a disk's cache is lost. The host's kernel lives on, so whether qemu wrote
                # through the host's page cache (writeback) or past it (cache=none) changes
                # nothing here, and the image's reads keep that cache: boots stay quick. Not
                # cache=unsafe (no-flush=on): flushed data could vanish and the agent be blamed
                # for it; not writethrough or directsync: every completed write would be durable
                # at once, a disk without a cache, and a missing flush could never show.
                "-drive", f"if=none,file={self.overlay},format=qcow2,id=hd,cache=writeback,cache.no-flush=off",
                "-device", "virtio-blk-device,drive=hd",
                "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{self.ssh_port}-:22{forwards}",
                "-device", "virtio-net-device,netdev=net",
                "-chardev", f"socket,id=console,path={self.console_socket},server=on,wait=off,logfile={self.console_log}",
                "-serial", "chardev:console"]

    def boot(self, timeout=600):
        """Starts the emulator and waits for systemd's start-up to end; the first boot makes the
        overlay, a later one (after power_cut or stop) starts from what it holds."""
        started = time.time()
        if not os.path.exists(self.overlay):
            subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                            os.path.join(self.image_dir, "disk.img"), self.overlay], check=True, timeout=60)
        self.boots += 1
        if self.boots > 1:
            # Each boot's console on its own: the marker of the last one must not count.
            os.replace(self.console_log, f"{self.console_log}.{self.boots - 1}")
        for old in (self.key, self.key + ".pub"):
            if os.path.exists(old):
                os.unlink(old)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True, timeout=30)
        with open(self.key + ".pub") as f:
            public_key = f.read().split()[1]
        start_on_free_ports(lambda: self._start_qemu(public_key))
        deadline = started + timeout
        state = self._wait_booted(deadline)
        self.boot_seconds = time.time() - started
        self._connect(deadline)
        if state not in ("running", "degraded"):
            failed = self.run("systemctl", "--failed", "--no-legend", check=False).stdout
            raise AssertionError(f"start-up ended {state}; failed units: {failed}; console: {self.console_text()}")
        return state

    def _start_qemu(self, public_key):
        """Starts qemu with its ssh forward on a port just handed out; PortTaken when another
        process took the port first."""
        self.ssh_port = candidate_port()
        with open(os.path.join(self.workdir, "qemu.log"), "wb") as log:
            self.proc = subprocess.Popen(self._command(public_key), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        # For the runner's clean-up when a run is cut short before this process can stop it.
        with open(self.pid_file, "w") as f:
            f.write(f"{self.proc.pid}\n")
        wait_until(lambda: self.proc.poll() is not None or listens_on(self.proc.pid, self.ssh_port), 60,
                   "qemu's ssh forward")
        if self.proc.poll() is not None and "host forwarding rule" in self._qemu_log():
            raise PortTaken(self._qemu_log())

    def _wait_booted(self, deadline):
        """The state the guest's start-up ended in, as it tells the serial console."""
        while True:
            found = BOOTED.search(self._console())
            if found:
                return found.group(1)
            if self.proc.poll() is not None:
                raise AssertionError(f"qemu exited with {self.proc.returncode}: {self._qemu_log()}"
                                     f"; console: {self.console_text()}")
            if time.time() > deadline:
                raise AssertionError(f"the guest did not come up in time; console: {self.console_text()}")
            time.sleep(0.5)

    def _ssh(self, *options):
        return ["ssh", "-F", "none", "-i", self.key, "-p", str(self.ssh_port), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", f"ControlPath={self.control}", *options]

    def _connect(self, deadline):
        """The control master every later command goes through: one key exchange per boot, which
        costs the emulated guest about a second."""
        # The master stays in the background with what it was given as standard error: a file,
        # not a pipe that a caller would wait on until the master ends.
        log = os.path.join(self.workdir, "ssh-master.log")
        while True:
            with open(log, "wb") as errors:
                result = subprocess.run(self._ssh("-M", "-N", "-f", "-o", "ControlPersist=yes", "root@127.0.0.1"),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                        timeout=max(1, deadline - time.time()))
            if result.returncode == 0:
                return
            if time.time() > deadline:
                with open(log, errors="replace") as f:
                    raise AssertionError(f"no ssh into the guest: {f.read()}; console: {self.console_text()}")
            time.sleep(1)

    def run(self, *args, check=True, timeout=60, input=None, text=True):
        """Over the control master; the remote shell gets the command line quoted."""
        command = self._ssh("root@127.0.0.1", "--", shlex.join([*GUEST_ENV, *args]))
        # ssh hands on its standard input: without input, nothing, not the caller's.
        stdin = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        return self._checked(args, subprocess.run(command, capture_output=True, text=text, timeout=timeout, **stdin),
                             check)

    def copy_in(self, host_path, path):
        with open(host_path, "rb") as f:
            self.run("sh", "-c", 'cat > "$1"', "sh", path, input=f.read(), text=False, timeout=120)

    def ssh_command(self):
        """An ssh into the guest while it runs, for a person at the host."""
        return self._ssh("root@127.0.0.1")

    def shell(self):
        """A login shell on the caller's terminal; commands read from standard input when it is none."""
        terminal = ["-t"] if sys.stdin.isatty() else []
        return subprocess.run(self._ssh(*terminal, "root@127.0.0.1")).returncode

    def _console(self):
        try:
            with open(self.console_log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def console_text(self):
        return self._console()[-4000:]

    def _qemu_log(self):
        try:
            with open(os.path.join(self.workdir, "qemu.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self, timeout=30):
        """Ends the emulator; its disk stays in the overlay, which goes with the run's directory."""
        self._end_ssh()
        self._end_process(timeout)

    def power_cut(self):
        """SIGKILL of the emulator: the guest gets no chance to write anything out."""
        self.proc.kill()
        self.proc.wait(30)
        os.unlink(self.pid_file)
        self._end_ssh()

    def _end_ssh(self):
        if self.ssh_port is not None:
            subprocess.run(self._ssh("-O", "exit", "root@127.0.0.1"), capture_output=True, timeout=30)
            self.ssh_port = None

    def remove(self):
        pass


class _Cleanups:
    """Stands in for a test case: the harness hangs its cleanups here."""

    def __init__(self):
        self.fns = []

    def addCleanup(self, fn):
        self.fns.append(fn)

    def run(self):
        for fn in reversed(self.fns):
            fn()


def try_it(deb, image_dir, workdir):
    """The package installed and the agent running against a mosquitto on the host and the
    RabbitMQ node of KORVANE_TEST_AMQP_*, then a shell in the guest; everything stopped when the
    shell ends."""
    cleanups = _Cleanups()
    ws = Workspace(cleanups, prefix="korvane-armvm-")
    vm = None
    try:
        from test_packaged_agent import ENV_FILE, ensure_nifi_queue, with_amqp_node
        ensure_nifi_queue()
        amqp_port = int(os.environ["KORVANE_TEST_AMQP_URL"].rsplit(":", 1)[1])
        broker = ws.mosquitto()
        vm = ArmVm(image_dir, workdir, [broker.port("tcp"), amqp_port])
        print(f"booting; console log {vm.console_log}", flush=True)
        vm.boot()
        print(f"up in {vm.boot_seconds:.0f} s; installing {os.path.basename(deb)}", flush=True)
        vm.copy_in(deb, "/root/korvane.deb")
        vm.run("dpkg", "-i", "/root/korvane.deb", timeout=300)
        vm.write_text("/etc/qel/korvane/config.yaml",
                      f"assetcode: armvm\ndevicetype: test\nmqtturl: {broker.url('tcp', host=vm.host_address)}\n")
        vm.write_text(ENV_FILE, with_amqp_node(vm.read_text(ENV_FILE), f"{vm.host_address}:{amqp_port}"))
        vm.run("systemctl", "start", "korvane", timeout=120)
        print(f"""
The agent runs in the guest (asset code armvm) against mosquitto on the host's port {broker.port('tcp')}
and RabbitMQ on port {amqp_port} (queue "nifi"):
  mosquitto_sub -p {broker.port('tcp')} -t /korvane/armvm/result &
  mosquitto_pub -p {broker.port('tcp')} -t /korvane/armvm -m '{{"cmdType":"bash","requestId":"1","cmdInfo":{{"cmd":"uname -m"}}}}'
Another shell: {shlex.join(vm.ssh_command())}
Serial console: socat -,rawer,escape=0x1d UNIX-CONNECT:{vm.console_socket}   (root, no password; Ctrl-] leaves)
The machine stops when this shell ends.
""", flush=True)
        vm.shell()
    finally:
        if vm:
            vm.stop()
        cleanups.run()


def main():
    parser = argparse.ArgumentParser(description="Boots the armhf system, installs the package and opens a shell.")
    parser.add_argument("--deb", required=True, help="korvane_<version>_armhf.deb")
    parser.add_argument("image_dir", help="the cached image: disk.img, vmlinuz, initrd.img")
    parser.add_argument("workdir", help="an empty directory for the run's files")
    args = parser.parse_args()
    try_it(args.deb, args.image_dir, args.workdir)


if __name__ == "__main__":
    main()
