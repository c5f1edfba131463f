"""The protocol round trip of every method, over real pipes."""

import json
import unittest

from tests.support import BridgeChild, wait_until

# Every tool the desk can label, except its own search_docs and stop_solver.
EXPECTED_TOOLS = {
    "session_status", "project_overview", "get_mesh_settings", "get_calculation_control", "list_components",
    "resolve_geometry", "highlight_geometry", "list_features", "read_feature", "search_edb", "list_feature_kinds",
    "create_feature", "update_feature", "remove_feature", "set_general_settings", "set_ambient_conditions",
    "set_global_mesh", "set_calculation_control", "list_project_templates", "create_project", "activate_project",
    "delete_project", "rename_project", "set_computational_domain", "view_plot", "get_units", "set_units",
    "get_model_extent", "fit_computational_domain", "set_component_control", "generate_mesh", "run_solver",
    "get_goal_results", "get_default_solid", "set_default_solid", "get_material_priority", "set_material_priority",
    "create_network_assembly", "list_result_parameters", "create_goals_plot", "create_cut_plot",
    "create_surface_plot", "open_model", "save_model", "close_model",
}
WRITES = {n for n in EXPECTED_TOOLS if n.split("_")[0] in ("create", "update", "remove", "set", "activate", "delete",
                                                           "rename", "fit", "generate", "run", "open", "save", "close")}


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.bridge = BridgeChild()
        self.addCleanup(self.bridge.close)

    def test_ready_comes_first_and_stdout_holds_only_json_lines(self):
        first = json.loads(self.bridge.next_line())
        self.assertEqual(first["method"], "bridge.ready")
        self.assertNotIn("id", first)
        self.bridge.send_raw(b"not json\n")
        self.bridge.result("ping")
        self.bridge.proc.stdin.close()
        rest = self.bridge.proc.stdout.read()
        self.bridge.proc.wait(60)
        for line in rest.splitlines():
            json.loads(line)

    def test_describe_offers_the_45_tools_with_schemas(self):
        self.bridge.notification("bridge.ready")
        tools = self.bridge.result("bridge.describe")["tools"]
        names = [t["name"] for t in tools]
        self.assertEqual(len(names), 45)
        self.assertEqual(set(names), EXPECTED_TOOLS)
        for tool in tools:
            self.assertEqual(tool["kind"], "write" if tool["name"] in WRITES else "read", tool["name"])
            self.assertEqual(tool["parameters"]["type"], "object", tool["name"])
            self.assertIsInstance(tool["summary"], str)
            self.assertTrue(tool["summary"] and "\n" not in tool["summary"])

    def test_ping_attach_status_installations(self):
        self.bridge.notification("bridge.ready")
        self.assertEqual(self.bridge.result("ping"), {"busy": False, "solving": False})
        self.assertIs(self.bridge.result("session.status")["connected"], False)
        status = self.bridge.result("session.attach", {"pid": 0})
        self.assertIs(status["connected"], True)
        self.assertTrue(status["quorin_version"].startswith("QUORIN"))
        self.assertTrue(status["document"].endswith("enclosure.sldasm"))
        self.assertEqual(status["active_project"], "Forced convection")
        self.assertEqual(self.bridge.result("session.status"), status)
        other = self.bridge.result("session.attach", {"pid": 999})
        self.assertIs(other["connected"], False)
        self.assertIn("999", other["reason"]["message"])
        installs = self.bridge.result("bridge.installations")
        self.assertTrue(installs)
        for inst in installs:
            self.assertEqual(set(inst), {"progid", "label"})

    def test_every_read_tool_answers(self):
        self.bridge.ready_and_attached()
        calls = {
            "resolve_geometry": {"query": "chip"},
            "highlight_geometry": {"selector": {"components": ["Chip U1"]}},
            "read_feature": {"name": "Chip Power U1"},
            "search_edb": {"query": "alu"},
        }
        expect_error = {"get_goal_results": "no_results"}  # nothing solved yet
        for name in sorted(EXPECTED_TOOLS - WRITES):
            msg = self.bridge.request("tool.call", {"name": name, "arguments": calls.get(name, {})})
            if name in expect_error:
                self.assertEqual(msg["error"]["data"]["code"], expect_error[name], name)
            else:
                self.assertIn("result", msg, f"{name}: {msg.get('error')}")
                self.assertIsInstance(msg["result"], dict, name)
        hl = self.bridge.result("tool.call", {"name": "highlight_geometry", "arguments": {"selector": {"faces": ["Heat Sink/Fins"]}}})
        self.assertEqual(hl["highlighted"], [{"type": "face", "id": "Heat Sink/Fins"}])
        cleared = self.bridge.result("tool.call", {"name": "highlight_geometry", "arguments": {"selector": None}})
        self.assertEqual(cleared["count"], 0)

    def test_error_objects(self):
        self.bridge.notification("bridge.ready")
        cases = [
            ("tool.call", {"name": "list_features", "arguments": {}}, "not_running"),
            ("session.attach", {"pid": -1}, "invalid_arguments"),
            ("no.such.method", {}, "method_not_found"),
        ]
        for method, params, code in cases:
            err = self.bridge.error(method, params)
            self.assertEqual(err["data"]["code"], code, method)
            self.assertIsInstance(err["message"], str)
            self.assertIsInstance(err["code"], int)
        self.bridge.result("session.attach", {"pid": 0})
        cases = [
            ("tool.call", {"name": "no_such_tool", "arguments": {}}, "not_found"),
            ("tool.call", {"name": "read_feature", "arguments": {"name": "Nope"}}, "not_found"),
            ("tool.call", {"name": "read_feature", "arguments": {}}, "invalid_arguments"),
            ("tool.call", {"name": "list_features", "arguments": [1]}, "invalid_arguments"),
            ("tool.call", {"name": "list_features", "arguments": {"bogus": 1}}, "invalid_arguments"),
            ("tool.call", {"name": "set_units", "arguments": {}}, "write_tool"),
            ("change.preview", {"name": "list_features", "arguments": {}}, "read_tool"),
            ("change.preview", {"name": "set_global_mesh", "arguments": {"level": 9}}, "invalid_arguments"),
            ("change.apply", {}, "invalid_arguments"),
            ("change.apply", {"preview": "junk"}, "invalid_arguments"),
            ("solver.stop", {"save": "yes"}, "invalid_arguments"),
        ]
        for method, params, code in cases:
            err = self.bridge.error(method, params)
            self.assertEqual(err["data"]["code"], code, (method, params))
        not_running = self.bridge.error("tool.call", {"name": "read_feature", "arguments": {"name": "Nope"}})
        self.assertIn("hint", not_running["data"])

    def test_parse_errors_and_client_notifications(self):
        self.bridge.notification("bridge.ready")
        self.bridge.send_raw(b"{oops\n")
        err = self.bridge.wait_for(lambda m: m.get("id") is None and "error" in m)
        self.assertEqual(err["error"]["data"]["code"], "parse_error")
        self.bridge.send_raw(b'{"jsonrpc":"2.0","method":"ping"}\r\n')  # no id: nothing comes back
        self.bridge.send_raw(b"\xff\xfe\n")
        err = self.bridge.wait_for(lambda m: m.get("id") is None and "error" in m)
        self.assertEqual(err["error"]["data"]["code"], "parse_error")
        self.bridge.send_raw(b'{"id":7,"jsonrpc":"2.0","method":"ping","params":{}}\r\n')
        self.assertEqual(self.bridge.response(7)["result"]["busy"], False)

    def test_trace_records_requests_and_answers(self):
        self.bridge.ready_and_attached()
        rid = self.bridge.send("ping")
        self.bridge.response(rid)

        # The trace line of an answer may be written just after the answer itself.
        def read_entries():
            with open(self.bridge.trace_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]

        wait_until(lambda: any(e["dir"] == "out" and e["msg"].get("id") == rid for e in read_entries()))
        entries = read_entries()
        ins = [e for e in entries if e["dir"] == "in"]
        outs = [e for e in entries if e["dir"] == "out"]
        self.assertTrue(any(e["msg"].get("id") == rid and e["msg"]["method"] == "ping" for e in ins))
        self.assertTrue(any(e["msg"].get("id") == rid and "result" in e["msg"] for e in outs))
        self.assertTrue(any(e["msg"].get("method") == "bridge.ready" for e in outs))

    def test_deterministic_answers(self):
        self.bridge.ready_and_attached()
        first = self.bridge.result("tool.call", {"name": "project_overview", "arguments": {}})
        other = BridgeChild()
        self.addCleanup(other.close)
        other.ready_and_attached()
        self.assertEqual(other.result("tool.call", {"name": "project_overview", "arguments": {}}), first)


class WithoutFakeTest(unittest.TestCase):
    def test_reports_fatal_and_stays_until_input_ends(self):
        bridge = BridgeChild(fake=False)
        self.addCleanup(bridge.close)
        fatal = bridge.notification("bridge.fatal")
        self.assertIn("not available", fatal["params"]["message"])
        self.assertIn("--fake", fatal["params"]["message"])
        self.assertEqual(bridge.result("ping")["busy"], False)
        err = bridge.error("bridge.describe")
        self.assertEqual(err["data"]["code"], "not_available")
        # Still serving after the refusal: a process that quit would not answer.
        self.assertEqual(bridge.result("ping")["busy"], False)
        self.assertIsNone(bridge.proc.poll())
        bridge.proc.stdin.close()
        self.assertEqual(bridge.proc.wait(60), 0)

    def test_unknown_progid_does_not_attach(self):
        bridge = BridgeChild(extra_args=["--progid", "Quorin.Application.1999"])
        self.addCleanup(bridge.close)
        bridge.notification("bridge.ready")
        status = bridge.result("session.attach", {"pid": 0})
        self.assertIs(status["connected"], False)
        self.assertIn("Quorin.Application.1999", status["reason"]["message"])

    def test_pid_argument_names_the_quorin_process(self):
        bridge = BridgeChild(pid=777)
        self.addCleanup(bridge.close)
        bridge.notification("bridge.ready")
        self.assertIs(bridge.result("session.attach", {"pid": 777})["connected"], True)
        self.assertEqual(bridge.result("session.status")["pid"], 777)


if __name__ == "__main__":
    unittest.main()
