#!/usr/bin/python3
"""Substitute platform server for end-to-end tests, benchmarks and the quickstart.

    python3 sim.py [--host 127.0.0.1] [--port 0] [--api-key KEY ...]
                   [--tls-cert FILE --tls-key FILE] [--quiet]

Prints one line "URL <base-url>" once it listens and serves until SIGTERM or
SIGINT. Every request outside /__sim/ is recorded exactly as received;
/__sim/requests, /__sim/reset and /__sim/script let a test read the
recordings and queue canned answers (faults, redirects, gzip, huge bodies).
"""

import argparse
import base64
import gzip
import hashlib
import json
import os
import re
import select
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_api  # noqa: E402
from sim_script import Recorder, ScriptError, ScriptQueue  # noqa: E402
from sim_bulk import HugeText, dumps, huge_items  # noqa: E402
from sim_state import PENDING_TICKS, RUN_LENGTH, ApiError, Call, Platform  # noqa: E402

UNAUTHORIZED = {"success": False, "code": 401, "msg": "未授权", "msgEn": "Unauthorized"}
CHUNK = 1 << 20


class BadRequest(Exception):
    pass


# Script keys that leave the answer itself to the platform.
HOLD_ONLY = {"path", "method", "times", "hold", "note", "_left"}
HOLD_LIMIT = 60.0


_FILE_CACHE = {}


def file_bytes(name, size):
    """The same bytes for a name and size on every run."""
    key = (name, size)
    if key not in _FILE_CACHE:
        out = bytearray()
        n = 0
        while len(out) < size:
            out += hashlib.sha256(("%s/%d" % (name, n)).encode()).digest()
            n += 1
        _FILE_CACHE.clear()
        _FILE_CACHE[key] = bytes(out[:size])
    return _FILE_CACHE[key]


class SimServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, keys, tls, quiet, pending_ticks=PENDING_TICKS, run_length=RUN_LENGTH):
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        self.keys = set(keys)
        self.tls = tls
        self.quiet = quiet
        self.recorder = Recorder()
        self.scripts = ScriptQueue()
        self.platform = Platform(pending_ticks, run_length)
        self._huge = None
        self.latency = 0.0
        # Files the download links point at: name -> {"size", "drop_at", "host", "dropped"}.
        self.files = {}
        # Held answers wait for the next release (see Handler._hold).
        self.hold_cond = threading.Condition()
        self.release_gen = 0
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake runs in the handler thread so a stalled client cannot block accept().
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if not self.quiet:
            traceback.print_exc(file=sys.stderr)

    def reset(self):
        self.release()
        self.recorder.clear()
        self.scripts.clear()
        self.platform.reset()
        self.latency = 0.0
        self.files = {}
        sim_api.FILES.clear()

    def release(self):
        """Lets every held answer go."""
        with self.hold_cond:
            self.release_gen += 1
            self.hold_cond.notify_all()

    def huge_text(self):
        if self._huge is None:
            self._huge = HugeText()
        return self._huge


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-sim/1.0"
    timeout = 300

    def setup(self):
        # Without it a small answer waits for the client's delayed ACK (~40 ms) on a
        # kept-alive connection whenever it leaves in more than one segment.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.server.tls is not None:
            self.request.settimeout(10)
            self.request.do_handshake()
        super().setup()

    def __getattr__(self, name):
        # Any method (GET, POST, PUT, PATCH, DELETE, FOO...) goes through one dispatcher.
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    # ----- request -------------------------------------------------------

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise BadRequest("truncated chunked body")
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size") from None
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self._read_exact(size)
                self.rfile.readline(3)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
            if n < 0:
                raise ValueError
        except ValueError:
            raise BadRequest("bad Content-Length") from None
        return self._read_exact(n)

    def _read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            part = self.rfile.read(min(n - len(buf), CHUNK))
            if not part:
                raise BadRequest("truncated body")
            buf += part
        return bytes(buf)

    def version_string(self):
        return self.server_version

    def _dispatch(self):
        self._sent = False
        self._request_id = None
        try:
            try:
                body = self._read_body()
            except BadRequest as e:
                self.close_connection = True
                self._json(400, {"success": False, "code": 400, "msg": "请求格式错误", "msgEn": "Bad request: %s" % e})
                return
            target = self.path
            if target.startswith(("http://", "https://")):
                parts = urlsplit(target)
                target = parts.path + ("?" + parts.query if parts.query else "")
            path, _, query = target.partition("?")
            if path.startswith("/__sim/"):
                self._control(path, body)
                return
            recorder = self.server.recorder
            rec = recorder.add(self.command, self.path, self.headers.items(), body, self.client_address)
            self._request_id = "req-%d" % rec["seq"]
            rec["in_flight"] = recorder.begin()
            try:
                if self.server.latency:
                    time.sleep(self.server.latency)
                script = self.server.scripts.take(self.command, path, body)
                if script is not None:
                    rec["scripted"] = True
                    if script.get("hold") and not self._hold(rec):
                        return
                    if not set(script) - HOLD_ONLY:
                        # A hold alone: then the answer the platform would give.
                        self._endpoint(path, query, body)
                        return
                    self._scripted(script)
                    return
                self._endpoint(path, query, body)
            finally:
                recorder.end()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        except Exception as e:  # a fault in the simulator must not take the server down
            self.close_connection = True
            if not self.server.quiet:
                traceback.print_exc(file=sys.stderr)
            if not self._sent:
                err = {"success": False, "code": 500, "msg": "服务器内部错误", "msgEn": "Internal server error", "detail": repr(e)}
                try:
                    self._json(500, err)
                except OSError:
                    pass

    # ----- ordinary answers ----------------------------------------------

    def _send(self, status, body, headers=(), content_type="application/json"):
        self._sent = True
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self._end_headers_with(b"" if self.command == "HEAD" else body)

    def _end_headers_with(self, body):
        """Headers and body in one send."""
        if self.request_version == "HTTP/0.9":
            self.wfile.write(body)
            return
        self._headers_buffer.append(b"\r\n" + body)
        self.flush_headers()

    def _json(self, status, payload):
        rid = self._request_id
        self._send(status, dumps(payload), [("X-Request-Id", rid)] if rid else [])

    def _serve_file(self, name):
        """A download link's file, with Range; once, if asked, the connection
        drops after drop_at of the file has gone out."""
        spec = self.server.files.get(name)
        if spec is None:
            self._send(404, b"no such file")
            return
        data = file_bytes(name, spec["size"])
        size = len(data)
        start = 0
        rng = self.headers.get("Range")
        status = 200
        if rng is not None:
            m = re.fullmatch(r"bytes=(\d+)-", rng.strip())
            if m is None:
                self._send(400, b"unsupported range")
                return
            start = int(m.group(1))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self._sent = True
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(size - start))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self._sent = True
        stop = size
        if spec.get("drop_at") is not None and not spec.get("dropped"):
            spec["dropped"] = True
            stop = max(start, int(size * float(spec["drop_at"])))
        stall = int(size * float(spec["stall_at"])) if spec.get("stall_at") is not None else None
        for at in range(start, stop, CHUNK):
            end = min(stop, at + CHUNK)
            if stall is not None and at <= stall < end:
                # Half way, the sender stops for a while (a client may give up meanwhile).
                self.wfile.write(data[at:stall])
                self.wfile.flush()
                time.sleep(float(spec.get("stall", 5)))
                at = stall
            self.wfile.write(data[at:end])
        self.wfile.flush()
        if stop < size:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _endpoint(self, path, query, body_bytes):
        not_found = {"success": False, "code": 404, "msg": "接口不存在", "msgEn": "Not found"}
        if path.startswith("/files/") and self.command == "GET":
            self._serve_file(unquote(path[len("/files/"):]))
            return
        if not path.startswith(("/api/", "/qz/")):
            self._json(404, not_found)
            return
        key = self.headers.get("X-Api-Key")
        if key is None or key not in self.server.keys:
            self._json(401, UNAUTHORIZED)
            return
        handler, ident, known = sim_api.resolve(self.command, path)
        if handler is None and not known:
            self._json(404, not_found)
            return
        if handler is None:
            self._json(405, {"success": False, "code": 405, "msg": "请求方法不支持", "msgEn": "Method not allowed"})
            return
        try:
            body = json.loads(body_bytes) if body_bytes.strip() else None
        except ValueError:
            self._json(200, ApiError(1000400, "请求体不是合法的JSON", "Request body is invalid JSON").payload())
            return
        params = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
        call = Call(body, params, unquote(ident, errors="replace") if ident is not None else None, key)
        try:
            data = handler(self.server.platform, call)
        except ApiError as e:
            self._json(e.http_status, e.payload())
            return
        self._json(200, {"success": True, "data": data})

    # ----- control endpoints ---------------------------------------------

    def _control(self, path, body):
        srv = self.server
        if path == "/__sim/requests" and self.command == "GET":
            self._send(200, dumps(srv.recorder.snapshot()))
        elif path == "/__sim/reset" and self.command == "POST":
            srv.reset()
            self._send(200, dumps({"ok": True}))
        elif path == "/__sim/script" and self.command == "POST":
            try:
                entries = json.loads(body) if body.strip() else []
                if isinstance(entries, dict):
                    entries = [entries]
                if not isinstance(entries, list):
                    raise ScriptError("expected a JSON list of scripted answers")
                srv.scripts.add(entries)
            except (ValueError, ScriptError) as e:
                self._send(400, dumps({"ok": False, "error": str(e)}))
                return
            self._send(200, dumps({"ok": True, "queued": len(entries)}))
        elif path == "/__sim/script" and self.command == "GET":
            self._send(200, dumps(srv.scripts.pending()))
        elif path == "/__sim/task" and self.command == "POST":
            self._control_task(body)
        elif path == "/__sim/seed" and self.command == "POST":
            try:
                want = json.loads(body or b"{}")
                tasks = int(want.get("tasks", 0))
            except (ValueError, TypeError, AttributeError):
                self._send(400, dumps({"ok": False, "error": "expected {\"tasks\": N}"}))
                return
            self._send(200, dumps({"ok": True, "tasks": srv.platform.seed_tasks(tasks)}))
        elif path == "/__sim/latency" and self.command == "POST":
            try:
                srv.latency = max(0.0, float(json.loads(body or b"{}").get("seconds", 0)))
            except (ValueError, TypeError, AttributeError):
                self._send(400, dumps({"ok": False, "error": "expected {\"seconds\": S}"}))
                return
            self._send(200, dumps({"ok": True, "seconds": srv.latency}))
        elif path == "/__sim/release" and self.command == "POST":
            srv.release()
            self._send(200, dumps({"ok": True}))
        elif path == "/__sim/stats" and self.command == "GET":
            self._send(200, dumps({"max_in_flight": srv.recorder.max_in_flight, "requests": srv.recorder.count()}))
        elif path == "/__sim/files" and self.command == "POST":
            # {"name": N, "size": S, "drop_at": 0.5, "stall_at": 0.5, "stall": 5, "host": "localhost",
            # "digest": true}: the
            # download link of the task named task gets a file of its own here.
            try:
                want = json.loads(body or b"{}")
                name = str(want["name"])
                spec = {"size": int(want.get("size", 1 << 20)), "drop_at": want.get("drop_at"),
                        "stall_at": want.get("stall_at"), "stall": want.get("stall", 5), "dropped": False}
            except (ValueError, TypeError, KeyError, AttributeError):
                self._send(400, dumps({"ok": False, "error": "expected {\"name\": N, \"size\": S}"}))
                return
            srv.files[name] = spec
            host = want.get("host") or self.headers.get("Host", "127.0.0.1")
            if ":" not in host.rsplit("]", 1)[-1]:
                host = "%s:%d" % (host, srv.server_address[1])
            scheme = "https" if srv.tls is not None else "http"
            link = {"downloadUrl": "%s://%s/files/%s" % (scheme, host, name), "fileSize": spec["size"]}
            if want.get("digest", True):
                link["sha256"] = hashlib.sha256(file_bytes(name, spec["size"])).hexdigest()
            sim_api.FILES[want.get("task", "")] = dict(link, fileName=name)
            self._send(200, dumps(dict(link, ok=True)))
        elif path == "/__sim/health":
            self._send(200, dumps({"ok": True}))
        else:
            self._send(404, dumps({"ok": False, "error": "unknown control endpoint"}))

    def _control_task(self, body):
        """Set fields of a task directly, e.g. {"taskId": "task_0002", "taskStatus": 5}."""
        try:
            fields = json.loads(body)
            tid = fields.pop("taskId")
        except (ValueError, KeyError, AttributeError, TypeError):
            self._send(400, dumps({"ok": False, "error": "expected an object with taskId"}))
            return
        p = self.server.platform
        with p.lock:
            t = p.tasks.get(tid)
            if t is None:
                self._send(404, dumps({"ok": False, "error": "no such task"}))
                return
            t.update(fields)
            self._send(200, dumps({"ok": True, "task": p.task_view(t)}))

    # ----- scripted answers ----------------------------------------------

    def _hold(self, rec):
        """Waits for the next POST /__sim/release (at most a minute). False when
        the client closed the connection meanwhile: the request is then marked
        "abandoned" and gets no answer."""
        srv = self.server
        with srv.hold_cond:
            gen = srv.release_gen
        deadline = time.monotonic() + HOLD_LIMIT
        while time.monotonic() < deadline:
            with srv.hold_cond:
                if srv.release_gen != gen:
                    return True
                srv.hold_cond.wait(0.02)
            if self._client_left():
                rec["abandoned"] = True
                self.close_connection = True
                return False
        return True

    def _client_left(self):
        try:
            ready, _, _ = select.select([self.connection], [], [], 0)
            return bool(ready) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except ValueError:  # a TLS socket takes no peek: not known
            return False
        except OSError:
            return True

    def _scripted(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if s.get("drop"):
            self._abort()
            return
        status = s.get("status", 200)
        headers, content_type = [], None
        if "json" in s:
            body, content_type = dumps(s["json"]), "application/json"
        elif "raw" in s:
            body, content_type = str(s["raw"]).encode("utf-8"), "text/plain; charset=utf-8"
        elif "raw_b64" in s:
            body = base64.b64decode(s["raw_b64"])
        else:
            body = b""
        red = s.get("redirect")
        if red:
            status = red.get("status", 302)
            headers.append(("Location", red["location"]))
        given = {}
        for name, value in (s.get("headers") or {}).items():
            given[name.lower()] = value
            if value is None:
                continue
            for v in value if isinstance(value, list) else [value]:
                headers.append((name, str(v)))
        if "x-request-id" not in given:
            headers.append(("X-Request-Id", self._request_id))
        if "content-type" in given:
            content_type = None
        elif s.get("huge") is not None or s.get("huge_items") is not None:
            content_type = "application/json"
        if s.get("huge") is not None or s.get("huge_items") is not None:
            self._stream_huge(s, status, headers, content_type)
            return
        if s.get("gzip"):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        elif s.get("bad_gzip"):
            headers.append(("Content-Encoding", "gzip"))
        if s.get("reset_mid_body"):
            self._sent = True
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(max(len(body), 2)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self._abort()
            return
        self._send(status, body, headers, content_type)

    def _abort(self):
        """Close the connection at once, without (the rest of) an answer."""
        self._sent = True
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _huge_parts(self, s):
        if s.get("huge") is not None:
            yield b'{"success":true,"data":"'
            yield from self.server.huge_text().parts(int(s["huge"]))
            yield b'"}'
            return
        yield from huge_items(int(s["huge_items"]))

    def _stream_huge(self, s, status, headers, content_type):
        """Large bodies are generated while sending, never held whole in memory."""
        self._sent = True
        parts = self._huge_parts(s)
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if s.get("huge") is not None and not s.get("gzip"):
            n = len(b'{"success":true,"data":""}') + self.server.huge_text().encoded_size(int(s["huge"]))
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if s.get("reset_mid_body"):
                sent = 0
                for part in parts:
                    self.wfile.write(part)
                    sent += len(part)
                    if sent >= n // 2:
                        break
                self._abort()
                return
            for part in parts:
                self.wfile.write(part)
            return
        # Unknown length: chunked transfer, optionally gzip-compressed on the fly.
        self.send_header("Transfer-Encoding", "chunked")
        comp = None
        if s.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
            comp = zlib.compressobj(6, zlib.DEFLATED, 31)
        self.end_headers()
        for part in parts:
            self._chunk(comp.compress(part) if comp else part)
        if comp:
            self._chunk(comp.flush())
        self.wfile.write(b"0\r\n\r\n")

    def _chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def main(argv=None):
    ap = argparse.ArgumentParser(description="Substitute platform server for tests and benchmarks.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--api-key", action="append", dest="api_keys", metavar="KEY",
                    help='accepted API key (repeatable; default "test-key")')
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--quiet", action="store_true", help="no access log on stderr")
    ap.add_argument("--pending-ticks", type=int, default=PENDING_TICKS, metavar="N",
                    help="looks at a run task before it is running (default %(default)s)")
    ap.add_argument("--run-length", type=int, default=RUN_LENGTH, metavar="N",
                    help="further looks before a running task ends (default %(default)s)")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")

    tls = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
    server = SimServer((args.host, args.port), args.api_keys or ["test-key"], tls, args.quiet,
                       args.pending_ticks, args.run_length)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    host, port = server.server_address[:2]
    shown = "[%s]" % host if ":" in host else host
    print("URL %s://%s:%d" % ("https" if tls else "http", shown, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except SystemExit:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
