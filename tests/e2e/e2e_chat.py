"""End-to-end: the chat in the real quorin-desk window under Xvfb + openbox,
driven by WebKitWebDriver, with the simulated bridge and a loopback AI
service. A question streams an answer with a tool line, markdown, math and a
change-set card; Apply all follows the card to Verified and the simulated
QUORIN holds the new value; Undo proposes the reverse, which restores it;
the Changes page lists both sets; Stop ends a turn mid-stream; a solver run
shows the calculation banner; closing the window mid-stream ends the program
with status 0 and keeps what it had saved. Screenshots of each state, light
and dark, are written to the output folder."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
from fake_ai import FakeAI, split, text_answer, tool_answer  # noqa: E402
import harness  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None

ANSWER = r"""## Default solid

The default solid is now proposed as **Copper**. Heat flows as $q = -k \nabla T$ through it.

$$
R_{th} = \frac{L}{k A}
$$

| Material | k (W/m·K) | Density |
|---|---|---|
| Aluminum 6061 | 167 | 2700 |
| Copper | 401 | 8960 |

An invalid formula stays readable: $\frac{1}{$ here.

1. Check the fans.

2. Run the solver again.

```python
print("apply")
```
"""

SLOW_TEXT = "This answer comes slowly, word by word, so that it can be stopped half way. " * 6


def scenes():
    return [
        ("default solid", [
            lambda: tool_answer("get_default_solid", {}, "call_read", lead=["Let me check ", "the material."]),
            lambda: tool_answer("set_default_solid", {"material": "Copper"}, "call_write"),
            lambda: text_answer(split(ANSWER, 12), delay=0.01),
        ]),
        ("[Quorin Desk]", [lambda: text_answer(["The change set was applied ", "and verified."])]),
        ("slowly", [lambda: text_answer(split(SLOW_TEXT, 6), delay=0.15)]),
        ("solver", [
            lambda: tool_answer("run_solver", {}, "call_solve"),
            lambda: text_answer(["The solver run is ready to apply."]),
        ]),
    ]


class App:
    def __init__(self, x, home, ai, binary=None, log="e2e_chat.log", **extra):
        env = x.app_env(home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        QUORIN_BRIDGE_FAKE="1", QUORIN_BRIDGE_SOLVE_SECONDS="6",
                    QUORIN_AI_BASE_URL=ai.base_url, QUORIN_AI_API_KEY="e2e-key", **extra)
        self.x = x
        self.home = home
        self.log = os.path.join(ARGS.out, log)
        self.driver = Driver(binary or ARGS.binary, env, self.log)
        self.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-bridge-state]')",
                      what="the page")
        self.wait_for("return document.querySelector('[data-bridge-state]').dataset.bridgeState === 'attached'",
                      what="the bridge")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait_for(self, script, *args, timeout=120, what="a condition"):
        return self.driver.wait_for(script, *args, timeout=timeout, what=what, interval=0.05)

    def wait_text(self, text, timeout=120):
        return self.wait_for("return document.body.innerText.includes(arguments[0])", text, timeout=timeout,
                             what=repr(text))

    def element(self, css):
        found = self.driver.cmd("POST", "/element", {"using": "css selector", "value": css})
        return list(found.values())[0]

    def click(self, css):
        self.driver.cmd("POST", f"/element/{self.element(css)}/click", {})

    def click_button(self, name, within="body", last=False):
        """A real click on the enabled button whose text or accessible name is `name`."""
        self.wait_for("""
            const bs = [...document.querySelector(arguments[0]).querySelectorAll('button')].filter(
              b => !b.disabled && (b.innerText.trim() === arguments[1] || b.getAttribute('aria-label') === arguments[1]));
            if (!bs.length) return false;
            document.querySelectorAll('[data-e2e-target]').forEach(b => b.removeAttribute('data-e2e-target'));
            bs[arguments[2] ? bs.length - 1 : 0].setAttribute('data-e2e-target', '1');
            return true;""", within, name, last, what=f"the button {name!r}")
        self.click("[data-e2e-target]")

    def type(self, css, text):
        self.driver.cmd("POST", f"/element/{self.element(css)}/value", {"text": text})

    def send(self, text):
        self.type("textarea[aria-label=Message]", text + "\ue007")  # Enter

    def screenshot(self, name):
        time.sleep(0.6)
        path = os.path.join(ARGS.out, f"chat_{name}.png")
        shot = subprocess.run([ARGS.screenshot, path], env=self.x.env(), capture_output=True, text=True, timeout=120)
        if shot.returncode != 0:
            raise AssertionError(f"screenshot failed: {shot.stderr}")
        print(f"screenshot {path}")

    def cards(self):
        return self.js("""return [...document.querySelectorAll('section[aria-label="Change set"]')].map(s => ({
            state: s.dataset.state, text: s.innerText}))""")

    def bridge_trace(self):
        path = os.path.join(self.home, "data", "Quorin-Desk", "logs", "bridge-trace.jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def quit(self):
        self.driver.quit()


def default_solid_now(app):
    """The simulated QUORIN's default solid, from the last read-back of an apply."""
    trace = app.bridge_trace()
    for entry in reversed(trace):
        result = entry.get("msg", {}).get("result")
        if entry.get("dir") == "out" and isinstance(result, dict) and result.get("tool") == "set_default_solid":
            for check in result.get("checks", []):
                return check.get("actual")
    return None


class ChatEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.home = tempfile.TemporaryDirectory()
        cls.ai = FakeAI(scenes())
        cls.x = XSession(1600, 1000).__enter__()
        cls.app = App(cls.x, cls.home.name, cls.ai)
        answer = cls.app.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            window.webkit.messageHandlers.qd.postMessage({cmd: 'changeset_apply', args: {}}).then(done);""")
        cls.change_sets = "not found" not in json.dumps(answer)

    def need_change_sets(self):
        if not self.change_sets:
            self.skipTest("this build has no change-set commands")

    @classmethod
    def tearDownClass(cls):
        cls.app.quit()
        cls.x.__exit__(None, None, None)
        cls.ai.close()
        cls.home.cleanup()

    def test_1_greeting(self):
        app = self.app
        app.wait_text("Ask about your QUORIN project")
        app.screenshot("1_empty_light")

    def test_2_question_streams_answer_tool_line_and_card(self):
        app = self.app
        app.send("Please set the default solid to Copper")
        app.wait_text("Let me check the material.")
        app.wait_text("Reading default solid material")
        app.wait_for("return document.querySelectorAll('section[aria-label=\"Change set\"]').length === 1",
                     what="the change-set card")
        app.wait_text("Awaiting review")
        app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="the turn to end")
        # The first line of text stays above the tool line; the answer is below it.
        order = app.js("""const t = document.querySelector('[data-testid=transcript]').innerText;
            return [t.indexOf('Let me check'), t.indexOf('Reading default solid material'),
                    t.indexOf('Default solid'), t.indexOf('Change set')]""")
        self.assertEqual(order, sorted(order), order)
        self.assertTrue(all(i >= 0 for i in order), order)
        # The renderer's code arrives after the first paint: the answer may
        # still be plain text when the turn ends.
        app.wait_for("return !!document.querySelector('.markdown-view [data-math=display] .katex-display')",
                     what="the rendered answer")
        math = app.js("""return {
            inline: document.querySelectorAll('[data-math=inline] .katex').length,
            display: document.querySelectorAll('[data-math=display] .katex-display').length,
            invalid: [...document.querySelectorAll('.markdown-view [style], .markdown-view .katex-error')]
                .filter(e => getComputedStyle(e).color === 'rgb(204, 0, 0)').length,
            table: document.querySelectorAll('.markdown-view table tr').length,
            copy: document.querySelectorAll('button[aria-label=Copy]').length,
            // A list with blank lines between its items streams in as one loose list.
            lists: document.querySelectorAll('.markdown-view ol').length,
            items: document.querySelectorAll('.markdown-view ol > li > p').length}""")
        self.assertEqual(math["display"], 1, math)
        self.assertGreaterEqual(math["inline"], 1, math)
        self.assertGreaterEqual(math["invalid"], 1, math)
        self.assertEqual(math["table"], 3, math)
        self.assertEqual(math["copy"], 1, math)
        self.assertEqual((math["lists"], math["items"]), (1, 2), math)
        app.screenshot("2_answer_light")

    def test_3_copy_button(self):
        app = self.app
        app.click("button[aria-label=Copy]")
        app.wait_for("return document.body.innerText.includes('Copied') || document.body.innerText.includes('Copy failed')",
                     what="the copy toast")
        self.assertIn("Copied", app.js("return document.body.innerText"))
        app.screenshot("3_copied")
        # The next screenshots show the transcript without it.
        app.wait_for("return !document.querySelector('[data-sonner-toast]')", timeout=120, what="the toast to go")

    def test_4_apply_all_follows_to_verified(self):
        self.need_change_sets()
        app = self.app
        app.click_button("Apply all")
        app.wait_for("return [...document.querySelectorAll('section[aria-label=\"Change set\"]')]"
                     ".some(s => s.dataset.state === 'applied')", what="the set to be applied")
        app.wait_text("Verified")
        app.wait_text("The change set was applied and verified.")
        app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="the report turn to end")
        self.assertEqual(default_solid_now(app), "Copper")
        app.screenshot("4_applied_light")

    def test_5_undo_restores(self):
        self.need_change_sets()
        app = self.app
        app.click_button("Undo")
        app.wait_for("return document.querySelectorAll('section[aria-label=\"Change set\"]').length === 2",
                     what="the undo card")
        app.click_button("Apply all", last=True)
        app.wait_for("return [...document.querySelectorAll('section[aria-label=\"Change set\"]')]"
                     ".every(s => s.dataset.state === 'applied')", what="the undo to be applied")
        app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="the report turn to end")
        self.assertEqual(default_solid_now(app), "Aluminum 6061")
        app.js("document.documentElement.classList.add('dark')")
        app.screenshot("5_undone_dark")
        app.js("document.documentElement.classList.remove('dark')")

    def test_6_changes_page_lists_both(self):
        self.need_change_sets()
        app = self.app
        app.click_button("Changes")
        # The chat page stays mounted (hidden) with its own cards: count only what is shown.
        app.wait_for("return [...document.querySelectorAll('section[aria-label=\"Change set\"]')]"
                     ".filter(s => s.offsetParent !== null).length === 2",
                     what="two sets on the Changes page")
        app.wait_text("Open conversation")
        app.screenshot("6_changes_light")
        app.click_button("Open conversation")
        app.wait_text("The change set was applied and verified.")

    def test_7_stop_mid_stream(self):
        app = self.app
        if not app.js("return !!document.querySelector('textarea[aria-label=Message]').offsetParent"):
            app.click_button("Chat", within="nav[aria-label=Sidebar]")
        app.send("Tell me slowly")
        app.wait_text("word by word")
        app.click_button("Stop")
        app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="Send after Stop", timeout=120)
        text = app.js("return document.querySelector('[data-testid=transcript]').innerText")
        self.assertIn("This answer comes slowly", text)
        self.assertLess(text.count("This answer comes slowly"), 6, "the whole answer arrived despite Stop")
        self.assertEqual(app.js("return document.querySelectorAll('[role=alert]').length"), 0)
        app.screenshot("7_stopped_light")
        app.js("document.documentElement.classList.add('dark')")
        app.screenshot("7_stopped_dark")
        app.js("document.documentElement.classList.remove('dark')")

    def test_8_long_running_banner(self):
        self.need_change_sets()
        app = self.app
        app.send("Run the solver now")
        app.wait_text("The solver run is ready to apply.")
        app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="the turn to end")
        app.click_button("Apply all", last=True)
        app.wait_text("QUORIN is calculating · ", timeout=120)
        app.wait_text("Running · ")
        placeholder = app.js("return document.querySelector('textarea[aria-label=Message]').placeholder")
        self.assertEqual(placeholder, "QUORIN is calculating; you can still ask questions…")
        app.screenshot("8_calculating_light")
        app.js("document.documentElement.classList.add('dark')")
        app.screenshot("8_calculating_dark")
        app.js("document.documentElement.classList.remove('dark')")
        app.wait_for("return !document.body.innerText.includes('QUORIN is calculating')", timeout=120,
                     what="the banner to go")


ENDLESS_TEXT = "This answer never ends on its own. " * 400


class CloseMidStream(unittest.TestCase):
    """Closing the window with the title bar's Close while an answer streams:
    the program ends with status 0 and nothing to say on standard error, and
    the next start finds in app.db what the program had saved."""

    def test_close_while_an_answer_streams(self):
        os.makedirs(ARGS.out, exist_ok=True)
        ai = FakeAI([("never ends", [lambda: text_answer(split(ENDLESS_TEXT, 8), delay=0.05)])])
        home = tempfile.TemporaryDirectory()
        x = XSession(1600, 1000).__enter__()
        app = None
        try:
            # WebKitWebDriver starts the program; a wrapper tells us how it ended.
            status = os.path.join(home.name, "exit-status")
            wrapper = os.path.join(home.name, "quorin-desk-wrapper")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\n"$QD_E2E_BINARY" "$@"\necho $? > "$QD_E2E_STATUS"\n')
            os.chmod(wrapper, 0o755)
            app = App(x, home.name, ai, binary=wrapper, log="e2e_chat_close.log",
                      QD_E2E_BINARY=os.path.abspath(ARGS.binary), QD_E2E_STATUS=status)
            app.send("Which mesh level?")
            app.wait_text("Noted.")
            app.wait_for("return !!document.querySelector('button[aria-label=Send]')", what="the first turn to end")
            app.send("Tell me something that never ends")
            app.wait_text("This answer never ends")
            self.assertFalse(os.path.exists(status), "the program ended before the window was closed")
            try:
                app.click_button("Close")
            except WebDriverError:
                pass  # the window, and the session with it, went away under the click
            deadline = time.time() + 30
            while not os.path.exists(status) and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(0.2)  # the wrapper's one line
            with open(status) as f:
                code = f.read().strip()
            app.quit()
            app = None
            with open(os.path.join(ARGS.out, "e2e_chat_close.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
            db = os.path.join(home.name, "data", "Quorin-Desk", "app.db")
            with sqlite3.connect(db) as conn:
                integrity = conn.execute("PRAGMA integrity_check").fetchone()[0]

            # A new start reads what was saved: the first turn, not the cancelled one.
            app = App(x, home.name, ai, log="e2e_chat_reopen.log")
            seen = app.driver.execute_async("""
                const done = arguments[arguments.length - 1];
                const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
                (async () => {
                  const list = await post('session_list', {});
                  const history = await post('session_history', {conversationId: list.ok[0].id});
                  done(JSON.stringify({sessions: list.ok.length, history: history.ok}));
                })().catch((e) => done(String(e)));
            """)
        finally:
            if app:
                app.quit()
            x.__exit__(None, None, None)
            ai.close()
            home.cleanup()
        self.assertEqual(code, "0", log[-3000:])
        self.assertNotIn("ERROR: AddressSanitizer", log)
        self.assertNotIn("did not stop in time", log)
        self.assertNotIn("[runtime]", log)
        self.assertEqual(integrity, "ok")
        self.assertEqual(json.loads(seen), {"sessions": 1, "history": [
            {"images": [], "kind": "user", "text": "Which mesh level?"}, {"kind": "assistant", "text": "Noted."}]},
            seen)


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "out")
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
