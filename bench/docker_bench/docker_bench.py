#!/usr/bin/python3
"""A "docker" run of a large image from a local registry, against the docker CLI doing the same.

A private dockerd in a network namespace with a local registry (the fixture of the black-box
tests) holds an image with a layer of random bytes (100 MiB by default). Each round removes the
image from the daemon, then runs it: once as a "run" envelope through Control in the command driver
(pull with its progress copied to standard output, create, start) followed by an "rm", and once as
`docker run -d` followed by `docker rm -f`. Prints the median of each, their ratio, the driver's
peak resident memory, and how many bytes of progress it passed on.

    /usr/bin/python3 bench/docker_bench/docker_bench.py [--driver build/tests/docker_command_driver]
        [--mib 100] [--rounds 3]

Targets: the driver within 1.1 times the CLI; its peak RSS no more than 8 MiB above its own peak
for a command that reaches no daemon, whatever the image size (the progress stream is never held).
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
import test_docker  # noqa: E402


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


def driver_round(driver, daemon, image):
    env = dict(os.environ, DOCKER_HOST="unix://" + daemon.socket, DOCKER_API_VERSION="1.41")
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


def driver_baseline_kib(driver, daemon):
    """The driver's peak for an "rm" that finds no daemon: libraries and start-up alone."""
    env = dict(os.environ, DOCKER_HOST="unix://" + os.path.join(daemon.dir, "none.sock"))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default="build/tests/docker_command_driver")
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    daemon = test_docker.PrivateDockerd()
    try:
        daemon.start()
        image = add_big_image(daemon, args.mib)
        driver_times, cli_times, progress, peak_kib = [], [], 0, 0
        for _ in range(args.rounds):
            daemon.docker("rmi", "-f", image)
            seconds, progress, peak = driver_round(args.driver, daemon, image)
            driver_times.append(seconds)
            peak_kib = max(peak_kib, peak)
            daemon.docker("rmi", "-f", image)
            cli_times.append(cli_round(daemon, image))
        driver_median, cli_median = statistics.median(driver_times), statistics.median(cli_times)
        print(f"image layer: {args.mib} MiB, rounds: {args.rounds}")
        print(f"driver run+rm: median {driver_median:.2f} s  {[round(t, 2) for t in driver_times]}")
        print(f"docker CLI run+rm: median {cli_median:.2f} s  {[round(t, 2) for t in cli_times]}")
        print(f"ratio driver/CLI: {driver_median / cli_median:.2f}")
        print(f"progress passed on per run: {progress} bytes")
        baseline_kib = driver_baseline_kib(args.driver, daemon)
        print(f"peak RSS of the driver: {peak_kib / 1024:.1f} MiB "
              f"({(peak_kib - baseline_kib) / 1024:.1f} MiB above its {baseline_kib / 1024:.1f} MiB baseline)")
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
