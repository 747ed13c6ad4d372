"""A private session bus with a real Secret Service (gnome-keyring) for tests.

    with PrivateKeyring() as kr:
        subprocess.run([...], env={**os.environ, **kr.env})
        kr.lock()                 # the login collection becomes locked
        kr.entries("prod")        # items stored for profile "prod"
        kr.key("prod")            # the stored secret as text, or None

Also: NoSecretServiceBus (a bus on which nobody owns org.freedesktop.secrets) and
no_bus_env() (an address whose socket does not exist).

Every daemon runs in the foreground as our own child with HOME and every XDG
directory inside a temporary directory, and DISPLAY/WAYLAND_DISPLAY removed so an
unlock prompt is dismissed at once instead of opening a window. Stop kills both by
PID (TERM, then KILL) and removes the directory. Only the standard library and the
dbus-daemon, dbus-send and gnome-keyring-daemon programs are used.
"""

import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
LOGIN = "/org/freedesktop/secrets/collection/login"
SERVICE_NAME = "velmora-cli"

START_TIMEOUT = 10.0  # seconds for a daemon to come up; it normally takes ~0.1 s
STOP_TIMEOUT = 2.0  # seconds between TERM and KILL


class KeyringUnavailable(RuntimeError):
    """The bus or the keyring could not be started; the message says why."""


def no_bus_env():
    """An environment entry that points at a bus socket that does not exist.

    Unsetting DBUS_SESSION_BUS_ADDRESS is not enough: the per-user socket under
    /run/user may exist on a desktop.
    """
    path = os.path.join(tempfile.gettempdir(), "quoll-no-bus-%d-%d" % (os.getpid(), time.monotonic_ns()), "bus")
    return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + path}


def _daemon_env(tmp, address=None):
    home = os.path.join(tmp, "home")
    # A GNOME_KEYRING_CONTROL inherited from a desktop would make the new daemon hand
    # its work to the running one and exit.
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS") and not k.startswith("GNOME_KEYRING_")}
    env.update(
        HOME=home,
        XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_STATE_HOME=os.path.join(home, ".local", "state"),
    )
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    return env


def _program(name):
    path = shutil.which(name)
    if path is None:
        raise KeyringUnavailable("%s not found (install the dbus and gnome-keyring packages)" % name)
    return path


def _stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(STOP_TIMEOUT)


class _PrivateBus:
    """A dbus-daemon of our own on a socket inside a temporary directory."""

    def __init__(self):
        self.tmp = None
        self.address = None
        self._bus = None
        self._procs = []

    @property
    def env(self):
        """Entries to merge into the environment of the program under test."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="quoll-keyring-")
        try:
            for d in ("home/.local/share", "home/.config", "home/.cache", "run"):
                os.makedirs(os.path.join(self.tmp, d), exist_ok=True)
            os.chmod(os.path.join(self.tmp, "run"), 0o700)
            self._start_bus()
            self._start_services()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        # Services first, so none of them sees the bus vanish while still working.
        for proc in reversed(self._procs):
            _stop_process(proc)
        self._procs = []
        if self.tmp is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def _bus_args(self):
        return ["--session"]

    def _start_services(self):
        pass

    def _start_bus(self):
        rfd, wfd = os.pipe()
        try:
            proc = subprocess.Popen(
                [_program("dbus-daemon"), *self._bus_args(), "--nofork", "--nopidfile",
                 "--address=unix:path=" + os.path.join(self.tmp, "run", "bus"), "--print-address=%d" % wfd],
                env=_daemon_env(self.tmp), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.tmp, "dbus-daemon.log"), "wb"), pass_fds=(wfd,))
        finally:
            os.close(wfd)
        self._procs.append(proc)
        line = b""
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([rfd], [], [], left)[0]:
                    raise KeyringUnavailable("dbus-daemon printed no address within %.0fs%s" % (START_TIMEOUT, self._log_tail("dbus-daemon.log")))
                chunk = os.read(rfd, 4096)
                if not chunk:
                    raise KeyringUnavailable("dbus-daemon exited at start%s" % self._log_tail("dbus-daemon.log"))
                line += chunk
        finally:
            os.close(rfd)
        self.address = line.decode().splitlines()[0].strip()

    def _log_tail(self, name):
        try:
            with open(os.path.join(self.tmp, name), "rb") as f:
                text = f.read()[-2000:].decode(errors="replace").strip()
        except OSError:
            return ""
        return (": " + text) if text else ""

    def dbus_send(self, dest, path, method, *args, timeout=5.0):
        """Runs dbus-send on this bus and returns its printed reply."""
        r = subprocess.run(
            [_program("dbus-send"), "--session", "--print-reply", "--reply-timeout=%d" % int(timeout * 1000),
             "--dest=" + dest, path, method, *args],
            env={**os.environ, **self.env}, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=timeout + 5)
        if r.returncode != 0:
            raise RuntimeError("dbus-send %s failed: %s" % (method, r.stderr.strip()))
        return r.stdout


class NoSecretServiceBus(_PrivateBus):
    """A session bus with no service directories: org.freedesktop.secrets is
    owned by nobody and cannot be activated."""

    CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def _bus_args(self):
        path = os.path.join(self.tmp, "bus.conf")
        with open(path, "w") as f:
            f.write(self.CONFIG)
        # --address given on the command line replaces the <listen> element.
        return ["--config-file=" + path]


class PrivateKeyring(_PrivateBus):
    """A private session bus with gnome-keyring's Secret Service, its login
    collection created with `password` and unlocked."""

    def __init__(self, password="test-password"):
        super().__init__()
        self.password = password

    def _start_services(self):
        log = open(os.path.join(self.tmp, "gnome-keyring.log"), "wb")
        proc = subprocess.Popen(
            [_program("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"],
            env=_daemon_env(self.tmp, self.address), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self._procs.append(proc)
        proc.stdin.write(self.password.encode())
        proc.stdin.close()
        self._wait_ready(proc)

    def _wait_ready(self, proc):
        # NameHasOwner first: asking org.freedesktop.secrets directly could
        # D-Bus-activate a second keyring that has no login collection.
        deadline = time.monotonic() + START_TIMEOUT
        last = ""
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise KeyringUnavailable("gnome-keyring-daemon exited with status %d%s" % (proc.returncode, self._log_tail("gnome-keyring.log")))
            try:
                owned = self.dbus_send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner", "string:" + SECRETS, timeout=1.0)
                if "boolean true" in owned:
                    locked = self.dbus_send(SECRETS, LOGIN, "org.freedesktop.DBus.Properties.Get",
                                            "string:org.freedesktop.Secret.Collection", "string:Locked", timeout=1.0)
                    if "boolean false" in locked:
                        return
                    last = "login collection still locked"
                else:
                    last = "org.freedesktop.secrets not owned yet"
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                last = str(e)
            time.sleep(0.02)
        raise KeyringUnavailable("gnome-keyring not ready within %.0fs (%s)%s" % (START_TIMEOUT, last, self._log_tail("gnome-keyring.log")))

    def lock(self):
        """Locks the login collection; unlocking it then needs a prompt, which a
        headless keyring dismisses."""
        self.dbus_send(SECRETS, SERVICE_PATH, "org.freedesktop.Secret.Service.Lock", "array:objpath:" + LOGIN)

    # Inspection and seeding go through a small client of our own because a
    # transfer session lives only as long as the connection that opened it.

    def items(self):
        """Every item of the login collection: dicts with path, label, attributes."""
        with _Client(self.address) as c:
            paths = c.get_property(LOGIN, "org.freedesktop.Secret.Collection", "Items")
            return [{"path": p,
                     "label": c.get_property(p, "org.freedesktop.Secret.Item", "Label"),
                     "attributes": c.get_property(p, "org.freedesktop.Secret.Item", "Attributes")}
                    for p in paths]

    def entries(self, profile):
        """The items that hold the key of `profile` (found by its two attributes)."""
        want = {"service": SERVICE_NAME, "username": "profile:" + profile}
        return [i for i in self.items() if all(i["attributes"].get(k) == v for k, v in want.items())]

    def secret(self, item_path):
        """The secret bytes of one item."""
        with _Client(self.address) as c:
            _, session = c.call(SECRETS, SERVICE_PATH, "org.freedesktop.Secret.Service", "OpenSession",
                                "sv", ["plain", ("s", "")])
            (secret,) = c.call(SECRETS, item_path, "org.freedesktop.Secret.Item", "GetSecret", "o", [session])
            return secret[2]

    def key(self, profile):
        """The key stored for `profile` as text, or None; fails if there are several."""
        found = self.entries(profile)
        if not found:
            return None
        if len(found) > 1:
            raise AssertionError("%d keyring entries for profile %r" % (len(found), profile))
        return self.secret(found[0]["path"]).decode()

    def store(self, profile, key, extra_attributes=None):
        """Writes an entry the way another client would, optionally with more
        attributes than the two the program sets (other clients add a schema)."""
        account = "profile:" + profile
        attributes = {"service": SERVICE_NAME, "username": account, **(extra_attributes or {})}
        props = [("org.freedesktop.Secret.Item.Attributes", ("a{ss}", attributes)),
                 ("org.freedesktop.Secret.Item.Label", ("s", "Password for '%s' on '%s'" % (account, SERVICE_NAME)))]
        with _Client(self.address) as c:
            _, session = c.call(SECRETS, SERVICE_PATH, "org.freedesktop.Secret.Service", "OpenSession",
                                "sv", ["plain", ("s", "")])
            item, prompt = c.call(SECRETS, LOGIN, "org.freedesktop.Secret.Collection", "CreateItem",
                                  "a{sv}(oayays)b", [props, (session, b"", key.encode(), "text/plain; charset=utf8"), True])
            if prompt != "/":
                raise RuntimeError("storing a key needs a prompt: is the collection locked?")
            return item


# --- a minimal D-Bus client (method calls only) -----------------------------

_ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4,
          "s": 4, "o": 4, "g": 1, "a": 4, "(": 8, "{": 8, "v": 1}
_FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q", "d": "d", "h": "I"}


def _type_end(sig, i):
    c = sig[i]
    if c == "a":
        return _type_end(sig, i + 1)
    if c in "({":
        depth = 0
        for k in range(i, len(sig)):
            depth += sig[k] in "({"
            depth -= sig[k] in ")}"
            if depth == 0:
                return k + 1
        raise ValueError("bad signature " + sig)
    return i + 1


def _split(sig):
    out, i = [], 0
    while i < len(sig):
        j = _type_end(sig, i)
        out.append(sig[i:j])
        i = j
    return out


class _Writer:
    def __init__(self):
        self.buf = bytearray()

    def pad(self, n):
        self.buf += b"\0" * (-len(self.buf) % n)

    def put(self, t, v):
        c = t[0]
        if c in _FIXED:
            self.pad(_ALIGN[c])
            self.buf += struct.pack("<" + _FIXED[c], int(v) if c == "b" else v)
        elif c in "so":
            b = v.encode()
            self.pad(4)
            self.buf += struct.pack("<I", len(b)) + b + b"\0"
        elif c == "g":
            b = v.encode()
            self.buf += bytes([len(b)]) + b + b"\0"
        elif c == "v":
            self.put("g", v[0])
            self.put(v[0], v[1])
        elif c == "a":
            self.pad(4)
            at = len(self.buf)
            self.buf += b"\0\0\0\0"
            elem = t[1:]
            self.pad(_ALIGN[elem[0]])
            start = len(self.buf)
            if elem == "y":
                self.buf += bytes(v)
            elif elem[0] == "{":
                kt, vt = _split(elem[1:-1])
                for k, x in (v.items() if isinstance(v, dict) else v):
                    self.pad(8)
                    self.put(kt, k)
                    self.put(vt, x)
            else:
                for x in v:
                    self.put(elem, x)
            struct.pack_into("<I", self.buf, at, len(self.buf) - start)
        elif c == "(":
            self.pad(8)
            for st, x in zip(_split(t[1:-1]), v):
                self.put(st, x)
        else:
            raise ValueError("cannot write type " + t)


class _Reader:
    def __init__(self, buf):
        self.buf, self.pos = buf, 0

    def pad(self, n):
        self.pos += -self.pos % n

    def get(self, t):
        c = t[0]
        if c in _FIXED:
            self.pad(_ALIGN[c])
            (v,) = struct.unpack_from("<" + _FIXED[c], self.buf, self.pos)
            self.pos += struct.calcsize("<" + _FIXED[c])
            return bool(v) if c == "b" else v
        if c in "so":
            self.pad(4)
            (n,) = struct.unpack_from("<I", self.buf, self.pos)
            v = self.buf[self.pos + 4:self.pos + 4 + n].decode()
            self.pos += 5 + n
            return v
        if c == "g":
            n = self.buf[self.pos]
            v = self.buf[self.pos + 1:self.pos + 1 + n].decode()
            self.pos += 2 + n
            return v
        if c == "v":
            return self.get(self.get("g"))
        if c == "a":
            self.pad(4)
            (n,) = struct.unpack_from("<I", self.buf, self.pos)
            self.pos += 4
            elem = t[1:]
            self.pad(_ALIGN[elem[0]])
            end = self.pos + n
            if elem == "y":
                self.pos = end
                return bytes(self.buf[end - n:end])
            out = []
            while self.pos < end:
                out.append(self.get(elem))
            return dict(out) if elem[0] == "{" else out
        if c in "({":
            self.pad(8)
            return tuple(self.get(st) for st in _split(t[1:-1]))
        raise ValueError("cannot read type " + t)


class _Client:
    def __init__(self, address, timeout=5.0):
        path = None
        for part in address.split(";")[0].split(":", 1)[1].split(","):
            k, _, v = part.partition("=")
            if k == "path":
                path = v
            elif k == "abstract":
                path = "\0" + v
        if path is None:
            raise ValueError("unsupported bus address " + address)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.serial = 0
        self.rbuf = b""
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        if not self._line().startswith(b"OK "):
            raise RuntimeError("bus refused authentication")
        self.sock.sendall(b"BEGIN\r\n")
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.rbuf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("bus closed the connection")
            self.rbuf += chunk
        line, _, self.rbuf = self.rbuf.partition(b"\r\n")
        return line

    def _read(self, n):
        while len(self.rbuf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("bus closed the connection")
            self.rbuf += chunk
        data, self.rbuf = self.rbuf[:n], self.rbuf[n:]
        return data

    def call(self, dest, path, iface, member, sig="", args=()):
        self.serial += 1
        body = _Writer()
        for t, v in zip(_split(sig), args):
            body.put(t, v)
        fields = [(1, ("o", path)), (2, ("s", iface)), (3, ("s", member)), (6, ("s", dest))]
        if sig:
            fields.append((8, ("g", sig)))
        head = _Writer()
        head.buf += struct.pack("<cBBBII", b"l", 1, 0, 1, len(body.buf), self.serial)
        head.put("a(yv)", fields)
        head.pad(8)
        self.sock.sendall(bytes(head.buf) + bytes(body.buf))
        while True:
            fixed = self._read(16)
            _, mtype, _, _, body_len, _, fields_len = struct.unpack("<cBBBIII", fixed)
            rest = self._read(fields_len + (-(16 + fields_len) % 8) + body_len)
            msg = fixed + rest
            r = _Reader(msg)
            r.pos = 12
            hdr = dict(r.get("a(yv)"))
            r.pad(8)
            if mtype not in (2, 3) or hdr.get(5) != self.serial:
                continue  # signals and other traffic
            values = [r.get(t) for t in _split(hdr.get(8, ""))]
            if mtype == 3:
                raise RuntimeError("%s: %s" % (hdr.get(4), values[0] if values else ""))
            return values

    def get_property(self, path, iface, name):
        (v,) = self.call(SECRETS, path, "org.freedesktop.DBus.Properties", "Get", "ss", [iface, name])
        return v
