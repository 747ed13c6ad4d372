"""Waits handed to the client as tasks (the io.modelcontextprotocol/tasks
extension of the stateless revision): an answer at once, polled with tasks/get,
resolvable by a later server, and cancellable without touching the training."""
import base64
import hashlib
import hmac
import json
import os
import pathlib
import time

import pytest

from conftest import API_KEY, SENTINEL_KEY, SimServer
from mcp_client import McpProcess

from test_mcp import server, volatile_free  # noqa: F401  (the fixture)

TASKS = {"extensions": {"io.modelcontextprotocol/tasks": {}}}
WAIT = {"name": "task_wait", "arguments": {"task_id": "task_0002", "interval": "100ms"}}


def poll(s, task_id, until, deadline=20):
    end = time.monotonic() + deadline
    while True:
        r = s.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)["result"]
        if r["status"] in until or time.monotonic() > end:
            return r
        time.sleep(0.1)


def test_a_wait_answers_with_a_task_and_ends_with_the_blocking_calls_envelope(server, sim, run, configured):
    s = server()
    assert "io.modelcontextprotocol/tasks" in s.stateless("server/discover")["result"]["capabilities"]["extensions"]
    handle = s.stateless("tools/call", WAIT, capabilities=TASKS)["result"]
    assert handle["resultType"] == "task" and handle["status"] == "working"
    assert handle["pollIntervalMs"] > 0 and handle["taskId"]
    got = s.stateless("tasks/get", {"taskId": handle["taskId"]}, capabilities=TASKS)["result"]
    assert got["resultType"] == "complete" and got["status"] == "working" and "result" not in got
    sim.set_task("task_0002", taskStatus=5)
    done = poll(s, handle["taskId"], ("completed",))
    assert done["status"] == "completed", done
    blocking = s.stateless("tools/call", WAIT)["result"]  # no extension: the call blocks
    assert done["result"]["isError"] is blocking["isError"] is False
    assert volatile_free(done["result"]["structuredContent"]) == volatile_free(blocking["structuredContent"])
    assert done["result"]["structuredContent"]["data"]["taskStatus"] == 5


def test_a_task_resolves_after_the_server_is_restarted(server, sim):
    first = server()
    task_id = first.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    assert first.close()[0] == 0
    later = server()
    assert later.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)["result"]["status"] == "working"
    sim.set_task("task_0002", taskStatus=5)
    done = poll(later, task_id, ("completed",))
    assert done["status"] == "completed" and done["result"]["structuredContent"]["data"]["taskStatus"] == 5


def test_cancelling_the_task_ends_the_wait_not_the_training(server, sim):
    s = server()
    task_id = s.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    r = s.stateless("tasks/cancel", {"taskId": task_id}, capabilities=TASKS)
    assert r["result"]["resultType"] == "complete"
    assert poll(s, task_id, ("cancelled",))["status"] == "cancelled"
    time.sleep(0.3)
    assert sim.requests("/api/task/stop") == [] and sim.requests("/api/task/batch/stop") == []
    assert s.stateless("tasks/get", {"taskId": "quoll-wait.bm9wZQ"}, capabilities=TASKS)["error"]["code"] == -32602


def forged(call):
    return "quoll-wait." + base64.urlsafe_b64encode(json.dumps(call).encode()).decode().rstrip("=")


def test_a_handle_the_server_did_not_give_starts_nothing(server, sim, home):
    s = server()
    task_id = s.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    body, _, mac = task_id[len("quoll-wait."):].rpartition(".")
    assert body and mac
    made_up = [
        forged({"tool": "task_wait", "args": {"task_id": "task_0001", "interval": "1ms"},
                "at": "2027-01-01T00:00:00Z", "n": 1}),
        "quoll-wait." + body,  # its seal taken off
        "quoll-wait." + body + "." + mac[:-2] + ("AA" if not mac.endswith("AA") else "BB"),
        "quoll-wait." + forged({"tool": "task_wait", "args": {"task_id": "task_0001"}})[11:] + "." + mac,
    ]
    s.stateless("tasks/cancel", {"taskId": task_id}, capabilities=TASKS)
    sim.reset()
    for handle in made_up:
        r = s.stateless("tasks/get", {"taskId": handle}, capabilities=TASKS)
        assert r["error"]["code"] == -32602, (handle, r)
    time.sleep(0.3)
    assert sim.requests() == []
    # The seal's key is kept for later servers, readable by its owner alone.
    (key,) = list(pathlib.Path(home.path).rglob("mcp-wait.key"))
    assert key.stat().st_mode & 0o777 == 0o600


def test_a_cancelled_wait_stays_cancelled_in_a_later_server(server, sim):
    first = server()
    task_id = first.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    first.stateless("tasks/cancel", {"taskId": task_id}, capabilities=TASKS)
    assert first.close()[0] == 0
    sim.reset()
    later = server()
    for _ in range(2):
        assert later.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)["result"]["status"] == "cancelled"
    time.sleep(0.3)
    assert sim.requests() == []


# ----- a handle is bound to the platform it was made for ----------------------

@pytest.fixture(scope="module")
def other_sim(tmp_path_factory):
    """A second platform, seeded with the same task ids as the first."""
    other = SimServer(str(tmp_path_factory.mktemp("other-sim")))
    yield other
    other.stop()


def payload(task_id):
    body = task_id[len("quoll-wait."):].rpartition(".")[0]
    return base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))


def test_a_handle_resolves_only_for_the_profile_platform_and_key_it_was_made_for(server, sim, other_sim, run, home):
    other_sim.reset()
    for args in (("config", "profile", "set", "pb", "--base-url", other_sim.url, "--api-key", API_KEY),
                 ("config", "profile", "set", "pc", "--base-url", sim.url, "--api-key", API_KEY)):
        assert run(*args).status == 0
    first = server()
    task_id = first.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    assert first.close()[0] == 0
    # What the handle says of the key is no copy of it, nor a digest anyone could recompute.
    shown = payload(task_id) + task_id.encode()
    digest = hashlib.sha256(API_KEY.encode()).digest()
    for leak in (API_KEY.encode(), digest.hex().encode(), base64.urlsafe_b64encode(digest).rstrip(b"=")):
        assert leak not in shown
    elsewhere = [
        ("--profile", "pb"),             # another profile, on another platform
        ("--profile", "pc"),             # another profile, same platform and key
        ("--base-url", sim.alt_url),      # the same platform under another origin
        ("--api-key", SENTINEL_KEY),      # another key the platform accepts
    ]
    for args in elsewhere:
        sim.reset()
        other_sim.reset()
        later = server(*args)
        for method in ("tasks/get", "tasks/cancel"):
            r = later.stateless(method, {"taskId": task_id}, capabilities=TASKS)
            assert r.get("error", {}).get("code") == -32602, (args, method, r)
            assert r["error"]["message"] == "Invalid params: unknown taskId"
        time.sleep(0.3)
        assert sim.requests() == [] and other_sim.requests() == [], args
        assert later.close()[0] == 0
    # The key changed in the file, then put back: the handle follows the key, not its spelling.
    assert run("config", "set", "api_key", SENTINEL_KEY).status == 0
    sim.reset()
    changed = server()
    assert changed.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)["error"]["code"] == -32602
    assert changed.close()[0] == 0
    assert sim.requests() == []
    assert run("config", "set", "api_key", API_KEY).status == 0
    for args in ((), ("--api-key", API_KEY), ("--profile", "e2e", "--base-url", sim.url + "/")):
        same = server(*args)
        assert same.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)["result"]["status"] == "working", args
        assert same.close()[0] == 0


def test_a_handle_sealed_without_its_platform_is_unknown(server, sim, home):
    s = server()
    task_id = s.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    key = pathlib.Path(home.config_dir, "mcp-wait.key").read_bytes()

    def sealed(call):
        body = base64.urlsafe_b64encode(json.dumps(call, separators=(",", ":")).encode()).decode().rstrip("=")
        mac = base64.urlsafe_b64encode(hmac.new(key, body.encode(), hashlib.sha256).digest()).decode().rstrip("=")
        return "quoll-wait." + body + "." + mac

    call = json.loads(payload(task_id))
    old = {k: v for k, v in call.items() if k in ("tool", "args", "at", "n")}  # as handles were made before
    assert sealed(call) == task_id  # the test seals as the server does
    s.stateless("tasks/cancel", {"taskId": task_id}, capabilities=TASKS)  # its polls would be seen
    time.sleep(0.2)
    sim.reset()
    for handle in (sealed(old), sealed(dict(call, **{k: None for k in call if k not in old}))):
        r = s.stateless("tasks/get", {"taskId": handle}, capabilities=TASKS)
        assert r.get("error", {}).get("code") == -32602, (handle, r)
    time.sleep(0.3)
    assert sim.requests() == []


KEPT = "mcp-wait.key"


def good_key(path):
    path.write_bytes(os.urandom(32))
    path.chmod(0o600)


def test_a_key_file_that_is_not_used_is_said_once(server, home, tmp_path):
    def mode(m):
        def make(path):
            good_key(path)
            path.chmod(m)
        return make

    def sized(n):
        def make(path):
            path.write_bytes(os.urandom(n))
            path.chmod(0o600)
        return make

    def link(path):
        target = tmp_path / "elsewhere.key"
        good_key(target)
        path.symlink_to(target)

    cases = {"0644": (mode(0o644), "0644"), "0640": (mode(0o640), "0640"), "empty": (sized(0), "0 bytes"),
             "one byte": (sized(1), "1 byte"), "symlink": (link, "symbolic link")}
    for name, (make, why) in cases.items():
        path = pathlib.Path(home.config_dir, KEPT)
        if path.is_symlink() or path.exists():
            path.unlink()
        make(path)
        before = path.read_bytes()
        s = server()
        for task in ("task_0002", "task_0003"):
            h = s.stateless("tools/call", dict(WAIT, arguments=dict(WAIT["arguments"], task_id=task)),
                            capabilities=TASKS)["result"]
            assert h["resultType"] == "task"
            assert s.stateless("tasks/get", {"taskId": h["taskId"]}, capabilities=TASKS)["result"]["status"] == "working"
        status, _, err = s.close()
        assert status == 0
        lines = [l for l in err.decode().splitlines() if KEPT in l]
        assert len(lines) == 1, (name, err)
        assert lines[0].startswith("notice: ") and why in lines[0] and "restart" in lines[0], (name, lines)
        if len(before) == 32:  # a whole key the server would not use is not shown either
            for shown in (before, before.hex().encode(), base64.urlsafe_b64encode(before).rstrip(b"=")):
                assert shown not in err, name
        assert path.read_bytes() == before, name  # left as it was
    # A key the server made itself goes without a word.
    pathlib.Path(home.config_dir, KEPT).unlink()
    s = server()
    s.stateless("tools/call", WAIT, capabilities=TASKS)
    assert KEPT not in s.close()[2].decode()


def test_a_handle_follows_the_key_the_keyring_holds(quoll_bin, home, sim, keyring, run):
    env = dict(home.env, **keyring.env)
    for args in (("config", "profile", "set", "kr", "--base-url", sim.url), ("config", "profile", "use", "kr")):
        assert run(*args, env=env).status == 0

    def login(key):
        assert run("auth", "login", "--api-key", key, env=env).json()["data"]["saved_to"] == "keychain"

    def ask(task_id):
        s = McpProcess(quoll_bin, env, home.path, "mcp")
        try:
            r = s.stateless("tasks/get", {"taskId": task_id}, capabilities=TASKS)
            assert s.close()[0] == 0
            return r
        finally:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()

    login(API_KEY)
    first = McpProcess(quoll_bin, env, home.path, "mcp")
    task_id = first.stateless("tools/call", WAIT, capabilities=TASKS)["result"]["taskId"]
    assert first.close()[0] == 0
    login(SENTINEL_KEY)
    sim.reset()
    assert ask(task_id)["error"]["code"] == -32602
    assert sim.requests() == []
    login(API_KEY)
    assert ask(task_id)["result"]["status"] == "working"
