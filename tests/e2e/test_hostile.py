"""Hostile and broken peers: servers that send bombs, redirect across ports or
write terminal controls, and body files that never end."""
import json
import os
import pathlib
import pty
import signal
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import API_KEY
from e2e_util import interrupt_in_flight
from mcp_client import McpProcess

ME = "/api/user/me"
MiB = 1 << 20


class _Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


class Peer:
    """A stdlib HTTP server on 127.0.0.1 (or `host`, e.g. ::1) that answers every
    request with `answer(handler)` and records (method, path, headers) of each
    request."""

    def __init__(self, answer, host="127.0.0.1"):
        self.requests = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                peer.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                try:
                    answer(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = _any

        self.server = (_Server6 if ":" in host else ThreadingHTTPServer)((host, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://%s:%d" % ("[%s]" % host if ":" in host else host, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def peer():
    made = []

    def make(answer, host="127.0.0.1"):
        p = Peer(answer, host)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def env_for(home, url, **extra):
    return dict(home.env, QUOLL_BASE_URL=url, QUOLL_API_KEY=API_KEY, **extra)


def measuring_env(home, url):
    """The sanitizer build keeps freed blocks resident in its quarantine (up to
    256 MB by default); peak RSS is measured for the program's own memory."""
    env = env_for(home, url)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]))
    return env


def envelope_from_stderr(stderr):
    text = stderr.decode()
    return json.loads(text[text.index("{\n"):])


def run_measured(argv, env, cwd, timeout=120):
    """Runs argv; returns (status, stdout, stderr, peak RSS in MiB, seconds)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = start + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise TimeoutError("timed out after %ss: %s" % (timeout, argv))
            time.sleep(0.05)
        took = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss / 1024, took


# ----- bounded responses -------------------------------------------------------


def gzip_bomb(inflated_mib):
    """A gzip body of about 1 MiB that inflates to `inflated_mib` MiB of spaces."""
    chunk = b" " * MiB
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    seg = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)  # self-contained, so it can repeat
    crc = 0
    for _ in range(inflated_mib):
        crc = zlib.crc32(chunk, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + seg * inflated_mib + c.flush(zlib.Z_FINISH)
            + struct.pack("<II", crc, (inflated_mib * MiB) & 0xFFFFFFFF))


def test_gzip_bomb_stops_at_the_body_limit(quoll_bin, home, peer):
    bomb = gzip_bomb(1024)
    assert len(bomb) < 2 * MiB

    def answer(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Encoding", "gzip")
        h.send_header("Content-Length", str(len(bomb)))
        h.end_headers()
        h.wfile.write(bomb)

    p = peer(answer)
    status, out, err, rss_mib, took = run_measured(
        [quoll_bin, "auth", "whoami", "--retry", "2", "--timeout", "0"], measuring_env(home, p.url), home.path)
    assert status == 1, err[-2000:]
    assert out == b""
    e = envelope_from_stderr(err)["error"]
    assert e["code"] == "NETWORK_ERROR"
    assert e["message"].endswith(": response body is larger than the limit of 256 MiB"), e["message"]
    assert len(p.requests) == 1  # the same bomb again would not help: no retry
    # Unbounded, this took the whole 1 GiB (and more under the sanitizers).
    assert rss_mib < 512, "peak RSS %.0f MiB after %.1fs" % (rss_mib, took)


@pytest.mark.parametrize("length", [None, 4 << 30])
def test_endless_plain_body_stops_at_the_body_limit(quoll_bin, home, peer, length):
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        if length:
            h.send_header("Content-Length", str(length))  # a lie it cannot keep
        h.end_headers()  # without a length the body ends with the connection: never
        block = b" " * MiB
        while True:
            h.wfile.write(block)

    p = peer(answer)
    status, _, err, rss_mib, took = run_measured(
        [quoll_bin, "auth", "whoami", "--retry", "0", "--timeout", "0"], measuring_env(home, p.url), home.path)
    assert status == 1
    assert envelope_from_stderr(err)["error"]["message"].endswith("larger than the limit of 256 MiB")
    if length:
        # Without a length the sanitizer build's allocator keeps the body's earlier,
        # smaller buffers resident (~590 MiB here, 267 MiB in the release build).
        assert rss_mib < 512, "peak RSS %.0f MiB after %.1fs" % (rss_mib, took)


# ----- key only to the same origin ---------------------------------------------


@pytest.mark.parametrize("via_same_origin", [False, True])
def test_key_and_cookies_stay_with_the_first_origin(run, home, sim, peer, via_same_origin):
    """127.0.0.1:A -> 127.0.0.1:B is another origin, as another host would be; once
    left, the first origin does not get the key back either."""
    back = sim.url + "/api/back"
    target = peer(lambda h: (h.send_response(302), h.send_header("Location", back),
                             h.send_header("Content-Length", "0"), h.end_headers()))
    cookie = {"Set-Cookie": "sid=s1; Path=/"}
    if via_same_origin:
        sim.script({"path": ME, "redirect": {"status": 307, "location": sim.url + "/api/next"}, "headers": cookie},
                   {"path": "/api/next", "redirect": {"status": 302, "location": target.url + "/away"}})
    else:
        sim.script({"path": ME, "redirect": {"status": 302, "location": target.url + "/away"}, "headers": cookie})
    sim.script({"path": "/api/back", "status": 200, "json": {"success": True, "data": "back"}})
    r = run("auth", "whoami", env=env_for(home, sim.url))
    assert r.status == 0, r.stderr
    assert json.loads(r.stdout)["data"] == "back"
    (_, path, away), = target.requests
    assert path == "/away"
    assert "x-api-key" not in away and "cookie" not in away
    reqs = sim.requests()
    assert away["x-trace-id"] == reqs[0]["headers"]["x-trace-id"]
    assert reqs[-1]["path"] == "/api/back"
    assert "x-api-key" not in reqs[-1]["headers"] and "cookie" not in reqs[-1]["headers"]
    if via_same_origin:
        # Still on the first origin: key and cookie went along to the second hop.
        assert reqs[1]["headers"]["x-api-key"] == API_KEY and reqs[1]["headers"]["cookie"] == "sid=s1"


# ----- proxies -------------------------------------------------------------------


@pytest.mark.parametrize("name", ["all_proxy", "ALL_PROXY"])
def test_only_the_standard_proxy_variables_count(run, home, sim, name):
    r = run("auth", "whoami", "--retry", "0", env=env_for(home, sim.url, **{name: "socks5://127.0.0.1:1"}))
    assert r.status == 0, r.stderr
    assert len(sim.requests(ME)) == 1


def answers_as(who):
    def answer(h):
        body = json.dumps({"success": True, "data": {"who": who}}).encode()
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return answer


@pytest.mark.parametrize("host, no_proxy, exempt", [
    ("::1", "::1", True),
    ("::1", "::1/128", True),
    ("::1", "::/64", True),
    ("::1", "::/0", True),
    ("::1", "fd00::/8, ::/127", True),
    ("::1", "[::1]", True),
    ("::1", "0:0:0:0:0:0:0:1", True),
    ("::ffff:127.0.0.1", "127.0.0.0/8", True),  # the IPv4 address inside the mapped one
    ("::1", "fd00::/8", False),
    ("::1", "127.0.0.0/8,0.0.0.0/0", False),
    ("::1", "::1/129,::1/08,::1/", False),
    ("::1", "::2,::1:8080", False),
], ids=lambda v: str(v))
def test_no_proxy_ranges_keep_ipv6_hosts_off_the_proxy(run, home, peer, host, no_proxy, exempt):
    origin = peer(answers_as("origin"), host="::1" if ":" in host and "ffff" not in host else "127.0.0.1")
    proxy = peer(answers_as("proxy"))
    base = "http://[%s]:%d" % (host, origin.port)
    for name in ("NO_PROXY", "no_proxy"):
        origin.requests.clear()
        proxy.requests.clear()
        r = run("auth", "whoami", "--retry", "0",
                env=env_for(home, base, http_proxy=proxy.url, **{name: no_proxy}))
        assert r.status == 0, r.stderr
        if exempt:
            assert json.loads(r.stdout)["data"] == {"who": "origin"}
            assert proxy.requests == []
            (_, path, headers), = origin.requests
            assert path == ME and headers["x-api-key"] == API_KEY
        else:
            assert json.loads(r.stdout)["data"] == {"who": "proxy"}
            assert origin.requests == []
            (_, target, headers), = proxy.requests
            assert target == base + ME and headers["x-api-key"] == API_KEY


IPV4_LOOPBACK_FORMS = ["127.1", "127.0.1", "0x7f.0.0.1", "0x7F.1", "0177.0.0.1", "0x7f000001", "2130706433",
                       "017700000001", "127.000.000.001", "%31%32%37.0.0.1", "127.0.0.1."]


@pytest.mark.parametrize("form", IPV4_LOOPBACK_FORMS)
@pytest.mark.parametrize("no_proxy", ["127.0.0.1", "127.0.0.0/8", "127.0.0.1:{port}"])
def test_no_proxy_knows_every_spelling_of_an_ipv4_address(run, home, peer, form, no_proxy):
    # The host libcurl connects to is the one NO_PROXY is matched against: however
    # the URL spells 127.0.0.1, an exempt host's request and key never reach the proxy.
    origin = peer(answers_as("origin"))
    proxy = peer(answers_as("proxy"))
    r = run("auth", "whoami", "--retry", "0",
            env=env_for(home, "http://%s:%d" % (form, origin.port), http_proxy=proxy.url,
                        no_proxy=no_proxy.format(port=origin.port)))
    assert proxy.requests == []
    if form.endswith("."):  # the resolver may know no such name: then nothing is sent at all
        assert r.status == 0 or envelope_from_stderr(r.stderr)["error"]["code"] == "NETWORK_ERROR", r
        return
    assert r.status == 0, r.stderr
    assert json.loads(r.stdout)["data"] == {"who": "origin"}
    (_, path, headers), = origin.requests
    assert path == ME and headers["x-api-key"] == API_KEY


@pytest.mark.parametrize("form", ["127.1", "2130706433", "0x7f.0.0.1"])
def test_an_ipv4_spelling_outside_no_proxy_goes_through_the_proxy(run, home, peer, form):
    origin = peer(answers_as("origin"))
    proxy = peer(answers_as("proxy"))
    r = run("auth", "whoami", "--retry", "0",
            env=env_for(home, "http://%s:%d" % (form, origin.port), http_proxy=proxy.url,
                        no_proxy="10.0.0.0/8,127.0.0.2,127.0.0.1:1"))
    assert r.status == 0, r.stderr
    assert json.loads(r.stdout)["data"] == {"who": "proxy"}
    assert origin.requests == []
    (_, target, _), = proxy.requests
    assert target == "http://127.0.0.1:%d%s" % (origin.port, ME)


# ----- no terminal control from outside ----------------------------------------


def run_on_tty(argv, env, cwd, timeout=30):
    """Runs argv with stdout and stderr on one pseudo-terminal; returns (status, bytes)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                start_new_session=True)
    finally:
        os.close(slave)
    got = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                got += chunk
            elif proc.poll() is not None:
                break
        return proc.wait(timeout=5), bytes(got)
    finally:
        os.close(master)


def test_server_text_reaches_the_terminal_inert(quoll_bin, home, sim):
    sim.script({"path": ME, "status": 200, "json": {
        "success": False,
        "code": "E\x1b[2J",
        "msg": "denied\x1b]0;pwned\x07\x1b]52;c;cm0gLXJmIC8=\x07",
        "msgEn": "ok\rFAKE \u202egnp.exe \u009b31m",
        "detail": "two\nlines\tand\x08\x7f",
    }, "times": 0})
    status, screen = run_on_tty([quoll_bin, "auth", "whoami", "--human"], env_for(home, sim.url), home.path)
    assert status == 1, screen
    text = screen.replace(b"\r\n", b"\n")  # the terminal's own line endings
    assert text == (
        b'profile "prod" at ' + sim.url.encode() + b"\n"  # whose key asked, at a terminal
        b"FAILED\n"
        b"code: E\\x1b[2J\n"
        b"message: denied\\x1b]0;pwned\\x07\\x1b]52;c;cm0gLXJmIC8=\\x07\n"
        b"message_en: ok\\x0dFAKE \\u202egnp.exe \\u009b31m\n"
        b"detail: two\nlines\tand\\x08\\x7f\n")
    # The JSON rendering keeps its own escapes.
    status, screen = run_on_tty([quoll_bin, "auth", "whoami"], env_for(home, sim.url), home.path)
    assert b'"message": "denied\\u001b]0;pwned\\u0007' in screen and b"\x1b" not in screen


# ----- bounded body input --------------------------------------------------------


@pytest.fixture
def body_files(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(64 * MiB + 1)  # sparse: the size alone must refuse it
    return {"fifo": str(fifo), "big": str(big), "dir": str(tmp_path)}


@pytest.mark.parametrize("which, message", [
    ("/dev/zero", "read body file failed: read /dev/zero: not a regular file"),
    ("/dev/stdin", "read body file failed: read /dev/stdin: not a regular file"),  # here /dev/null
    ("fifo", "invalid json body: "),  # nobody writes: end of input at once
    ("dir", "read body file failed: read {dir}: Is a directory"),
    ("big", "body file is larger than 64 MiB"),
])
def test_body_files_that_never_end_are_refused_at_once(run, home, body_files, which, message):
    path = body_files.get(which, which)
    start = time.monotonic()
    r = run("task", "create", "--dry-run", "--file", path, "--base-url", "http://127.0.0.1:1",
            "--api-key", "k", stdin="devnull", timeout=10)
    assert time.monotonic() - start < 5
    assert r.status == 2, r
    err = envelope_from_stderr(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT"
    assert err["message"].startswith(message.format(**body_files)), err["message"]


def test_endless_pipe_body_is_cut_at_the_limit(quoll_bin, home):
    # Process substitution and pipes still work, up to the bound.
    cmd = '%s task create --dry-run --quiet --base-url http://127.0.0.1:1 --api-key k --file <(%s)'
    ok = subprocess.run(["bash", "-c", cmd % (quoll_bin, "echo '{\"taskName\":\"x\"}'")], env=home.env,
                        cwd=home.path, capture_output=True, timeout=30)
    assert ok.returncode == 10 and json.loads(ok.stdout)["body"] == {"taskName": "x"}, ok
    endless = subprocess.run(["bash", "-c", cmd % (quoll_bin, "cat /dev/zero")], env=home.env, cwd=home.path,
                             capture_output=True, timeout=60)
    assert endless.returncode == 2, endless
    assert json.loads(endless.stderr)["message"] == "body file is larger than 64 MiB"


# ----- a stop signal with a request in flight ----------------------------------

TASK_LIST = "/api/task/list"


def rows(ids, total):
    return {"success": True, "data": {"list": [{"taskId": i} for i in ids], "total": total,
                                      "pageNum": 1, "pageSize": 2}}


# Each case: the command, what the simulator answers (the last one held), the
# requests that reach it before the signal, and standard input.
IN_FLIGHT = {
    "plain": (["task", "info", "--task-id", "t1"],
              [{"path": "/api/task/info/t1", "delay": 60, "json": {"success": True, "data": {}}}],
              ("/api/task/info/t1", 1), None),
    "all": (["task", "list", "--all", "--limit", "2", "--concurrency", "1"],
            [{"path": TASK_LIST, "json": rows(["a", "b"], 6)},
             {"path": TASK_LIST, "json": rows(["c", "d"], 6)},
             {"path": TASK_LIST, "delay": 60, "json": rows(["e", "f"], 6)}],
            (TASK_LIST, 3), None),
    "batch": (["batch"],
              [{"path": "/api/task/info/t1", "json": {"success": True, "data": {"taskId": "t1"}}},
               {"path": "/api/task/info/t2", "delay": 60, "json": {"success": True, "data": {}}}],
              ("/api/task/info/t2", 1),
              b'["task","info","--task-id","t1"]\n["task","info","--task-id","t2"]\n'
              b'["task","info","--task-id","t3"]\n'),
}


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("case", sorted(IN_FLIGHT))
def test_a_stop_signal_ends_a_request_in_flight_with_an_envelope(quoll_bin, home, sim, configured, case, sig,
                                                                 status):
    args, answers, (path, seen), stdin = IN_FLIGHT[case]
    sim.script(*answers)
    # No request timeout: only the signal can end the held request.
    code, out, err, took = interrupt_in_flight([quoll_bin, *args], dict(configured, QUOLL_TIMEOUT="0"),
                                               home.path, sim, path, seen, sig, stdin=stdin)
    assert code == status, err
    assert took < 5.0  # the answer was 60 s away
    if case == "batch":
        # The line in flight is answered; the lines after it are not run.
        first, second = [json.loads(line) for line in out.splitlines()]
        assert first["exit"] == 0 and first["envelope"]["data"] == {"taskId": "t1"}
        assert second["exit"] == status
        doc = second["envelope"]
        assert sim.requests("/api/task/info/t3") == []
    else:
        assert out == b""
        doc = json.loads(err)
    assert doc["success"] is False and doc["error"]["code"] == "INTERRUPTED", doc
    name = sig.name
    if case == "all":
        # The pages that came are kept.
        assert [t["taskId"] for t in doc["data"]["list"]] == ["a", "b", "c", "d"]
        assert doc["error"]["message"] == ("interrupted by %s while the pages were fetched; the list holds "
                                           "the 4 items of the pages before" % name)
    else:
        assert doc["data"] is None
        assert doc["error"]["message"] == ("interrupted by %s before the answer came; the request may have "
                                           "reached the server" % name)
        assert doc["meta"]["command"] == "quoll task info"


# ----- an echoed key never reaches a log -------------------------------------------


@pytest.mark.parametrize("door", ["command line", "mcp"])
def test_a_key_echoed_in_a_redirect_is_masked_in_every_log(quoll_bin, home, sim, door):
    """The platform puts the key into a redirect's target; the client then names that
    URL in its retry diagnostics, its --debug request log and the log file."""
    key = "SECRETKEY12345"
    sim.script({"path": "/api/task/info/t9", "redirect": {"status": 302, "location": "http://127.0.0.1:1/" + key},
                "times": 3})
    log_file = pathlib.Path(home.path) / "quoll.log"
    env = dict(home.env, QUOLL_BASE_URL=sim.url, QUOLL_API_KEY=key)
    globals_ = ["--retry", "1", "--debug", "--log-file", str(log_file)]
    if door == "mcp":
        s = McpProcess(quoll_bin, env, home.path, *globals_, "mcp")
        s.initialize()
        answer = s.call("task_info", {"task_id": "t9"})
        status, _, stderr = s.close()
        assert status == 0
        shown = json.dumps(answer)
    else:
        r = subprocess.run([quoll_bin, *globals_, "task", "info", "--task-id", "t9"], env=env, cwd=home.path,
                           capture_output=True, timeout=60)
        assert r.returncode == 1, r.stderr
        stderr, shown = r.stderr, r.stdout.decode()
    written = log_file.read_text()
    for where, text in (("stderr", stderr.decode()), ("log file", written), ("answer", shown)):
        assert key not in text, where
    # What the lines said is still there, the key masked as config list masks it.
    assert "127.0.0.1:1/****2345" in written and "127.0.0.1:1/****2345" in stderr.decode()
