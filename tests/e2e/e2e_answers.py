"""End-to-end: what command answers look like when they reach the page of the
real program. Object answers keep the member order the program wrote, call
after call; and a program started without any AI service says what to set."""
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
import harness  # noqa: E402
from webdriver import Driver  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
AI_VARIABLES = ("QUORIN_AI_BASE_URL", "QUORIN_AI_API_KEY")


class LoopbackServer:
    """A plain-HTTP server on 127.0.0.1 answering GET and POST by path."""

    def __init__(self, routes):
        self.routes = routes  # path -> (status, content type, body bytes)
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                path = self.path.split("?", 1)[0]
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append((self.command, path, body))
                status, kind, data = server.routes.get(path, (404, "text/plain", b"not here"))
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chat_stream(text):
    events = [{"id": "r1", "choices": [{"index": 0, "delta": {"role": "assistant", "content": text}}]},
              {"id": "r1", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}]
    body = "".join(f"data: {json.dumps(e)}\n\n" for e in events) + "data: [DONE]\n\n"
    return (200, "text/event-stream", body.encode())


class App:
    """The real program in a private X session and home, under WebDriver."""

    def __init__(self, name, **env):
        self.home = tempfile.TemporaryDirectory()
        self.x = XSession().__enter__()
        full = self.x.app_env(self.home.name)
        for key in AI_VARIABLES:
            full.pop(key, None)
        full.update(env)
        try:
            self.driver = Driver(ARGS.binary, full, os.path.join(ARGS.out, f"{name}.log"))
            deadline = time.time() + 30
            while self.driver.execute("return document.readyState") != "complete":
                if time.time() > deadline:
                    raise AssertionError("the page did not load")
                time.sleep(0.1)
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "driver", None):
            self.driver.quit()
        self.x.__exit__(None, None, None)
        self.home.cleanup()

    def calls(self, calls, channel_of=None):
        """Posts each [cmd, args] in turn (one after the other, as the page
        would), and gives per call the raw answer text, the answer as the
        page's shell module resolves it, re-serialised in the page, and the
        payloads of the call's channel."""
        return self.driver.execute_async("""
            const [calls, done] = [arguments[0], arguments[arguments.length - 1]];
            window.__qd = window.__qd || {dispatch() {}};
            const original = window.__qd.dispatch.bind(window.__qd);
            const events = {};
            window.__qd.dispatch = (batch) => {
              for (const [t, p] of batch) if (typeof t === 'number') (events[t] = events[t] || []).push(p);
              original(batch);
            };
            (async () => {
              const out = [];
              for (const [cmd, args, channel] of calls) {
                const raw = await window.webkit.messageHandlers.qd.postMessage({cmd, args});
                // What web/src/shell/index.ts does with the answer.
                const reply = typeof raw === 'string' ? JSON.parse(raw) : null;
                out.push({raw: typeof raw === 'string' ? raw : null,
                          ok: reply && 'ok' in reply ? JSON.stringify(reply.ok) : null,
                          err: reply && 'err' in reply ? JSON.stringify(reply.err) : null,
                          events: channel ? (events[channel] || []) : []});
              }
              window.__qd.dispatch = original;
              done(out);
            })().catch((e) => { window.__qd.dispatch = original; done({error: String(e)}); });
        """, calls)


def shape(text):
    """A JSON text with every object replaced by its member names and values
    as pairs, in the order they were written."""
    return json.loads(text, object_pairs_hook=lambda pairs: [list(p) for p in pairs])


def names(pairs):
    return [k for k, _ in pairs]


def signed_manifest(folder):
    """A manifest signed with a key made now; gives (manifest text, public key hex)."""
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                   capture_output=True, timeout=120)
    public = subprocess.run([ARGS.sign_tool, "--key", key, "--public-key"], check=True, capture_output=True,
                            text=True, timeout=120).stdout.strip()
    manifest = os.path.join(folder, "latest.json")
    with open(manifest, "w") as f:
        json.dump({"version": "0.7.0", "minSupportedVersion": "0.5.0", "notes": "Faster search.",
                   "publishedAt": "2026-12-01T10:00:00Z",
                   "download": {"url": "https://releases.quorin.example/QuorinDesk-0.7.0.msi",
                                "filename": "QuorinDesk-0.7.0.msi", "size": 4096, "sha256": "ab12"}}, f)
    text = subprocess.run([ARGS.sign_tool, "--key", key, manifest], check=True, capture_output=True,
                          timeout=120).stdout
    return text, public


class AnswersKeepTheirOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        manifest, public = signed_manifest(cls.keys.name)
        cls.ai = LoopbackServer({"/v1/chat/completions": chat_stream("Hello from the test service."),
                                 "/quorin-desk/latest.json": (200, "application/json", manifest)})
        cls.app = App("e2e_answers_order", QUORIN_AI_BASE_URL=cls.ai.base + "/v1",
                      QUORIN_AI_API_KEY="test-key", QUORIN_BRIDGE_FAKE="1",
                      QUORIN_DESK_TEST_UPDATE_URL=cls.ai.base + "/quorin-desk/latest.json",
                      QUORIN_DESK_TEST_UPDATE_KEY=public)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.ai.close()
        cls.keys.cleanup()

    def test_object_answers_reach_the_page_in_the_written_order_every_time(self):
        channel = 900201
        first = self.app.calls([["chat_send", {"conversationId": "c-order", "text": "Say hello.", "images": [],
                                               "onEvent": {"__channel": channel}}, channel]])
        self.assertNotIsInstance(first, dict, first)
        self.assertIsNotNone(first[0]["ok"], first)
        self.assertIn({"type": "done"}, [{"type": e.get("type")} for e in first[0]["events"]], first)

        # A bridge still starting changes its state between calls.
        deadline = time.time() + 30
        while json.loads(self.app.calls([["bridge_status", {}]])[0]["ok"])["state"] == "starting":
            self.assertLess(time.time(), deadline, "the bridge stayed in its start")
            time.sleep(0.2)

        commands = [["get_settings", {}], ["set_debug_key", {"key": "0000"}], ["bridge_status", {}],
                    ["session_list", {}], ["session_history", {"conversationId": "c-order"}],
                    ["update_check", {}]]
        results = self.app.calls([c for c in commands for _ in range(10)])
        self.assertNotIsInstance(results, dict, results)
        by_command = {}
        for (cmd, _args), r in zip([c for c in commands for _ in range(10)], results):
            self.assertIsNotNone(r["raw"], f"{cmd}: the answer is not JSON text")
            self.assertIsNotNone(r["ok"], f"{cmd}: {r}")
            # The value the page resolves with, serialised in the page, is
            # exactly the text the program wrote.
            self.assertEqual('{"ok":' + r["ok"] + "}", r["raw"], cmd)
            by_command.setdefault(cmd, []).append(r["ok"])
        for cmd, texts in by_command.items():
            self.assertEqual(len(set(texts)), 1, f"{cmd} answered in different orders: {set(texts)}")

        # After the settings, whether this build names a web site (it does not).
        self.assertEqual(names(shape(by_command["get_settings"][0])), ["settings", "website"])
        self.assertTrue(by_command["get_settings"][0].endswith(',"website":false}'), by_command["get_settings"][0])
        settings = dict(shape(by_command["get_settings"][0]))["settings"]
        self.assertEqual(names(settings), ["ai", "bridge"])
        self.assertEqual(names(dict(settings)["ai"]), ["proxy", "use_proxy"])
        self.assertEqual(names(dict(settings)["bridge"]), ["progid", "pid", "python"])
        self.assertEqual(names(shape(by_command["set_debug_key"][0])), ["architecture", "books"])
        self.assertEqual(names(shape(by_command["bridge_status"][0]))[0], "state")

        sessions = shape(by_command["session_list"][0])
        self.assertEqual([dict(s)["id"] for s in sessions], ["c-order"])
        self.assertEqual(names(sessions[0]), ["id", "title", "created_at", "updated_at", "change_sets"])

        self.assertEqual(names(shape(by_command["update_check"][0])),
                         ["currentVersion", "latestVersion", "updateAvailable", "upgradeRequired", "notes",
                          "publishedAt", "url", "filename", "size", "sha256"])

        # History items are generic values: their members in ascending order.
        history = shape(by_command["session_history"][0])
        self.assertEqual([names(item) for item in history], [["images", "kind", "text"], ["kind", "text"]])
        print("answers:", {cmd: texts[0][:160] for cmd, texts in by_command.items()})


class WithoutAnAiService(unittest.TestCase):
    """Neither QUORIN_AI_BASE_URL nor QUORIN_AI_API_KEY set (and no base
    address built in): chat and speech say what to set."""

    NONE = ("No AI service is configured. Set QUORIN_AI_BASE_URL (and QUORIN_AI_API_KEY) before starting "
            "Quorin Desk; see the README.")

    def test_chat_and_transcription_name_the_variables(self):
        app = App("e2e_answers_no_ai")
        try:
            channel = 900301
            result = app.calls([["chat_send", {"conversationId": "c-none", "text": "Hello?", "images": [],
                                               "onEvent": {"__channel": channel}}, channel]])
            self.assertNotIsInstance(result, dict, result)
            events = result[0]["events"]
            errors = [e for e in events if e.get("type") == "error"]
            self.assertEqual(len(errors), 1, events)
            self.assertEqual(errors[0]["message"], self.NONE)
            # A recording as the page sends it: a raw byte body.
            spoken = app.driver.execute_async("""
                const done = arguments[arguments.length - 1];
                window.webkit.messageHandlers.qd.postMessage({cmd: 'voice_transcribe', args: {}, bytes: 'UklGRiQAAABXQVZF'})
                  .then((raw) => done(JSON.parse(raw)), (e) => done({rejected: String(e)}));
            """)
            self.assertEqual(spoken, {"err": self.NONE})
            # Nothing says "Add it in Settings": this build's Settings has no such field.
            self.assertNotIn("Settings", json.dumps(events))
        finally:
            app.close()


def main():
    global ARGS
    ARGS, rest = harness.arguments("binary", "out", "sign-tool", make_out=True)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
