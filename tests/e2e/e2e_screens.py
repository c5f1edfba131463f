"""End-to-end: the Settings, Docs, Help, About and update screens in the real
quorin-desk window under Xvfb + openbox, driven by WebKitWebDriver, with the
simulated bridge and the demo manuals. Settings edits land in settings.json
and survive a restart; the connection test lists its rows; the manuals open
with their code, a chapter's images load through the books scheme and a
search hit scrolls to its heading; the developer help shows its diagrams;
About shows the version. Screenshots in light and dark land in the output
folder as screens_*.png."""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
import e2e_page  # noqa: E402
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
SCREEN = (1600, 1000)
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Finds a visible element by its role-like selector and its exact text or accessible name.
FIND = """
    const [css, text, prefix] = arguments;
    const name = (el) => (el.getAttribute('aria-label') || el.textContent || '').trim();
    const fits = (el) => (prefix ? name(el).startsWith(text) : name(el) === text);
    return [...document.querySelectorAll(css)].find((el) => fits(el) && el.getClientRects().length > 0) || null;
"""


class ScreensApp(e2e_page.App):
    """One run of the program, with the demo manuals in its runtime folder."""

    def __init__(self, x, home, log_name, **extra):
        env = x.app_env(home, XDG_CONFIG_HOME=os.path.join(home, "config"), QUORIN_BRIDGE_FAKE="1",
                        QUORIN_RUNTIME_DIR=ARGS.runtime, **extra)
        self.x = x
        self.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, log_name))
        self.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-bridge-state]')",
                      what="the page's frame")

    def find(self, css, text, prefix=False, timeout=120):
        found = self.wait_for(FIND, css, text, prefix, timeout=timeout, what=f"{css} {text!r}")
        return found[ELEMENT]

    def press(self, css, text, prefix=False):
        self.driver.cmd("POST", f"/element/{self.find(css, text, prefix)}/click", {})

    def type_into(self, css, text):
        self.driver.cmd("POST", f"/element/{self.element(css)}/value", {"text": text})

    def clear(self, css):
        self.driver.cmd("POST", f"/element/{self.element(css)}/clear", {})

    def open_settings(self):
        self.press("button", "Settings")
        self.wait_for("return !!document.querySelector('#settings-debug-key')", what="the Settings page")

    def text(self):
        return self.js("return document.body.innerText")

    def menu(self, label, item):
        self.press('[data-slot="menubar-trigger"]', label)
        self.press('[role=menu] [role=menuitem]', item)

    def shot(self, name):
        path = os.path.join(ARGS.out, f"screens_{name}.png")
        time.sleep(0.6)
        import subprocess
        done = subprocess.run([ARGS.screenshot, path], env=self.x.env(), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"screenshot failed: {done.stderr}")
        print(f"screenshot {path}")

    def dark(self, on):
        if self.js("return document.documentElement.classList.contains('dark')") != on:
            self.click('[aria-label="Switch to dark theme"]' if on else '[aria-label="Switch to light theme"]')
            self.wait_for("return document.documentElement.classList.contains('dark') === arguments[0]", on,
                          what="the theme")


class ReleaseServer:
    """latest.json on a plain-HTTP loopback server, signed with a key made now."""

    def __init__(self, folder):
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True, timeout=120)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True, timeout=120).stdout
        self.public_hex = der[-32:].hex()  # the bare key ends the DER form
        manifest = os.path.join(folder, "latest.json")
        with open(manifest, "w") as f:
            json.dump({"version": "9.1.0", "minSupportedVersion": "9.0.0",
                       "notes": "Faster manuals search.\nThe outline follows the reader.",
                       "publishedAt": "2026-12-01T10:00:00Z",
                       "download": {"url": "https://127.0.0.1/quorin-desk/QuorinDesk-9.1.0.zip",
                                    "filename": "QuorinDesk-9.1.0.zip", "size": 15728640,
                                    "sha256": "ab12" * 16}}, f)
        body = subprocess.run([ARGS.sign_tool, "--key", key, manifest], check=True, capture_output=True,
                              timeout=120).stdout
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                found = self.path.split("?", 1)[0] == "/quorin-desk/latest.json"
                server.requests += found
                data = body if found else b"not here"
                self.send_response(200 if found else 404)
                self.send_header("Content-Type", "application/json" if found else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/quorin-desk/latest.json"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


class ScreensEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        e2e_page.ARGS = ARGS
        cls.home = tempfile.TemporaryDirectory()
        cls.x = XSession(*SCREEN).__enter__()
        cls.app = ScreensApp(cls.x, cls.home.name, "e2e_screens_1.log")

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.quit()
        cls.x.__exit__(None, None, None)
        cls.home.cleanup()

    def settings_file(self):
        with open(os.path.join(self.home.name, "data", "Quorin-Desk", "settings.json")) as f:
            return json.load(f)

    def test_1_settings_are_saved_and_the_connection_test_lists_rows(self):
        app = self.app
        app.open_settings()
        app.shot("settings_light")
        app.click('[aria-label="Use a proxy"]')
        app.wait_for("return !document.querySelector('#settings-proxy').disabled", what="the proxy field")
        app.type_into("#settings-proxy", "http://proxy.test:3128")
        app.wait_for("return document.querySelector('#settings-proxy').value === 'http://proxy.test:3128'",
                     what="the typed address")
        deadline = time.time() + 10
        while time.time() < deadline:
            ai = self.settings_file().get("ai", {})
            if ai.get("proxy") == "http://proxy.test:3128":
                break
            time.sleep(0.2)
        self.assertEqual(self.settings_file()["ai"], {"proxy": "http://proxy.test:3128", "use_proxy": True})

        app.press("button", "Test connection")
        rows = app.wait_for("""const list = document.querySelector('[aria-label="Connection checks"]');
                               return list && [...list.querySelectorAll('li')].map((li) => li.innerText)""",
                            timeout=120, what="the connection rows")
        self.assertGreaterEqual(len(rows), 1)
        for row in rows:
            self.assertRegex(row, r"^[^:\n]+: ")
        # This build names no web service: the row says so instead of "Not reachable".
        self.assertTrue(rows[0].startswith("Website"), rows)
        self.assertIn("This build names no web site.", rows[0])
        app.js("document.querySelector('[aria-label=\"Connection checks\"]').scrollIntoView({block: 'center'})")
        app.dark(True)
        app.shot("settings_checks_dark")
        app.dark(False)

    def test_2_manuals_open_with_their_code(self):
        app = self.app
        app.open_settings()
        app.type_into("#settings-debug-key", ARGS.books_code)
        app.wait_for("return document.body.innerText.includes('Docs enabled.')", what="the status line")
        app.press("button", "Docs")
        app.wait_for("return !!document.querySelector('[data-testid=docs-content] article h1')", what="a chapter")

        # The chapter with an image from the books scheme.
        app.press("nav[aria-label=Contents] button", "CFD Practice Notes", prefix=True)
        app.press("nav[aria-label=Contents] button", "Near-wall meshing")
        app.wait_for("return document.querySelector('[data-testid=docs-content] article h1')"
                     ".textContent.startsWith('Near-wall meshing')", what="the chapter")
        img = app.wait_for("""const img = document.querySelector('[data-testid=docs-content] article img');
                              return img && img.complete && img.naturalWidth > 0 &&
                                     {src: img.getAttribute('src'), width: img.naturalWidth}""",
                           what="the chapter image to load")
        self.assertTrue(img["src"].startswith("books://localhost/cfd-practice%2F"), img)
        self.assertIn("Docs · CFD Practice Notes", app.text())
        app.shot("docs_light")

        # A search hit in another chapter opens it and scrolls to its heading.
        app.set_size(1440, 640)
        app.type_into('input[aria-label="Search the manuals"]', "connecting")
        app.wait_for("return /match/.test(document.querySelector('nav[aria-label=Contents]').innerText)",
                     what="the search results")
        hit = app.wait_for("""return [...document.querySelectorAll('nav[aria-label=Contents] button')]
                                .find((b) => b.innerText.includes('· Connecting to Quorin')) || null""", what="a hit")
        app.driver.cmd("POST", f"/element/{hit[ELEMENT]}/click", {})
        offset = app.wait_for("""const col = document.querySelector('[data-testid=docs-content]');
                                 const h = document.getElementById('connecting-to-quorin');
                                 if (!h || col.scrollTop === 0) return false;
                                 return {top: h.getBoundingClientRect().top - col.getBoundingClientRect().top}""",
                              what="the heading to scroll into view")
        self.assertLess(abs(offset["top"] - 24), 8, offset)
        self.assertIn("Docs · Using Quorin Desk", app.text())
        app.shot("docs_search_light")
        app.dark(True)
        app.shot("docs_search_dark")
        app.dark(False)

        # Narrower windows: no outline panel below 1280 px, a narrower contents panel below 720 px.
        widths = "return {toc: !!document.querySelector('aside[aria-label=\"On this page\"]')?.getClientRects().length, " \
                 "nav: document.querySelector('nav[aria-label=Contents]').getBoundingClientRect().width}"
        self.assertEqual(app.js(widths), {"toc": True, "nav": 256})
        app.set_size(1000, 900)
        self.assertEqual(app.js(widths), {"toc": False, "nav": 256})
        app.set_size(700, 900)
        self.assertEqual(app.js(widths), {"toc": False, "nav": 208})
        app.shot("docs_700_light")
        app.set_size(1440, 900)

    def test_3_developer_help_shows_its_diagrams(self):
        app = self.app
        app.open_settings()
        app.clear("#settings-debug-key")
        app.type_into("#settings-debug-key", ARGS.architecture_code)
        app.wait_for("return document.body.innerText.includes('Developer pages enabled.')", what="the status line")
        self.assertIsNone(app.js(FIND, "button", "Docs", False))
        app.menu("Help", "架构与实现")
        loaded = app.wait_for("""const imgs = [...document.querySelectorAll('main img, [data-slot=scroll-area] img')];
                                 return imgs.length >= 3 && imgs.every((i) => i.complete && i.naturalWidth > 0) &&
                                        imgs.length""", timeout=120, what="the three diagrams")
        self.assertGreaterEqual(loaded, 3)
        self.assertIn("Help · 架构与实现", app.text())
        app.shot("help_developer_light")
        app.dark(True)
        app.shot("help_developer_dark")
        app.dark(False)
        app.menu("Help", "Using the app")
        app.wait_for("return document.body.innerText.includes('If something goes wrong')", what="the user help")
        app.shot("help_usage_light")

    def test_4_about_shows_the_version(self):
        app = self.app
        app.menu("Help", "About Quorin Desk")
        app.wait_for("return document.querySelector('[role=dialog]') && "
                     "document.querySelector('[role=dialog]').innerText.includes('Version 0.6.0')",
                     what="the About dialog")
        app.shot("about_light")
        # The build names no web site: the dialog offers no link, and the page
        # learnt that from get_settings, as it received the answer.
        buttons = app.js("return [...document.querySelectorAll('[role=dialog] button')].map((b) => b.innerText)")
        self.assertNotIn("Visit website", buttons)
        self.assertIn("Copy version info", buttons)
        seen = app.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
            Promise.all([post('get_settings', {}), post('open_website', {})])
              .then(([settings, website]) => done(JSON.stringify([settings.ok.website, website])),
                    (e) => done(String(e)));
        """)
        self.assertEqual(seen, '[false,{"err":"This build has no web site."}]')
        app.click('[role=dialog] button[aria-label="Close"]')
        app.wait_for("return !document.querySelector('[role=dialog]')", what="the dialog to close")

        # The update dialog checks at once; whatever the answer, "Checking…" gives way to it.
        app.menu("Help", "Check for updates…")
        app.wait_for("const d = document.querySelector('[role=dialog]'); return !!d && "
                     "d.innerText.includes('Check for updates') && !d.innerText.includes('Checking…')",
                     timeout=120, what="the update check to answer")
        app.shot("update_dialog_light")
        app.click('[role=dialog] button[aria-label="Close"]')
        app.wait_for("return !document.querySelector('[role=dialog]')", what="the dialog to close")

    def test_5_settings_survive_a_restart(self):
        cls = type(self)
        cls.app.quit()
        cls.app = None
        cls.app = ScreensApp(self.x, self.home.name, "e2e_screens_2.log")
        app = cls.app
        app.open_settings()
        state = app.js("""return {proxy: document.querySelector('#settings-proxy').value,
                                  disabled: document.querySelector('#settings-proxy').disabled,
                                  on: document.querySelector('[aria-label="Use a proxy"]').getAttribute('aria-checked')}""")
        self.assertEqual(state, {"proxy": "http://proxy.test:3128", "disabled": False, "on": "true"})


    def test_6_a_newer_release_is_announced(self):
        with open(ARGS.binary, "rb") as f:
            if b"QUORIN_DESK_TEST_UPDATE_URL" not in f.read():
                self.skipTest("this build takes no update server from its tests")
        cls = type(self)
        cls.app.quit()
        cls.app = None
        keys = tempfile.TemporaryDirectory()
        server = ReleaseServer(keys.name)
        # A fresh home: the proxy set by the tests above would stand between the program and the loopback server.
        home = tempfile.TemporaryDirectory()
        try:
            cls.app = ScreensApp(self.x, home.name, "e2e_screens_3.log",
                                 QUORIN_DESK_TEST_UPDATE_URL=server.url,
                                 QUORIN_DESK_TEST_UPDATE_KEY=server.public_hex)
            app = cls.app
            # About 8 s after start the toast comes, with the dialog behind its View button.
            app.find("button", "View", timeout=120)
            self.assertIn("Quorin Desk 9.1.0 is available", app.text())
            self.assertIn("This version is no longer supported; please update.", app.text())
            app.shot("update_toast_light")
            app.dark(True)  # the title bar's button is out of reach behind the dialog
            app.press("button", "View")
            app.wait_for("const d = document.querySelector('[role=dialog]'); return !!d && "
                         "d.innerText.includes('Version 9.1.0 is available')", timeout=120, what="the release")
            dialog = app.js("return document.querySelector('[role=dialog]').innerText")
            self.assertIn("Please update", dialog)
            self.assertIn("QuorinDesk-9.1.0.zip (15 MB)", dialog)
            self.assertIn("SHA-256: " + "ab12" * 16, dialog)
            self.assertGreaterEqual(server.requests, 2)
            app.shot("update_dialog_dark")
            app.click('[role=dialog] button[aria-label="Close"]')
            app.wait_for("return !document.querySelector('[role=dialog]')", what="the dialog to close")
            app.dark(False)
        finally:
            if cls.app:
                cls.app.quit()
                cls.app = None
            server.close()
            keys.cleanup()
            home.cleanup()


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "runtime", "books-code", "architecture-code",
                                   "sign-tool", "out")
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
