"""A small MCP client on the standard library: one JSON-RPC message per line on
the server's stdin and stdout. Independent of the protocol SDK used by the
tests in tests/mcp, so the two check each other."""
import json
import os
import select
import subprocess
import time

STATELESS = "2026-07-28"


class McpProcess:
    def __init__(self, quoll_bin, env, cwd, *args):
        self.proc = subprocess.Popen([quoll_bin, *args], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._buf = b""
        self._next_id = 0

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.send_raw(json.dumps(message).encode() + b"\n")

    def recv(self, timeout=20):
        """The next message the server wrote, decoded; fails on a line that is not JSON."""
        return json.loads(self.recv_line(timeout))

    def recv_line(self, timeout=20):
        """The next line the server wrote, as its bytes (without the line feed)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the server; buffered %r" % self._buf[:200])
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise EOFError("server closed its output; buffered %r" % self._buf[:200])
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def request(self, method, params=None, id=None):
        if id is None:
            self._next_id += 1
            id = self._next_id
        msg = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.recv()

    def initialize(self, version="2025-06-18"):
        r = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                        "clientInfo": {"name": "stdlib-client", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return r

    def stateless(self, method, params=None, id=None, capabilities=None, version=STATELESS):
        """A request of the revision without a handshake: version and capabilities in _meta."""
        params = dict(params or {})
        params["_meta"] = dict(params.get("_meta", {}), **{
            "io.modelcontextprotocol/protocolVersion": version,
            "io.modelcontextprotocol/clientCapabilities": capabilities or {},
            "io.modelcontextprotocol/clientInfo": {"name": "stdlib-client", "version": "1"}})
        return self.request(method, params, id=id)

    def call(self, name, arguments=None, id=None):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        return self.request("tools/call", params, id=id)

    def close(self, timeout=20):
        """Closes stdin and returns (exit status, the rest of stdout, stderr)."""
        self.proc.stdin.close()
        self.proc.stdin = None  # communicate() would flush it
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise
        return self.proc.returncode, self._buf + out, err
