"""Shared fixtures for the end-to-end tests: the binary, an isolated home, the
platform simulator (plain and TLS), a runner with pipe/null/pty stdin, and a
private keyring.

Run with: /usr/bin/python3 -m pytest tests/e2e -q
"""

import base64
import errno
import json
import os
import pty
import select
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
SIM_SCRIPT = REPO / "tools" / "platform-sim" / "sim.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

API_KEY = "test-key"
# A second accepted key with an unmistakable shape, for "never printed" checks.
SENTINEL_KEY = "sk-SENTINEL-9f8e7d"

SIM_START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
PROXY_VARS = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"}

if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))


# ----- the binary and an isolated home ---------------------------------------


@pytest.fixture(scope="session")
def quoll_bin():
    path = os.environ.get("QUOLL_BIN") or str(REPO / "build" / "dev" / "quoll")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        pytest.fail("quoll binary not found or not executable at %s (build it, or set QUOLL_BIN)" % path,
                    pytrace=False)
    return path


class Home:
    """A fresh HOME with its own XDG_CONFIG_HOME, and the environment to run in it."""

    def __init__(self, root):
        self.path = str(root / "home")
        self.config_home = os.path.join(self.path, ".config")
        self.config_dir = os.path.join(self.config_home, "velmora")
        self.config_path = os.path.join(self.config_dir, "config.yaml")
        os.makedirs(self.config_home)
        env = {}
        for k, v in os.environ.items():
            if k.startswith("QUOLL_") or k.lower() in PROXY_VARS:
                continue
            if k in ("DBUS_SESSION_BUS_ADDRESS", "SSL_CERT_FILE", "SSL_CERT_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
                continue
            env[k] = v
        env.update(
            HOME=self.path,
            XDG_CONFIG_HOME=self.config_home,
            LC_ALL="C.UTF-8",
            TZ="UTC",
            # A socket that does not exist: no real keyring is ever touched.
            DBUS_SESSION_BUS_ADDRESS="unix:path=" + str(root / "no-such-bus" / "bus"),
        )
        self.env = env

    def read_config(self):
        with open(self.config_path, encoding="utf-8") as f:
            return f.read()


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


# ----- running the binary ----------------------------------------------------


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __iter__(self):
        return iter((self.status, self.stdout, self.stderr))

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r)" % (self.status, self.stdout[:2000], self.stderr[:2000])

    @property
    def out(self):
        return self.stdout.decode("utf-8", errors="replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", errors="replace")

    def json(self):
        """The envelope: from stdout on success, stderr otherwise (the default JSON mode)."""
        return json.loads(self.stdout if self.status == 0 else self.stderr)


def _kill(proc):
    """Kill a run that overstayed, with anything it started (its own process group)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            proc.kill()
    try:
        proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass


def _run_tty(cmd, env, cwd, timeout, answer, prompt):
    """stdin is a pseudo-terminal; stdout and stderr stay pipes. The answer is
    typed once the prompt shows on stdout (or stderr)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, close_fds=True, start_new_session=True)
    finally:
        os.close(slave)
    out, err = bytearray(), bytearray()
    streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
    pending = None if answer is None else bytes(answer)
    deadline = time.monotonic() + timeout
    try:
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                _kill(proc)
                raise TimeoutError("timed out after %ss: %s\nstdout=%r\nstderr=%r" % (timeout, cmd, bytes(out), bytes(err)))
            fds = list(streams)
            if pending is None:
                fds.append(master)  # drain the echo so the pty never fills up
            ready, _, _ = select.select(fds, [], [], min(left, 0.1))
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    chunk = b""
                if fd == master:
                    continue
                if chunk:
                    streams[fd] += chunk
                else:
                    del streams[fd]
            if pending is not None and (prompt in out or prompt in err):
                os.write(master, pending)
                pending = None
        proc.wait(max(deadline - time.monotonic(), 0.1))
    except subprocess.TimeoutExpired:
        _kill(proc)
        raise TimeoutError("timed out after %ss: %s" % (timeout, cmd)) from None
    finally:
        proc.stdout.close()
        proc.stderr.close()
        os.close(master)
    return Result(proc.returncode, bytes(out), bytes(err))


@pytest.fixture
def run(quoll_bin, home):
    """run(*args, env=None, stdin=None, timeout=30, answer=None, prompt=b"[y/N]: ", cwd=None) -> Result

    stdin: None (a pipe that is closed at once), bytes (written to a pipe),
    'devnull' (/dev/null), or 'tty' (a pseudo-terminal; `answer` is typed once
    `prompt` appears). env defaults to home.env. A run past `timeout` seconds is
    killed and raises TimeoutError.
    """

    def _run(*args, env=None, stdin=None, timeout=30, answer=None, prompt=b"[y/N]: ", cwd=None):
        cmd = [quoll_bin] + [str(a) for a in args]
        env = home.env if env is None else env
        cwd = home.path if cwd is None else cwd
        if isinstance(stdin, str) and stdin == "tty":
            return _run_tty(cmd, env, cwd, timeout, answer, prompt)
        if isinstance(stdin, str) and stdin == "devnull":
            stdin_arg, data = subprocess.DEVNULL, None
        elif stdin is None:
            stdin_arg, data = subprocess.PIPE, b""
        elif isinstance(stdin, (bytes, bytearray)):
            stdin_arg, data = subprocess.PIPE, bytes(stdin)
        else:
            raise ValueError("stdin must be None, bytes, 'devnull' or 'tty'")
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=stdin_arg, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill(proc)
            try:
                out, err = proc.communicate(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                out, err = b"", b""
            raise TimeoutError("timed out after %ss: %s\nstdout=%r\nstderr=%r" % (timeout, cmd, out, err)) from None
        return Result(proc.returncode, out, err)

    return _run


# ----- the platform simulator ------------------------------------------------


class Headers:
    """Received headers in order, looked up case-insensitively."""

    def __init__(self, pairs):
        self.pairs = [(n, v) for n, v in pairs]

    def get(self, name, default=None):
        for n, v in self.pairs:
            if n.lower() == name.lower():
                return v
        return default

    def get_all(self, name):
        return [v for n, v in self.pairs if n.lower() == name.lower()]

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name):
        return self.get(name) is not None

    def names(self):
        return [n for n, _ in self.pairs]

    def items(self):
        return list(self.pairs)

    def __iter__(self):
        return iter(self.pairs)

    def __len__(self):
        return len(self.pairs)

    def __repr__(self):
        return "Headers(%r)" % self.pairs


class Request(dict):
    """One recorded request: a dict whose keys also read as attributes.

    method, path (raw, query included), path_only, query, headers (Headers),
    body (bytes), text (body decoded), seq, time, peer, scripted.
    """

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def json(self):
        return json.loads(self["body"])


def _to_request(raw):
    r = Request(raw)
    r["body"] = base64.b64decode(raw["body_b64"])
    r["text"] = raw["body"]
    r["headers"] = Headers(raw["headers"])
    r["path_only"], _, r["query"] = raw["path"].partition("?")
    return r


def no_proxy_opener(context=None):
    """urllib opener that ignores proxy variables: loopback calls must go direct."""
    handlers = [urllib.request.ProxyHandler({})]
    if context is not None:
        handlers.append(urllib.request.HTTPSHandler(context=context))
    return urllib.request.build_opener(*handlers)


class SimServer:
    """A sim.py process. Control calls go through its /__sim/ endpoints."""

    def __init__(self, workdir, tls_cert=None, tls_key=None, ca_file=None):
        self.api_key = API_KEY
        self.sentinel_key = SENTINEL_KEY
        self.ca_file = ca_file
        self._ssl = ssl.create_default_context(cafile=ca_file) if ca_file else None
        self._opener = no_proxy_opener(self._ssl)
        self.log_path = os.path.join(workdir, "sim.log")
        cmd = [PYTHON, str(SIM_SCRIPT), "--host", "127.0.0.1", "--port", "0",
               "--api-key", API_KEY, "--api-key", SENTINEL_KEY]
        if tls_cert:
            cmd += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        try:
            line = self._read_url_line()
        except BaseException:
            self.stop()
            raise
        self.url = line.split(" ", 1)[1]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.scheme = self.url.split(":", 1)[0]
        # The same server under another host name, for redirects to "another host".
        self.alt_url = "%s://localhost:%d" % (self.scheme, self.port)

    def _read_url_line(self):
        fd = self.proc.stdout.fileno()
        buf = b""
        deadline = time.monotonic() + SIM_START_TIMEOUT
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("simulator printed no URL line within %ss; log:\n%s" % (SIM_START_TIMEOUT, self.log_tail()))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise RuntimeError("simulator exited (status %s); log:\n%s" % (self.proc.wait(), self.log_tail()))
                buf += chunk
        line = buf.split(b"\n", 1)[0].decode()
        if not line.startswith("URL "):
            raise RuntimeError("unexpected first line from simulator: %r" % line)
        return line

    def log_tail(self, n=4000):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-n:].decode("utf-8", errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        if self.proc.stdout:
            self.proc.stdout.close()

    def _control(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(req, timeout=10) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise AssertionError("simulator control %s %s failed: %s %s" % (method, path, e.code, e.read().decode())) from None

    # ----- the API tests use -------------------------------------------------

    def reset(self):
        """Forget recordings and scripted answers; re-seed the demo data."""
        self._control("POST", "/__sim/reset")

    def script(self, *answers):
        """Queue scripted answers (dicts, see tools/platform-sim/sim.py)."""
        flat = []
        for a in answers:
            flat.extend(a if isinstance(a, list) else [a])
        self._control("POST", "/__sim/script", flat)

    def pending_scripts(self):
        return self._control("GET", "/__sim/script")

    def requests(self, path=None, method=None):
        """Recorded requests in arrival order; optionally only those whose
        path without query equals `path` and whose method equals `method`."""
        out = [_to_request(r) for r in self._control("GET", "/__sim/requests")]
        if path is not None:
            out = [r for r in out if r["path_only"] == path]
        if method is not None:
            out = [r for r in out if r["method"] == method.upper()]
        return out

    def last_request(self):
        reqs = self.requests()
        assert reqs, "the simulator received no request"
        return reqs[-1]

    def set_task(self, task_id, **fields):
        """Change a task's stored fields directly, e.g. set_task("task_0002", taskStatus=5)."""
        return self._control("POST", "/__sim/task", dict(fields, taskId=task_id))["task"]

    def api(self, method, path, body=None, key=API_KEY):
        """Call the simulator's API directly (no recording filter); returns the decoded answer."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method, headers={"X-Api-Key": key})
        try:
            with self._opener.open(req, timeout=10) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")


@pytest.fixture(scope="module")
def _sim_server(tmp_path_factory):
    server = SimServer(str(tmp_path_factory.mktemp("sim")))
    yield server
    server.stop()


@pytest.fixture
def sim(_sim_server):
    """The module's simulator, reset for this test."""
    _sim_server.reset()
    return _sim_server


@pytest.fixture
def configured(home, sim, run):
    """An environment whose current profile "e2e" points at the simulator with the test key."""
    for args in (("config", "profile", "set", "e2e", "--base-url", sim.url, "--api-key", API_KEY),
                 ("config", "profile", "use", "e2e")):
        r = run(*args)
        if r.status != 0:
            pytest.fail("setting up profile e2e failed: %r" % (r,), pytrace=False)
    return home.env


# ----- TLS ---------------------------------------------------------------------


def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))


def make_test_pki(folder):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost.
    Returns (ca_file, cert_file, key_file)."""
    if shutil.which("openssl") is None:
        raise RuntimeError("the openssl program is missing (install the openssl package)")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "7",
             "-subj", "/CN=quoll e2e test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "7", "-extfile", "server.ext", cwd=folder)
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


@pytest.fixture(scope="module")
def _tls_sim_server(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("tls"))
    ca, cert, key = make_test_pki(folder)
    server = SimServer(folder, tls_cert=cert, tls_key=key, ca_file=ca)
    yield server
    server.stop()


@pytest.fixture
def tls_sim(_tls_sim_server):
    """The simulator over HTTPS, reset for this test; .ca_file is the CA to trust
    (tests put it in SSL_CERT_FILE)."""
    _tls_sim_server.reset()
    return _tls_sim_server


# ----- keyring -----------------------------------------------------------------


def _keyring_module():
    try:
        import keyring_fixture
    except Exception as e:  # noqa: BLE001 - any failure means the keyring tests cannot run
        pytest.skip("keyring fixture unavailable: %s: %s" % (type(e).__name__, e))
    return keyring_fixture


def _start_bus(kind):
    try:
        return kind().start()
    except Exception as e:  # noqa: BLE001
        pytest.skip(str(e) or type(e).__name__)


@pytest.fixture(scope="module")
def keyring():
    """A private session bus with a real, unlocked Secret Service for this module.
    Merge .env into the test's environment: dict(home.env, **keyring.env)."""
    mod = _keyring_module()
    kr = _start_bus(mod.PrivateKeyring)
    yield kr
    kr.stop()


@pytest.fixture(scope="module")
def no_secret_service():
    """A session bus on which nobody provides the Secret Service (.env as for keyring)."""
    mod = _keyring_module()
    bus = _start_bus(mod.NoSecretServiceBus)
    yield bus
    bus.stop()


@pytest.fixture
def no_bus():
    """Environment entries pointing at a bus socket that does not exist."""
    return _keyring_module().no_bus_env()
