"""A loopback OpenAI-style chat-completions service for the real-window tests.

It answers by the conversation it is sent rather than by a fixed order: the
last user message picks a scene, and the number of tool answers since that
message picks the step within it. Every answer is streamed as server-sent
events, one chunk per piece, like the real services."""
import http.server
import json
import threading
import time


def _chunk(delta, finish=None):
    return {"id": "chatcmpl-e2e", "object": "chat.completion.chunk", "model": "e2e",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def text_answer(pieces, delay=0.0):
    """Streamed text, then the stop reason."""
    out = [(_chunk({"role": "assistant", "content": ""}), 0.0)]
    out += [(_chunk({"content": p}), delay) for p in pieces]
    out.append((_chunk({}, "stop"), 0.0))
    return out


def tool_answer(name, arguments, call_id, lead=None):
    out = [(_chunk({"role": "assistant", "content": ""}), 0.0)]
    if lead:
        out += [(_chunk({"content": p}), 0.05) for p in lead]
    out.append((_chunk({"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                                        "function": {"name": name, "arguments": ""}}]}), 0.0))
    out.append((_chunk({"tool_calls": [{"index": 0, "function": {"arguments": json.dumps(arguments)}}]}), 0.0))
    out.append((_chunk({}, "tool_calls"), 0.0))
    return out


def split(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


class FakeAI:
    """`scenes`: a list of (keyword, [step, ...]); a step is a callable that
    returns the chunk list. A user text holding no keyword gets a short reply."""

    def __init__(self, scenes):
        self.scenes = scenes
        self.requests = []
        ai = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                body = json.dumps({"data": [{"id": "e2e"}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = json.loads(self.rfile.read(length) or b"{}")
                ai.requests.append(request)
                chunks = ai.answer(request.get("messages", []))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for chunk, delay in chunks:
                        if delay:
                            time.sleep(delay)
                        self._write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    self._write(b"data: [DONE]\n\n")
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the user stopped the turn

            def _write(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def _text(message):
        content = message.get("content")
        if isinstance(content, list):
            return " ".join(p.get("text", "") for p in content if isinstance(p, dict))
        return content or ""

    def answer(self, messages):
        last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
        text = self._text(messages[last_user]) if last_user >= 0 else ""
        step = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
        for keyword, steps in self.scenes:
            if keyword in text:
                return steps[min(step, len(steps) - 1)]()
        return text_answer(["Noted."])

    def close(self):
        self.server.shutdown()
