"""End-to-end: the real quorin-desk's start-up under Xvfb + openbox. A store
that cannot be opened ends the program with its text on standard error and in
an error dialog (found and closed here through the X server, the way a user
would), leaving the file as it was; and, started under umask 022, every file
and folder the program makes in its data folder is private to the user. The
web engine's own files (in webview/) follow the user's umask, which the
program leaves alone; the webview folder itself is private."""
import hashlib
import os
import stat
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
SETUP_FAILED = "Failed to setup app: error encountered during setup hook: "


def wait_for_dialog(x, proc, limit=120):
    deadline = time.time() + limit
    while time.time() < deadline:
        for w in x.windows(ARGS.windows):
            if w["pid"] == proc.pid and "DIALOG" in w["type"]:
                return w
        if proc.poll() is not None:
            raise AssertionError(f"the program ended ({proc.returncode}) without showing a dialog")
        time.sleep(0.2)
    raise AssertionError(f"no dialog appeared; windows: {x.windows(ARGS.windows)}")


def run_to_error_dialog(x, env, shot_name):
    """Starts the program, waits for its error dialog, photographs it, closes
    it and returns (exit status, standard error, the dialog's window)."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([ARGS.binary], env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            dialog = wait_for_dialog(x, proc)
            time.sleep(0.5)  # let it paint
            out = os.path.join(ARGS.out, shot_name)
            shot = subprocess.run([ARGS.screenshot, out], env=x.env(), capture_output=True, text=True, timeout=120)
            assert shot.returncode == 0, shot.stderr
            centre = tuple(map(int, shot.stdout.split()[2:5]))
            # The dialog waits for the user: the program has not ended.
            time.sleep(1.0)
            assert proc.poll() is None, "the program did not wait for the dialog"
            subprocess.run([ARGS.windows, "close", dialog["id"]], env=x.env(), check=True, timeout=120)
            code = proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err.seek(0)
        return code, err.read().decode(errors="replace"), dialog, centre


class StartupFailure(unittest.TestCase):
    def test_damaged_app_db_is_reported_in_a_dialog_and_left_unchanged(self):
        with tempfile.TemporaryDirectory() as home, XSession() as x:
            data = os.path.join(home, "data", "Quorin-Desk")
            os.makedirs(data, mode=0o700)
            db = os.path.join(data, "app.db")
            damaged = b"not a database at all\n" * 400
            with open(db, "wb") as f:
                f.write(damaged)
            os.chmod(db, 0o640)
            before = os.stat(db)
            env = x.env(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
            code, err, dialog, centre = run_to_error_dialog(x, env, "e2e_store_error_dialog.png")
            after = os.stat(db)
            with open(db, "rb") as f:
                now = f.read()
        self.assertEqual(code, 1, err)
        self.assertIn(SETUP_FAILED + "Database error: file is not a database", err)
        self.assertEqual(dialog["title"], "Quorin Desk")
        # The dialog is drawn at the centre of the screen (Xvfb's own screen is black).
        self.assertNotEqual(centre, (0, 0, 0))
        # Never deleted or changed: same bytes, mode and modification time.
        self.assertEqual(hashlib.sha256(now).digest(), hashlib.sha256(damaged).digest())
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
        self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)
        self.assertFalse(os.path.exists(db + "-wal"))

    def test_unopenable_app_db_ends_the_program_before_any_command(self):
        with tempfile.TemporaryDirectory() as home, XSession() as x:
            blocker = os.path.join(home, "not-a-folder")
            open(blocker, "w").close()
            # The data folder would have to live under a plain file.
            env = x.env(HOME=home, XDG_DATA_HOME=os.path.join(blocker, "data"))
            code, err, _, _ = run_to_error_dialog(x, env, "e2e_folder_error_dialog.png")
        self.assertEqual(code, 1, err)
        self.assertIn(SETUP_FAILED, err)
        last = err.strip().splitlines()[-1]
        self.assertTrue(last.startswith("Failed to setup app: "), err)


class PrivateFiles(unittest.TestCase):
    def test_everything_in_the_data_folder_is_private_under_umask_022(self):
        old = os.umask(0o022)
        home = tempfile.TemporaryDirectory()
        x = XSession().__enter__()
        driver = None
        try:
            data = os.path.join(home.name, "data")
            env = x.app_env(home.name)
            driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, "e2e_startup.log"))
            deadline = time.time() + 30
            while driver.execute("return document.readyState") != "complete":
                self.assertLess(time.time(), deadline, "the page did not load")
                time.sleep(0.1)
            result = driver.execute_async("""
                const done = arguments[arguments.length - 1];
                const post = (cmd, args) => window.webkit.messageHandlers.qd.postMessage({cmd, args}).then(JSON.parse);
                (async () => {
                  const saved = await post('save_settings', {settings: {ai: {proxy: 'http://u:pw@proxy:3128',
                                                                           use_proxy: true}}});
                  const sessions = await post('session_list', {});
                  localStorage.setItem('qd-test', 'x');
                  done({saved, sessions});
                })().catch((e) => done({error: String(e)}));
            """)
            self.assertEqual(result.get("saved"), {"ok": None}, result)
            time.sleep(2.0)  # the bridge's logs and the web view's storage
            folder = os.path.join(data, "Quorin-Desk")
            seen, open_to_others = [], []
            for top, dirs, files in os.walk(folder):
                for name in dirs + files:
                    path = os.path.join(top, name)
                    st = os.lstat(path)
                    if stat.S_ISLNK(st.st_mode):
                        continue
                    rel = os.path.relpath(path, folder)
                    seen.append(rel)
                    inside_webview = rel.startswith("webview" + os.sep)
                    if stat.S_IMODE(st.st_mode) & 0o077 and not inside_webview:
                        open_to_others.append(f"{rel} {stat.S_IMODE(st.st_mode):o}")
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            webview_mode = stat.S_IMODE(os.stat(os.path.join(folder, "webview")).st_mode)
        finally:
            if driver:
                driver.quit()
            x.__exit__(None, None, None)
            home.cleanup()
            os.umask(old)
        print("checked:", sorted(seen))
        self.assertEqual(mode, 0o700)
        self.assertEqual(webview_mode, 0o700)
        for must in ["settings.json", "app.db", "app.db-wal", "app.db-shm", "logs", "logs/bridge-stderr.log",
                     "logs/bridge-trace.jsonl", "webview"]:
            self.assertIn(must, seen)
        self.assertEqual(open_to_others, [])


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "screenshot", "windows", "out", make_out=True)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
