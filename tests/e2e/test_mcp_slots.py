"""One limit for everything `quoll mcp` runs: a wait handed to the client as a
task holds one of --concurrency places of the waits for as long as it polls, as a
plain call holds one of as many places of the calls while it runs. A call with no free place waits for one and is answered
once it has it; at the end of input and on a stop signal every wait ends, every
call taken is answered and the server exits. Shown by answers and by what the
simulator saw, never by time: every wait below is bounded by a generous timeout."""
import json
import signal
import time

import pytest

from test_mcp import server  # noqa: F401  (the fixture)

TASKS = {"extensions": {"io.modelcontextprotocol/tasks": {}}}
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
        "io.modelcontextprotocol/clientCapabilities": TASKS}
RUNNING = ("task_0002", "task_0003", "task_0004", "task_0005")


def wait_call(id, task, interval="100ms"):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": "task_wait", "arguments": {"task_id": task, "interval": interval},
                       "_meta": META}}


def stateless(id, method, params):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": dict(params, _meta=META)}


def until(what, check, deadline=20):
    end = time.monotonic() + deadline
    while not check():
        assert time.monotonic() < end, what
        time.sleep(0.02)


def polls(sim, task):
    return len(sim.requests("/api/task/info/" + task))


def answers(s, count, timeout=20):
    got = {}
    while len(got) < count:
        m = s.recv(timeout=timeout)
        if "id" in m:
            assert m["id"] not in got, "answered twice: %r" % m
            got[m["id"]] = m
    return got


@pytest.fixture
def running(sim):
    for task in RUNNING:
        sim.set_task(task, taskStatus=3, finishAfter=None)
    return sim


def test_a_wait_beyond_the_limit_waits_for_a_place_and_is_then_given_its_handle(server, running):
    sim = running
    sim._control("POST", "/__sim/latency", {"seconds": 0.05})
    s = server("--concurrency", "2")
    for i, task in enumerate(RUNNING[:3], 1):
        s.send(wait_call(i, task))
    first = answers(s, 2)
    assert sorted(first) == [1, 2] and all(m["result"]["resultType"] == "task" for m in first.values())
    # While both places are held the third wait sends nothing, however long the
    # first two poll.
    until("the two waits never polled", lambda: polls(sim, "task_0002") >= 4 and polls(sim, "task_0003") >= 4)
    assert polls(sim, "task_0004") == 0
    # Waits that never end hold back no plain call: it has places of its own.
    s.send({"jsonrpc": "2.0", "id": "info", "method": "tools/call",
            "params": {"name": "task_info", "arguments": {"task_id": "task_0001"}, "_meta": META}})
    info = answers(s, 1)
    assert info["info"]["result"]["structuredContent"]["data"]["taskId"] == "task_0001"
    assert polls(sim, "task_0004") == 0
    # The end of a wait, or the cancellation of its task, frees a place for the next.
    sim.set_task("task_0002", taskStatus=5)
    third = answers(s, 1)
    assert list(third) == [3] and third[3]["result"]["resultType"] == "task", third
    s.send(stateless("c", "tasks/cancel", {"taskId": first[2]["result"]["taskId"]}))
    got = answers(s, 1)
    assert got["c"]["result"]["resultType"] == "complete"
    until("the third wait never polled", lambda: polls(sim, "task_0004") >= 1)
    # Two places for the waits and two for the calls.
    assert sim._control("GET", "/__sim/stats")["max_in_flight"] <= 4
    s.send(stateless("g", "tasks/get", {"taskId": first[1]["result"]["taskId"]}))
    done = answers(s, 1)["g"]["result"]
    assert done["status"] == "completed" and done["result"]["structuredContent"]["data"]["taskStatus"] == 5


@pytest.mark.parametrize("calls,limit", [(5, 4), (3, 2), (12, 2)])
def test_at_the_end_of_input_every_wait_ends_and_every_call_is_answered(server, running, calls, limit):
    sim = running
    sim._control("POST", "/__sim/latency", {"seconds": 0.2})
    s = server("--concurrency", str(limit))
    s.send_raw(b"".join(json.dumps(wait_call(i, RUNNING[i % len(RUNNING)], "1s")).encode() + b"\n"
                        for i in range(1, calls + 1)))
    status, rest, err = s.close(timeout=30)
    assert status == 0, err
    got = {}
    for line in rest.splitlines():
        m = json.loads(line)
        if "id" in m:
            assert m["id"] not in got, "answered twice: %r" % m
            got[m["id"]] = m
    # Each wait gets its handle, those that never had a place too: they start
    # nothing here, and a later server resolves them as it resolves the others.
    assert sorted(got) == list(range(1, calls + 1))
    assert all(m["result"]["resultType"] == "task" for m in got.values()), got
    seen = len(sim.requests())
    time.sleep(1.5)
    assert len(sim.requests()) == seen
    assert sim._control("GET", "/__sim/stats")["max_in_flight"] <= limit
    later = server()
    later.send(stateless("g", "tasks/get", {"taskId": got[calls]["result"]["taskId"]}))
    assert answers(later, 1)["g"]["result"]["status"] == "working"
    until("the resumed wait never polled", lambda: polls(sim, RUNNING[calls % len(RUNNING)]) >= 1)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_after_the_end_of_input_still_ends_the_server(server, running, sig):
    sim = running
    sim.script({"path": "/api/task/info/task_0001", "hold": True})
    # One place for the waits, one for the calls: the second wait has none.
    s = server("--concurrency", "1")
    s.send(wait_call(1, "task_0002"))
    assert answers(s, 1)[1]["result"]["resultType"] == "task"
    s.send({"jsonrpc": "2.0", "id": "held", "method": "tools/call",
            "params": {"name": "task_info", "arguments": {"task_id": "task_0001"}, "_meta": META}})
    s.send(wait_call(3, "task_0003"))
    until("the held call never reached the simulator", lambda: polls(sim, "task_0001") == 1)
    # The end of input ends the wait, and the wait with no place gets its handle
    # without being started; the held call would still be answered...
    s.proc.stdin.close()
    s.proc.stdin = None
    early = answers(s, 1)
    assert list(early) == [3] and early[3]["result"]["resultType"] == "task", early
    assert polls(sim, "task_0003") == 0
    # ...but a stop signal comes first: the server does not wait for it.
    s.proc.send_signal(sig)
    assert s.proc.wait(timeout=30) == 0
    rest = s._buf + s.proc.stdout.read()
    got = [json.loads(line) for line in rest.splitlines()]
    assert [m["id"] for m in got if "id" in m] == ["held"], got
    assert "did not finish" in got[-1]["error"]["message"]
    sim._control("POST", "/__sim/release")
    seen = len(sim.requests())
    time.sleep(1.5)
    assert len(sim.requests()) == seen


def test_a_resumed_handle_waits_for_a_place_too(server, running):
    sim = running
    first = server("--concurrency", "3")
    handles = []
    for i, task in enumerate(RUNNING[:3], 1):
        first.send(wait_call(i, task))
        handles.append(answers(first, 1)[i]["result"]["taskId"])
    assert first.close()[0] == 0
    sim.reset()
    for task in RUNNING:
        sim.set_task(task, taskStatus=3, finishAfter=None)
    later = server("--concurrency", "1")
    for name, handle in zip("abc", handles):
        later.send(stateless(name, "tasks/get", {"taskId": handle}))
        assert answers(later, 1)[name]["result"]["status"] == "working"
    until("the first resumed wait never polled", lambda: polls(sim, "task_0002") >= 4)
    assert polls(sim, "task_0003") == polls(sim, "task_0004") == 0
    # A wait cancelled while it waits for its place gives up its turn: the one
    # behind it starts when the first ends.
    later.send(stateless("x", "tasks/cancel", {"taskId": handles[1]}))
    assert answers(later, 1)["x"]["result"]["resultType"] == "complete"
    sim.set_task("task_0002", taskStatus=5)
    until("the third resumed wait never started", lambda: polls(sim, "task_0004") >= 1)
    assert polls(sim, "task_0003") == 0
    for name, want in (("a", "completed"), ("b", "cancelled"), ("c", "working")):
        later.send(stateless(name, "tasks/get", {"taskId": handles["abc".index(name)]}))
        assert answers(later, 1)[name]["result"]["status"] == want


def test_a_wait_cancelled_while_it_waits_for_its_place_is_never_started_nor_answered(server, running):
    sim = running
    s = server("--concurrency", "1")
    s.send(wait_call(1, "task_0002"))
    handle = answers(s, 1)[1]["result"]["taskId"]
    s.send(wait_call(2, "task_0003"))
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2}})
    s.send(wait_call(3, "task_0004"))
    s.send(stateless("x", "tasks/cancel", {"taskId": handle}))
    # Answers come in the order the calls get their place: had the cancelled
    # wait kept its turn, it would be answered before the third.
    got = answers(s, 2)
    assert set(got) == {"x", 3} and got[3]["result"]["resultType"] == "task", got
    until("the third wait never polled", lambda: polls(sim, "task_0004") >= 1)
    assert polls(sim, "task_0003") == 0
