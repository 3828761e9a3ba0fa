#!/usr/bin/python3
"""Turns the benchmarks' JSON results into docs/benchmarks.md and the round-trip plot beside it.

    /usr/bin/python3 bench/report.py RESULTS_DIR docs/benchmarks.md

Every figure stands beside its target and beside the floor or rival measured in the same run.
A benchmark without results is listed as not run. bench/report_notes.md, when present, is added
as the findings: causes of the gaps, and what was changed for them.
"""
import datetime
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load(results, name):
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        data = json.load(f)
    data["_when"] = datetime.datetime.fromtimestamp(os.path.getmtime(path), datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    return data


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def verdict(ok):
    return "met" if ok else "**missed**"


def table(rows, header=("figure", "measured", "target", "floor / rival (same run)", "")):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def when(data):
    return (f"_Measured {data['_when']} UTC; load average (1, 5, 15 min) {data.get('load_average_at_start', '?')} "
            f"at the start, {data.get('load_average_at_end', '?')} at the end._")


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return f"{os.cpu_count()} cores ({model}), {mem} MiB, Linux {platform.release()}, {platform.machine()}"


def cdf_file(path, samples_us):
    ordered = sorted(samples_us)
    with open(path, "w") as f:
        for i, v in enumerate(ordered):
            f.write(f"{v / 1000:.4f} {(i + 1) / len(ordered):.5f}\n")


def plot_round_trip(rt, png):
    """The distribution of the round trip (all rounds), beside the floor's median and its parts."""
    work = os.path.join(os.path.dirname(png), ".plot")
    os.makedirs(work, exist_ok=True)
    pooled = {k: [v for r in rt["rounds"] for v in r["samples_us"][k]] for k in ("agent", "mqtt", "spawn", "dsync_write")}
    for k, v in pooled.items():
        cdf_file(os.path.join(work, k + ".dat"), v)
    m = rt["median"]
    script = f"""
set terminal pngcairo noenhanced size 960,540 font "sans,11"
set output "{png}"
set title "Command round trip, {rt['sequential']} sequential \\"bash true\\" commands x {len(rt['rounds'])} rounds"
set xlabel "milliseconds (log scale)"
set ylabel "fraction of commands at or below"
set logscale x
set grid
set key bottom right
set yrange [0:1.02]
set arrow from {m['floor_ms']:.4f}, graph 0 to {m['floor_ms']:.4f}, graph 1 nohead dt 2 lw 2 lc rgb "#444444"
set arrow from {1.5 * m['floor_ms']:.4f}, graph 0 to {1.5 * m['floor_ms']:.4f}, graph 1 nohead dt 3 lw 2 lc rgb "#aa0000"
set label "floor {m['floor_ms']:.2f} ms" at {m['floor_ms']:.4f}, graph 0.95 right offset -0.5,0
set label "1.5 x floor" at {1.5 * m['floor_ms']:.4f}, graph 0.88 left offset 0.5,0 tc rgb "#aa0000"
plot "{work}/agent.dat" using 1:2 with lines lw 3 lc rgb "#1f6fb4" title "agent: publish to result", \\
     "{work}/mqtt.dat" using 1:2 with lines lw 2 lc rgb "#2ca02c" title "floor part: bare MQTT round trip", \\
     "{work}/spawn.dat" using 1:2 with lines lw 2 lc rgb "#ff7f0e" title "floor part: sh -c true", \\
     "{work}/dsync_write.dat" using 1:2 with lines lw 2 lc rgb "#9467bd" title "floor part: one O_DSYNC log write (x2)"
"""
    try:
        subprocess.run(["gnuplot"], input=script.encode(), check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"plot not made: {e}", file=sys.stderr)
        return False
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    return True


def section_round_trip(rt, png_name, out):
    if not rt:
        return ["## Command round trip and burst", "", "Not run."]
    m = rt["median"]
    rows = [
        ["round trip, median", f"{m['median_ms']:.3f} ms", "<= 1.5 x floor", f"floor {m['floor_ms']:.3f} ms; "
         f"ratio **{m['ratio_median']:.2f}**", verdict(m["ratio_median"] <= 1.5)],
        ["round trip, p99", f"{m['p99_ms']:.3f} ms", "<= 1.5 x floor", f"floor's p99 {m['floor_p99_ms']:.3f} ms "
         f"(median floor {m['floor_ms']:.3f} ms); ratio **{m['ratio_p99']:.2f}**", verdict(m["ratio_p99"] <= 1.5)],
        [f"burst of {rt['burst']}: all results in", f"{m['burst_s']:.2f} s", "", f"plain program {m['burst_rival_s']:.2f} s = "
         f"{rt['burst']} x `sh -c true` at once {m['burst_spawns_s']:.2f} s + {2 * rt['burst']} O_DSYNC log writes "
         f"{m['burst_writes_s']:.2f} s, one after the other; ratio {m['burst_s'] / m['burst_rival_s']:.2f}", ""],
        [f"burst of {rt['burst']}: results lost", f"{rt['median']['burst_missing_total']} (all rounds)", "0", "",
         verdict(rt["median"]["burst_missing_total"] == 0)],
        [f"burst of {rt['burst']}: agent's peak RSS", mib(m["burst_peak_rss_kib"]), "", "", ""],
    ]
    per_round = table([[i + 1, f"{r['median_ms']:.3f}", f"{r['p99_ms']:.3f}", f"{r['floor_ms']:.3f}",
                        f"{r['mqtt_ms']:.3f}", f"{r['spawn_ms']:.3f}", f"{r['dsync_write_ms']:.3f}",
                        f"{r['ratio_median']:.2f}", f"{r['burst_s']:.2f}", r["burst_missing"],
                        mib(r["burst_peak_rss_kib"])] for i, r in enumerate(rt["rounds"])],
                      ("round", "median ms", "p99 ms", "floor ms", "MQTT rt ms", "sh -c true ms", "O_DSYNC write ms",
                       "ratio", "burst s", "lost", "peak RSS"))
    plotted = plot_round_trip(rt, os.path.join(os.path.dirname(out), png_name))
    return ["## Command round trip and burst", "",
            f"{rt['sequential']} sequential `bash` commands running `true`, publish to result, through a local "
            "mosquitto; the floor, measured right after in the same round: a bare MQTT round trip through the "
            "same broker + one `sh -c true` + two O_DSYNC writes of a log line (the agent logs two lines per "
            "command). Then a burst of commands published at once. Each round starts a fresh agent connected to "
            f"both brokers; figures are medians over {len(rt['rounds'])} rounds.", "", when(rt), "",
            table(rows), "", per_round, "",
            f"![Round-trip distribution]({png_name})" if plotted else "(plot not made: gnuplot missing)"]


def section_log_burst(lb):
    lines = ["## A quick command behind a crowd", ""]
    if not lb:
        return lines + ["Not run."]
    n = lb["commands"]
    rows = [[f"quick command after {n:,} concurrent ones", f"{lb['quick_s']:.2f} s", "<= 2 x floor",
             f"floor {lb['floor_s']:.2f} s = {n + 2:,} O_DSYNC log writes of {lb['dsync_write_ms']:.3f} ms, one after "
             f"the other; ratio **{lb['ratio']:.2f}**", verdict(lb["ratio"] <= 2)],
            ["commands running when it was answered", lb["running_at_answer"], f"{n:,}", "", ""],
            [f"all {n:,} answered once released", f"{lb['crowd_all_s']:.2f} s", "", "", ""],
            ["results lost", lb["crowd_missing"], "0", "", verdict(lb["crowd_missing"] == 0)],
            ["agent's peak RSS", mib(lb["peak_rss_kib"]), "", "", ""]]
    if "machine_busy_percent" in lb:
        rows.insert(2, ["until the answer: CPUs busy, agent's CPU", f"{lb['machine_busy_percent']:.0f} %, "
                        f"{lb['agent_cpu_s']:.2f} s", "", "all processes of the machine, this benchmark's and others'", ""])
    return lines + [f"quick command after {n:,} concurrent ones: {lb['quick_s']:.2f} s, floor {lb['floor_s']:.2f} s", "",
                    f"{n:,} `bash` commands published at once, each waiting on a FIFO so that all run together, then "
                    "one `bash true`: time from its publication to its result. Its message is handled after the "
                    f"{n:,} others, each of which the agent logs with a synchronous write before the next, so the "
                    "floor is that many O_DSYNC writes of a line of the same length, one after the other, measured "
                    "in the same run; the lines the crowd's commands log besides must share those writes.", "",
                    when(lb), "", table(rows)]


def idle_rows(kind, m, targets, seconds, whole, tcp=None):
    """The figures of the idle agents over one transport, each beside the target bench/idle.py
    set for it (KiB) and its verdict; over ssl://, beside what TLS adds to the tcp:// figure."""

    def row(label, key, beside):
        if key not in m:
            return [f"{label} over {kind}://", "not measured", "", "", ""]
        limit = targets.get(key)
        return [f"{label} over {kind}://", mib(m[key]), f"<= {limit / 1024:g} MiB (amd64)" if limit else "", beside,
                verdict(m[key] <= limit) if limit else ""]

    def share(key):
        if tcp is not None:
            return f"TLS adds {mib(m[key] - tcp[key])}" if key in m and key in tcp else ""
        return f"floor {mib(whole[key])}; agent's own share {mib(m[key] - whole[key])}" \
            if whole and key in whole and key in m else ""

    return [
        row("RSS", "rss_kib", share("rss_kib")),
        row("private dirty", "private_dirty_kib", share("private_dirty_kib")),
        row("USS (private)", "uss_kib", share("uss_kib") + f"; PSS {mib(m['pss_kib'])}"),
        [f"CPU over {seconds:.0f} s idle, {kind}://", f"{m['cpu_percent']:.4f} %", "< 0.1 %",
         f"scheduler's exact count {m['cpu_exact_percent']:.4f} %", verdict(m["cpu_percent"] < 0.1)],
        [f"threads / open descriptors, {kind}://", f"{m['threads']:.0f} / {m['fds']:.0f}", "", "", ""],
        [f"RSS / USS / private dirty after the {seconds:.0f} s, {kind}://",
         " / ".join(mib(m[k]) if k in m else "?" for k in ("rss_after_kib", "uss_after_kib", "private_dirty_after_kib")),
         "", "", ""],
    ]


def idle_mappings(idle):
    """Every mapped object of the last agent of each transport."""
    merged = idle.get("mappings") or {"kinds": ["tcp"], "rows": idle["runs"][-1]["mappings"]}
    header = ["mapping"] + [f"{kind}:// {what}" for kind in merged["kinds"]
                            for what in ("resident KiB", "private KiB", "mappings")]
    return table([[f"`{name}`", *values] for name, *values in merged["rows"]], header)


def section_idle(idle, armhf, armvm):
    lines = ["## Idle footprint", ""]
    if idle:
        floors = idle.get("floors") or []
        whole = next((f for f in floors if f.get("agents_set")), floors[-1] if floors else None)
        targets = idle.get("targets_kib", {})
        rows = idle_rows("tcp", idle["median"], targets.get("tcp", {}), idle["seconds"], whole)
        if idle.get("tls"):
            rows += idle_rows("ssl", idle["tls"]["median"], targets.get("ssl", {}), idle["seconds"], whole,
                              tcp=idle["median"])
        floor_rows = [[f["name"], f"{f['libraries']:.0f}", mib(f["rss_kib"]), mib(f["uss_kib"]), mib(f["pss_kib"]),
                       mib(f["private_dirty_kib"]) if "private_dirty_kib" in f else "?"] for f in floors]
        lines += ["Started, connected to mosquitto and RabbitMQ (consuming \"nifi\"), left alone; over tcp:// and "
                  "over ssl://, the broker verified against a hashed CA directory (`SSL_CERT_DIR`) as against the "
                  "system's trust store. Read from /proc (smaps_rollup, stat, task, fd); private dirty is the "
                  "memory only the agent wrote (heap, stacks, the libraries' relocated data), which nothing else "
                  f"shares and the kernel cannot drop. Medians over {len(idle['runs'])} agents per transport, run "
                  "one after the other.", "", when(idle), "", table(rows), "",
                  "The floor: `bench/idle_floor.cpp`, a process that only loads shared libraries and then waits "
                  "(OpenSSL linked but not initialised, as in the agent over tcp://; libcurl, in the rows of the "
                  "set the agent linked before its worker took downloads and unpacking, initialised as the agent "
                  "then did), each measured alone the same way (medians):", "",
                  table(floor_rows, ("libraries loaded", "shared objects", "RSS", "USS", "PSS", "private dirty")), "",
                  "Every mapped object of the last agent of each transport, so that a new dependency shows at once "
                  "(KiB, biggest private first; 0 where the transport's agent does not map it):", "",
                  idle_mappings(idle)]
    else:
        lines += ["Not run."]
    lines += ["", "### armhf binary", ""]
    if armhf:
        ok = armhf["stripped_bytes"] < 1.5 * 1024 * 1024
        rows = [["stripped file", f"{armhf['stripped_bytes'] / 1048576:.2f} MiB ({armhf['stripped_bytes']} bytes)",
                 "< 1.5 MiB", f"unstripped {armhf['unstripped_bytes'] / 1048576:.2f} MiB", verdict(ok)],
                ["text / data / bss (`size`)", f"{armhf['text']} / {armhf['data']} / {armhf['bss']} bytes", "", "", ""]]
        lines += [f"Cross-built Release with `cmake/toolchain-armhf.cmake` ({armhf['compiler']}), stripped. "
                  "Shared libraries apart; it links: " + ", ".join(f"`{n}`" for n in armhf["needed"].split()) + ".",
                  "", f"_Built {armhf['_when']} UTC._", "", table(rows)]
    else:
        lines += ["Not built."]
    return lines + [""] + section_armvm(armvm, idle)


def section_armvm(armvm, idle):
    """The armhf package's agent at rest on a booted armhf system, beside the amd64 agent's
    figures over tcp:// above."""
    lines = ["### armhf, on a booted system", ""]
    figures = (armvm or {}).get("idle")
    if not figures:
        return lines + ["Not run (scripts/test-armvm.sh writes these figures)."]
    amd64 = idle["median"] if idle else {}

    def row(label, key, show):
        return [label, show(figures[key]) if key in figures else "?", show(amd64[key]) if key in amd64 else "not run"]

    count = lambda v: f"{v:.0f}"  # noqa: E731
    rows = [row("RSS", "rss_kib", mib), row("PSS", "pss_kib", mib), row("USS (private)", "uss_kib", mib),
            row("private dirty", "private_dirty_kib", mib), row("threads", "threads", count),
            row("open descriptors", "fds", count), ["shared objects mapped", count(figures["libraries"]), "?"]]
    if idle and "runs" in idle and "libraries" in idle["runs"][-1]:
        rows[-1][2] = count(idle["runs"][-1]["libraries"])
    lines += [f"The armhf package (`korvane_<version>_armhf.deb`, installed with dpkg) on Debian 12 armhf booted "
              f"under full-system emulation ({armvm.get('emulator', 'QEMU')}, `-M virt`, {armvm.get('cpus', '?')} "
              f"CPUs, 512 MiB; kernel {armvm.get('kernel', '?')}): the agent started by systemd from its unit, "
              "connected over tcp:// to mosquitto and RabbitMQ (consuming \"nifi\") on the host through the "
              f"emulator's forwards, read from the guest's /proc {armvm.get('idle_settle_seconds', '?')} s after it "
              "subscribed; one agent, by `scripts/test-armvm.sh`. Beside it the amd64 agent over tcp:// above "
              "(medians). The guest's kernel counts the pages: the figures are a board's, only the time is "
              "emulated. USS and PSS depend on the neighbours: in the guest no other process maps libstdc++, "
              "OpenSSL or yaml-cpp, so their resident pages count as the agent's own, where on the host other "
              "programs share them.", "", when(armvm), "",
              table(rows, ("figure", "armhf (booted, emulated)", "amd64 (above)")), "",
              "Every mapped object of the armhf agent (KiB, biggest private first):", "",
              table([[f"`{name}`", *values] for name, *values in armvm.get("idle_mappings", [])],
                    ("mapping", "resident KiB", "private KiB", "mappings"))]
    burst = armvm.get("burst")
    if burst:
        lines += ["", f"In the same run: start-up of the guest to the end of systemd's start-up "
                      f"{armvm.get('boot_seconds', 0):.0f} s; a burst of {burst['commands']} concurrent `bash` "
                      f"commands (`sleep 1; echo N`) all answered {burst['seconds']:.1f} s after the first was sent, "
                      f"{burst['lost']} lost; the agent's peak RSS (VmHWM) {mib(burst['vm_hwm_kib'])}."]
    return lines


POWER_CUT_POINTS = {
    "first": "first deployment of a 3 MiB archive (download, unpack, install script that installs a service)",
    "again": "deployment of a name that was deployed and deleted",
    "yaml": "`yaml` change of a 2 MiB YAML file",
    "json": "`json` change of a 2 MiB JSON file",
    "jsonAdd": "`jsonAdd` of a 2 MiB JSON file",
    "log": "burst of 500 `bash` commands (each logged as it arrives)",
    "system": "the whole system: the agent back, nothing left in the application tree, device configuration",
}


def section_power_cut(cuts):
    """Power cuts of the booted armhf system (tests/system/power_cut.py)."""
    lines = ["## Power cuts", ""]
    if not cuts:
        return lines + ["Not run (`scripts/test-armvm.sh powercut`, step `powercut`, writes these figures)."]
    rows = []
    for name, entry in cuts["points"].items():
        states = ", ".join(f"{state} {count}" for state, count in sorted(entry["states"].items()))
        span = cuts["spans_seconds"].get(name)
        rows.append([POWER_CUT_POINTS.get(name, name), f"{span:.1f} s" if span else "", entry["cuts"],
                     entry.get("answered_before_the_cut", "") if span else "", entry["survived"], states,
                     verdict(entry["survived"] == entry["cuts"])])
    boots = cuts.get("boot_seconds") or [0]
    lines += ["The armhf package on Debian 12 armhf under full-system emulation, as in \"armhf, on a booted "
              "system\" above, its disk a qcow2 overlay that outlives the emulator. A cut is SIGKILL of "
              "qemu-system-arm: what the guest had not written to its disk is lost, as when a board loses its "
              "power. Each cut point runs on names of its own, all of them under every cut; each operation starts "
              "a random time before the cut, drawn inside its span (measured once beforehand, each alone), so "
              "that the cut falls at a random moment of each (side by side they take longer than alone, so "
              "the cut stays inside each span; a cut that came after an operation's answer is counted). The "
              "system then boots again from the same disk "
              "and is checked: the agent started by systemd answers; a first installation is whole or absent "
              "and deploys again; a configuration file holds exactly its old or its new content; once the next "
              "operation of a name has run, nothing starting with `.korvane-`, no archive and no temporary file "
              "is left; the log holds whole lines up to the cut (at most one cut short) and the line of every "
              "command answered before it; the device configuration file is unchanged. By "
              f"`scripts/test-armvm.sh powercut`: {cuts['cuts']} cuts, seeds {cuts['first_seed']} to "
              f"{cuts['first_seed'] + cuts['cuts'] - 1} (`KORVANE_POWER_CUT_SEED` replays one); boots after a "
              f"cut took {min(boots):.0f} to {max(boots):.0f} s.", "", when(cuts), "",
              table(rows, ("cut point", "span (alone)", "cuts made", "of them after its answer", "cuts survived",
                           "found after the cut", ""))]
    failures = [(name, failure) for name, entry in cuts["points"].items() for failure in entry["failures"]]
    if failures:
        lines += ["", "What was found after each cut not survived:", ""]
        for name, failure in failures:
            found = [f if len(f) <= 300 else f[:300] + "..." for f in failure["found"]]
            lines.append(f"- {name}, cut {failure['cut']} (seed {failure['seed']}, "
                         f"{failure['seconds_into_span']:.1f} s into its span): " + "; ".join(found))
    return lines


def worker_rows(workers, what):
    """The peak of the workers of each operation, beside the resident side's: they live for one
    operation each, so no target."""
    return [[f"worker's peak RSS, {operation} ({what.get(operation, operation)})", mib(seen["peak_kib"]), "",
             f"the highest of {seen['workers']} workers", ""] for operation, seen in sorted(workers.items())]


def section_deploy(deploy, config):
    lines = ["## Deployment and configuration edits", ""]
    if deploy:
        m = deploy["median"]
        target = deploy.get("resident_target_kib", 32 * 1024)
        rows = [["deploy, median", f"{m['agent_s']:.2f} s", "<= 1.15 x rival",
                 f"`curl -s URL \\| tar -xz` {m['pipeline_s']:.2f} s; ratio **{m['ratio']:.3f}**", verdict(m["ratio"] <= 1.15)],
                ["resident agent's peak RSS (VmHWM)", mib(m["peak_rss_kib"]), f"< {target // 1024} MiB",
                 f"before the deployments {mib(m['peak_rss_before_kib'])}", verdict(m["peak_rss_kib"] < target)]]
        rows += worker_rows(deploy.get("workers", {}), {"http": "download", "unpack": "unpacking"})
        lines += [f"A {deploy['archive_mib']:.0f} MiB tar.gz served over loopback: the agent's `deploy` over MQTT "
                  "(download, unpack, install script, pid through the test systemctl) against the pipeline "
                  f"extracting the same archive, alternating, {len(deploy['agent_s'])} rounds. The agent downloads "
                  "and unpacks in `korvane-worker`, a child for each; each worker ran under GNU time for its peak "
                  "(ru_maxrss), a few milliseconds more per worker, counted in the agent's time.", "", when(deploy), "",
                  table(rows), "",
                  "Rounds (s): agent " + ", ".join(f"{t:.2f}" for t in deploy["agent_s"]) + "; pipeline "
                  + ", ".join(f"{t:.2f}" for t in deploy["pipeline_s"]) + "."]
    else:
        lines += ["Deployment: not run."]
    lines += [""]
    if config:
        a, j, p = config["agent_json"], config["jq_json"], config["python_json"]
        ay, py, pp = config["agent_yaml"], config["python_libyaml_yaml"], config["python_pure_yaml"]
        rows = [["JSON edit (wall)", f"{a['wall_s']:.3f} s", "no slower than jq", f"jq {j['wall_s']:.3f} s: agent "
                 f"**{j['wall_s'] / a['wall_s']:.2f}x** as fast", verdict(a["wall_s"] <= j["wall_s"])],
                ["JSON edit (CPU)", f"{a['cpu_s']:.3f} s", "", f"jq {j['cpu_s']:.3f} s; Python {p['cpu_s']:.3f} s", ""],
                ["YAML edit (wall)", f"{ay['wall_s']:.3f} s", "", f"python3-yaml with libyaml {py['wall_s']:.3f} s, "
                 f"pure Python {pp['wall_s']:.3f} s", ""]]
        lines += [f"One member of a {config['json_bytes'] / 1048576:.0f} MiB JSON file and of a "
                  f"{config['yaml_bytes'] / 1048576:.0f} MiB YAML file changed: the agent's configuration "
                  "operation (read, parse, change, write to a new file, fsync, rename) against `jq` (and Python) "
                  f"making the same edit; medians of {config['runs']} runs. The agent's change with its read-back: "
                  f"{config['detail_json']} (JSON), {config['detail_yaml']} (YAML).", "",
                  f"_Measured {config['_when']} UTC; load average {config['load_average_at_end']} at the end._", "",
                  table(rows)]
    else:
        lines += ["Configuration edits: not run."]
    return lines


def section_docker(docker):
    lines = ["## Docker", ""]
    if not docker:
        return lines + ["Not run."]
    d, b, target = docker["driver"], docker.get("baseline"), docker["ratio_target"]
    resident, above = docker["resident_target_kib"], docker["above_start_up_target_kib"]
    rows = [["run + rm, median", f"{d['median_s']:.2f} s", f"<= {target:g} x rival",
             f"docker CLI {docker['cli_median_s']:.2f} s; ratio **{d['ratio_cli']:.3f}**", verdict(d["ratio_cli"] <= target)]]
    if b:
        rows.append(["run + rm against the agent before its worker", f"{d['median_s']:.2f} s", f"<= {target:g} x before",
                     f"driver built before the worker {b['median_s']:.2f} s; ratio **{docker['ratio_baseline']:.3f}** "
                     f"(before: {b['ratio_cli']:.3f} x the CLI)", verdict(docker["ratio_baseline"] <= target)])
    rows += [["driver's peak RSS (VmHWM), pull included", mib(d["peak_rss_kib"]), f"< {resident // 1024} MiB",
              f"before the worker {mib(b['peak_rss_kib'])}" if b else "", verdict(d["peak_rss_kib"] < resident)],
             ["... above its start-up peak", mib(d["peak_rss_kib"] - d["start_up_peak_kib"]), f"<= {above // 1024} MiB",
              f"start-up peak {mib(d['start_up_peak_kib'])}" + (
                  f"; before the worker {mib(b['peak_rss_kib'] - b['start_up_peak_kib'])} above "
                  f"{mib(b['start_up_peak_kib'])}" if b else ""),
              verdict(d["peak_rss_kib"] - d["start_up_peak_kib"] <= above)]]
    rows += worker_rows(docker["workers"], {"http": "Docker API requests, one run and rm"})
    rows.append(["progress passed on per run", f"{d['progress_bytes']:,} bytes", "", f"before the worker "
                 f"{b['progress_bytes']:,} bytes" if b else "", ""])
    rounds = [f"driver {', '.join(f'{t:.2f}' for t in d['run_rm_s'])}"]
    if b:
        rounds.append(f"before the worker {', '.join(f'{t:.2f}' for t in b['run_rm_s'])}")
    rounds.append(f"CLI {', '.join(f'{t:.2f}' for t in docker['cli_run_rm_s'])}")
    return lines + [f"A private dockerd in a network namespace and a local registry; an image with a "
                    f"{docker['image_mib']} MiB layer of random bytes, removed from the daemon before each run. "
                    "`docker_command_driver` (the agent's Control and Docker modules in a program of their own, as "
                    "the resident agent runs them) runs a \"run\" envelope (pull with its progress, create, start) "
                    "and an \"rm\"; the docker CLI runs `docker run -d` and `docker rm -f`"
                    + ("; the same driver built from the tree before the worker took the Docker API requests runs "
                       "in turn with the current one" if b else "")
                    + f". Medians of {docker['rounds']} rounds. The workers' peak comes from one more run and rm, "
                    "untimed, with each worker under GNU time.", "", when(docker), "", table(rows), "",
                    "Rounds (s): " + "; ".join(rounds) + "."]


def section_flood(flood):
    lines = ["## Output floods", ""]
    if not flood:
        return lines + ["Not run."]
    m, n = flood["median"], flood["concurrent"]
    rows = [[f"peak RSS (VmHWM) through a {flood['gib']:g} GiB flood", mib(m["vm_hwm_flood_kib"]), "< 64 MiB",
             f"after start-up {mib(m['vm_hwm_start_kib'])}", verdict(m["vm_hwm_flood_kib"] < 64 * 1024)],
            ["its result", f"{m['result_bytes'] / 1048576:.1f} MiB in {m['flood_s']:.2f} s", "",
             f"{mib(flood['kept_bytes'] / 1024)} kept, six JSON bytes each", ""],
            [f"peak RSS with {n} x {flood['each_mib']} MiB at once", mib(m["vm_hwm_concurrent_kib"]), "",
             f"{m['concurrent_kept_bytes'] / 1048576:.1f} MiB kept in all, in {m['concurrent_s']:.2f} s", ""],
            ["results without the first bytes and the marker", m["problems"], "0", "", verdict(m["problems"] == 0)]]
    return lines + [f"`bash` commands printing NUL bytes, the worst case of the result's JSON, against fresh agents "
                    f"with the default output bounds; medians of {len(flood['rounds'])} rounds.", "",
                    when(flood), "", table(rows)]


def section_fleet(fleet):
    lines = ["## Fleet", ""]
    if not fleet:
        return lines + ["Not run."]
    m, mem, idle = fleet["median"], fleet["memory"], fleet["memory_idle"]
    n = m["agents"]
    rows = [
        [f"{n} agents started, all consuming \"nifi\"", f"{m['startup_s']:.1f} s", "", "", ""],
        [f"one command to each at once: all {n} results in", f"{m['all_results_s']:.3f} s", "",
         "rounds: " + ", ".join(f"{r[0]:.3f} s" for r in fleet["rounds"]), ""],
        ["results lost", m["results_missing"], "0", "", verdict(m["results_missing"] == 0)],
        ["total memory: sum of PSS", mib(mem["pss_kib"]), "", f"{mib(mem['pss_kib'] / n)} per agent", ""],
        ["sum of RSS", mib(mem["rss_kib"]), "", f"median agent {mib(mem['median_agent_rss_kib'])}", ""],
        ["sum of USS", mib(mem["uss_kib"]), "", f"idle before the commands: PSS sum {mib(idle['pss_kib'])}", ""],
        ["threads, descriptors in all", f"{mem['threads']}, {mem['fds']}", "", "", ""],
        ["broker restarted: all answer again, from the stop", f"{m['restart_from_stop_s']:.2f} s", "",
         "restarts: " + ", ".join(f"{r[0]:.2f} s" for r in fleet["restarts"]), ""],
        ["... from the moment the new broker listens", f"{m['restart_from_listening_s']:.2f} s", "",
         "answers after listening (first / median / 90 %): " + "; ".join(
             f"{r[3]['first_s']:.2f} / {r[3]['p50_s']:.2f} / {r[3]['p90_s']:.2f} s" for r in fleet["restarts"] if r[3])
         + "; broker down " + ", ".join(f"{r[3]['down_s']:.2f}" for r in fleet["restarts"] if r[3]) + " s", ""],
        ["agents alive at the end", m["alive_at_end"], str(n), "", verdict(m["alive_at_end"] == n)],
    ]
    return lines + [f"{n} agents, each with its own asset code, configuration file, log, application tree and unit "
                    "directory, on one local mosquitto and one RabbitMQ node. One `bash` command to each at once "
                    "(medians of the rounds); then mosquitto stopped and started again and commands sent to every "
                    "agent not yet answered, every 0.5 s, until each answers (medians of the restarts, which are 65 s "
                    "apart: see the findings).", "",
                    when(fleet), "", table(rows)]


def per_node(counts):
    return ", ".join(f"node {k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: int(kv[0])))


def section_cluster(data):
    lines = ["## Fleet on a RabbitMQ cluster that loses a node", ""]
    if not data:
        return lines + ["Not run."]
    m = data["median"]
    n, victim = m["agents"], m["victim"]
    all_again = m["answered_again"] == n and m["again_max_s"] <= 30
    rows = [
        [f"cluster of {m['nodes']} nodes behind haproxy started", f"{m['cluster_start_s']:.1f} s", "", "", ""],
        [f"{n} agents started, all consuming \"nifi\"", f"{m['startup_s']:.1f} s", "", "", ""],
        ["agent sessions per node before the stop", per_node(m["connections_before"]), "", "", ""],
        ["one command to each, answered", m["first_answered"], str(n), "", verdict(m["first_answered"] == n)],
        [f"node {victim} stopped: its sessions dropped", f"{m['drop_s']:.2f} s after the stop began", "",
         f"the stop took {m['stop_s']:.2f} s", ""],
        ["all agents answer again, from the stop (max per agent)", f"{m['again_max_s']:.2f} s", "30 s",
         f"{m['answered_again']} of {n} answered; median {m['again_median_s']:.2f} s, 90 % {m['again_p90_s']:.2f} s",
         verdict(all_again)],
        [f"the {m['moved']} agents that were on node {victim}, from the stop", f"max {m['moved_max_s']:.2f} s", "30 s",
         f"median {m['moved_median_s']:.2f} s", verdict(m["moved"] == 0 or m["moved_max_s"] <= 30)],
        ["... from the moment the node dropped its sessions", f"max {m['again_max_from_drop_s']:.2f} s", "",
         f"median {m['again_median_from_drop_s']:.2f} s (all agents)", ""],
        ["agent sessions per node after the stop", per_node(m["connections_after_stop"]), "", "", ""],
        [f"commands sent once all answer again ({m['after_commands']}): lost", m["after_lost"], "0", "",
         verdict(m["after_lost"] == 0)],
        [f"node {victim} started again, running in the cluster", f"{m['rejoin_s']:.1f} s", "",
         "cluster whole" if m["whole"] else "**cluster not whole**", verdict(m["whole"])],
        ["agent sessions per node after the rejoin", per_node(m["connections_after_rejoin"]), "",
         f"one command to each after it: {m['rejoined_lost']} lost", verdict(m["rejoined_lost"] == 0)],
        ["haproxy, from the stop: sessions to the stopping node, sent on to another (redispatched)",
         f"{m['haproxy_from_stop']['to_stopping_node']}, {m['haproxy_from_stop']['redispatched']}", "",
         f"connection errors {m['haproxy_from_stop']['connect_errors']}", ""],
        ["machine load", f"CPUs {m['cpu_busy_failover'] * 100:.0f} % busy from the stop until all answered", "",
         f"load average at the stop {m['load_at_stop']}", ""],
        ["agents alive at the end", m["alive_at_end"], str(n), "", verdict(m["alive_at_end"] == n)],
    ]
    return lines + [f"{n} agents, each with its own asset code, configuration file, log, application tree and unit "
                    f"directory, connect through haproxy (TCP, least connections first, a health check every 250 ms) "
                    f"to a cluster of {m['nodes']} RabbitMQ nodes with the MQTT plugin (`scripts/rabbitmq.sh cluster`); "
                    "they consume \"nifi\" on a separate node. The node holding the most agent sessions is stopped "
                    "(`rabbitmqctl stop`); from the moment it has dropped its sessions, every agent not yet answered "
                    "gets a command with a fresh request id every 0.5 s until it answers. A client connected straight "
                    "to a node that stays sends the commands and takes the results. Machine: " + machine() + ".", "",
                    when(data), "", table(rows)]


def section_soak(soak, leak):
    lines = ["## Soak", ""]
    for data, title in ((soak, "Release build"), (leak, "AddressSanitizer build with the leak check")):
        lines += [f"### {title}", ""]
        if not data:
            lines += ["Not run.", ""]
            continue
        m = data["median"]
        b, e = m["baseline"], m["end"]
        rows = [["commands", m["commands"], "100,000" if title.startswith("Release") else "", f"{m['seconds']:.0f} s, "
                 f"{m['per_second']:.0f}/s, {m['window']} in flight", ""],
                ["results lost", m["lost"], "0", "", verdict(m["lost"] == 0)],
                ["RSS at the end", f"{e['rss_kib']} KiB", "within 5 % of after the first 1,000",
                 f"after {b['commands']}: {b['rss_kib']} KiB; **{m['rss_growth_percent']:+.1f} %**",
                 verdict(abs(m["rss_growth_percent"]) <= 5)],
                ["descriptors at the end", e["fds"], "within 5 %", f"after {b['commands']}: {b['fds']}; "
                 f"**{m['fds_growth_percent']:+.1f} %**", verdict(abs(m["fds_growth_percent"]) <= 5)],
                ["threads at the end", e["threads"], "", f"after {b['commands']}: {b['threads']}", ""],
                ["USS at the end", f"{e['uss_kib']} KiB", "", f"after {b['commands']}: {b['uss_kib']} KiB", ""],
                ["peak RSS", f"{m['vm_hwm_kib']} KiB", "", "", ""],
                ["outcomes other than expected", m["unexpected"] or "none", "none", "", verdict(not m["unexpected"])],
                ["exit status after SIGINT", m["exit_status"], "0", "", verdict(m["exit_status"] == 0)]]
        if m["leak_check"]:
            rows[2][2] = "none here: the sanitizer holds freed memory back (quarantine, 256 MiB)"
            rows[2][4] = ""
            rows.append(["leaks (LeakSanitizer at exit)", "reported" if m["leak_report"] else "none", "none", "",
                         verdict(not m["leak_report"])])
        lines += [when(data), "", table(rows), "",
                  "Samples (nothing in flight): " + "; ".join(
                      f"{s['commands']}: {s['rss_kib']} KiB RSS, {s['fds']} fds, {s['threads']} threads"
                      for s in data["samples"]) + ".",
                  "", "Commands per family: " + ", ".join(f"{k} {v}" for k, v in sorted(m["per_family"].items())) + ".", ""]
    return lines


def main():
    results, out = sys.argv[1], sys.argv[2]
    rt, idle, deploy, config = (load(results, n) for n in ("roundtrip", "idle", "deploy", "config"))
    fleet, armhf, soak, leak = (load(results, n) for n in ("fleet", "armhf", "soak", "leak"))
    log_burst = load(results, "logburst")
    flood = load(results, "flood")
    docker = load(results, "docker")
    png = "benchmarks-roundtrip.png"
    doc = ["# Benchmarks", "",
           "Made by `bench/run_all` (see the README, \"Benchmarks and soak\"); every figure below comes from that "
           "run's JSON results and stands beside its target and beside the floor or rival measured in the same "
           "run. Machine: " + machine() + ". The agent: Release build (GCC 12, -O3), amd64 unless said.", ""]
    doc += section_round_trip(rt, png, out) + [""]
    doc += section_log_burst(log_burst) + [""]
    doc += section_idle(idle, armhf, load(results, "armvm")) + [""]
    doc += section_deploy(deploy, config) + [""]
    doc += section_docker(docker) + [""]
    doc += section_flood(flood) + [""]
    doc += section_fleet(fleet) + [""]
    doc += section_cluster(load(results, "cluster")) + [""]
    doc += section_soak(soak, leak) + [""]
    doc += section_power_cut(load(results, "powercut"))
    notes = os.path.join(HERE, "report_notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            doc += ["## Findings", "", f.read().strip(), ""]
    with open(out, "w") as f:
        f.write("\n".join(doc).rstrip() + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
