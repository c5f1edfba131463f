#!/usr/bin/env python3
"""A scripted HTTP(S) server on 127.0.0.1 for the tests.

Usage: fake_http.py SCRIPT.json REQUESTS.jsonl PORTFILE

The script format is described in test_support.h (FakeHttpServer). The port
is written to PORTFILE followed by a newline once the server listens; each
request is appended to REQUESTS.jsonl as one JSON object per line before its
response is sent.
"""
import base64
import json
import socketserver
import ssl
import sys
import threading
import time
import http.server

script = json.load(open(sys.argv[1], encoding="utf-8"))
requests_path = sys.argv[2]
port_path = sys.argv[3]
lock = threading.Lock()
counters = {}


def pick(method, path):
    for i, route in enumerate(script.get("routes", [])):
        if route.get("method", method) != method:
            continue
        want = route.get("path")
        if want is not None and want != path:
            continue
        with lock:
            n = counters.get(i, 0)
            counters[i] = n + 1
        responses = route.get("responses") or [{"status": 200, "body": ""}]
        return responses[min(n, len(responses) - 1)]
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
        record = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        }
        with lock:
            with open(requests_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        resp = pick(self.command, path)
        if resp is None:
            resp = {"status": 404, "body": "not found"}
        time.sleep(resp.get("delay_ms", 0) / 1000.0)
        status = resp.get("status", 200)
        headers = dict(resp.get("headers", {}))
        self.send_response_only(status)
        chunks = resp.get("chunks")
        if chunks is None:
            data = resp.get("body", "")
            data = base64.b64decode(resp["body_base64"]) if "body_base64" in resp else data.encode("utf-8")
            if not resp.get("close") and not resp.get("hang"):
                headers.setdefault("Content-Length", str(len(data)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)
        else:
            headers["Transfer-Encoding"] = "chunked"
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            for chunk in chunks:
                data = chunk.encode("utf-8") if isinstance(chunk, str) else base64.b64decode(chunk["base64"])
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                time.sleep(resp.get("chunk_delay_ms", 0) / 1000.0)
            if not resp.get("close") and not resp.get("hang"):
                self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if resp.get("hang"):
            time.sleep(3600)
        if resp.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def read_chunked(self):
        out = b""
        while True:
            size = int(self.rfile.readline().strip() or b"0", 16)
            if size == 0:
                self.rfile.readline()
                return out
            out += self.rfile.read(size)
            self.rfile.readline()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
tls = script.get("tls")
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls["cert"], tls["key"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_path, "w", encoding="utf-8") as f:
    f.write("%d\n" % server.server_address[1])
server.serve_forever()
