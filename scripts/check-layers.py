#!/usr/bin/env python3
"""Checks that the source tree keeps its layers: every #include "part/..." in src/ names a part the
including part may use (LAYERS below, from the ground up), and no header includes itself through
others. Prints each offence and exits 1; silent and 0 when the tree is sound.

    scripts/check-layers.py [SOURCE-ROOT]
"""
import pathlib
import re
import sys

# Each part and the parts below it that it may include (its own is always allowed).
LAYERS = {
    "common": [],
    "formats": ["common"],
    "worker/protocol": ["common"],
    "worker/client": ["common", "worker/protocol"],
    "worker/engine": ["common", "worker/protocol"],
    "worker": ["common", "worker/protocol", "worker/engine"],  # the program's main
    "runtime": ["common", "formats"],
    "mqtt": ["common"],
    "amqp": ["common", "formats", "runtime"],
    "protocol": ["common", "formats"],
    "model": ["common", "formats", "worker/protocol", "worker/client"],
    "deploy": ["common", "formats", "runtime", "worker/protocol", "worker/client"],
    "config": ["common", "formats", "runtime"],
    "control": ["common", "formats", "runtime", "protocol", "model", "deploy", "config"],
    "agent": ["common", "formats", "runtime", "worker/protocol", "worker/client", "mqtt", "amqp", "protocol",
              "model", "deploy", "config", "control"],
    "ctl": ["common", "formats", "mqtt", "protocol"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def part_of(path: str) -> str | None:
    """The longest part name that path (relative to src/) lies in."""
    best = None
    for part in LAYERS:
        if path.startswith(part + "/") and (best is None or len(part) > len(best)):
            best = part
    return best


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    offences = []
    graph = {}
    for file in sorted(root.rglob("*.[ch]pp")):
        name = file.relative_to(root).as_posix()
        part = part_of(name)
        if part is None:
            offences.append(f"{name}: lies in no known part")
            continue
        included = INCLUDE.findall(file.read_text(encoding="utf-8"))
        graph[name] = [i for i in included if (root / i).exists()]
        for target in graph[name]:
            target_part = part_of(target)
            if target_part != part and target_part not in LAYERS[part]:
                offences.append(f"{name}: includes {target} ({target_part} is not below {part})")
    offences += cycles(graph)
    for offence in offences:
        print(offence)
    return 1 if offences else 0


def cycles(graph: dict[str, list[str]]) -> list[str]:
    found, state = [], {}  # state: 1 on the current path, 2 done

    def visit(node: str, path: list[str]) -> None:
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                found.append("include cycle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = 2

    for node in graph:
        if node not in state:
            visit(node, [node])
    return found


if __name__ == "__main__":
    sys.exit(main())
