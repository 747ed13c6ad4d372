"""`quoll mcp` running calls side by side and ending the ones a client cancels,
through the plain line client (the raw lines show what is and is not answered)
and through the protocol SDK's client. Overlap and cancellation are shown by
order, never by time: a call whose request the simulator holds blocks nothing
but itself, and with --concurrency 1 a later call is answered only once the
cancelled one has ended."""
import json
import time

import pytest

from mcp_client import McpProcess
from test_mcp import server  # noqa: F401  (fixture)
from test_mcp_sdk import drive, node  # noqa: F401  (fixtures)


def wait_for_request(sim, path, count=1):
    deadline = time.monotonic() + 20
    while len(sim.requests(path)) < count:
        assert time.monotonic() < deadline, "no request for %s reached the simulator" % path
        time.sleep(0.02)
    return sim.requests(path)


def abandoned(sim, path):
    """Whether the simulator saw the client leave while it held the answer to path
    (it looks every few milliseconds, so a moment is allowed for it)."""
    deadline = time.monotonic() + 5
    while True:
        (req,) = sim.requests(path)
        if req.get("abandoned") or time.monotonic() > deadline:
            return req.get("abandoned", False)
        time.sleep(0.02)


def call_message(id, name, arguments):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def cancel_message(request_id):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled",
            "params": {"requestId": request_id, "reason": "enough"}}


def test_calls_beyond_the_concurrency_overlap_and_are_answered_by_id(server, sim):
    sim.script({"path": "/api/task/info/task_0001", "hold": True})
    s = server("--concurrency", "2")
    s.initialize()
    s.send(call_message("held", "task_info", {"task_id": "task_0001"}))
    wait_for_request(sim, "/api/task/info/task_0001")
    # The id of a call in flight cannot be reused until it is answered.
    dup = s.request("tools/call", {"name": "task_info", "arguments": {"task_id": "task_0002"}}, id="held")
    assert dup["id"] == "held" and dup["error"]["code"] == -32600 and "already used" in dup["error"]["message"]
    # Five more calls, one of them failing, all run on the second worker while
    # the first is held; each answer carries its own id and its own task.
    wanted = {1: "task_0002", 2: "task_0003", 3: "none", 4: "task_0004", 5: "task_0002"}
    for id, task in wanted.items():
        s.send(call_message(id, "task_info", {"task_id": task}))
    got = {}
    for _ in wanted:
        m = s.recv()
        got[m["id"]] = m["result"]
    assert set(got) == set(wanted)
    for id, task in wanted.items():
        env = got[id]["structuredContent"]
        if task == "none":
            assert got[id]["isError"] is True and got[id]["_meta"]["exitStatus"] == 3
        else:
            assert env["success"] is True and env["data"]["taskId"] == task
    sim._control("POST", "/__sim/release")
    held = s.recv()
    assert held["id"] == "held" and held["result"]["structuredContent"]["data"]["taskId"] == "task_0001"
    status, rest, err = s.close()
    assert status == 0 and rest == b"", err
    assert sim._control("GET", "/__sim/stats")["max_in_flight"] <= 2


def test_a_cancelled_running_call_ends_and_gets_no_answer(server, sim):
    # One worker: the next call is answered only once the cancelled one is gone.
    sim.script({"path": "/api/task/info/task_0002", "hold": True})
    s = server("--concurrency", "1")
    s.initialize()
    s.send(call_message(7, "task_wait", {"task_id": "task_0002", "interval": "1h"}))
    wait_for_request(sim, "/api/task/info/task_0002")
    s.send(cancel_message(7))
    s.send(cancel_message(7))        # twice: nothing more happens
    s.send(cancel_message(404))      # an id that names no call
    s.send(cancel_message("7"))      # the string "7" is another id
    nxt = s.call("task_info", {"task_id": "task_0001"}, id=8)
    assert nxt["id"] == 8 and nxt["result"]["isError"] is False
    s.send(cancel_message(8))        # after its answer: changes nothing
    assert s.request("ping", id=9) == {"jsonrpc": "2.0", "id": 9, "result": {}}
    # The held request was abandoned by quoll, not answered by the simulator.
    assert abandoned(sim, "/api/task/info/task_0002") is True
    status, rest, err = s.close()
    assert status == 0, err
    assert all(json.loads(line).get("id") != 7 for line in rest.splitlines())
    assert b"cancel" not in err and b"AddressSanitizer" not in err


def test_a_cancelled_wait_ends_in_its_pause(server, sim):
    s = server("--concurrency", "1")
    s.initialize()
    s.send(call_message("w", "task_wait", {"task_id": "task_0002", "interval": "1h"}))
    wait_for_request(sim, "/api/task/info/task_0002")
    s.send(cancel_message("w"))
    nxt = s.call("task_info", {"task_id": "task_0001"}, id="after")
    assert nxt["id"] == "after" and nxt["result"]["isError"] is False
    status, rest, err = s.close()
    assert status == 0 and rest == b"", err
    assert len(sim.requests("/api/task/info/task_0002")) == 1


def test_sdk_a_second_call_is_answered_while_the_first_is_held(drive, sim):
    sim.script({"path": "/api/task/info/task_0001", "hold": True})
    out = drive({"do": "overlap", "sim": sim.url,
                 "held": ["task_info", {"task_id": "task_0001"}], "holdPath": "/api/task/info/task_0001",
                 "other": ["task_info", {"task_id": "task_0002"}]})
    step = out["steps"][0]
    assert step["order"] == ["other", "held"]
    assert step["held"]["structuredContent"]["data"]["taskId"] == "task_0001"
    assert step["other"]["structuredContent"]["data"]["taskId"] == "task_0002"


@pytest.mark.parametrize("held", [True, False], ids=["mid-request", "in-its-pause"])
def test_sdk_cancels_a_running_wait(drive, sim, held):
    if held:
        sim.script({"path": "/api/task/info/task_0002", "hold": True})
    out = drive({"do": "cancelRunning", "sim": sim.url,
                 "call": ["task_wait", {"task_id": "task_0002", "interval": "1h"}],
                 "waitPath": "/api/task/info/task_0002",
                 "after": ["task_info", {"task_id": "task_0001"}]},
                args=["--concurrency", "1"])
    step = out["steps"][0]
    assert step["rejected"] is True
    assert step["after"]["isError"] is False and step["after"]["structuredContent"]["data"]["taskId"] == "task_0001"
    if held:
        assert abandoned(sim, "/api/task/info/task_0002") is True
    else:
        (req,) = sim.requests("/api/task/info/task_0002")
        assert "abandoned" not in req


def test_calls_read_a_keyring_key_side_by_side_and_after_the_first_budget(quoll_bin, home, sim, keyring, run):
    """Each call is an invocation of its own for the keyring too: calls that read
    the key at once take turns on the bus, and a call made after the first one's
    time budget (3 s) would have run out still reads it."""
    env = dict(home.env, **keyring.env)
    assert run("config", "profile", "set", "kr", "--base-url", sim.url, env=env).status == 0
    assert run("config", "profile", "use", "kr", env=env).status == 0
    assert run("auth", "login", "--api-key", sim.api_key, env=env).json()["data"]["saved_to"] == "keychain"
    s = McpProcess(quoll_bin, env, home.path, "--concurrency", "4", "mcp")
    try:
        s.initialize()
        started = time.monotonic()
        for i in range(8):
            s.send(call_message(i, "task_info", {"task_id": "task_0001"}))
        answers = [s.recv() for _ in range(8)]
        assert sorted(a["id"] for a in answers) == list(range(8))
        assert all(a["result"]["_meta"]["exitStatus"] == 0 for a in answers), answers
        time.sleep(max(0.0, started + 3.5 - time.monotonic()))
        late = s.call("task_info", {"task_id": "task_0001"}, id="late")
        assert late["result"]["_meta"]["exitStatus"] == 0, late
        status, rest, err = s.close()
        assert status == 0 and rest == b"", err
    finally:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
    assert all(r.headers["X-Api-Key"] == sim.api_key for r in sim.requests("/api/task/info/task_0001"))
