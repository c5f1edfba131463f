"""The program as a desktop user receives it: installed with `cmake --install`
into a temporary DESTDIR (prefix /usr), its desktop entry and AppStream
metainfo validated, then the installed program started from an unrelated
folder under Xvfb + openbox, with the source and build trees out of reach: its
window carries the icon, and the bridge reaches "attached" through the
packaged bridge program next to the executable. Last, `cpack -G DEB` builds
the Debian package, whose dependencies and contents are checked."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
sys.path.insert(0, E2E)
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
APP_ID = "com.quorin.desk"
PKG = "usr/lib/quorin-desk"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kw)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        r = run(["cmake", "--install", ARGS.build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.root))
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_1_layout(self):
        for rel in [f"{PKG}/quorin-desk", f"{PKG}/lib/libonnxruntime.so.1", f"{PKG}/runtime/QUORIN.qkb",
                    f"{PKG}/bridge/quorin-bridge", f"usr/share/applications/{APP_ID}.desktop",
                    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
                    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg"]:
            self.assertTrue(os.path.isfile(self.path(rel)), rel)
        for size in (16, 24, 32, 48, 64, 128, 256, 512):
            png = self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
            with open(png, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", png)
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (size, size))
        self.assertEqual(os.readlink(self.path("usr/bin/quorin-desk")), "../lib/quorin-desk/quorin-desk")
        self.assertTrue(os.access(self.path(f"{PKG}/bridge/quorin-bridge"), os.X_OK))
        # ONNX Runtime is found next to the executable, not in the build tree.
        dyn = run(["readelf", "-d", self.path(f"{PKG}/quorin-desk")]).stdout
        self.assertIn("[$ORIGIN/lib]", dyn)
        self.assertNotIn(ARGS.build, dyn)

    def test_2_desktop_entry_and_metainfo_validate(self):
        entry = self.path(f"usr/share/applications/{APP_ID}.desktop")
        r = run(["desktop-file-validate", entry])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry) as f:
            text = f.read()
        for line in ["Name=Quorin Desk", "Comment=A natural-language copilot for QUORIN", "Exec=quorin-desk",
                     f"Icon={APP_ID}", "StartupWMClass=quorin-desk"]:
            self.assertIn(line + "\n", text)
        r = run(["appstreamcli", "validate", "--no-net", self.path(f"usr/share/metainfo/{APP_ID}.metainfo.xml")])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_3_installed_program_runs_with_its_icon_and_packaged_bridge(self):
        home = os.path.join(self.tmp.name, "home")
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        os.makedirs(home)
        os.makedirs(elsewhere)
        binary = self.path("usr/bin/quorin-desk")
        with XSession() as x:
            env = x.app_env(home, QUORIN_BRIDGE_FAKE="1")
            for name in ("QUORIN_BRIDGE_PYTHON", "QUORIN_BRIDGE_DIR", "QUORIN_RUNTIME_DIR"):
                env.pop(name, None)
            os.makedirs(ARGS.out, exist_ok=True)
            cwd = os.getcwd()
            os.chdir(elsewhere)
            try:
                driver = Driver(binary, env, os.path.join(ARGS.out, "installed.log"))
            finally:
                os.chdir(cwd)
            try:
                state = None
                deadline = time.time() + 60
                while time.time() < deadline:
                    reply = driver.execute_async("""
                        const done = arguments[arguments.length - 1];
                        window.webkit.messageHandlers.qd.postMessage({cmd: 'bridge_status', args: {}})
                          .then((t) => done(JSON.parse(t)), (e) => done({error: String(e)}));
                    """)
                    state = reply.get("ok")
                    if isinstance(state, dict) and state.get("state") == "attached":
                        break
                    time.sleep(0.5)
                self.assertEqual((state or {}).get("state"), "attached", state)

                program = [w for w in x.windows(ARGS.windows) if w["title"] == "Quorin Desk"]
                self.assertTrue(program, x.windows(ARGS.windows))
                window = program[0]
                # The desktop entry's StartupWMClass names the window's class.
                self.assertEqual(window["class"], "quorin-desk.quorin-desk")
                self.assertNotEqual(window["icons"], "-", window)
                self.assertIn("256x256", window["icons"].split(","))
                # The bridge running is the packaged program next to the executable.
                bridges = self.bridge_commands(window["pid"])
                self.assertTrue(bridges, "no bridge child")
                self.assertTrue(any(self.path(f"{PKG}/bridge/quorin-bridge") in c for c in bridges), bridges)
                print("window:", window, "bridge:", bridges)
            finally:
                driver.quit()

    def test_4_debian_package(self):
        out = os.path.join(self.tmp.name, "deb")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", out])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        info = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"]).stdout
        print(info)
        self.assertIn("Package: quorin-desk", info)
        self.assertIn("Version: 0.6.0", info)
        for dep in ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libcurl4", "python3"]:
            self.assertIn(dep, info)
        self.assertNotIn("onnxruntime", info)
        files = run(["dpkg-deb", "-c", deb]).stdout
        for rel in [f"./{PKG}/lib/libonnxruntime.so.1", f"./{PKG}/bridge/quorin-bridge", "./usr/bin/quorin-desk",
                    f"./usr/share/applications/{APP_ID}.desktop"]:
            self.assertIn(rel, files)

    @staticmethod
    def bridge_commands(parent):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid != parent:
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            except (OSError, ValueError, IndexError):
                continue
            if "quorin-bridge" in cmd or "quorin_bridge" in cmd:
                found.append(cmd)
        return found


def main():
    global ARGS
    ARGS, rest = harness.arguments("build", "windows", "out")
    ARGS.build, ARGS.out = os.path.abspath(ARGS.build), os.path.abspath(ARGS.out)
    if not shutil.which("desktop-file-validate") or not shutil.which("appstreamcli"):
        print("desktop-file-validate and appstreamcli are needed (scripts/setup installs them)")
        return 1
    harness.run_tests(rest)


if __name__ == "__main__":
    sys.exit(main())
