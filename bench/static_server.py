"""A minimal keep-alive HTTP/1.1 server for client benchmarks: every GET under the
root answers with the bytes of the file at that path (read once, cached), so the
clients, not the server, dominate the measured time. Loopback only. A path that
begins with /chunked/ or /gzip/ answers with the file at the rest of the path,
sent chunked without a length, or gzip-encoded with the compressed length.
Usage: static_server.py ROOT PORT [CERT KEY]"""
import gzip
import os
import selectors
import socket
import ssl
import sys
import threading

root, port = sys.argv[1], int(sys.argv[2])
tls = None
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
cache = {}


def chunked(body):
    step = 1 << 16
    pieces = [b"%x\r\n" % len(body[i:i + step]) + body[i:i + step] + b"\r\n"
              for i in range(0, len(body), step)]
    return b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(pieces) + b"0\r\n\r\n"


def response(path):
    if path not in cache:
        rel = path.split("?", 1)[0].lstrip("/")
        mode, _, rest = rel.partition("/")
        if mode in ("chunked", "gzip"):
            rel = rest
        full = os.path.realpath(os.path.join(root, rel))
        try:
            with open(full, "rb") as f:
                body = f.read()
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        except OSError:
            mode, body = "", b"{}"
            head = b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
        if mode == "gzip":
            body = gzip.compress(body, 1)
            head += b"Content-Encoding: gzip\r\n"
        if mode == "chunked":
            cache[path] = head + chunked(body)
        else:
            cache[path] = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    return cache[path]


def serve(conn):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
            conn.sendall(response(path))
    except (OSError, ssl.SSLError):
        return
    finally:
        conn.close()


def accept(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls is not None:
        try:
            c = tls.wrap_socket(c, server_side=True)
        except (OSError, ssl.SSLError):
            c.close()
            return
        # Counted by bench/mcp.sh: one line per TLS handshake completed.
        print("handshake", "resumed" if c.session_reused else "full", file=sys.stderr, flush=True)
    serve(c)


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    c, _ = srv.accept()
    # A thread per connection: a client that keeps one connection open (quoll mcp)
    # while it opens another for a call running beside it must not wait for the first.
    threading.Thread(target=accept, args=(c,), daemon=True).start()
