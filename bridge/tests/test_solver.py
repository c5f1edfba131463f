"""The calculation: a long-running apply, answered when it ends or is stopped."""

import base64
import struct
import time
import unittest
import zlib

from tests.support import BridgeChild


def decode_png(url):
    prefix = "data:image/png;base64,"
    assert url.startswith(prefix)
    data = base64.b64decode(url[len(prefix):])
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    pos, idat = 8, b""
    while pos < len(data):
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert len(zlib.decompress(idat)) == height * (1 + 3 * width)
    return width, height


class SolverTest(unittest.TestCase):
    def start(self, seconds):
        bridge = BridgeChild(solve_seconds=str(seconds))
        self.addCleanup(bridge.close)
        bridge.ready_and_attached()
        return bridge

    def test_run_to_the_end(self):
        bridge = self.start(1.5)
        preview = bridge.result("change.preview", {"name": "run_solver", "arguments": {}})
        self.assertIs(preview["long_running"], True)
        began = time.monotonic()
        apply_id = bridge.send("change.apply", {"preview": preview})
        # Answered during the calculation, which does not keep the session busy
        # once the apply has handed it to the solver.
        self.assertEqual(bridge.wait_solving(busy=False), {"busy": False, "solving": True})
        self.assertIs(bridge.result("session.status")["solving"], True)
        err = bridge.error("change.preview", {"name": "set_units", "arguments": {"temperature": "K"}})
        self.assertEqual(err["data"]["code"], "solver_running")
        self.assertEqual(bridge.error("side.preview", {"name": "run_solver", "arguments": {}})["data"]["code"], "solver_running")
        side = bridge.result("side.preview", {"name": "create_project", "arguments": {"name": "While solving"}})
        self.assertIs(side["activate"], False)
        self.assertTrue(side["warnings"])
        self.assertEqual(bridge.result("side.apply", {"preview": side})["status"], "verified")

        answer = bridge.response(apply_id, timeout=60)["result"]
        self.assertGreaterEqual(time.monotonic() - began, 1.0)
        self.assertEqual(answer["status"], "verified")
        self.assertEqual(answer["outcome"], "finished")
        self.assertIsNone(answer["undo"])
        self.assertEqual({g["name"] for g in answer["goals"]},
                         {"GG Max Temperature (Solid)", "SG Av Pressure Inlet", "VG Max Temperature U1"})
        self.assertIs(bridge.result("ping")["solving"], False)

        results = bridge.result("tool.call", {"name": "get_goal_results", "arguments": {}})
        self.assertIs(results["finished"], True)
        hottest = next(g for g in results["goals"] if g["name"] == "GG Max Temperature (Solid)")
        self.assertGreater(hottest["value"], 293.2)
        self.assertEqual(bridge.result("change.verify", {"preview": preview, "result": answer})["status"], "verified")

        plot = bridge.result("change.preview", {"name": "create_cut_plot", "arguments": {"name": "Mid", "plane": "XY", "parameter": "Temperature (Fluid)"}})
        bridge.result("change.apply", {"preview": plot})
        shot = bridge.result("tool.call", {"name": "view_plot", "arguments": {"plot": "Mid"}})
        self.assertEqual(shot["plot"], "Mid")
        self.assertEqual(decode_png(shot["image_data_url"]), (shot["width"], shot["height"]))
        self.assertIs(bridge.result("tool.call", {"name": "list_result_parameters", "arguments": {}})["available"], True)

        # A second run replaces the results: not reversible.
        again = bridge.result("change.preview", {"name": "run_solver", "arguments": {}})
        self.assertIs(again["reversible"], False)

    def test_stop_with_and_without_saving(self):
        for save in (True, False):
            with self.subTest(save=save):
                bridge = self.start(20)
                preview = bridge.result("change.preview", {"name": "run_solver", "arguments": {}})
                apply_id = bridge.send("change.apply", {"preview": preview})
                bridge.wait_solving()
                stopped = bridge.result("solver.stop", {"save": save})
                self.assertIs(stopped["stopped"], True)
                self.assertIs(stopped["saved"], save)
                answer = bridge.response(apply_id, timeout=60)["result"]
                self.assertEqual(answer["outcome"], "stopped")
                self.assertEqual(answer["status"], "mismatch")
                self.assertIs(answer["results_saved"], save)
                self.assertIn("Stopped by the user", answer["checks"][0]["note"])
                goals = bridge.request("tool.call", {"name": "get_goal_results", "arguments": {}})
                if save:
                    self.assertIs(goals["result"]["finished"], False)
                else:
                    self.assertEqual(goals["error"]["data"]["code"], "no_results")

    def test_stop_without_a_calculation(self):
        bridge = self.start(1)
        self.assertEqual(bridge.result("solver.stop", {"save": True})["stopped"], False)
        self.assertEqual(bridge.result("solver.stop", {})["running"], False)

    def test_input_ending_during_a_calculation_ends_the_process(self):
        bridge = self.start(60)
        preview = bridge.result("change.preview", {"name": "run_solver", "arguments": {}})
        apply_id = bridge.send("change.apply", {"preview": preview})
        bridge.wait_solving()
        bridge.proc.stdin.close()
        answer = bridge.response(apply_id, timeout=60)["result"]
        self.assertEqual(answer["outcome"], "stopped")
        self.assertEqual(bridge.proc.wait(60), 0)

    def test_generate_mesh_is_slow_but_not_long_running(self):
        bridge = self.start(0.5)
        preview = bridge.result("change.preview", {"name": "generate_mesh", "arguments": {}})
        self.assertNotIn("long_running", preview)
        self.assertGreater(preview["timeout_s"], 60)
        answer = bridge.result("change.apply", {"preview": preview})
        self.assertEqual(answer["status"], "verified")
        self.assertGreater(answer["mesh"]["cells"], 0)
        bridge.result("change.apply", {"preview": bridge.result("change.preview", {"name": "set_global_mesh", "arguments": {"level": 6}})})
        self.assertEqual(bridge.result("change.verify", {"preview": preview, "result": answer})["status"], "mismatch")


if __name__ == "__main__":
    unittest.main()
