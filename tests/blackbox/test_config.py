"""The "config" family through a real mosquitto: a change of a configuration file is answered by
its outcome and then by the read-back of all the application's configuration files, in this order,
on the result topic."""
import json
import os
import unittest

from harness import Workspace


class ConfigOverMqtt(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self, "korvane-config-")
        self.broker = self.ws.mosquitto()
        self.agent = self.ws.agent(self.broker.url("tcp"))
        self.app = os.path.join(self.agent.dir, "app", "cam")
        os.makedirs(self.app)
        with open(os.path.join(self.app, "app.yaml"), "w") as f:
            f.write("# camera settings\nfps: 30\nname: cam\n")
        with open(os.path.join(self.app, "model.json"), "w") as f:
            f.write('{"threshold": 0.5, "id": 9007199254740993}')
        with open(os.path.join(self.app, "notes.txt"), "w") as f:
            f.write("not a configuration file")
        self.agent.start_subscribed(self.broker)
        self.client = self.ws.mqtt_client(self.broker)
        self.client.subscribe(self.agent.result_topic)

    def command(self, request_id, cmd_info):
        self.client.publish(self.agent.command_topic,
                            json.dumps({"cmdType": "config", "requestId": request_id, "cmdInfo": cmd_info}))
        results = []
        for _ in range(2):
            topic, payload = self.client.next_message(timeout=15)
            self.assertEqual(topic, self.agent.result_topic)
            results.append(json.loads(payload))
        return results

    def test_a_change_is_answered_by_its_outcome_then_the_read_back(self):
        change, read_back = self.command("r1", {"cmd": "yaml", "appName": "cam", "fileName": "app.yaml",
                                                "parameter": {"fps": 15}})
        self.assertEqual(change["requestId"], "r1")
        self.assertEqual(change["assetCode"], "dev1")
        self.assertEqual(change["result"]["subCommand"], "yaml")
        self.assertEqual(change["result"]["command"], "config")
        self.assertEqual(change["result"]["message"], '{"fps":15}')
        self.assertEqual(change["status"], {"errMsg": "", "statusCode": 200, "succeed": 1})
        self.assertEqual(read_back["result"]["subCommand"], "get")
        self.assertEqual(read_back["result"]["message"], {
            "app.yaml": {"fps": 15, "name": "cam"},
            "model.json": {"id": 9007199254740993, "threshold": 0.5}})
        self.assertEqual(read_back["status"], {"errMsg": "", "statusCode": 200, "succeed": 1})
        with open(os.path.join(self.app, "app.yaml")) as f:
            self.assertEqual(f.read(), "fps: 15\nname: cam\n")

        # A refused change is followed by the read-back all the same, showing the file unchanged.
        change, read_back = self.command("r2", {"cmd": "json", "appName": "cam", "filename": "model.json",
                                                "parameter": {"threshold": 0.7, "missing": 1}})
        self.assertEqual(change["status"], {"errMsg": "The parameter is incorrect. Please check.",
                                            "statusCode": 400, "succeed": 0})
        self.assertEqual(read_back["requestId"], "r2")
        self.assertEqual(read_back["result"]["message"]["model.json"], {"id": 9007199254740993, "threshold": 0.5})
        self.assertIn("Get command message", "\n".join(self.agent.log_lines()))


if __name__ == "__main__":
    unittest.main()
