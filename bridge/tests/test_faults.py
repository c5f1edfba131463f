"""Every fault a scenario file can inject, seen from the desk's side of the pipes."""

import json
import os
import time
import unittest
from unittest import mock

from tests.support import BridgeChild, wait_until
from quorin_bridge import scenario as scenario_module

LIST = {"name": "list_features", "arguments": {}}


class FaultTest(unittest.TestCase):
    def start(self, rules=None, **top):
        raw = dict(top)
        if rules is not None:
            raw["rules"] = rules
        bridge = BridgeChild(scenario=raw)
        self.addCleanup(bridge.close)
        return bridge

    def attached(self, rules):
        bridge = self.start(rules)
        bridge.ready_and_attached()
        return bridge

    def raw_lines_until(self, bridge, predicate, limit=20):
        """Raw lines up to and including the first one predicate accepts."""
        lines = []
        for _ in range(limit):
            line = bridge.next_line()
            self.assertIsNotNone(line, "output ended")
            lines.append(line)
            if predicate(line):
                return lines
        self.fail(f"no matching line in {lines!r}")

    def test_delay_keeps_ping_quick_and_busy(self):
        bridge = self.attached([{"method": "tool.call", "actions": ["delay"], "seconds": 3.0}])
        began = time.monotonic()
        slow = bridge.send("tool.call", LIST)
        after = bridge.send("session.status")
        # The ping is read after both requests, so the delayed one is queued or
        # running when it is answered; its answer comes while the delay lasts.
        ping = bridge.result("ping")
        self.assertIs(ping["busy"], True)
        self.assertFalse(bridge.answered(slow), "the ping waited for the delayed request")
        first = bridge.wait_for(lambda m: m.get("id") in (slow, after), timeout=60)
        self.assertEqual(first["id"], slow, "session requests are served in order")
        self.assertGreaterEqual(time.monotonic() - began, 2.9)
        bridge.response(after)
        self.assertIs(bridge.result("ping")["busy"], False)

    def test_never_answer_then_recover(self):
        bridge = self.attached([{"method": "tool.call", "tool": "list_features", "actions": ["never"]}])
        lost = bridge.send("tool.call", LIST)
        # The unanswered request leaves the bridge idle once it was taken up.
        wait_until(lambda: bridge.result("ping")["busy"] is False)
        self.assertIn("features", bridge.result("tool.call", LIST))
        # Requests are served in order: an answer to the lost one would have
        # come before the one just received.
        self.assertFalse(bridge.answered(lost))

    def test_answers_out_of_order(self):
        bridge = self.attached([{"method": "tool.call", "tool": "get_units", "actions": ["hold"], "after": 1}])
        held = bridge.send("tool.call", {"name": "get_units", "arguments": {}})
        other = bridge.send("tool.call", {"name": "get_model_extent", "arguments": {}})
        first = bridge.wait_for(lambda m: m.get("id") in (held, other))
        second = bridge.wait_for(lambda m: m.get("id") in (held, other))
        self.assertEqual((first["id"], second["id"]), (other, held))
        self.assertEqual(second["result"]["temperature"], "°C")

    def test_error_answers(self):
        custom = {"code": -32000, "message": "QUORIN refused", "data": {"code": "not_running", "hint": "Start it."}}
        cases = [
            ({"actions": ["error"], "error": custom}, custom),
            ({"actions": ["error"], "error": "just text"}, "just text"),
            ({"actions": ["null_error"]}, None),
        ]
        for rule, expected in cases:
            with self.subTest(rule=rule):
                bridge = self.attached([dict(rule, method="tool.call")])
                msg = bridge.request("tool.call", LIST)
                self.assertIn("error", msg)
                self.assertNotIn("result", msg)
                self.assertEqual(msg["error"], expected)

    def test_result_replacement_and_busy_pings(self):
        bridge = self.attached([{"method": "ping", "times": 2, "actions": ["result"], "result": {"busy": True}}])
        self.assertEqual(bridge.result("ping"), {"busy": True})
        self.assertEqual(bridge.result("ping"), {"busy": True})
        self.assertEqual(bridge.result("ping")["busy"], False)

    def test_written_answer_faults(self):
        cases = [
            ("id_zero", {}, lambda lines: json.loads(lines[-1])["id"] == 0),
            ("crlf", {}, lambda lines: lines[-1].endswith(b"\r\n") and json.loads(lines[-1])["id"] == 2),
            ("long_line", {}, lambda lines: len(lines[-1]) > 8192 and json.loads(lines[-1])["id"] == 2),
            ("big_result", {}, lambda lines: len(json.dumps(json.loads(lines[-1])["result"])) > 40000),
            ("invalid_json", {}, lambda lines: _bad_json(lines[-2]) and json.loads(lines[-1])["id"] == 2),
            ("invalid_utf8", {}, lambda lines: _bad_utf8(lines[-2]) and json.loads(lines[-1])["id"] == 2),
        ]
        for action, opts, check in cases:
            with self.subTest(action=action):
                bridge = self.start([dict(opts, method="tool.call", actions=[action])])
                bridge.notification("bridge.ready")
                bridge.result("session.attach", {"pid": 0})  # id 1
                bridge.send("tool.call", LIST)  # id 2
                lines = self.raw_lines_until(bridge, lambda l: b'"result"' in l or b'"id":0' in l)
                self.assertTrue(check(lines), lines[-2:])

    def test_invalid_json_instead_of_the_answer(self):
        bridge = self.attached([{"method": "tool.call", "actions": ["invalid_json"], "replace": True}])
        lost = bridge.send("tool.call", LIST)
        self.assertIn("busy", bridge.result("ping"))
        # Served in order: once the next request is answered, the lost one's
        # turn has passed with only the broken line.
        self.assertIs(bridge.result("session.status")["connected"], True)
        self.assertFalse(bridge.answered(lost))

    def test_faults_combine(self):
        bridge = self.start([{"method": "tool.call", "actions": ["crlf", "long_line", "id_zero"], "bytes": 10000}])
        bridge.notification("bridge.ready")
        bridge.result("session.attach", {"pid": 0})
        bridge.send("tool.call", LIST)
        line = self.raw_lines_until(bridge, lambda l: b'"result"' in l)[-1]
        self.assertTrue(line.endswith(b"\r\n"))
        self.assertGreater(len(line), 10000)
        self.assertEqual(json.loads(line)["id"], 0)

    def test_skip_and_times(self):
        bridge = self.attached([{"method": "tool.call", "skip": 1, "times": 2, "actions": ["error"], "error": {"message": "x"}}])
        outcomes = ["error" in bridge.request("tool.call", LIST) for _ in range(4)]
        self.assertEqual(outcomes, [False, True, True, False])

    def test_detach_sends_session_changed_and_fails_later_requests(self):
        bridge = self.attached([{"method": "tool.call", "tool": "get_units", "actions": ["detach"]}])
        msg = bridge.request("tool.call", {"name": "get_units", "arguments": {}})
        note = bridge.notification("session.changed")
        self.assertIs(note["params"]["attached"], False)
        self.assertEqual(msg["error"]["data"]["code"], "disconnected")
        status = bridge.result("session.status")
        self.assertIs(status["connected"], False)
        self.assertEqual(status["reason"]["message"], "The connection to QUORIN was lost.")
        self.assertEqual(bridge.error("change.preview", {"name": "set_units", "arguments": {"temperature": "K"}})["data"]["code"], "disconnected")
        self.assertIs(bridge.result("session.attach", {"pid": 0})["connected"], True)
        self.assertIn("features", bridge.result("tool.call", LIST))

    def test_notify_before_the_answer(self):
        bridge = self.attached([{"method": "session.status", "actions": ["notify"],
                                 "notification": {"method": "session.changed", "params": {"attached": True, "x": 1}}}])
        rid = bridge.send("session.status")
        lines = self.raw_lines_until(bridge, lambda l: json.loads(l).get("id") == rid)
        self.assertEqual(json.loads(lines[0])["params"], {"attached": True, "x": 1})

    def test_fatal_refuses_everything_but_ping(self):
        bridge = self.attached([{"method": "tool.call", "actions": ["fatal"], "message": "QUORIN crashed."}])
        msg = bridge.request("tool.call", LIST)
        fatal = bridge.notification("bridge.fatal")
        self.assertEqual(fatal["params"]["message"], "QUORIN crashed.")
        self.assertEqual(msg["error"]["data"]["code"], "bridge_failed")
        self.assertEqual(msg["error"]["message"], "QUORIN crashed.")
        self.assertEqual(bridge.error("session.status")["data"]["code"], "bridge_failed")
        self.assertIn("busy", bridge.result("ping"))

    def test_exit_in_the_middle_of_a_request(self):
        for partial in (False, True):
            with self.subTest(partial=partial):
                bridge = self.attached([{"method": "tool.call", "actions": ["exit"], "code": 7, "partial": partial}])
                bridge.send("tool.call", LIST)
                self.assertEqual(bridge.proc.wait(60), 7)
                rest = []
                while True:
                    line = bridge.next_line()
                    if line is None:
                        break
                    rest.append(line)
                if partial:
                    self.assertEqual(len(rest), 1)
                    self.assertFalse(rest[0].endswith(b"\n"))
                else:
                    self.assertEqual(rest, [])

    def test_stop_reading_standard_input(self):
        bridge = self.attached([{"method": "session.status", "actions": ["stop_reading"]}])
        self.assertIs(bridge.result("session.status")["connected"], True)
        unread = bridge.send("ping")
        with self.assertRaises(AssertionError):
            bridge.response(unread, timeout=0.5)
        self.assertIsNone(bridge.proc.poll(), "the process stays alive")
        bridge.kill()


class StartupTest(unittest.TestCase):
    def start(self, raw):
        bridge = BridgeChild(scenario=raw)
        self.addCleanup(bridge.close)
        return bridge

    def test_startup_lines_come_before_ready(self):
        bridge = self.start({"startup": [{"action": "invalid_json"}, {"action": "crlf_notify"}, {"action": "invalid_utf8"}]})
        lines = [bridge.next_line() for _ in range(4)]
        self.assertTrue(_bad_json(lines[0]))
        self.assertTrue(lines[1].endswith(b"\r\n"))
        self.assertTrue(_bad_utf8(lines[2]))
        self.assertEqual(json.loads(lines[3])["method"], "bridge.ready")

    def test_fatal_at_start_without_ready(self):
        bridge = self.start({"ready": False, "startup": [{"action": "fatal", "message": "No licence."}]})
        self.assertEqual(json.loads(bridge.next_line()), {"jsonrpc": "2.0", "method": "bridge.fatal", "params": {"message": "No licence."}})
        self.assertEqual(bridge.error("bridge.describe")["data"]["code"], "bridge_failed")

    def test_no_ready_and_late_ready(self):
        bridge = self.start({"ready": False})
        self.assertIn("busy", bridge.result("ping"))
        self.assertIsNone(_first_method(bridge))
        late = self.start({"ready_delay_s": 0.5})
        began = time.monotonic()
        late.notification("bridge.ready")
        self.assertGreaterEqual(time.monotonic() - began, 0.4)

    def test_exit_and_stop_reading_at_start(self):
        bridge = self.start({"startup": [{"action": "exit", "code": 5}]})
        self.assertEqual(bridge.proc.wait(60), 5)
        deaf = self.start({"startup": [{"action": "stop_reading"}]})
        deaf.notification("bridge.ready")
        rid = deaf.send("ping")
        with self.assertRaises(AssertionError):
            deaf.response(rid, timeout=0.5)
        deaf.kill()

    def test_unusable_scenario_file_is_fatal(self):
        cases = [
            {"rules": [{"method": "ping", "actions": ["explode"]}]},
            {"rules": {"method": "ping"}},
            {"startup": [{"action": "nope"}]},
            [1, 2],
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                bridge = self.start(raw)
                fatal = bridge.notification("bridge.fatal")
                self.assertIn("QUORIN_BRIDGE_SCENARIO", fatal["params"]["message"])

    def test_missing_scenario_file_is_fatal(self):
        bridge = BridgeChild(env={"QUORIN_BRIDGE_SCENARIO": "/nonexistent/scenario.json"})
        self.addCleanup(bridge.close)
        self.assertIn("cannot read", bridge.notification("bridge.fatal")["params"]["message"])

    def test_no_scenario_by_default(self):
        with mock.patch.dict(os.environ, {}, clear=False):
            os.environ.pop("QUORIN_BRIDGE_SCENARIO", None)
            loaded = scenario_module.load_from_environment()
        self.assertEqual((loaded.rules, loaded.startup, loaded.ready), ([], [], True))


def _first_method(bridge):
    try:
        line = bridge.next_line(timeout=0.5)
    except Exception:
        return None
    return json.loads(line).get("method") if line else None


def _bad_json(line):
    try:
        json.loads(line)
        return False
    except ValueError:
        return True


def _bad_utf8(line):
    try:
        line.decode("utf-8")
        return False
    except UnicodeDecodeError:
        return True


if __name__ == "__main__":
    unittest.main()
