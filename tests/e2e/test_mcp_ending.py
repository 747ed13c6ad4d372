"""How `quoll mcp` ends the polls in flight: at the end of its input a poll still
makes its first round (a task already there answers, a dry run answers its
preview) and ends at its next pause; on a stop signal it ends at once. Either way
the answer names what ended it, never a signal nobody sent."""
import json
import signal

import pytest

from test_mcp import server  # noqa: F401  (the fixture)
from test_mcp_slots import until


def call(id, name, arguments):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def answers_of(rest):
    got = {}
    for line in rest.splitlines():
        m = json.loads(line)
        if "id" in m:
            assert m["id"] not in got, "answered twice: %r" % m
            got[m["id"]] = m
    return got


def test_at_the_end_of_input_a_poll_that_needs_no_waiting_still_answers(server, sim):
    sim.set_task("task_0002", taskStatus=5)
    sim.set_task("task_0003", taskStatus=3, finishAfter=None)
    s = server()
    s.initialize()
    # All sent at once and the input closed behind them: no call had begun.
    s.send_raw(b"".join(json.dumps(m).encode() + b"\n" for m in [
        call(1, "task_wait", {"task_id": "task_0002", "interval": "1h"}),
        call(2, "task_wait", {"task_id": "task_0002", "dry_run": True}),
        call(3, "task_logs", {"task_id": "task_0003", "follow": True, "dry_run": True}),
        call(4, "task_logs", {"task_id": "task_0003", "follow": True, "interval": "1h"}),
    ]))
    status, rest, err = s.close(timeout=30)
    assert status == 0, err
    got = answers_of(rest)
    assert sorted(got) == [1, 2, 3, 4]
    done = got[1]["result"]["structuredContent"]
    assert done["success"] is True and done["data"]["taskStatus"] == 5, done
    assert got[1]["result"]["_meta"]["exitStatus"] == 0
    for id in (2, 3):
        assert got[id]["result"]["_meta"]["exitStatus"] == 10, got[id]
        assert got[id]["result"]["structuredContent"]["error"] is None, got[id]
    # The follow's first round is its answer.
    logs = got[4]["result"]["structuredContent"]
    assert logs["success"] is True and logs["data"] is not None, logs
    assert "SIGTERM" not in rest.decode()
    assert len(sim.requests("/api/task/info/task_0002")) == 1


def test_at_the_end_of_input_a_wait_in_its_pause_says_the_input_ended(server, sim):
    sim.set_task("task_0003", taskStatus=3, finishAfter=None)
    s = server()
    s.initialize()
    s.send(call(1, "task_wait", {"task_id": "task_0003", "interval": "1h"}))
    until("the wait never polled", lambda: len(sim.requests("/api/task/info/task_0003")) >= 1)
    status, rest, err = s.close(timeout=30)
    assert status == 0, err
    r = answers_of(rest)[1]["result"]
    env = r["structuredContent"]
    assert r["isError"] is True and env["error"]["code"] == "INTERRUPTED", env
    assert env["error"]["message"] == ("the wait for task task_0003 was interrupted by the end of "
                                       "the server's input before it reached done")
    assert env["data"]["taskStatus"] == 3
    # The host's way to end a server, as SIGTERM would end the command.
    assert r["_meta"]["exitStatus"] == 143
    assert len(sim.requests("/api/task/info/task_0003")) == 1


@pytest.mark.parametrize("sig,name,code", [(signal.SIGINT, "SIGINT", 130),
                                           (signal.SIGTERM, "SIGTERM", 143),
                                           (signal.SIGHUP, "SIGHUP", 129)])
def test_a_stop_signal_ends_the_polls_naming_itself(server, sim, sig, name, code):
    sim.set_task("task_0003", taskStatus=3, finishAfter=None)
    s = server()
    s.initialize()
    s.send(call(1, "task_wait", {"task_id": "task_0003", "interval": "1h"}))
    s.send(call(2, "task_logs", {"task_id": "task_0003", "follow": True, "interval": "1h"}))
    until("the polls never began", lambda: len(sim.requests("/api/task/info/task_0003")) >= 1
          and len(sim.requests("/api/task/console/log")) >= 1)
    s.proc.send_signal(sig)
    assert s.proc.wait(timeout=30) == 0
    got = answers_of(s._buf + s.proc.stdout.read())
    wait = got[1]["result"]
    assert wait["structuredContent"]["error"]["message"] == (
        "the wait for task task_0003 was interrupted by %s before it reached done" % name)
    assert wait["_meta"]["exitStatus"] == code
    # As the command line's follow ended by a signal: the log so far, and the signal's status.
    follow = got[2]["result"]
    assert follow["structuredContent"]["success"] is True, follow
    assert follow["_meta"]["exitStatus"] == code
