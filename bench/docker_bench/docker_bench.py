#!/usr/bin/python3
"""A "docker" run of a large image from a local registry, against the docker CLI doing the same.

A private dockerd in a network namespace with a local registry (the fixture of the black-box
tests) holds an image with a layer of random bytes (100 MiB by default). Each round removes the
image from the daemon, then runs it: once as a "run" envelope through Control in the command driver
(pull with its progress copied to standard output, create, start) followed by an "rm", and once as
`docker run -d` followed by `docker rm -f`. With --baseline-driver (the same driver built from an
earlier tree), each round runs that one too, in turn with the current one (which goes first
alternates), so both see the same machine. Prints the median of each, their ratios, the drivers'
peak resident memory (VmHWM, which the driver prints), and how many bytes of progress they passed on.

The driver is a separate program linking the agent's modules: its peak during the pull is what
the resident agent would add. Its Docker API requests run in korvane-worker (--worker, default the
one of the driver's build tree). After the timed rounds, one more run and rm of the current driver
goes through benchlib.WorkerMeter (each worker under GNU time, a few milliseconds more per request,
kept out of the timed rounds) for the workers' peak resident memory.

    /usr/bin/python3 bench/docker_bench/docker_bench.py [--driver build/tests/docker_command_driver]
        [--baseline-driver PATH] [--worker PATH] [--mib 100] [--rounds 3] [--json FILE]

Targets: the driver within 1.1 times the CLI, and within 1.1 times the baseline driver; its peak
RSS under 20 MiB, and no more than 8 MiB above its own peak for a command that reaches no daemon,
whatever the image size (the progress stream is never held). The workers' peak is reported
without a target: each lives for one request.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402
import test_docker  # noqa: E402

RATIO_TARGET = 1.1
RESIDENT_TARGET_KIB = 20 * 1024  # the driver's peak during a pull
ABOVE_START_TARGET_KIB = 8 * 1024


def add_big_image(daemon, mib):
    """team/big:1, the busybox image plus a layer of random bytes, pushed to the registry."""
    rootfs = daemon._rootfs("big")
    with open(os.path.join(rootfs, "blob"), "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    tag = f"{daemon.registry}/team/big:1"
    tar = subprocess.Popen(["tar", "-C", rootfs, "-c", "."], stdout=subprocess.PIPE)
    subprocess.run([test_docker.DOCKER_CLI, "-H", "unix://" + daemon.socket, "import", "--change",
                    "CMD " + test_docker.IMAGE_CMD, "-", tag], stdin=tar.stdout, check=True, capture_output=True)
    tar.stdout.close()
    tar.wait()
    for step in (["push", tag], ["rmi", tag]):
        done = daemon.docker(*step, timeout=600)
        assert done.returncode == 0, done.stderr
    return tag


def driver_env(daemon, worker, socket=None):
    return dict(os.environ, DOCKER_HOST="unix://" + (socket or daemon.socket), DOCKER_API_VERSION="1.41",
                KORVANE_WORKER=worker)


def driver_round(driver, daemon, image, worker):
    """Seconds for run + rm, bytes of progress, the driver's peak KiB."""
    env = driver_env(daemon, worker)
    payloads = [{"cmd": "run", "image": image, "name": "bench", "options": {"ports": [], "env": {}}},
                {"cmd": "rm", "image": "x", "name": "bench", "options": {"ports": [], "env": {}}}]
    progress, peak_kib = 0, 0
    start = time.perf_counter()
    for payload in payloads:
        with tempfile.NamedTemporaryFile(dir=daemon.dir) as result, tempfile.TemporaryFile() as out:
            done = subprocess.run([driver, result.name, json.dumps({"cmdType": "docker", "cmdInfo": payload})],
                                  env=env, stdout=out, stderr=subprocess.PIPE, timeout=600)
            answer = json.load(open(result.name))[0]
            progress += out.seek(0, os.SEEK_END)
        assert done.returncode == 0 and answer["status"]["statusCode"] == 200, answer
        peak_kib = max(peak_kib, peak_of(done.stderr))
    return time.perf_counter() - start, progress, peak_kib


def peak_of(stderr):
    """The driver's own VmHWM (rusage would count the forking Python's memory too)."""
    line = [l for l in stderr.decode().splitlines() if l.startswith("VmHWM:")][-1]
    return int(line.split()[1])


def start_up_peak_kib(driver, daemon, worker):
    """The driver's peak for an "rm" that finds no daemon: libraries and start-up alone."""
    env = driver_env(daemon, worker, socket=os.path.join(daemon.dir, "none.sock"))
    payload = {"cmd": "rm", "image": "x", "name": "n", "options": {"ports": [], "env": {}}}
    with tempfile.NamedTemporaryFile(dir=daemon.dir) as result:
        done = subprocess.run([driver, result.name, json.dumps({"cmdType": "docker", "cmdInfo": payload})],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        return peak_of(done.stderr)


def cli_round(daemon, image):
    start = time.perf_counter()
    for args in (["run", "-d", "--name", "bench-cli", image], ["rm", "-f", "bench-cli"]):
        done = daemon.docker(*args, timeout=600)
        assert done.returncode == 0, done.stderr
    return time.perf_counter() - start


class DriverFigures:
    """The rounds of one driver."""

    def __init__(self, path):
        self.path = path
        self.seconds, self.progress, self.peak_kib = [], 0, 0

    def round(self, daemon, image, worker):
        daemon.docker("rmi", "-f", image)
        seconds, self.progress, peak = driver_round(self.path, daemon, image, worker)
        self.seconds.append(seconds)
        self.peak_kib = max(self.peak_kib, peak)

    def as_json(self, start_up_kib):
        return {"path": self.path, "run_rm_s": self.seconds, "median_s": statistics.median(self.seconds),
                "progress_bytes": self.progress, "peak_rss_kib": self.peak_kib, "start_up_peak_kib": start_up_kib}


def rounds_text(seconds):
    return ", ".join(f"{t:.2f}" for t in seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default="build/tests/docker_command_driver")
    parser.add_argument("--baseline-driver", help="the driver built from an earlier tree, timed in turn with --driver")
    parser.add_argument("--worker", help="korvane-worker; default: the one of the driver's build tree")
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    worker = os.path.abspath(args.worker or os.path.join(os.path.dirname(os.path.abspath(args.driver)), "..",
                                                         "korvane-worker"))

    daemon = test_docker.PrivateDockerd()
    try:
        daemon.start()
        image = add_big_image(daemon, args.mib)
        current = DriverFigures(args.driver)
        baseline = DriverFigures(args.baseline_driver) if args.baseline_driver else None
        cli_times = []
        for i in range(args.rounds):
            drivers = [current, baseline] if baseline else [current]
            for driver in drivers if i % 2 == 0 else reversed(drivers):
                driver.round(daemon, image, worker)
            daemon.docker("rmi", "-f", image)
            cli_times.append(cli_round(daemon, image))
        timed_peak_kib = current.peak_kib
        meter = benchlib.WorkerMeter(daemon.dir, worker)
        daemon.docker("rmi", "-f", image)
        _, _, metered_peak_kib = driver_round(args.driver, daemon, image, meter.path)
        current.peak_kib = max(timed_peak_kib, metered_peak_kib)
        workers = meter.peaks()
        if "http" not in workers:
            raise SystemExit(f"the metered worker did not run: {workers}")

        cli_median = statistics.median(cli_times)
        figures = {"image_mib": args.mib, "rounds": args.rounds, "cli_run_rm_s": cli_times, "cli_median_s": cli_median,
                   "driver": current.as_json(start_up_peak_kib(current.path, daemon, worker)),
                   "workers": workers, "ratio_target": RATIO_TARGET, "resident_target_kib": RESIDENT_TARGET_KIB,
                   "above_start_up_target_kib": ABOVE_START_TARGET_KIB}
        figures["driver"]["ratio_cli"] = figures["driver"]["median_s"] / cli_median
        if baseline:
            figures["baseline"] = baseline.as_json(start_up_peak_kib(baseline.path, daemon, worker))
            figures["baseline"]["ratio_cli"] = figures["baseline"]["median_s"] / cli_median
            figures["ratio_baseline"] = figures["driver"]["median_s"] / figures["baseline"]["median_s"]
    finally:
        daemon.stop()

    d = figures["driver"]
    print(f"image layer: {args.mib} MiB, rounds: {args.rounds}")
    print(f"driver run+rm:          median {d['median_s']:.2f} s  ({rounds_text(d['run_rm_s'])})")
    if baseline:
        b = figures["baseline"]
        print(f"baseline driver run+rm: median {b['median_s']:.2f} s  ({rounds_text(b['run_rm_s'])})")
    print(f"docker CLI run+rm:      median {cli_median:.2f} s  ({rounds_text(cli_times)})")
    print(f"ratio driver/CLI:       {d['ratio_cli']:.3f}  (target <= {RATIO_TARGET})")
    if baseline:
        print(f"ratio baseline/CLI:     {b['ratio_cli']:.3f}")
        print(f"ratio driver/baseline:  {figures['ratio_baseline']:.3f}  (target <= {RATIO_TARGET})")
    print(f"progress passed on per run: {d['progress_bytes']} bytes"
          + (f" (baseline {b['progress_bytes']})" if baseline else ""))
    print(f"peak RSS of the driver: {d['peak_rss_kib'] / 1024:.1f} MiB (target < {RESIDENT_TARGET_KIB // 1024} MiB), "
          f"{(d['peak_rss_kib'] - d['start_up_peak_kib']) / 1024:.1f} MiB above its "
          f"{d['start_up_peak_kib'] / 1024:.1f} MiB start-up peak (target <= {ABOVE_START_TARGET_KIB // 1024} MiB)")
    if baseline:
        print(f"peak RSS of the baseline driver: {b['peak_rss_kib'] / 1024:.1f} MiB, "
              f"{(b['peak_rss_kib'] - b['start_up_peak_kib']) / 1024:.1f} MiB above its "
              f"{b['start_up_peak_kib'] / 1024:.1f} MiB start-up peak")
    for operation, seen in sorted(workers.items()):
        print(f"peak RSS of the workers: {seen['peak_kib'] / 1024:.1f} MiB, {operation} "
              f"({seen['workers']} workers in one run and rm)")
    benchlib.write_json(args.json, figures)


if __name__ == "__main__":
    main()
