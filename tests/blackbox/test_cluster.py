"""Agents behind a load balancer in front of a two-node RabbitMQ cluster, when the node holding most
of them stops: every agent answers again through the node that is left, no command sent after
that is lost, and the stopped node rejoins.

The cluster (scripts/rabbitmq.sh cluster) is this file's own; the agents still consume "nifi" on
the suite's node."""
import time
import unittest

import cluster
from harness import Workspace, wait_until

AGENTS = 3
ANSWER_AGAIN_S = 60  # the first reconnection attempt is immediate; later ones wait 1, 2, 4 ... s


class NodeLossTest(unittest.TestCase):
    def test_agents_answer_again_after_the_busiest_node_stops_and_it_rejoins(self):
        ws = Workspace(self)
        nodes = cluster.start(ws, 2)
        agents = [ws.agent(nodes.url, asset=f"cluster{i}", env=nodes.agent_env()).start() for i in range(AGENTS)]
        wait_until(lambda: sum(nodes.connections().values()) == AGENTS or any(a.proc.poll() is not None for a in agents),
                   60, f"{AGENTS} agent sessions through haproxy")
        for agent in agents:
            self.assertIsNone(agent.proc.poll(), agent.log_lines())

        victim = nodes.busiest_node()
        survivor = next(k for k in range(1, nodes.nodes + 1) if k != victim)
        self.assertGreaterEqual(nodes.connections()[victim], 2)
        observer = nodes.client(ws, survivor)
        observer.subscribe("/korvane/+/result")
        results = cluster.Results(observer)
        ws.on_cleanup(results.close)
        self.assertEqual(len(cluster.reach_all(observer, results, agents, "before", 60)), AGENTS)

        stopping = nodes.stop_node(victim)
        ws.on_cleanup(lambda: stopping.wait(120))
        stopped_at = time.monotonic()
        # Until the node drops its sessions the agents answer through it: only commands sent
        # after that show them answering again.
        wait_until(lambda: nodes.connections()[victim] == 0, 60, "the stopping node to drop its sessions")
        dropped_at = time.monotonic()
        again = cluster.reach_all(observer, results, agents, "again", ANSWER_AGAIN_S)
        self.assertEqual(sorted(again), sorted(a.asset for a in agents),
                         f"agents answering again within {ANSWER_AGAIN_S} s; logs: {[a.log_lines()[-3:] for a in agents]}")
        print(f"sessions dropped {dropped_at - stopped_at:.2f} s after the stop began; all {AGENTS} agents answer "
              f"again {max(again.values()) - dropped_at:.2f} s after that")
        self.assertEqual(stopping.wait(120), 0)
        self.assertEqual(nodes.connections(), {victim: 0, survivor: AGENTS})

        self.assertEqual(cluster.command_each(observer, results, agents, "after", 5, 30), [])

        nodes.start_node(victim)
        self.assertEqual(nodes.running_nodes(survivor), nodes.all_names())
        wait_until(lambda: nodes.haproxy_stats()[f"node{victim}"]["status"] == "UP", 30, "haproxy taking the node back")
        self.assertEqual(cluster.command_each(observer, results, agents, "rejoined", 1, 30), [])
        for agent in agents:
            self.assertIsNone(agent.proc.poll(), agent.log_lines())


if __name__ == "__main__":
    unittest.main()
