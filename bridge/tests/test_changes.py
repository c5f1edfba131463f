"""Preview -> apply -> verify -> undo of the writing tools."""

import copy
import os
import unittest

from tests.support import BridgeChild  # also puts the bridge package on the path
from quorin_bridge import model, tools


def attached_session():
    s = model.Session(solve_seconds=0.2)
    s.attach(0)
    return s


def apply(s, name, args):
    preview = tools.preview(s, name, args)
    answer, later = tools.begin_apply(s, preview)
    if later is not None:
        answer = later()
    return preview, answer


def normalized(doc):
    """The model with features in name order: an undone removal comes back last in the tree."""
    doc = copy.deepcopy(doc)
    for project in doc["projects"]:
        project["features"].sort(key=lambda f: f["name"])
    return doc


def undo(s, answer):
    return apply(s, answer["undo"]["tool"], answer["undo"]["arguments"])


class CycleTest(unittest.TestCase):
    def test_settings_write_cycle(self):
        s = attached_session()
        preview = tools.preview(s, "set_ambient_conditions", {"temperature_k": 25})
        self.assertEqual(preview["tool"], "set_ambient_conditions")
        self.assertIs(preview["reversible"], True)
        self.assertTrue(any("kelvin" in w for w in preview["warnings"]))
        self.assertEqual(preview["changes"], [{"item": "Ambient temperature", "current": 293.2, "new": 25}])
        self.assertEqual(s.project()["ambient"]["temperature_k"], 293.2, "a preview writes nothing")

        _, answer = apply(s, "set_ambient_conditions", {"temperature_k": 300.0, "pressure_pa": 100000.0})
        self.assertEqual(answer["status"], "verified")
        self.assertEqual([c["ok"] for c in answer["checks"]], [True, True])
        self.assertEqual(answer["checks"][0], {"item": "Ambient pressure", "ok": True, "actual": 100000.0, "expected": 100000.0})
        self.assertEqual(answer["undo"], {"tool": "set_ambient_conditions",
                                          "arguments": {"pressure_pa": 101325.0, "temperature_k": 293.2, "project": "Forced convection"}})
        self.assertEqual(tools.verify(s, preview | {"arguments": {"temperature_k": 300.0}}, answer)["status"], "verified")

        # A value changed since the apply reads back as a mismatch.
        apply(s, "set_ambient_conditions", {"temperature_k": 310.0})
        again = tools.verify(s, tools.preview(s, "set_ambient_conditions", {"temperature_k": 300.0}), answer)
        self.assertEqual(again["status"], "mismatch")
        self.assertEqual(again["checks"][0]["actual"], 310.0)

        _, undone = undo(s, answer)
        self.assertEqual(undone["status"], "verified")
        self.assertEqual(s.project()["ambient"]["temperature_k"], 293.2)
        self.assertEqual(s.project()["ambient"]["pressure_pa"], 101325.0)

    def test_clamped_value_reads_back_as_mismatch(self):
        s = attached_session()
        preview, answer = apply(s, "set_global_mesh", {"min_gap_size_m": 1e-6, "level": 5})
        self.assertTrue(any("raised" in w for w in preview["warnings"]))
        self.assertEqual(answer["status"], "mismatch")
        gap = next(c for c in answer["checks"] if c["item"] == "Minimum gap size")
        self.assertEqual((gap["ok"], gap["actual"], gap["expected"]), (False, 1e-5, 1e-6))

    def test_feature_create_remove_and_their_undos(self):
        s = attached_session()
        args = {"kind": "heat_source", "type": "volume", "name": "Heat Sink Loss",
                "target": {"components": ["Heat Sink"]}, "settings": {"power_w": 2.5}}
        preview, answer = apply(s, "create_feature", args)
        self.assertEqual(preview["target"]["selector"], {"components": ["Heat Sink"]})
        self.assertEqual((preview["op"], preview["action"], preview["name"]), ("feature", "create", "Heat Sink Loss"))
        self.assertEqual(answer["status"], "verified")
        self.assertEqual(answer["feature"], {"name": "Heat Sink Loss", "kind": "heat_source", "type": "volume"})
        self.assertEqual(answer["undo"]["tool"], "remove_feature")

        before = copy.deepcopy(s.document)
        _, removed = apply(s, "remove_feature", {"name": "Chip Power U1"})
        self.assertEqual(removed["status"], "verified")
        self.assertIsNone(s.feature(s.project(), "Chip Power U1"))
        _, restored = undo(s, removed)
        self.assertEqual(restored["status"], "verified")
        self.assertEqual(s.feature(s.project(), "Chip Power U1"), next(
            f for f in before["projects"][0]["features"] if f["name"] == "Chip Power U1"))

    def test_every_undo_restores_the_model(self):
        cases = [
            ("set_general_settings", {"analysis_type": "external", "gravity": True, "fluids": ["Water"]}),
            ("set_units", {"temperature": "K", "length": "m"}),
            ("set_calculation_control", {"max_iterations": 200, "finish_on_goals_converged": False}),
            ("set_computational_domain", {"xmin": -0.2, "xmax": 0.3}),
            ("fit_computational_domain", {"cooling": "forced", "project": "Natural convection"}),
            ("set_component_control", {"disabled": ["Chip U2"]}),
            ("set_default_solid", {"material": "Copper"}),
            ("set_material_priority", {"order": ["FR4", "Copper"]}),
            ("update_feature", {"name": "Inlet Velocity 1", "settings": {"velocity_m_s": 4.0},
                                "target": {"faces": ["Inlet Lid/Outer Face"]}}),
            ("remove_feature", {"name": "SG Av Pressure Inlet"}),
            ("create_cut_plot", {"plane": "XY", "parameter": "Velocity", "offset_m": 0.01}),
            ("create_goals_plot", {}),
            ("create_surface_plot", {"parameter": "Temperature (Solid)", "selector": {"faces": ["Heat Sink/Fins"]}}),
            ("create_network_assembly", {"components": ["Chip U1"], "junction_to_case_k_w": 1.5, "junction_to_board_k_w": 8.0}),
            ("rename_project", {"name": "Forced convection", "new_name": "Fan cooled"}),
            ("activate_project", {"name": "Baseline"}),
            ("create_project", {"name": "Copy", "activate": True}),
        ]
        for name, args in cases:
            with self.subTest(tool=name):
                s = attached_session()
                before = normalized(s.document)
                preview, answer = apply(s, name, args)
                self.assertEqual(answer["status"], "verified", answer["checks"])
                self.assertNotEqual(normalized(s.document), before)
                self.assertIs(preview["reversible"], True)
                _, undone = undo(s, answer)
                self.assertEqual(undone["status"], "verified", undone["checks"])
                self.assertTrue(normalized(s.document) == before, "the undo left the model changed")

    def test_project_previews_carry_what_the_new_project_note_needs(self):
        s = attached_session()
        preview = tools.preview(s, "create_project", {"name": "Variant B"})
        self.assertEqual({k: preview[k] for k in ("op", "action", "name", "activate")},
                         {"op": "project", "action": "create", "name": "Variant B", "activate": True})
        preview = tools.preview(s, "delete_project", {"name": "Forced convection"})
        self.assertIs(preview["reversible"], False)
        self.assertEqual((preview["op"], preview["action"]), ("project", "delete"))
        _, answer = apply(s, "delete_project", {"name": "Forced convection"})
        self.assertEqual(answer["status"], "verified")
        self.assertIsNone(answer["undo"])
        self.assertEqual(s.document["active"], "Natural convection")

    def test_refusals(self):
        s = attached_session()
        cases = [
            ("create_feature", {"kind": "heat_source", "type": "volume", "target": {"faces": ["Heat Sink/Fins"]},
                                "settings": {"power_w": 1}}, "invalid_arguments"),
            ("create_feature", {"kind": "heat_source", "type": "volume", "target": {"components": ["Nope"]},
                                "settings": {"power_w": 1}}, "not_found"),
            ("create_feature", {"kind": "solid_material", "type": "material", "target": {"components": ["PCB"]},
                                "settings": {"material": "Unobtainium"}}, "not_found"),
            ("create_feature", {"kind": "goal", "type": "global", "name": "Chip Power U1",
                                "settings": {"parameter": "Pressure"}}, "invalid_arguments"),
            ("update_feature", {"name": "Nope", "settings": {}}, "not_found"),
            ("update_feature", {"name": "Chip Power U1", "settings": {"velocity_m_s": 3}}, "invalid_arguments"),
            ("set_computational_domain", {"xmin": 1.0}, "invalid_arguments"),
            ("set_general_settings", {"fluids": ["Lava"]}, "not_found"),
            ("set_ambient_conditions", {}, "invalid_arguments"),
            ("create_project", {"name": "Baseline"}, "invalid_arguments"),
            ("open_model", {"path": "C:\\nowhere.sldasm"}, "not_found"),
        ]
        for name, args, code in cases:
            with self.subTest(tool=name, args=args):
                with self.assertRaises(Exception) as ctx:
                    tools.preview(s, name, args)
                self.assertEqual(ctx.exception.code, code)

    def test_apply_checks_the_preview_again(self):
        s = attached_session()
        preview = tools.preview(s, "update_feature", {"name": "Chip Power U2", "settings": {"power_w": 4}})
        apply(s, "remove_feature", {"name": "Chip Power U2"})
        with self.assertRaises(Exception) as ctx:
            tools.begin_apply(s, preview)
        self.assertEqual(ctx.exception.code, "not_found")

    def test_documents(self):
        s = attached_session()
        apply(s, "set_units", {"temperature": "K"})
        preview = tools.preview(s, "close_model", {"save": False})
        self.assertEqual((preview["op"], preview["action"], preview["reversible"]), ("document", "close", False))
        self.assertTrue(preview["warnings"])
        self.assertEqual(tools.preview(s, "save_model", {"path": None})["timeout_s"], tools.DOCUMENT_TIMEOUT_S)

        _, saved = apply(s, "save_model", {"path": "C:/Work/variant.sldasm"})
        self.assertEqual(saved["status"], "verified")
        _, closed = apply(s, "close_model", {"save": False})
        self.assertEqual(closed["status"], "verified")
        self.assertIsNone(s.status()["document"])
        with self.assertRaises(Exception) as ctx:
            tools.call(s, "list_features", {})
        self.assertEqual(ctx.exception.code, "no_document")
        _, reopened = undo(s, closed)
        self.assertEqual(reopened["status"], "verified")
        self.assertEqual(s.status()["document"], "C:/Work/variant.sldasm")
        self.assertEqual(s.project()["units"]["temperature"], "K", "the saved copy holds the change")

        _, opened = apply(s, "open_model", {"path": "c:\\models\\heatsink\\HEATSINK.sldprt"})
        self.assertEqual(opened["status"], "verified")
        self.assertEqual(s.status()["active_project"], "Default")
        self.assertEqual(opened["undo"], {"tool": "open_model", "arguments": {"path": "C:/Work/variant.sldasm"}})


class OverPipesTest(unittest.TestCase):
    def test_preview_apply_verify_undo(self):
        bridge = BridgeChild()
        self.addCleanup(bridge.close)
        bridge.ready_and_attached()
        args = {"name": "Chip Power U1", "settings": {"power_w": 7.5}}
        preview = bridge.result("change.preview", {"name": "update_feature", "arguments": args})
        self.assertEqual(preview["target"]["selector"], {"components": ["Chip U1"]})
        answer = bridge.result("change.apply", {"preview": preview})
        self.assertEqual(answer["status"], "verified")
        self.assertEqual(answer["checks"], [{"item": "power_w", "ok": True, "actual": 7.5, "expected": 7.5}])
        self.assertEqual(bridge.result("change.verify", {"preview": preview, "result": answer})["status"], "verified")

        undo_preview = bridge.result("side.preview", {"name": answer["undo"]["tool"], "arguments": answer["undo"]["arguments"]})
        undone = bridge.result("side.apply", {"preview": undo_preview})
        self.assertEqual(undone["status"], "verified")
        again = bridge.result("change.verify", {"preview": preview, "result": answer})
        self.assertEqual(again["status"], "mismatch")
        self.assertEqual(again["checks"][0]["actual"], 5.0)
        read = bridge.result("tool.call", {"name": "read_feature", "arguments": {"name": "Chip Power U1"}})
        self.assertEqual(read["settings"]["power_w"], 5.0)


if __name__ == "__main__":
    unittest.main()


class OutsideChangesTest(unittest.TestCase):
    """The session seen across an apply, a change made in QUORIN's own window and a bridge restart."""

    MESH = {"name": "set_global_mesh", "arguments": {"level": 6}}

    def start(self, scenario=None, state_path=None):
        env = {"QUORIN_BRIDGE_STATE": state_path} if state_path else {}
        bridge = BridgeChild(scenario=scenario, env=env)
        self.addCleanup(bridge.close)
        bridge.ready_and_attached()
        return bridge

    def test_an_edit_between_apply_and_verify_reads_back_as_mismatch(self):
        bridge = self.start({"rules": [{"method": "change.verify", "skip": 1, "actions": ["edit"],
                                        "edit": {"tool": "set_global_mesh", "arguments": {"level": 2}}}]})
        preview = bridge.result("change.preview", self.MESH)
        answer = bridge.result("change.apply", {"preview": preview})
        self.assertEqual(answer["status"], "verified")
        first = bridge.result("change.verify", {"preview": preview, "result": answer})
        self.assertEqual(first["status"], "verified")
        second = bridge.result("change.verify", {"preview": preview, "result": answer})
        self.assertEqual(second["status"], "mismatch")
        self.assertEqual((second["checks"][0]["actual"], second["checks"][0]["expected"]), (2, 6))

    def test_a_malformed_edit_makes_the_scenario_unusable(self):
        bridge = BridgeChild(scenario={"rules": [{"method": "ping", "actions": ["edit"], "edit": {"arguments": {}}}]})
        self.addCleanup(bridge.close)
        self.assertIn("edit", bridge.notification("bridge.fatal")["params"]["message"])

    def test_the_state_file_keeps_writes_across_bridge_starts(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "quorin-state.json")
            first = self.start(state_path=path)
            preview = first.result("change.preview", self.MESH)
            answer = first.result("change.apply", {"preview": preview})
            first.close()
            second = self.start(state_path=path)
            again = second.result("change.verify", {"preview": preview, "result": answer})
            self.assertEqual(again["status"], "verified")
            # Without the file a new bridge starts from the same fresh session.
            fresh = self.start()
            self.assertEqual(fresh.result("change.verify", {"preview": preview, "result": answer})["status"], "mismatch")

    def test_an_unreadable_state_file_is_fatal(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "quorin-state.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write("{not json")
            bridge = BridgeChild(env={"QUORIN_BRIDGE_STATE": path})
            self.addCleanup(bridge.close)
            self.assertIn("unreadable", bridge.notification("bridge.fatal")["params"]["message"])
