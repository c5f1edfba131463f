#!/usr/bin/env python3
"""A loopback HTTP proxy for the tests: CONNECT tunnels and
absolute-URI requests, each request line appended to LOG before it is
carried on.

Usage: loopback_proxy.py LOG PORTFILE [FORWARD_PORT]
The port is written to PORTFILE once listening. With FORWARD_PORT, every
CONNECT tunnel goes to 127.0.0.1:FORWARD_PORT whatever host it names, so a
test can give a server a fixed name and port.
"""
import socket
import socketserver
import sys
import threading
import urllib.parse

log_path, port_path = sys.argv[1], sys.argv[2]
forward_port = int(sys.argv[3]) if len(sys.argv) > 3 else None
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


def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    return buf


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        buf = read_head(client, b"")
        if buf is None:
            return
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        with lock:
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(lines[0] + "\n")
        method, target, version = lines[0].split(" ", 2)
        try:
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                if forward_port is not None:
                    host, port = "127.0.0.1", forward_port
                upstream = socket.create_connection((host, int(port)))
                client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                url = urllib.parse.urlsplit(target)
                upstream = socket.create_connection((url.hostname, url.port or 80))
                path = (url.path or "/") + ("?" + url.query if url.query else "")
                out = ["%s %s %s" % (method, path, version)] + lines[1:]
                upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + rest)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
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
