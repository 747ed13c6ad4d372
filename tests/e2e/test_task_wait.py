"""Closing the training loop against the simulator: `task wait`, following a
log until the task ends, and ending a follow once nobody reads its output.
Tasks move in the simulator by being looked at, so short intervals keep these
tests quick; the timing of the loops is covered by the unit tests."""
import json
import os
import signal
import subprocess
import time

import pytest

from e2e_util import interrupt_in_flight

INFO = "/api/task/info/"
LOG = "/api/task/console/log"


def start(run, sim, configured, task_id="task_0003", finish_after=2, outcome=5):
    sim.set_task(task_id, finishAfter=finish_after, outcome=outcome)
    r = run("task", "run", "--task-id", task_id, env=configured)
    assert r.status == 0, r
    return task_id


def test_run_then_wait_exits_zero_once_finished(run, sim, configured):
    tid = start(run, sim, configured)
    r = run("task", "wait", "--task-id", tid, "--interval", "50ms", env=configured)
    assert r.status == 0, r
    assert r.stderr == b""  # not a terminal: no progress lines
    doc = r.json()
    assert doc["success"] is True and doc["data"]["taskStatus"] == 5
    assert doc["meta"]["command"] == "quoll task wait"
    polls = sim.requests(INFO + tid)
    assert len(polls) == 4  # pending, running, running, finished
    assert all(q.method == "GET" for q in polls)


@pytest.mark.parametrize("outcome, code", [(6, "TASK_FAILED"), (7, "TASK_STOPPED")])
def test_a_task_that_ends_badly_fails_the_wait(run, sim, configured, outcome, code):
    tid = start(run, sim, configured, outcome=outcome)
    r = run("task", "wait", "--task-id", tid, "--interval", "50ms", env=configured)
    assert r.status == 1 and r.stdout == b"", r
    doc = json.loads(r.stderr)
    assert doc["data"]["taskStatus"] == outcome
    assert doc["error"]["code"] == code and doc["error"]["retryable"] is False
    assert doc["error"]["hint"] == "see why with: quoll task logs --task-id " + tid


def test_wait_for_running_and_timeout(run, sim, configured):
    tid = start(run, sim, configured, finish_after=100)
    r = run("task", "wait", "--task-id", tid, "--for", "running", "--interval", "50ms", env=configured)
    assert r.status == 0 and r.json()["data"]["taskStatus"] == 3, r
    r = run("task", "wait", "--task-id", tid, "--interval", "100ms", "--timeout", "300ms", env=configured)
    assert r.status == 1, r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "WAIT_TIMEOUT" and err["retryable"] is True


def test_wait_timeout_shorter_than_the_interval_ends_at_the_timeout(run, sim, configured):
    tid = start(run, sim, configured, finish_after=100)
    before = len(sim.requests(INFO + tid))
    started = time.monotonic()
    r = run("task", "wait", "--task-id", tid, "--interval", "5s", "--timeout", "1s", env=configured)
    took = time.monotonic() - started
    assert r.status == 1, r
    assert json.loads(r.stderr)["error"]["message"] == "task %s did not reach done within 1s" % tid
    assert len(sim.requests(INFO + tid)) - before == 1
    assert 1.0 <= took < 4.0  # the pause of 5 s is cut at the deadline


def test_the_deadline_ends_a_poll_the_server_holds(run, sim, configured):
    tid = "task_0002"
    running = {"path": INFO + tid, "json": {"success": True, "data": {"taskId": tid, "taskStatus": 3}}}
    held = dict(running, delay=30)
    sim.script(running, held, held)
    # No request timeout: only the wait's deadline can end the held poll.
    started = time.monotonic()
    r = run("task", "wait", "--task-id", tid, "--interval", "100ms", "--timeout", "1s",
            env=dict(configured, QUOLL_TIMEOUT="0"))
    took = time.monotonic() - started
    assert r.status == 1, r
    assert r.out == ""
    doc = json.loads(r.stderr)
    assert doc["error"]["code"] == "WAIT_TIMEOUT" and doc["error"]["retryable"] is True
    assert doc["error"]["message"] == "task %s did not reach done within 1s" % tid
    assert doc["data"] == {"taskId": tid, "taskStatus": 3}
    assert len(sim.requests(INFO + tid)) == 2
    assert took < 15.0  # the held answer was 30 s away


def test_wait_errors_dry_run_and_not_found(run, sim, configured):
    r = run("task", "wait", "--task-id", "nope", "--interval", "50ms", env=configured)
    assert r.status == 3, r
    r = run("task", "wait", "--task-id", "t 1", "--dry-run", env=configured)
    assert r.status == 10, r
    preview = json.loads(r.stdout)["data"]
    assert (preview["method"], preview["endpoint"]) == ("GET", "/task/info/t%201")
    r = run("task", "wait", "--task-id", "t1", "--for", "soon", env=configured)
    assert r.status == 2 and r.json()["error"]["input"] == {"for": "soon"}
    assert sim.requests(INFO + "nope") and not sim.requests(INFO + "t1")


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("held", [False, True], ids=["pause", "in-flight"])
def test_a_signal_ends_the_wait_at_once(quoll_bin, home, sim, configured, sig, status, held):
    tid = "task_0002"
    if held:
        sim.script({"path": INFO + tid, "delay": 60, "json": {"success": True, "data": {"taskStatus": 5}}})
    # No request timeout: only the signal can end a held request.
    proc = subprocess.Popen([quoll_bin, "task", "wait", "--task-id", tid, "--interval", "30s"],
                            env=dict(configured, QUOLL_TIMEOUT="0"), cwd=home.path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while not sim.requests(INFO + tid):  # the first poll has reached the simulator
            assert time.monotonic() < deadline, "no poll in time"
            time.sleep(0.02)
        sent = time.monotonic()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == status, err
    assert took < 5.0  # a held answer was 60 s away, the next poll 30 s
    assert out == b""
    doc = json.loads(err)
    assert doc["error"]["code"] == "INTERRUPTED"
    assert doc["error"]["message"] == ("the wait for task %s was interrupted by %s before it reached done"
                                       % (tid, sig.name))
    # What was known: the info of the poll before, none when the first was in flight.
    assert (doc["data"] is None) == held
    if not held:
        assert doc["data"]["taskId"] == tid and doc["meta"]["endpoint"] == "/task/info/" + tid
    assert len(sim.requests(INFO + tid)) == 1


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_wait_prints_the_last_task_information(quoll_bin, home, sim, configured, sig, status):
    running = {"success": True, "data": {"taskId": "t1", "taskStatus": 3, "round": 2}}
    sim.script({"path": INFO + "t1", "json": {"success": True, "data": {"taskId": "t1", "taskStatus": 2}}},
               {"path": INFO + "t1", "json": running},
               {"path": INFO + "t1", "delay": 60, "json": running})
    code, out, err, _ = interrupt_in_flight(
        [quoll_bin, "task", "wait", "--task-id", "t1", "--interval", "50ms"],
        dict(configured, QUOLL_TIMEOUT="0"), home.path, sim, INFO + "t1", 3, sig)  # the third poll is held
    assert code == status, err
    assert out == b""
    doc = json.loads(err)
    assert doc["success"] is False and doc["data"] == running["data"]
    assert doc["error"]["code"] == "INTERRUPTED" and doc["meta"]["command"] == "quoll task wait"
    assert doc["error"]["hint"] == "the task goes on; wait again with: quoll task wait --task-id t1"


def test_wait_for_a_status_a_finished_task_cannot_reach_ends_at_once(run, sim, configured):
    tid = "task_0003"
    sim.set_task(tid, taskStatus=5)
    r = run("task", "wait", "--task-id", tid, "--for", "3", "--interval", "30s", env=configured)
    assert r.status == 1 and r.stdout == b"", r
    doc = json.loads(r.stderr)
    assert doc["data"]["taskStatus"] == 5
    assert doc["error"]["code"] == "WAIT_UNREACHABLE"
    assert len(sim.requests(INFO + tid)) == 1


@pytest.mark.parametrize("outcome, status, tail", [(5, 0, b"[qz-run] exit code 0\n"),
                                                    (6, 1, b"[qz-run] exit code 1\n")])
def test_follow_until_done_prints_each_line_once(run, sim, configured, outcome, status, tail):
    tid = start(run, sim, configured, finish_after=4, outcome=outcome)
    r = run("task", "logs", "--task-id", tid, "--follow", "--until-done", "--new-only", "--raw",
            "--interval", "50ms", "--no-request-log", env=configured)
    assert r.status == status, r
    full = sim.api("POST", "/api/task/console/log", {"task_id": tid})["data"]
    text = full if isinstance(full, str) else full["content"]
    # Each line exactly once, in order: the output is the task's whole log.
    assert r.stdout == text.encode()
    assert r.stdout.endswith(tail)
    if status:
        assert json.loads(r.stderr)["error"]["code"] == "TASK_FAILED"
    else:
        assert r.stderr == b""


def test_raw_follow_ends_when_nobody_reads(quoll_bin, home, sim, configured):
    # SIGPIPE ignored, as many harnesses leave it: the failed write ends following
    # with status 1 instead of polling on for ever.
    sim.script({"path": LOG, "json": {"success": True, "data": "line\n" * 2000}, "times": 0})
    script = '"$Q" task logs --task-id t1 --follow --raw --interval 50ms | head -1; echo "${PIPESTATUS[0]}" >&2'
    r = subprocess.run(["bash", "-c", "trap '' PIPE; " + script], env=dict(configured, Q=quoll_bin),
                       cwd=home.path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.stdout == b"line\n"
    assert r.stderr == b"1\n", r.stderr  # a reader that went away is not reported
    n = len(sim.requests(LOG))
    time.sleep(0.3)
    assert len(sim.requests(LOG)) == n  # nobody is polling any more


def test_envelope_follow_ends_when_nobody_reads(quoll_bin, home, sim, configured):
    sim.script({"path": LOG, "json": {"success": True, "data": "x" * 100000}, "times": 0})
    script = '"$Q" task logs --task-id t1 --follow --interval 50ms | head -c 10 >/dev/null; echo "${PIPESTATUS[0]}" >&2'
    r = subprocess.run(["bash", "-c", "trap '' PIPE; " + script], env=dict(configured, Q=quoll_bin),
                       cwd=home.path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.stderr == b"1\n", r.stderr  # silent on a closed pipe, status kept


def test_completion_offers_wait_and_the_new_flags(run):
    r = run("__complete", "task", "wa")
    assert r.stdout.decode().splitlines()[0] == "wait\tWait for a task to finish or reach a status"
    r = run("__complete", "task", "logs", "--n")
    assert [line.split("\t")[0] for line in r.stdout.decode().splitlines()[:-1]] == ["--new-only", "--no-request-log"]
