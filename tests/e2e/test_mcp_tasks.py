"""Waits handed to the client as tasks (the io.modelcontextprotocol/tasks
extension of the stateless revision): an answer at once, polled with tasks/get,
resolvable by a later server, and cancellable without touching the training."""
import base64
import json
import pathlib
import time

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


def test_waits_in_progress_are_bounded(server, sim):
    s = server("--concurrency", "2")
    handles = [s.stateless("tools/call", dict(WAIT, arguments=dict(WAIT["arguments"], task_id="task_000%d" % i)),
                           capabilities=TASKS)["result"] for i in (2, 3)]
    assert all(h["status"] == "working" for h in handles)
    # A third wait while two are in progress is answered as the blocking call answers.
    sim.set_task("task_0001", taskStatus=5)
    third = s.stateless("tools/call", dict(WAIT, arguments=dict(WAIT["arguments"], task_id="task_0001")),
                        capabilities=TASKS)["result"]
    assert third.get("resultType") != "task" and third["structuredContent"]["data"]["taskStatus"] == 5
    # A handle of an earlier server is not started beyond the bound either.
    later = server("--concurrency", "1")
    later.stateless("tasks/get", {"taskId": handles[0]["taskId"]}, capabilities=TASKS)
    r = later.stateless("tasks/get", {"taskId": handles[1]["taskId"]}, capabilities=TASKS)
    assert r["error"]["code"] == -32603 and "waits" in r["error"]["message"]
