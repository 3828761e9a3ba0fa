"""The armhf package on a booted 32-bit ARM system (armvm.py: Debian 12 armhf under qemu-system-arm,
Debian's armmp kernel): the scenarios of test_packaged_agent.py against mosquitto and RabbitMQ on
the host, then the agent's idle footprint read inside the guest, a burst of concurrent commands
in which none may be lost, and power cuts (power_cut.py): the emulator killed while the agent
deploys, changes configuration files and logs, the system booted again from the same disk.

Environment: KORVANE_DEB (the armhf package), KORVANE_VM_IMAGE (the cached image's directory:
disk.img, vmlinuz, initrd.img), KORVANE_TEST_AMQP_URL, _USER and _PASSWORD, and KORVANE_ARMVM_RESULTS,
a JSON file for bench/report.py to put the guest's figures beside the amd64 ones.
KORVANE_POWER_CUTS (default 1) cuts in a run; with KORVANE_POWER_CUT_RESULTS, a JSON file of what
each cut point survived, for the report (the benchmark: scripts/test-armvm.sh powercut).
KORVANE_POWER_CUT_SEED replays a printed seed.
scripts/test-armvm.sh provides them all. Everything in the guest runs emulated, several times
slower than on the host and than on a board: the deadlines are for a hang, not for speed.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))

import benchlib  # noqa: E402
import idle  # noqa: E402
from armvm import ArmVm  # noqa: E402
from harness import wait_until  # noqa: E402
from power_cut import PowerCuts, summary  # noqa: E402
from test_packaged_agent import ASSET, INSTALL, LOG, PackagedAgentScenarios, timed  # noqa: E402

BURST = int(os.environ.get("KORVANE_ARMVM_BURST", "500"))
POWER_CUTS = int(os.environ.get("KORVANE_POWER_CUTS", "1"))
# The connections' first keep-alive exchanges are over, as in bench/idle.py.
IDLE_SETTLE_SECONDS = 10

# A copy of /proc/PID as bench/benchlib.py reads it: the files of the figures, and one entry per
# thread and per descriptor; a tar on standard output.
PROC_SNAPSHOT = r"""
pid=$1 dir=$(mktemp -d)
mkdir -p "$dir/$pid/task" "$dir/$pid/fd"
for f in smaps smaps_rollup status maps; do cat "/proc/$pid/$f" > "$dir/$pid/$f"; done
for t in /proc/$pid/task/*; do mkdir "$dir/$pid/task/${t##*/}"; done
for d in /proc/$pid/fd/*; do : > "$dir/$pid/fd/${d##*/}"; done
tar -C "$dir" -cf - "$pid"
rm -rf "$dir"
"""


class PackagedAgentOnArmVm(PackagedAgentScenarios, unittest.TestCase):
    """The armhf package on Debian 12 armhf under full-system emulation."""
    REQUIRED = ("KORVANE_VM_IMAGE",)
    RUNNER = "scripts/test-armvm.sh"
    results = {}

    @classmethod
    def make_machine(cls, workdir, ports):
        return ArmVm(os.environ["KORVANE_VM_IMAGE"], workdir, ports)

    @classmethod
    def record(cls, **figures):
        """Adds figures to the report's JSON file, written whole after each addition."""
        cls.results.update(figures)
        path = os.environ.get("KORVANE_ARMVM_RESULTS")
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            benchlib.write_json(path, cls.results)

    def snapshot_proc(self, pid):
        """The guest's /proc/PID files, copied to the host; the directory that holds them."""
        directory = tempfile.mkdtemp(dir=self.ws.dir)
        tar = self.machine.run("sh", "-c", PROC_SNAPSHOT, "sh", str(pid), text=False).stdout
        subprocess.run(["tar", "-xf", "-", "-C", directory], input=tar, check=True, timeout=60)
        return directory

    def amqp_consumers_started(self):
        return (self.machine.read_text(LOG) or "").count("AMQP!!!")

    def test_0_the_guest_is_a_booted_armv7_system(self):
        self.assertEqual(self.machine.run("uname", "-m").stdout.strip(), "armv7l")
        self.assertEqual(self.machine.run("dpkg", "--print-architecture").stdout.strip(), "armhf")
        kernel = self.machine.run("uname", "-r").stdout.strip()
        self.assertTrue(kernel.endswith("-armmp"), kernel)
        memory = int(self.machine.run("sed", "-n", "s/^MemTotal: *\\([0-9]*\\) kB/\\1/p", "/proc/meminfo").stdout)
        self.assertLess(memory, 512 * 1024)
        qemu = subprocess.run(["qemu-system-arm", "--version"], capture_output=True, text=True, timeout=30)
        self.record(kernel=kernel, guest_memory_kib=memory, cpus=self.machine.cpus, boot_seconds=self.machine.boot_seconds,
                    emulator=qemu.stdout.splitlines()[0])

    def test_6_idle_footprint_read_inside_the_guest(self):
        subscribed, consumers = self.broker.subscriptions_to(f"/korvane/{ASSET}"), self.amqp_consumers_started()
        self.machine.run("systemctl", "restart", "korvane", timeout=120)
        self.wait_subscribed(subscribed)
        wait_until(lambda: self.amqp_consumers_started() > consumers, 120, "the agent's AMQP consumer")
        time.sleep(IDLE_SETTLE_SECONDS)
        pid = self.main_pid("korvane")
        proc = self.snapshot_proc(pid)
        figures = dict(idle.memory_figures(pid, proc), threads=benchlib.threads(pid, proc),
                       fds=benchlib.descriptors(pid, proc), libraries=idle.shared_objects(pid, proc),
                       vm_hwm_kib=benchlib.status_kib(pid, "VmHWM", proc))
        mappings = benchlib.mappings_kib(pid, proc)
        print(f"idle agent in the guest: {figures}", file=sys.stderr)
        self.assertEqual(self.main_pid("korvane"), pid, "the agent restarted while measured")
        self.assertGreater(figures["rss_kib"], figures["uss_kib"])
        self.assertGreater(figures["uss_kib"], 0)
        self.assertIn("korvane", [name for name, *_ in mappings])
        self.record(idle=figures, idle_mappings=mappings, idle_settle_seconds=IDLE_SETTLE_SECONDS)

    def test_7_burst_of_concurrent_commands_none_lost(self):
        started = time.time()
        for i in range(BURST):
            self.command("bash", f"burst-{i}", {"cmd": f"sleep 1; echo {i}"})
        sent = time.time() - started
        answered = {}
        deadline = time.time() + 600
        while len(answered) < BURST and time.time() < deadline:
            try:
                message = json.loads(self.client.next_message(timeout=5)[1])
            except AssertionError:
                continue
            self.assertNotIn(message["requestId"], answered, "answered twice")
            answered[message["requestId"]] = message
        seconds = time.time() - started
        lost = BURST - len(answered)
        pid = self.main_pid("korvane")
        peak = benchlib.status_kib(pid, "VmHWM", self.snapshot_proc(pid))
        print(f"burst of {BURST}: sent in {sent:.1f} s, all in after {seconds:.1f} s, {lost} lost, "
              f"agent's peak RSS {peak} KiB", file=sys.stderr)
        self.record(burst={"commands": BURST, "lost": lost, "seconds": seconds, "vm_hwm_kib": peak})
        self.assertEqual(lost, 0, f"{lost} of {BURST} not answered; log: {self.log_tail()}")
        for i in range(BURST):
            result = answered[f"burst-{i}"]
            self.assertEqual((result["status"]["statusCode"], result["result"]["message"]), (200, f"{i}\n"), result)

    def test_8_power_cuts_leave_installations_configuration_files_and_the_log_whole(self):
        cuts = PowerCuts(self, INSTALL, os.environ.get("KORVANE_POWER_CUT_SEED"))
        timed("power cut set-up and spans", cuts.measure)
        runs = []
        for number in range(1, POWER_CUTS + 1):
            runs.append(timed(f"power cut {number} with its boot and checks", cuts.cut, number))
            findings, states, into, late = runs[-1]
            print(f"power cut {number}, then a boot of {cuts.boot_seconds[-1]:.0f} s: "
                  + "; ".join(f"{name} {into[name]:.1f} s into {cuts.spans[name]:.1f} s"
                              f"{' (answered before the cut)' if name in late else ''}, {states.get(name, '?')}"
                              for name in into)
                  + "".join(f"\n  {name}: {found}" for name, found in findings.items() if found),
                  file=sys.stderr, flush=True)
        figures = summary(runs, cuts.spans, cuts.seed, cuts.boot_seconds)
        path = os.environ.get("KORVANE_POWER_CUT_RESULTS")
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            benchlib.write_json(path, figures)
        failed = {name: entry["failures"] for name, entry in figures["points"].items() if entry["failures"]}
        self.assertEqual(failed, {}, f"seed of the first cut {cuts.seed}")


if __name__ == "__main__":
    unittest.main()
