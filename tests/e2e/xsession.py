"""A private X session for tests: Xvfb on a free display with openbox."""
import os
import subprocess
import time


class XSession:
    def __init__(self, width=1600, height=1000):
        self.width, self.height = width, height
        self.procs = []
        self.display = None

    def __enter__(self):
        r, w = os.pipe()
        # -displayfd: Xvfb picks a free display number and writes it to us.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.width}x{self.height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        number = b""
        deadline = time.time() + 20
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.display)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        time.sleep(0.5)
        return self

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def app_env(self, home, **extra):
        """The program's environment with its data and cache in the private `home`."""
        return self.env(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), QUORIN_DESK_AUTOMATION="1", **extra)

    def windows(self, lister):
        """The managed top-level windows, as the `lister` tool (x_windows) sees them:
        dicts of id, pid, class, type, icons, title."""
        out = subprocess.run([lister, "list"], env=self.env(), capture_output=True, text=True, timeout=30)
        rows = []
        for line in out.stdout.splitlines():
            wid, pid, klass, kind, icons, title = line.split("\t", 5)
            rows.append({"id": wid, "pid": int(pid), "class": klass, "type": kind, "icons": icons, "title": title})
        return rows

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
