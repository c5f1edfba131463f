"""End-to-end: a long stored conversation in the real window. It opens at its
end with its last screen drawn, every message then arrives in the page in
its order, what the reader looks at stays in place while the items around it
are drawn, and a selection of the whole transcript copies every message."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
from fake_ai import FakeAI, split, text_answer  # noqa: E402
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
TURNS = 150  # 300 messages: several slices above the first screen
CONV = "00000000-0000-4000-8000-0000000010e6"

ANSWER = r"""The **heat sink** keeps the CPU at $T = 84.2\,^\circ C$.

| Part | Material |
|---|---|
| Heat Sink | Aluminum 6061 |

1. Check the fans.
2. Run the solver again.
"""

ROWS = "document.querySelectorAll('[data-testid=transcript] > div > .transcript-item')"


class LongConversation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.home = tempfile.TemporaryDirectory()
        cls.ai = FakeAI([("long turn", [lambda: text_answer(split(ANSWER, 40))])])
        cls.x = XSession(1200, 800).__enter__()
        env = cls.x.app_env(cls.home.name, XDG_CONFIG_HOME=os.path.join(cls.home.name, "config"),
                            QUORIN_BRIDGE_FAKE="1", QUORIN_AI_BASE_URL=cls.ai.base_url,
                            QUORIN_AI_API_KEY="e2e-key")
        cls.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, "e2e_long.log"), timeout=300)
        cls.wait_for("return document.readyState === 'complete' && "
                     "!!document.querySelector('textarea[aria-label=Message]')", what="the page")
        # The conversation is made through the real engine, as the user would.
        made = cls.driver.execute_async("""
            const [conv, turns, done] = arguments;
            const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            (async () => {
              for (let i = 0; i < turns; i++) {
                const r = await post('chat_send', {conversationId: conv, text: `long turn ${i}`, images: [],
                                                   onEvent: {__channel: 880000 + i}});
                if (r && r.err !== undefined) return done(JSON.stringify(r.err));
              }
              done((await post('session_history', {conversationId: conv})).ok.length);
            })();
        """, CONV, TURNS, timeout=300)
        if made != 2 * TURNS:
            raise AssertionError(f"the conversation was not stored: {made}")
        # One message through the composer: the sidebar lists the stored one after it.
        cls.driver.execute("""
            const box = document.querySelector('textarea[aria-label=Message]');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'hello');
            box.dispatchEvent(new Event('input', {bubbles: true}));
            box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));""")
        cls.wait_for("return [...document.querySelectorAll('nav[aria-label=Sidebar] li button')]"
                     ".some((b) => b.innerText.includes('long turn 0'))", what="the conversation in the sidebar")

    @classmethod
    def wait_for(cls, script, *args, timeout=60, what="a condition"):
        return cls.driver.wait_for(script, *args, timeout=timeout, what=what, interval=0.05)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.x.__exit__(None, None, None)
        cls.ai.close()
        cls.home.cleanup()

    def screenshot(self, name):
        path = os.path.join(ARGS.out, f"long_{name}.png")
        shot = subprocess.run([ARGS.screenshot, path], env=self.x.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        print(f"screenshot {path}")

    def test_opens_at_its_end_then_holds_every_message_in_order(self):
        self.driver.execute("[...document.querySelectorAll('nav[aria-label=Sidebar] li button')]"
                            ".find((b) => b.innerText.includes('long turn 0')).click()")
        # The last screen first: the last question and its answer at the end of the view.
        self.wait_for(f"""
            const rows = {ROWS};
            const box = document.querySelector('[data-testid=transcript]');
            return rows.length >= 2 && rows[rows.length - 2].textContent === 'long turn {TURNS - 1}' &&
              box.scrollTop + box.clientHeight >= box.scrollHeight - 2;""", what="the end of the conversation")
        # Then every message, in the stored order, and the view still at the end.
        self.wait_for(f"return {ROWS}.length === {2 * TURNS}", what="every message in the page")
        order = self.driver.execute(f"""
            return [...{ROWS}].filter((_, i) => i % 2 === 0).map((r) => r.textContent);""")
        self.assertEqual(order, [f"long turn {i}" for i in range(TURNS)])
        self.wait_for("""const box = document.querySelector('[data-testid=transcript]');
                         return box.scrollTop + box.clientHeight >= box.scrollHeight - 2;""",
                      what="the view to stay at the end")
        self.screenshot("end")

        # Scrolled to a message in the middle, it stays where it is while the
        # items around it are drawn and their answers formatted.
        placed = self.driver.execute_async(f"""
            const [done] = arguments;
            const box = document.querySelector('[data-testid=transcript]');
            const target = {ROWS}[120];
            box.scrollTop += target.getBoundingClientRect().top - box.getBoundingClientRect().top - 40;
            const at = () => target.getBoundingClientRect().top - box.getBoundingClientRect().top;
            // Some frames for the engine to draw what came into view.
            let n = 0;
            const tick = () => (++n < 20 ? requestAnimationFrame(tick) : done([at(), target.textContent]));
            requestAnimationFrame(tick);""")
        self.assertEqual(placed[1], "long turn 60")
        self.assertAlmostEqual(placed[0], 40, delta=2)
        self.wait_for("""const t = document.querySelectorAll('[data-testid=transcript] > div > .transcript-item')[121];
                         return !!t.querySelector('table');""", what="the answers near the view formatted")
        after = self.driver.execute(f"""
            const box = document.querySelector('[data-testid=transcript]');
            return {ROWS}[120].getBoundingClientRect().top - box.getBoundingClientRect().top;""")
        self.assertAlmostEqual(after, 40, delta=2)
        self.screenshot("middle")

        # A selection of the whole transcript holds every message.
        text = self.driver.execute("""
            const column = document.querySelector('[data-testid=transcript] > div');
            const range = document.createRange();
            range.selectNodeContents(column);
            const sel = window.getSelection();
            sel.removeAllRanges();
            sel.addRange(range);
            const s = sel.toString();
            sel.removeAllRanges();
            return s;""")
        for i in (0, TURNS // 2, TURNS - 1):
            self.assertIn(f"long turn {i}\n", text + "\n")
        self.assertEqual(text.count("Aluminum 6061"), TURNS)


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "out")
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
