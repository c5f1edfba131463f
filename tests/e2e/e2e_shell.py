"""End-to-end: the real quorin-desk under Xvfb + openbox, driven by
WebKitWebDriver. Checks that the window shows the page, that a command called
from the page streams its channel events in order before its answer, that the
page's security policy blocks an injected inline script, and that calls from
anywhere but the application's own main frame are refused."""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None


class ForeignSite:
    """A page at another origin that tries to call a command."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                body = (b"<!doctype html><script>window.webkit.messageHandlers.qd.postMessage("
                        b"{cmd:'get_settings',args:{}}).then(r=>fetch('/answer?'+encodeURIComponent("
                        b"JSON.stringify(r))))</script>")
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/evil.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class ShellEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.x = XSession().__enter__()
        env = cls.x.app_env(cls.home.name)
        cls.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, "e2e_shell.log"))
        deadline = time.time() + 30
        while True:
            state = cls.driver.execute("return [document.readyState, location.href]")
            if state[0] == "complete":
                break
            if time.time() > deadline:
                raise AssertionError(f"the page did not load: {state}")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.x.__exit__(None, None, None)
        cls.home.cleanup()

    def test_1_window_shows_the_page(self):
        href = self.driver.execute("return location.href")
        self.assertTrue(href.startswith("quorin://localhost/"), href)
        time.sleep(1.0)  # let the compositor paint
        out = os.path.join(ARGS.out, "e2e_window.png")
        shot = subprocess.run([ARGS.screenshot, out], env=self.x.env(), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        w, h, r, g, b = map(int, shot.stdout.split())
        # Xvfb's empty screen is black; the page's frame background is not.
        self.assertNotEqual((r, g, b), (0, 0, 0), "nothing drawn at the centre of the screen")
        self.assertGreater(os.path.getsize(out), 1000)
        print(f"screenshot {out}: centre pixel {(r, g, b)}")

    def test_2_channel_stream_is_ordered_and_precedes_the_answer(self):
        n = 20000
        result = self.driver.execute_async("""
            const [n, done] = [arguments[0], arguments[arguments.length - 1]];
            const id = 900001, got = [];
            window.__qd = window.__qd || {dispatch() {}};
            const original = window.__qd.dispatch.bind(window.__qd);
            let batches = 0;
            window.__qd.dispatch = (batch) => {
              batches++;
              for (const [t, p] of batch) if (t === id) got.push(p.n);
              original(batch);
            };
            const t0 = performance.now();
            window.webkit.messageHandlers.qd.postMessage(
                {cmd: 'qd_test_stream', args: {count: n, onEvent: {__channel: id}}})
              .then((raw) => {
                const reply = JSON.parse(raw);  // answers come as JSON text
                const seen = got.length;
                window.__qd.dispatch = original;
                let ordered = true;
                for (let i = 0; i < got.length; i++) if (got[i] !== i) { ordered = false; break; }
                done({reply, seen, ordered, batches, ms: performance.now() - t0});
              }, (e) => done({error: String(e)}));
        """, n)
        self.assertNotIn("error", result, result)
        self.assertEqual(result["reply"], {"ok": n})
        self.assertEqual(result["seen"], n)
        self.assertTrue(result["ordered"])
        print(f"{n} events in {result['batches']} batches, {result['ms']:.0f} ms")

    def test_3_unknown_command_and_argument_errors(self):
        result = self.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const post = (m) => window.webkit.messageHandlers.qd.postMessage(m).then(JSON.parse);
            Promise.all([post({cmd: 'Get_settings', args: {}}),
                         post({cmd: 'set_debug_key', args: {key: 5}}),
                         post({cmd: 'qd_test_stream', args: {}, bytes: 'AAEC'}),
                         post({cmd: 'app:version', args: {}}),
                         post({cmd: 'get_settings', args: {}})]).then(done, (e) => done({error: String(e)}));
        """)
        self.assertEqual(result[0], {"err": "Command Get_settings not found"})
        self.assertEqual(result[1], {"err": "invalid args `key` for command `set_debug_key`: "
                                            "invalid type: integer `5`, expected a string"})
        self.assertEqual(result[2], {"err": "invalid args `count` for command `qd_test_stream`: command "
                                            "qd_test_stream expected a value for key count but the IPC call "
                                            "used a bytes payload"})
        self.assertEqual(result[3], {"ok": "0.6.0"})
        self.assertIn("settings", result[4]["ok"])

    def test_4_inline_script_is_blocked_by_the_policy(self):
        result = self.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            window.__inlineRan = false;
            let violated = null;
            document.addEventListener('securitypolicyviolation', (e) => { violated = e.effectiveDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true';
            document.head.appendChild(s);
            setTimeout(() => done({ran: window.__inlineRan, violated}), 500);
        """)
        self.assertFalse(result["ran"])
        self.assertIsNotNone(result["violated"])
        self.assertTrue(result["violated"].startswith("script-src"), result)

    def test_5_window_operations_and_resize_event(self):
        result = self.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const post = (cmd, args = {}) =>
                window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            window.__qd = window.__qd || {dispatch() {}};
            const original = window.__qd.dispatch.bind(window.__qd);
            const sizes = [];
            window.__qd.dispatch = (batch) => {
              for (const [t, p] of batch) if (t === 'event:window:resized') sizes.push(p);
              original(batch);
            };
            (async () => {
              const before = await post('window:is_maximized');
              await post('window:toggle_maximize');
              await new Promise((r) => setTimeout(r, 1000));
              const after = await post('window:is_maximized');
              await post('window:toggle_maximize');
              await new Promise((r) => setTimeout(r, 1000));
              const bad = await post('window:start_resize_dragging', {direction: 'Up'});
              const drag = await post('window:start_dragging');  // no button down: nothing happens
              window.__qd.dispatch = original;
              done({before, after, sizes, bad, drag});
            })().catch((e) => done({error: String(e)}));
        """)
        self.assertNotIn("error", result, result)
        self.assertEqual(result["before"], {"ok": False})
        self.assertEqual(result["after"], {"ok": True})
        self.assertIn("err", result["bad"])
        self.assertEqual(result["drag"], {"ok": None})
        self.assertIn({"width": 1600, "height": 1000}, result["sizes"])
        self.assertIn({"width": 1440, "height": 900}, result["sizes"])

    def test_6_calls_from_other_frames_and_origins_are_refused(self):
        site = ForeignSite()
        try:
            # A frame with another (opaque) origin inside our page: the message
            # handler exists there too, but its calls are refused.
            self.driver.execute("""
                const f = document.createElement('iframe');
                f.id = 'qd-foreign'; f.setAttribute('sandbox', 'allow-scripts');
                f.srcdoc = '<p>foreign</p>';
                document.body.appendChild(f);
            """)
            time.sleep(0.5)
            frame = self.driver.execute("return document.getElementById('qd-foreign')")
            self.driver.cmd("POST", "/frame", {"id": frame})
            try:
                result = self.driver.execute_async("""
                    const done = arguments[arguments.length - 1];
                    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qd;
                    if (!h) { done({absent: true, origin: String(self.origin)}); return; }
                    h.postMessage({cmd: 'get_settings', args: {}})
                      .then((r) => done({reply: JSON.parse(r), origin: String(self.origin)}),
                            (e) => done({rejected: String(e)}));
                """)
            finally:
                self.driver.cmd("POST", "/frame", {"id": None})
            print("foreign frame:", result)
            if "reply" in result:
                self.assertIn("err", result["reply"], result)
                self.assertNotIn("ok", result["reply"], result)

            # The main page trying to leave for another origin, or to frame it.
            self.driver.execute("""
                const f = document.createElement('iframe'); f.src = arguments[0];
                document.body.appendChild(f);
                setTimeout(() => { location.href = arguments[0]; }, 50);
            """, site.url)
            time.sleep(2.0)
            href = self.driver.execute("return location.href")
            self.assertTrue(href.startswith("quorin://localhost/"), href)
            self.assertEqual(site.requests, [], "the foreign page was loaded")
            # A new-window link never opens a web-view window.
            handles = self.driver.cmd("GET", "/window/handles")
            self.driver.execute("window.open('https://example.invalid/', '_blank')")
            time.sleep(0.5)
            self.assertEqual(self.driver.cmd("GET", "/window/handles"), handles)
        finally:
            site.close()


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "out", make_out=True)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
