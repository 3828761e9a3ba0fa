#!/usr/bin/python3
"""Commands that flood their output: the agent's peak memory while a `bash` command prints --gib
GiB, and while --concurrent commands print --each-mib MiB each at once.

The bytes printed are NULs, the worst case of the result's JSON: six bytes ("\\u0000") for every
byte kept. For each of --rounds fresh agents with the default output bounds (the first 1 MiB of a
command's output kept, 64 MiB for all commands whose results are not yet published): VmHWM from
/proc/PID/status once start-up is over (the floor) and once the flood's result has arrived, the
time from the command to its result (the agent reads all that the command prints), and that the
result holds the first bytes and the marker naming the rest. Then, on the same agent, the
concurrent floods: the peak again, and every result marked. Medians over the rounds.

    /usr/bin/python3 bench/output_flood.py [--agent build/korvane] [--gib 1] [--concurrent 32]
        [--each-mib 64] [--rounds 3] [--json FILE]

Target: peak RSS (VmHWM) under 64 MiB through the 1 GiB flood, its result delivered with the marker.
"""
import argparse
import json
import os
import sys
import time

import benchlib
from benchlib import harness

KEPT = 1 << 20  # KORVANE_OUTPUT_MAX_BYTES's default
MARKER = "\n[korvane: {} bytes of output left out]"


def flood(client, agent, request_id, printed):
    client.publish(agent.command_topic, json.dumps(
        {"cmdType": "bash", "requestId": request_id, "cmdInfo": {"cmd": f"head -c {printed} /dev/zero"}}))


def check(record, printed, kept=KEPT):
    """None when the result is the first kept bytes and the marker, else what differs."""
    message = record["result"]["message"]
    expected = "\0" * kept + MARKER.format(printed - kept)
    if record["status"]["statusCode"] != 200 or message != expected:
        return f"status {record['status']}, message of {len(message)} characters ending {message[-60:]!r}"
    return None


def one_round(ws, broker, index, args):
    agent = ws.agent(broker.url(), asset=f"flood{index}").start_subscribed(broker)
    agent.wait_for_line("AMQP!!!", timeout=60)
    client = ws.mqtt_client(broker)
    client.subscribe(agent.result_topic)
    pid = agent.proc.pid
    figures = {"vm_hwm_start_kib": benchlib.status_kib(pid, "VmHWM")}

    printed = int(args.gib * (1 << 30))
    t0 = time.monotonic()
    flood(client, agent, "flood", printed)
    topic, payload = client.next_message(600)
    figures.update(flood_s=time.monotonic() - t0, result_bytes=len(payload),
                   vm_hwm_flood_kib=benchlib.status_kib(pid, "VmHWM"),
                   flood_problem=check(json.loads(payload), printed))

    each = args.each_mib << 20
    t0 = time.monotonic()
    for i in range(args.concurrent):
        flood(client, agent, f"each-{i}", each)
    problems, kept = [], 0
    for _ in range(args.concurrent):
        record = json.loads(client.next_message(600)[1])
        message = record["result"]["message"]
        cut = message.rfind("\n[korvane: ")
        kept += cut if cut >= 0 else len(message)
        if cut < 0 or message[:cut] != "\0" * cut or message[cut:] != MARKER.format(each - cut):
            problems.append(record["requestId"])
    figures.update(concurrent_s=time.monotonic() - t0, concurrent_kept_bytes=kept, concurrent_problems=problems,
                   vm_hwm_concurrent_kib=benchlib.status_kib(pid, "VmHWM"),
                   exit_status=agent.interrupt())
    client.close()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get("KORVANE_BIN", os.path.join(benchlib.ROOT, "build", "korvane")))
    parser.add_argument("--gib", type=float, default=1)
    parser.add_argument("--concurrent", type=int, default=32)
    parser.add_argument("--each-mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    harness.AGENT = args.agent

    cleanups = benchlib.Cleanups()
    try:
        ws = harness.Workspace(cleanups, "korvane-bench-flood-")
        benchlib.amqp_node(cleanups, ws.dir)
        broker = ws.mosquitto()
        rounds = []
        for i in range(args.rounds):
            r = one_round(ws, broker, i, args)
            rounds.append(r)
            print(f"round {i + 1}: {args.gib:g} GiB flood answered in {r['flood_s']:.2f} s "
                  f"({r['result_bytes'] / 1048576:.1f} MiB result), peak RSS {r['vm_hwm_flood_kib'] / 1024:.1f} MiB "
                  f"(after start-up {r['vm_hwm_start_kib'] / 1024:.1f} MiB), {r['flood_problem'] or 'marked'}; "
                  f"{args.concurrent} x {args.each_mib} MiB at once in {r['concurrent_s']:.2f} s, "
                  f"{r['concurrent_kept_bytes'] / 1048576:.1f} MiB kept in all, peak RSS "
                  f"{r['vm_hwm_concurrent_kib'] / 1024:.1f} MiB, unmarked {len(r['concurrent_problems'])}")
        keys = ("vm_hwm_start_kib", "vm_hwm_flood_kib", "flood_s", "result_bytes", "concurrent_s",
                "concurrent_kept_bytes", "vm_hwm_concurrent_kib")
        summary = {k: benchlib.median([r[k] for r in rounds]) for k in keys}
        summary["problems"] = sum(bool(r["flood_problem"]) + len(r["concurrent_problems"]) for r in rounds)
        print(f"median of {len(rounds)} rounds: peak RSS through the {args.gib:g} GiB flood "
              f"{summary['vm_hwm_flood_kib'] / 1024:.1f} MiB (target < 64 MiB), answered in {summary['flood_s']:.2f} s; "
              f"{args.concurrent} floods at once: peak {summary['vm_hwm_concurrent_kib'] / 1024:.1f} MiB; "
              f"results not as expected {summary['problems']} (target 0)")
        benchlib.write_json(args.json, {"gib": args.gib, "concurrent": args.concurrent, "each_mib": args.each_mib,
                                        "kept_bytes": KEPT, "rounds": rounds, "median": summary})
        return 1 if summary["problems"] or summary["vm_hwm_flood_kib"] >= 64 * 1024 else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
