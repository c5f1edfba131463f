"""End-to-end: the page's frame in the real quorin-desk window under Xvfb +
openbox, driven by WebKitWebDriver, with the simulated bridge. Covers the
layout at several widths (with screenshots in light and dark), the window
buttons, real pointer drags on the title bar and the resize bands (through
the X server's test extension), the status bar following the bridge through
a restart and a reconnect, and the theme and sidebar width surviving a
restart of the program."""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
SCREEN = (1600, 1000)


class Pointer:
    """The X server's own pointer, pressed and moved through XTEST, so the
    window manager sees a real held button."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def move(self, x, y, pause=0.05):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XFlush(self.dpy)
        time.sleep(pause)

    def button(self, down, pause=0.05):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.dpy)
        time.sleep(pause)

    def drag(self, start, end, steps=10):
        self.move(*start)
        self.button(True, pause=0.3)  # the page asks the shell while the button is held
        for i in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * i / steps, start[1] + (end[1] - start[1]) * i / steps)
        self.button(False, pause=0.5)

    def double_click(self, x, y):
        self.move(x, y)
        self.button(True, pause=0.02)
        self.button(False, pause=0.06)
        self.button(True, pause=0.02)
        self.button(False, pause=0.8)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


class App:
    """One run of the program under WebKitWebDriver."""

    def __init__(self, x, home, log_name):
        env = x.app_env(home, XDG_CONFIG_HOME=os.path.join(home, "config"), QUORIN_BRIDGE_FAKE="1")
        self.x = x
        self.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, log_name))
        self.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-bridge-state]')",
                      what="the page's frame")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait_for(self, script, *args, timeout=120, what="a condition"):
        return self.driver.wait_for(script, *args, timeout=timeout, what=what)

    def reload(self):
        # A mark on the old document tells it apart from the new one.
        self.js("window.__old = true; setTimeout(() => location.reload(), 0)")
        self.wait_for("return !window.__old && document.readyState === 'complete' && "
                      "!!document.querySelector('[data-bridge-state]')", what="the reloaded page")

    def bridge_state(self):
        return self.js("return document.querySelector('[data-bridge-state]').dataset.bridgeState")

    def element(self, css):
        found = self.driver.cmd("POST", "/element", {"using": "css selector", "value": css})
        return list(found.values())[0]

    def click(self, css):
        self.driver.cmd("POST", f"/element/{self.element(css)}/click", {})

    def window_id(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.x.env(), capture_output=True, text=True,
                              check=True).stdout
        ids = [m.group(1) for m in re.finditer(r"^\s+(0x[0-9a-f]+) \"Quorin Desk\"", tree, re.M)]
        if not ids:
            raise AssertionError("no window named Quorin Desk")
        return ids[0]

    def geometry(self):
        info = subprocess.run(["xwininfo", "-id", self.window_id()], env=self.x.env(), capture_output=True,
                              text=True, check=True).stdout
        get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))  # noqa: E731
        return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")

    def settled_geometry(self, check, what, timeout=120):
        """The window's geometry once check(geometry) holds: the window manager
        carries out a drag after the pointer's release, later on a busy machine."""
        deadline = time.time() + timeout
        geometry = self.geometry()
        while not check(geometry):
            if time.time() > deadline:
                raise AssertionError(f"timed out waiting for {what}: {geometry}")
            time.sleep(0.05)
            geometry = self.geometry()
        return geometry

    def wm_state(self):
        return subprocess.run(["xprop", "-id", self.window_id(), "WM_STATE", "_NET_WM_STATE"], env=self.x.env(),
                              capture_output=True, text=True).stdout

    def set_size(self, width, height):
        self.driver.cmd("POST", "/window/rect", {"width": width, "height": height})
        self.wait_for("return window.innerWidth === arguments[0] || window.innerWidth === 480", width,
                      what=f"a window {width} px wide")
        time.sleep(0.4)  # the narrow-window rule runs on the next frames

    def screenshot(self, name):
        # The whole X screen: the window as the user sees it, frame and all.
        time.sleep(0.5)
        path = os.path.join(ARGS.out, f"page_{name}.png")
        shot = subprocess.run([ARGS.screenshot, path], env=self.x.env(), capture_output=True, text=True, timeout=120)
        if shot.returncode != 0:
            raise AssertionError(f"screenshot failed: {shot.stderr}")
        print(f"screenshot {path}")
        return path

    def layout(self):
        return self.js("""
            const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
                                  return {x: r.x, y: r.y, w: r.width, h: r.height}; };
            const title = document.querySelector('header [data-drag-region] span');
            return {
              width: window.innerWidth, height: window.innerHeight,
              scrollWidth: document.documentElement.scrollWidth,
              scrollHeight: document.documentElement.scrollHeight,
              titleBar: box(document.querySelector('header')),
              statusBar: box(document.querySelector('footer')),
              sidebar: box(document.querySelector('[data-panel][id="sidebar"]') ||
                           document.getElementById('sidebar')),
              main: box(document.getElementById('main')),
              titleVisible: !!title && getComputedStyle(title).display !== 'none',
              bands: document.querySelectorAll('[data-window-resize-edge]').length,
              maximize: !!document.querySelector('[aria-label="Maximize"]'),
              restore: !!document.querySelector('[aria-label="Restore"]'),
              dark: document.documentElement.classList.contains('dark'),
            };""")

    def quit(self):
        self.driver.quit()


class PageEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.home = tempfile.TemporaryDirectory()
        cls.x = XSession(*SCREEN).__enter__()
        cls.pointer = Pointer(cls.x.display)
        cls.app = App(cls.x, cls.home.name, "e2e_page_1.log")

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.quit()
        cls.pointer.close()
        cls.x.__exit__(None, None, None)
        cls.home.cleanup()

    def test_1_frame_at_full_size(self):
        app = self.app
        app.wait_for("return document.querySelector('[data-bridge-state]').dataset.bridgeState === 'attached'",
                     what="the bridge to connect")
        lay = app.layout()
        self.assertEqual((lay["width"], lay["height"]), (1440, 900))
        self.assertEqual(lay["titleBar"]["h"], 40)
        self.assertEqual(lay["statusBar"]["h"], 28)
        self.assertEqual(lay["statusBar"]["y"] + 28, 900)
        self.assertAlmostEqual(lay["sidebar"]["w"], 240, delta=2)
        self.assertLessEqual(lay["scrollWidth"], 1440)
        self.assertLessEqual(lay["scrollHeight"], 900)
        self.assertTrue(lay["titleVisible"])
        self.assertEqual(lay["bands"], 8)
        text = app.js("return document.querySelector('footer').innerText")
        self.assertIn("Connected", text)
        app.screenshot("1440_light")

    def test_2_menus_and_dark_theme(self):
        app = self.app
        app.click('[aria-label="Switch to dark theme"]')
        app.wait_for("return document.documentElement.classList.contains('dark')", what="the dark theme")
        app.screenshot("1440_dark")
        app.click('[data-slot="menubar-trigger"]')
        app.wait_for("return !!document.querySelector('[role=menu]')", what="the File menu")
        items = app.js("return [...document.querySelectorAll('[role=menu] [role=menuitem]')].map(e => e.innerText)")
        self.assertEqual(items[0].split("\n")[0], "New chat")
        app.screenshot("1440_dark_file_menu")
        app.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        app.js("document.activeElement && document.activeElement.blur()")
        app.click('[aria-label="Switch to light theme"]')
        app.wait_for("return !document.documentElement.classList.contains('dark')", what="the light theme")

    def test_2b_developer_help_entry_in_cjk(self):
        app = self.app
        with open(os.path.join(os.path.dirname(__file__), "../../cmake/BuildSettings.cmake")) as f:
            code = re.search(r'set\(QD_DEBUG_CODE_ARCHITECTURE "(\d+)"', f.read()).group(1)
        app.js("localStorage.setItem('quorin-desk.debug-key', arguments[0])", code)
        app.reload()
        try:
            app.click('[data-slot="menubar-trigger"]:last-child')
            app.wait_for("return !!document.querySelector('[role=menu]')", what="the Help menu")
            items = app.js("return [...document.querySelectorAll('[role=menu] [role=menuitem]')].map(e => e.innerText)")
            self.assertEqual(items[:2], ["Using the app", "架构与实现"])
            # Drawn with a real CJK face: as wide as five ideographs, not five boxes of fallback width zero.
            width = app.js("const r = document.createRange(); const item = [...document.querySelectorAll("
                           "'[role=menuitem]')][1]; r.selectNodeContents(item); return r.getBoundingClientRect().width")
            self.assertGreater(width, 5 * 10)
            app.screenshot("1440_help_menu_developer")
        finally:
            app.js("localStorage.removeItem('quorin-desk.debug-key')")
            app.reload()

    def test_3_narrow_windows(self):
        app = self.app
        try:
            for width in (560, 480):
                app.set_size(width, 900)
                app.wait_for("return document.getElementById('sidebar').getBoundingClientRect().width < 1",
                             what=f"the sidebar to collapse at {width} px")
                lay = app.layout()
                self.assertEqual(lay["width"], width)
                self.assertLess(lay["sidebar"]["w"], 1, f"sidebar open at {width} px")
                self.assertEqual(lay["titleVisible"], width >= 560)
                self.assertLessEqual(lay["scrollWidth"], width)
                app.screenshot(f"{width}_light")
            # The window keeps its minimum size.
            try:
                app.driver.cmd("POST", "/window/rect", {"width": 300, "height": 400})
            except WebDriverError:
                pass
            time.sleep(0.5)
            self.assertEqual(app.js("return [window.innerWidth, window.innerHeight]"), [480, 600])
        finally:
            app.set_size(1440, 900)
        # Widened again, the sidebar that collapsed by itself comes back.
        app.wait_for("const s = document.getElementById('sidebar'); return s && s.getBoundingClientRect().width > 200",
                     what="the sidebar to reopen")

    def test_4_status_follows_restart_and_reconnect(self):
        app = self.app
        app.js("""
            window.__states = [];
            const el = () => document.querySelector('[data-bridge-state]');
            new MutationObserver(() => {
              const s = el().dataset.bridgeState;
              if (window.__states.at(-1) !== s) window.__states.push(s);
            }).observe(document.querySelector('footer'), {subtree: true, attributes: true, childList: true});
        """)
        # QUORIN › Restart bridge.
        app.js("document.querySelectorAll('[data-slot=menubar-trigger]')[1].dispatchEvent("
               "new PointerEvent('pointerdown', {bubbles: true, button: 0, pointerType: 'mouse'}))")
        app.wait_for("return !!document.querySelector('[role=menu]')", what="the QUORIN menu")
        app.js("[...document.querySelectorAll('[role=menuitem]')].find(e => e.innerText === 'Restart bridge').click()")
        app.wait_for("return window.__states.includes('starting') && window.__states.at(-1) === 'attached'",
                     what="Starting, then Connected")
        states = app.js("return window.__states")
        self.assertEqual(states[0], "starting", states)
        # Reconnect from the status bar.
        app.click('[aria-label="Reconnect to QUORIN"]')
        app.wait_for("return [...document.querySelectorAll('[data-sonner-toast]')].some("
                     "t => t.innerText.includes('Connected to QUORIN'))", what="the Reconnect toast")
        app.screenshot("1440_reconnected")

    def test_5_real_drags_on_the_frame(self):
        app, pointer = self.app, self.pointer
        x, y, w, h = app.geometry()
        self.assertEqual((w, h), (1440, 900))
        # Move: a press on the title text's region follows the pointer.
        start = (x + w // 2, y + 20)
        pointer.drag(start, (start[0] - 60, start[1] + 40))
        x2, y2, _, _ = app.settled_geometry(lambda g: (g[0] - x, g[1] - y) == (-60, 40), "the moved window")
        self.assertEqual((x2 - x, y2 - y), (-60, 40))
        # A press on a menu trigger never moves the window (Help: a release
        # beside its menu chooses nothing).
        menu = app.js("const r = [...document.querySelectorAll('[data-slot=menubar-trigger]')].at(-1)"
                      ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]")
        pointer.drag((x2 + menu[0], y2 + menu[1]), (x2 + menu[0] + 80, y2 + menu[1]))
        self.assertEqual(app.geometry()[:2], (x2, y2))
        app.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        time.sleep(0.3)
        # Resize: the right band drags the right edge.
        pointer.drag((x2 + w - 2, y2 + h // 2), (x2 + w - 2 - 200, y2 + h // 2))
        _, _, w3, _ = app.settled_geometry(lambda g: abs(g[2] - (w - 200)) <= 4, "the narrower window")
        self.assertAlmostEqual(w3, w - 200, delta=4)
        # ... and never below the minimum width.
        pointer.drag((x2 + w3 - 2, y2 + h // 2), (x2 + 100, y2 + h // 2))
        self.assertEqual(app.settled_geometry(lambda g: g[2] <= 480, "the narrowest window")[2], 480)
        app.set_size(1440, 900)

    def test_6_double_press_and_window_buttons(self):
        app, pointer = self.app, self.pointer
        x, y, w, _ = app.geometry()
        maximized = "return window.webkit.messageHandlers.qd.postMessage({cmd: 'window:is_maximized', args: {}})"
        pointer.double_click(x + w // 2, y + 20)
        app.wait_for("return !!document.querySelector('[aria-label=Restore]')", what="the Restore button")
        time.sleep(0.5)
        self.assertEqual(app.driver.execute_async(
            "const done = arguments[0];" + maximized.replace("return ", "") + ".then(JSON.parse).then(done)"), {"ok": True})
        lay = app.layout()
        self.assertEqual(lay["bands"], 0)
        self.assertEqual((lay["width"], lay["height"]), SCREEN)
        app.screenshot("maximized")
        # Restore through the button.
        app.click('[aria-label="Restore"]')
        app.wait_for("return !!document.querySelector('[aria-label=Maximize]') && window.innerWidth === 1440",
                     what="the restored window")
        self.assertEqual(app.layout()["bands"], 8)
        # Maximize through the button, and back by a double press.
        app.click('[aria-label="Maximize"]')
        app.wait_for("return window.innerWidth === 1600", what="the maximised window")
        pointer.double_click(SCREEN[0] // 2, 20)
        app.wait_for("return window.innerWidth === 1440", what="the window restored by a double press")

    def test_7_settings_survive_a_restart(self):
        cls = type(self)
        app = cls.app
        app.click('[aria-label="Switch to dark theme"]')
        # Drag the sidebar's edge from 240 to about 300 px.
        x, y, _, _ = app.geometry()
        edge = app.js("return document.getElementById('sidebar').getBoundingClientRect().right")
        self.pointer.drag((x + edge, y + 300), (x + edge + 60, y + 300))
        width = app.js("return document.getElementById('sidebar').getBoundingClientRect().width")
        self.assertAlmostEqual(width, 300, delta=6)
        time.sleep(1.0)  # the layout is stored once the change has settled
        # Minimize, then close through the window's own button: the program ends.
        # (WebDriver's own click waits for a drawn window, which a minimised one is not.)
        app.js("setTimeout(() => document.querySelector('[aria-label=Minimize]').click(), 50)")
        deadline = time.time() + 10
        while "Iconic" not in app.wm_state() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("Iconic", app.wm_state())
        # Clicked after the script has returned: the window goes away with it.
        app.js("setTimeout(() => document.querySelector('[aria-label=Close]').click(), 100)")
        deadline = time.time() + 10
        while time.time() < deadline:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.x.env(), capture_output=True,
                                  text=True).stdout
            if '"Quorin Desk"' not in tree:
                break
            time.sleep(0.1)
        self.assertNotIn('"Quorin Desk"', tree)
        app.quit()
        cls.app = None
        self.seed_conversations()
        cls.app = App(self.x, self.home.name, "e2e_page_2.log")
        again = cls.app.layout()
        self.assertTrue(again["dark"])
        self.assertAlmostEqual(again["sidebar"]["w"], width, delta=3)
        cls.app.wait_for("return document.body.innerText.includes('RECENT CHATS')", what="the recent chats")
        # A long title stays on one line, cut at the row's end.
        row = cls.app.js("const b = [...document.querySelectorAll('nav button')].find(e => e.innerText.startsWith("
                         "'Why does the residual')); const r = b.getBoundingClientRect(); return [r.height, r.right,"
                         " document.getElementById('sidebar').getBoundingClientRect().right]")
        self.assertEqual(row[0], 32)
        self.assertLessEqual(row[1], row[2])
        cls.app.screenshot("restarted_dark")

    def seed_conversations(self):
        """Three stored conversations, written the way the program's store keeps them."""
        import json
        import sqlite3
        path = os.path.join(self.home.name, "data", "Quorin-Desk", "app.db")
        db = sqlite3.connect(path)
        now = int(time.time() * 1000)
        titles = ["Mesh refinement near the inlet", "",
                  "Why does the residual of the energy equation stall after 300 iterations in the enclosure model?"]
        for i, title in enumerate(titles):
            sid = f"00000000-0000-4000-8000-00000000000{i}"
            db.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (sid, title, now - i, now - i))
            db.execute("INSERT INTO messages (session_id, seq, body) VALUES (?, 0, ?)",
                       (sid, json.dumps({"role": "user", "content": title or "…"})))
        db.commit()
        db.close()


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "out")
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
