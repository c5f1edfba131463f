"""End-to-end: what the page tells the user when something does not work, in
the real quorin-desk window under Xvfb + openbox, driven by WebKitWebDriver.
The simulated bridge runs where no QUORIN is found (the settings name an
installation that does not exist), so the bridge stays "Not connected":
Reconnect reports a failure with the bridge's reason; the system's voice
typing, which this system does not have, is not offered and its command
names the recording control; toasts stay clear of the composer's controls at
480, 800 and 1440 px; and the texts of dialogs, menus, tooltips and toasts
cannot be selected, except those marked selectable. Screenshots land in the
output folder as feedback_*.png."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
SCREEN = (1600, 1000)
NO_SUCH_PROGID = "Nowhere.Application"  # no installation of the simulated system has it
REASON = f"No QUORIN installation is registered as '{NO_SUCH_PROGID}'."

# The composer's controls and every shown toast, as rectangles.
GEOMETRY = """
    const box = (el) => { const r = el.getBoundingClientRect();
                          return {x: r.x, y: r.y, w: r.width, h: r.height, name: el.getAttribute('aria-label')}; };
    const composer = document.querySelector('textarea[aria-label="Message"]').closest('.rounded-2xl');
    return {
      controls: [...composer.querySelectorAll('button, textarea')].filter((e) => e.getClientRects().length).map(box),
      toasts: [...document.querySelectorAll('[data-sonner-toast]')].map(box),
      width: window.innerWidth,
    };
"""

# Settled: every toast is mounted and none is still moving into place.
TOASTS_SETTLED = """
    const toasts = [...document.querySelectorAll('[data-sonner-toast]')];
    return toasts.length > 0 && toasts.every((t) => t.dataset.mounted === 'true' && t.dataset.removed !== 'true')
        && document.getAnimations().length === 0;
"""

SELECT_STYLE = """
    const el = arguments[0];
    const s = getComputedStyle(el);
    return s.userSelect || s.webkitUserSelect;
"""


def overlaps(a, b):
    return a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"]


class App:
    """One run of the program, its bridge unable to find QUORIN."""

    def __init__(self, x, home, log_name):
        data = os.path.join(home, "data", "Quorin-Desk")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"bridge": {"progid": NO_SUCH_PROGID}}, f)
        env = x.app_env(home, XDG_CONFIG_HOME=os.path.join(home, "config"), QUORIN_BRIDGE_FAKE="1")
        self.x = x
        self.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, log_name))
        self.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-bridge-state]')",
                      what="the page's frame")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait_for(self, script, *args, timeout=30, what="a condition"):
        return self.driver.wait_for(script, *args, timeout=timeout, what=what)

    def element(self, css):
        found = self.driver.cmd("POST", "/element", {"using": "css selector", "value": css})
        return list(found.values())[0]

    def click(self, css):
        self.driver.cmd("POST", f"/element/{self.element(css)}/click", {})

    def call(self, cmd, args):
        """The program's answer to one command, as the page's shell module reads it (JSON text)."""
        return self.driver.execute_async(
            "const [cmd, args, done] = arguments;"
            "window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(done, (e) => done({rejected: String(e)}))",
            cmd, args)

    def set_size(self, width, height):
        self.driver.cmd("POST", "/window/rect", {"width": width, "height": height})
        self.wait_for("return window.innerWidth === arguments[0]", width, what=f"a window {width} px wide")

    def no_toasts(self):
        self.wait_for("return document.querySelectorAll('[data-sonner-toast]').length === 0", timeout=15,
                      what="the toasts to go")

    def screenshot(self, name):
        path = os.path.join(ARGS.out, f"feedback_{name}.png")
        shot = subprocess.run([ARGS.screenshot, path], env=self.x.env(), capture_output=True, text=True, timeout=30)
        if shot.returncode != 0:
            raise AssertionError(f"screenshot failed: {shot.stderr}")
        print(f"screenshot {path}")

    def quit(self):
        self.driver.quit()


class FeedbackEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.home = tempfile.TemporaryDirectory()
        cls.x = XSession(*SCREEN).__enter__()
        cls.app = App(cls.x, cls.home.name, "e2e_feedback.log")
        cls.app.wait_for("return document.querySelector('[data-bridge-state]').dataset.bridgeState === 'detached'",
                         what="the bridge to report that it found no QUORIN")

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.quit()
        cls.x.__exit__(None, None, None)
        cls.home.cleanup()

    def test_1_reconnect_without_quorin_is_a_failure(self):
        app = self.app
        app.no_toasts()
        app.click('[aria-label="Reconnect to QUORIN"]')
        toast = app.wait_for("return [...document.querySelectorAll('[data-sonner-toast]')].find("
                             "t => t.innerText.includes('QUORIN')) || null", what="the Reconnect toast")
        self.assertIsNotNone(toast)
        info = app.js("const t = [...document.querySelectorAll('[data-sonner-toast]')][0];"
                      "return {type: t.dataset.type, text: t.innerText,"
                      " status: document.querySelector('footer').innerText,"
                      " state: document.querySelector('[data-bridge-state]').dataset.bridgeState}")
        self.assertEqual(info["type"], "error", info)
        self.assertEqual(info["text"].strip().split("\n"), ["Could not connect to QUORIN", REASON])
        self.assertIn("Not connected", info["status"])
        self.assertEqual(info["state"], "detached")
        app.wait_for(TOASTS_SETTLED, what="the toast in its place")
        app.screenshot("reconnect_failed")

    def test_2_no_voice_typing_control_where_the_system_has_none(self):
        app = self.app
        check = app.call("voice_typing", {"check": True})
        self.assertEqual(check, '{"ok":{"available":false}}')
        # What the page's command layer resolves with, serialised inside the page.
        seen = app.driver.execute_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.qd.postMessage({cmd: 'voice_typing', args: {check: true}})"
            ".then((raw) => done(JSON.stringify(JSON.parse(raw).ok)))")
        self.assertEqual(seen, '{"available":false}')
        pressed = json.loads(app.call("voice_typing", {}))
        self.assertIn("err", pressed)
        self.assertIn('"Online voice recognition"', pressed["err"])
        self.assertNotIn("microphone button", pressed["err"])
        controls = app.js("return [...document.querySelectorAll('textarea[aria-label=Message] ~ * button,"
                          " textarea[aria-label=Message] ~ button')].map(b => b.getAttribute('aria-label'))")
        self.assertNotIn("Voice input", controls)
        self.assertIn("Online voice recognition", controls)
        self.assertFalse(app.js("return !!document.querySelector('[aria-label=\"Voice input\"]')"))
        app.screenshot("composer_without_voice_typing")

    def test_3_toasts_never_cover_the_composer(self):
        app = self.app
        try:
            for width, lines in ((480, 1), (800, 1), (1440, 1), (800, 8)):
                app.set_size(width, 800)
                app.no_toasts()
                app.js("const t = document.querySelector('textarea[aria-label=Message]');"
                       "const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
                       "set.call(t, arguments[0]); t.dispatchEvent(new Event('input', {bubbles: true}));",
                       "\n".join(f"line {i}" for i in range(lines)))
                app.click('[aria-label="Reconnect to QUORIN"]')
                app.wait_for(TOASTS_SETTLED, what=f"the toast in its place at {width} px")
                geo = app.js(GEOMETRY)
                self.assertEqual(geo["width"], width)
                self.assertTrue(geo["toasts"], geo)
                names = [c["name"] for c in geo["controls"]]
                self.assertIn("Send", names)
                for toast in geo["toasts"]:
                    self.assertLessEqual(toast["x"] + toast["w"], width)
                    for control in geo["controls"]:
                        self.assertFalse(overlaps(toast, control),
                                         f"at {width} px the toast {toast} covers {control['name']} {control}")
                app.screenshot(f"toast_{width}_{lines}_lines")
        finally:
            app.js("const t = document.querySelector('textarea[aria-label=Message]');"
                   "const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
                   "set.call(t, ''); t.dispatchEvent(new Event('input', {bubbles: true}));")
            app.set_size(1440, 900)

    def test_4_popup_texts_are_not_selectable(self):
        app = self.app
        # A toast.
        app.no_toasts()
        app.click('[aria-label="Reconnect to QUORIN"]')
        app.wait_for(TOASTS_SETTLED, what="a toast")
        title = app.js("return document.querySelector('[data-sonner-toast] [data-title]')")
        self.assertEqual(app.js(SELECT_STYLE, title), "none")
        # A tooltip, opened by the keyboard focus on its trigger.
        app.js("document.querySelector('[aria-label=\"Online voice recognition\"]').focus()")
        tip = app.wait_for("return document.querySelector('[data-slot=tooltip-content]')", what="a tooltip")
        self.assertEqual(app.js(SELECT_STYLE, tip), "none")
        app.js("document.activeElement.blur()")
        # A menu.
        app.js("document.querySelectorAll('[data-slot=menubar-trigger]')[2].dispatchEvent("
               "new PointerEvent('pointerdown', {bubbles: true, button: 0, pointerType: 'mouse'}))")
        item = app.wait_for("return document.querySelector('[role=menu] [role=menuitem]')", what="the Help menu")
        self.assertEqual(app.js(SELECT_STYLE, item), "none")
        app.screenshot("help_menu")
        # A dialog: About, opened from that menu; its version line stays selectable.
        app.js("[...document.querySelectorAll('[role=menuitem]')].find(e => e.innerText === 'About Quorin Desk').click()")
        dialog = app.wait_for("return document.querySelector('[role=dialog]')", what="the About dialog")
        heading = app.js("return arguments[0].querySelector('h2')", dialog)
        self.assertEqual(app.js(SELECT_STYLE, dialog), "none")
        self.assertEqual(app.js(SELECT_STYLE, heading), "none")
        version = app.wait_for("return arguments[0].querySelector('.app-selectable')", dialog, what="the version line")
        self.assertEqual(app.js(SELECT_STYLE, version), "text")
        app.screenshot("about_dialog")
        app.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        app.wait_for("return !document.querySelector('[role=dialog]')", what="the dialog to close")


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "out")
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
