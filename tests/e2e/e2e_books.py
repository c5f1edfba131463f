"""End-to-end: the manuals' "books" scheme in the real window. With the
manuals opened by their debug key, an <img> whose address is a books-scheme
image of the demo manuals loads; while they are closed, the same kind of
<img> fails."""
import json
import os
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

# The page turns "<book>/<image path>" into this form: the whole path
# percent-encoded, '/' included.
PNG = "books://localhost/cfd-practice%2Fimages%2Fresiduals.png"
SVG = "books://localhost/cfd-practice%2Fimages%2Fyplus-formula.svg"

LOAD_IMAGE = """
    const [src, done] = [arguments[0], arguments[arguments.length - 1]];
    const img = document.createElement('img');
    const settle = (loaded) => done({loaded, width: img.naturalWidth, height: img.naturalHeight});
    img.addEventListener('load', () => settle(true));
    img.addEventListener('error', () => settle(false));
    img.src = src;
    document.body.appendChild(img);
"""

CALL = """
    const [cmd, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
    window.webkit.messageHandlers.qd.postMessage({cmd, args})
      .then((r) => done(JSON.stringify(r)), (e) => done(JSON.stringify({thrown: String(e)})));
"""


class BooksSchemeEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.x = XSession().__enter__()
        env = cls.x.app_env(cls.home.name, QUORIN_RUNTIME_DIR=ARGS.runtime)
        cls.driver = Driver(ARGS.binary, env, os.path.join(ARGS.out, "e2e_books.log"))
        deadline = time.time() + 30
        while cls.driver.execute("return document.readyState") != "complete":
            if time.time() > deadline:
                raise AssertionError("the page did not load")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.x.__exit__(None, None, None)
        cls.home.cleanup()

    def call(self, cmd, args):
        return self.driver.execute_async(CALL, cmd, args)

    def load(self, src):
        return self.driver.execute_async(LOAD_IMAGE, src)

    def test_images_follow_the_debug_key(self):
        # Closed at start: the scheme answers 403 and the image fails.
        before = self.load(PNG + "?before")
        self.assertFalse(before["loaded"], before)
        self.assertEqual(before["width"], 0)

        self.call("set_debug_key", {"key": ARGS.code})
        listing = self.call("books_list", {})
        self.assertIn("cfd-practice", listing)
        self.assertIn("using-quorin-desk", listing)
        png = self.load(PNG + "?open")
        self.assertTrue(png["loaded"], png)
        self.assertEqual((png["width"], png["height"]), (360, 220))
        svg = self.load(SVG + "?open")
        self.assertTrue(svg["loaded"], svg)
        self.assertGreater(svg["width"], 0)
        missing = self.load("books://localhost/cfd-practice%2Fimages%2Fnone.png")
        self.assertFalse(missing["loaded"], missing)
        outside = self.load("books://localhost/..%2FQUORIN.qkb")
        self.assertFalse(outside["loaded"], outside)

        # Another key closes the manuals again.
        self.call("set_debug_key", {"key": ""})
        self.assertIn("The manuals are not available.", self.call("books_list", {}))
        closed = self.load(PNG + "?closed")
        self.assertFalse(closed["loaded"], closed)
        self.assertEqual(closed["width"], 0)
        print(f"open: {png}, closed: {closed}")


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "runtime", "code", "out", make_out=True)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
