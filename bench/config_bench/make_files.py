#!/usr/bin/python3
"""Writes a JSON and a YAML configuration file of about SIZE bytes each with the same tree: many
members of mixed kinds (nested objects, lists, texts, integers beyond 2^53, floats) and one
member "target" for the edit.   make_files.py DIR [SIZE_MIB]"""
import json
import os
import random
import sys

import yaml


def member(i, rng):
    return {
        "name": f"camera-{i}",
        "enabled": i % 3 == 0,
        "port": 8000 + i % 1000,
        "serial": 9007199254740993 + i,
        "ratio": round(rng.random(), 6),
        "url": f"rtsp://10.0.{i % 256}.{i % 199}:554/stream{i}",
        "tags": ["edge", "zone-%d" % (i % 17), "model: v%d" % (i % 5)],
        "roi": {"x": i % 640, "y": i % 480, "w": 320, "h": 240},
        "note": None if i % 7 else "checked # by hand",
    }


def main():
    out = sys.argv[1]
    size = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rng = random.Random(7)
    os.makedirs(out, exist_ok=True)
    tree = {"target": 1}
    # Grow until the YAML form (the larger one) reaches the size.
    per_member = len(yaml.safe_dump({"item0": member(0, rng)}, default_flow_style=False, indent=4))
    count = int(size * 1024 * 1024 / per_member)
    for i in range(count):
        tree[f"item{i}"] = member(i, rng)
    with open(os.path.join(out, "big.json"), "w") as f:
        json.dump(tree, f, indent=1)
    dumper = getattr(yaml, "CSafeDumper", yaml.SafeDumper)
    with open(os.path.join(out, "big.yaml"), "w") as f:
        yaml.dump(tree, f, Dumper=dumper, default_flow_style=False, indent=4)


main()
