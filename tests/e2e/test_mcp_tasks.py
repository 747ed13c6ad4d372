"""Waits handed to the client as tasks (the io.modelcontextprotocol/tasks
extension of the stateless revision): an answer at once, polled with tasks/get,
resolvable by a later server, and cancellable without touching the training."""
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
