#!/usr/bin/env python3
"""A loopback HTTP proxy for the tests (CONNECT tunnels and absolute-URI
requests), recording the request line of everything it carries.

Usage: fake_proxy.py LOG PORTFILE

Each request line ("CONNECT 127.0.0.1:443 HTTP/1.1", "POST http://... HTTP/1.1")
is appended to LOG before the request is passed on. The port is written to
PORTFILE followed by a newline once the proxy listens.
"""
import socket
import socketserver
import sys
import threading
import urllib.parse

log_path, port_path = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        buf = b""
        while b"\r\n" not in buf:
            data = client.recv(65536)
            if not data:
                return
            buf += data
        line, _, rest = buf.partition(b"\r\n")
        text = line.decode("latin-1")
        with lock:
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(text + "\n")
        method, target, version = text.split(" ", 2)
        if method == "CONNECT":
            while b"\r\n\r\n" not in b"\r\n" + rest:
                data = client.recv(65536)
                if not data:
                    return
                rest += data
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            _, _, early = (b"\r\n" + rest).partition(b"\r\n\r\n")
            if early:
                upstream.sendall(early)
        else:
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            upstream.sendall(("%s %s %s\r\n" % (method, path, version)).encode("latin-1") + rest)
        t = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        t.start()
        pipe(client, upstream)
        t.join()
        upstream.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(port_path, "w", encoding="utf-8") as f:
    f.write("%d\n" % server.server_address[1])
server.serve_forever()
