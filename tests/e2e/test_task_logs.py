"""`task logs`: the request, raw extraction, the follow loop's rounds and ending,
and stopping a follow cleanly on SIGINT/SIGTERM."""
import base64
import json
import os
import select
import signal
import subprocess
import time

import pytest

LOG = "/api/task/console/log"
LABEL = "quoll task logs"


def ok(data):
    return {"path": LOG, "json": {"success": True, "data": data}}


def envelopes(text):
    """The sequence of JSON documents printed one after another."""
    dec, docs, i = json.JSONDecoder(), [], 0
    text = text.decode() if isinstance(text, bytes) else text
    while i < len(text):
        doc, i = dec.raw_decode(text, i)
        docs.append(doc)
        assert text[i] == "\n"
        i += 1
    return docs


def test_one_fetch_sends_id_as_typed(run, sim, configured):
    sim.script(ok({"content": "hello\n"}))
    r = run("task", "logs", "--task-id", " t1 ", env=configured)
    assert r.status == 0, r
    doc = r.json()
    assert doc["data"] == {"content": "hello\n"}
    assert doc["meta"]["command"] == LABEL and doc["meta"]["endpoint"] == "/task/console/log"
    assert doc["meta"]["method"] == "POST"
    (req,) = sim.requests()
    assert (req.method, req.path, req.body) == ("POST", LOG, b'{"task_id":" t1 "}')


@pytest.mark.parametrize("extra", [[], ["--dry-run"], ["--follow", "--raw"]])
@pytest.mark.parametrize("value", [None, "", "   "])
def test_blank_task_id_is_refused_before_any_request(run, sim, configured, value, extra):
    args = ["task", "logs"] + ([] if value is None else ["--task-id", value]) + extra
    r = run(*args, env=configured)
    assert r.status == 2, r
    assert r.stdout == b""
    assert json.loads(r.stderr) == {
        "success": False,
        "data": None,
        "meta": {"command": LABEL, "profile": "e2e"},
        "error": {"code": "INVALID_ARGUMENT", "message": "task-id is required", "hint": "use --task-id <id>",
                  "retryable": False, "input": {"task-id": value or ""}},
    }
    assert sim.requests() == []


@pytest.mark.parametrize(
    "payload, printed",
    [
        ({"success": True, "data": "a\nb"}, b"a\nb\n"),
        ({"success": True, "data": {"content": "a\nb"}}, b"a\nb\n"),
        ({"success": True, "data": {"log": "x"}}, b"x\n"),
        ({"success": True, "data": {"content": "", "log": "x"}}, b""),
        ({"success": True, "data": {"content": 7, "logs": "l\n"}}, b"l\n"),
        ({"success": True, "data": [1, 2]}, b"[1,2]\n"),
        ({"success": True, "data": {"b": 1, "a": "<&>"}}, b'{"a":"\\u003c\\u0026\\u003e","b":1}\n'),
        ({"success": True, "data": None}, b""),
        ({"success": True}, b""),
        ({"code": 0}, b""),
    ],
)
def test_raw_prints_only_the_log_text(run, sim, configured, payload, printed):
    sim.script({"path": LOG, "json": payload})
    r = run("task", "logs", "--task-id", "t1", "--raw", env=configured)
    assert (r.status, r.stdout, r.stderr) == (0, printed, b"")


def test_raw_failure_prints_envelope_with_null_data(run, sim, configured):
    sim.script({"path": LOG, "json": {"success": False, "code": 1000404, "msg": "任务不存在",
                                      "msgEn": "Task not found"}})
    r = run("task", "logs", "--task-id", "nope", "--raw", env=configured)
    assert r.status == 3, r
    assert r.stdout == b""
    doc = json.loads(r.stderr)
    assert doc["data"] is None and doc["success"] is False
    assert doc["error"] == {"code": "1000404", "message": "任务不存在", "message_en": "Task not found",
                            "retryable": False}


def test_against_the_simulated_platform(run, sim, configured):
    r = run("task", "logs", "--task-id", "task_0001", "--raw", env=configured)
    assert r.status == 0, r
    assert r.stdout.startswith(b"[qz-run] ") and r.stdout.endswith(b"\n")
    r = run("task", "logs", "--task-id", "task_9999", env=configured)
    assert r.status == 3 and r.stdout == b""


@pytest.mark.parametrize("extra", [[], ["--follow"], ["--raw"], ["--follow", "--raw", "--interval", "1ms"]])
def test_dry_run_previews_once(run, sim, configured, extra):
    r = run("task", "logs", "--task-id", " t1 ", "--dry-run", *extra, env=configured)
    assert r.status == 10, r
    assert envelopes(r.stdout) == [{
        "success": True,
        "data": {"action": LABEL, "body": {"task_id": " t1 "}, "dry_run": True,
                 "endpoint": "/task/console/log", "method": "POST", "query": None},
        "meta": {"command": LABEL, "profile": "e2e"},
        "error": None,
    }]
    assert sim.requests() == []


@pytest.mark.parametrize("nolog, lines", [(False, 1), (True, 0)])
def test_no_request_log_keeps_fetches_out_of_the_log(run, sim, configured, home, nolog, lines):
    path = os.path.join(home.path, "q.log")
    for raw in ([], ["--raw"]):
        sim.script(ok("x"))
        args = ["task", "logs", "--task-id", "t1", "--log-file", path] + raw
        r = run(*args, *(["--no-request-log"] if nolog else []), env=configured)
        assert r.status == 0, r
    with open(path, "rb") as f:
        logged = f.read().splitlines()
    assert len(logged) == 2 * lines
    for line in logged:
        assert json.loads(line)["endpoint"] == "/task/console/log"


def test_follow_without_request_log_keeps_one_connection_and_the_cookies(run, sim, configured, home):
    # Each fetch without a request log gets a client of its own; they share the
    # invocation's connections and cookie jar.
    path = os.path.join(home.path, "q.log")
    first = ok("one")
    first["headers"] = {"Set-Cookie": "sid=s1; Path=/"}
    sim.script(first, ok("two"),
               {"path": LOG, "status": 404, "json": {"success": False, "code": 404, "msg": "x"}})
    r = run("task", "logs", "--task-id", "t1", "--raw", "--follow", "--interval", "10ms",
            "--no-request-log", "--log-file", path, env=configured)
    assert r.status == 3, r
    reqs = sim.requests(LOG)
    assert len(reqs) == 3
    assert [q["headers"].get("Cookie") for q in reqs] == [None, "sid=s1", "sid=s1"]
    assert len({tuple(q["peer"]) for q in reqs}) == 1


def test_timeout_flag_belongs_to_follow_only(run, sim, configured):
    sim.script(ok("x"))
    r = run("task", "logs", "--task-id", "t1", "--timeout", "30s", env=configured)
    assert r.status == 0, r
    assert len(sim.requests()) == 1
    r = run("task", "logs", "--task-id", "t1", "--timeout", "30", env=configured)
    assert r.status == 1
    assert r.err == 'invalid duration "30" for --timeout (use a unit, e.g. 30s)\n'


# ----- following ---------------------------------------------------------------


def test_follow_ends_after_the_fetch_past_the_deadline(run, sim, configured):
    sim.script({"path": LOG, "json": {"success": True, "data": {"content": "step\n"}}, "times": 10})
    started = time.monotonic()
    r = run("task", "logs", "--task-id", "t1", "--follow", "--interval", "1s", "--timeout", "2s",
            env=configured)
    elapsed = time.monotonic() - started
    assert r.status == 0, r
    reqs = sim.requests(LOG)
    # Fetches at about 0, 1 and 2 s; the deadline is tested only after a fetch.
    assert 3 <= len(reqs) <= 4, [q.time for q in reqs]
    assert elapsed >= 2.0
    docs = envelopes(r.stdout)
    assert len(docs) == len(reqs)
    assert all(d["success"] and d["data"] == {"content": "step\n"} for d in docs)


@pytest.mark.parametrize("interval", ["0", "-5s"])
def test_follow_with_no_positive_interval_polls_every_two_seconds(run, sim, configured, interval):
    sim.script({"path": LOG, "json": {"success": True, "data": "x"}, "times": 5})
    r = run("task", "logs", "--task-id", "t1", "--raw", "--follow", "--interval", interval, "--timeout", "1s",
            env=configured)
    assert r.status == 0, r
    assert r.stdout == b"x\nx\n"
    first, second = sim.requests(LOG)
    assert 1.9 <= second.time - first.time < 6.0  # wide: a loaded machine adds delay, never removes it


@pytest.mark.parametrize("rounds, parts", [
    # the platform cut its buffer inside a three-byte character
    ([b'"ok \xe8\xae"', b'"ok \xe8\xae\xad\\n"', b'"ok \xe8\xae\xad\\nnext\\n"'],
     ["ok ", "\u8bad\n", "next\n"]),
    # or between the halves of an escaped surrogate pair
    ([b'"x \\ud83d"', b'"x \\ud83d\\ude00\\n"', b'"x \\ud83d\\ude00\\n"'], ["x ", "\U0001F600\n"]),
], ids=["utf-8", "surrogates"])
@pytest.mark.parametrize("mode", [["--raw"], [], ["--jq", ".content | ascii_downcase"]],
                         ids=["raw", "envelope", "tree"])
def test_new_only_holds_back_a_character_cut_at_the_end_of_a_round(run, sim, configured, rounds, parts, mode):
    sim.script(*[{"path": LOG, "raw_b64": base64.b64encode(
        b'{"success":true,"data":{"content":' + r + b'}}').decode()} for r in rounds],
        {"path": LOG, "status": 404, "json": {"success": False, "code": 404, "msg": "end"}})
    r = run("task", "logs", "--task-id", "t1", "--follow", "--new-only", "--interval", "10ms", *mode,
            env=configured)
    assert r.status == 3, r
    assert b"no longer starts" not in r.stderr, r
    if mode == ["--raw"]:
        assert r.out == "".join(parts), r.out
    elif mode == []:
        assert [d["data"]["content"] for d in envelopes(r.stdout)] == parts, r.out
    else:  # the filter reads the decoded tree: one result a round
        assert r.out == "".join(p + "\n" for p in parts), r.out


CUT_TAILS = [(b'"ok \xe8\xae"', "ok ", "\ufffd\ufffd"), (b'"x \\ud83d"', "x ", "\ufffd")]
CUT_MODES = [["--raw"], [], ["--jq", ".content | ascii_downcase"]]


def log_round(content, times=1):
    body = b'{"success":true,"data":{"content":' + content + b'}}'
    return {"path": LOG, "raw_b64": base64.b64encode(body).decode(), "times": times}


def assert_printed_with_tail(mode, out, parts):
    """What a follow prints for the rounds `parts`, in each output mode."""
    if mode == ["--raw"]:
        assert out == "".join(parts).encode() + b"\n", out
    elif mode == []:
        assert [d["data"]["content"] for d in envelopes(out)] == parts, out
    else:
        assert out == "".join(p + "\n" for p in parts).encode(), out


@pytest.mark.parametrize("content, printed, tail", CUT_TAILS, ids=["utf-8", "surrogate"])
@pytest.mark.parametrize("mode", CUT_MODES, ids=["raw", "envelope", "tree"])
@pytest.mark.parametrize("ending", ["failure", "timeout", "until-done"])
def test_a_character_still_cut_when_the_follow_ends_is_printed_as_read(run, sim, configured, content, printed,
                                                                      tail, mode, ending):
    # The last rounds still end inside a character: nothing completes it, so what
    # was held back comes out as a single read of that log would print it.
    if ending == "failure":
        sim.script(log_round(content, 2), {"path": LOG, "status": 404, "json": {"success": False, "code": 404}})
        flags, status = [], 3
    elif ending == "timeout":
        sim.script(log_round(content, 0))
        flags, status = ["--timeout", "300ms"], 0
    else:
        sim.script(log_round(content, 0), {"path": INFO_T1, "json": {"success": True, "data": {"taskStatus": 3}}},
                   {"path": INFO_T1, "json": {"success": True, "data": {"taskStatus": 5}}, "times": 0})
        flags, status = ["--until-done"], 0
    r = run("task", "logs", "--task-id", "t1", "--follow", "--new-only", "--interval", "10ms", *flags, *mode,
            env=configured)
    assert r.status == status, r
    assert b"no longer starts" not in r.stderr, r
    assert_printed_with_tail(mode, r.stdout, [printed, tail])
    single = run("task", "logs", "--task-id", "t1", "--raw", env=configured)
    if mode == ["--raw"] and ending != "failure":
        assert single.stdout == r.stdout  # the same bytes as one read of the log


def test_raw_follow_stops_at_the_failed_third_fetch(run, sim, configured):
    sim.script(ok({"content": "one\n"}), ok("two"),
               {"path": LOG, "status": 404, "json": {"success": False, "code": 404, "msg": "任务不存在"}},
               ok("never"))
    r = run("task", "logs", "--task-id", "t1", "--raw", "--follow", "--interval", "10ms", env=configured)
    assert r.status == 3, r
    assert r.stdout == b"one\ntwo\n"
    doc = json.loads(r.stderr)
    assert doc["data"] is None
    assert doc["error"] == {"code": "404", "message": "任务不存在", "retryable": False}
    assert len(sim.requests(LOG)) == 3


# ----- signals -----------------------------------------------------------------


class Follower:
    """`quoll task logs --follow` running in the background, stdout read as it comes."""

    def __init__(self, quoll_bin, home, *args, env=None):
        self.proc = subprocess.Popen([quoll_bin, "task", "logs", "--follow", *args], env=env or home.env, cwd=home.path,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.out = b""

    def wait_for(self, done, timeout=10):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not done(self.out):
            left = deadline - time.monotonic()
            assert left > 0, "no output in time: %r" % self.out
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                assert chunk, "stdout closed early; stderr=%r" % self.proc.stderr.read()
                self.out += chunk

    def stop(self, sig, timeout=5):
        """Sends sig; returns (status, seconds until exit, stderr)."""
        sent = time.monotonic()
        self.proc.send_signal(sig)
        try:
            rest, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()
            raise AssertionError("still running %ss after the signal" % timeout) from None
        self.out += rest
        return self.proc.returncode, time.monotonic() - sent, err

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()


@pytest.fixture
def follower(quoll_bin, home):
    started = []

    def start(*args, env=None):
        f = Follower(quoll_bin, home, *args, env=env)
        started.append(f)
        return f

    yield start
    for f in started:
        f.kill()


def complete_envelope(out):
    return out.endswith(b"\n}\n")


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("raw", [False, True])
def test_signal_during_the_pause_ends_follow_promptly(sim, configured, home, follower, sig, status, raw):
    sim.script({"path": LOG, "json": {"success": True, "data": {"content": "step 10\nstep 20\n"}}, "times": 50})
    log_path = os.path.join(home.path, "follow.log")
    f = follower("--task-id", "t1", "--interval", "30s", "--log-file", log_path, *(["--raw"] if raw else []))
    f.wait_for((lambda out: out == b"step 10\nstep 20\n") if raw else complete_envelope)
    code, took, err = f.stop(sig)  # the fetch is printed: the 30 s pause follows
    assert code == status, err
    assert took < 5.0
    assert err == b""
    if raw:
        assert f.out == b"step 10\nstep 20\n"
    else:
        (doc,) = envelopes(f.out)
        assert doc["success"] is True
    # The end-of-run actions ran: every log line is complete.
    with open(log_path, "rb") as fh:
        text = fh.read()
    assert text.endswith(b"\n")
    lines = text.splitlines()
    assert len(lines) == len(sim.requests(LOG)) == 1
    assert json.loads(lines[0])["endpoint"] == "/task/console/log"


def wait_for_requests(sim, path, n, timeout=20):
    """Until the simulator has recorded n requests to path (it records a request
    before its scripted delay, so the last one is then in flight)."""
    deadline = time.monotonic() + timeout
    while len(sim.requests(path)) < n:
        assert time.monotonic() < deadline, "no request %d to %s in time" % (n, path)
        time.sleep(0.02)


INFO_T1 = "/api/task/info/t1"


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("flags, held, n", [
    ([], LOG, 2),
    (["--raw"], LOG, 2),
    (["--new-only"], LOG, 2),
    (["--raw", "--new-only"], LOG, 2),
    (["--until-done", "--raw"], INFO_T1, 1),  # the status read between two log fetches
], ids=["envelope", "raw", "new-only", "raw-new-only", "until-done-status"])
def test_signal_ends_a_fetch_in_flight(sim, configured, home, follower, flags, held, n, sig, status):
    # No request timeout: only the signal can end the held request.
    sim.script(ok({"content": "first\n"}),
               {"path": held, "delay": 60, "json": {"success": True, "data": {"content": "late\n", "taskStatus": 3}}},
               ok({"content": "never\n"}))
    log_path = os.path.join(home.path, "follow.log")
    f = follower("--task-id", "t1", "--interval", "10ms", "--log-file", log_path, *flags,
                 env=dict(configured, QUOLL_TIMEOUT="0"))
    wait_for_requests(sim, held, n)
    code, took, err = f.stop(sig)
    assert code == status, err
    assert took < 5.0  # the answer was 60 s away
    assert err == b""
    # What was done before the signal, and nothing of the abandoned fetch.
    if "--raw" in flags:
        assert f.out == b"first\n"
    else:
        assert [d["data"] for d in envelopes(f.out)] == [{"content": "first\n"}]
    # The end-of-run actions ran: the log file holds complete lines only.
    with open(log_path, "rb") as fh:
        text = fh.read()
    assert text.endswith(b"\n")
    for line in text.splitlines():
        json.loads(line)


@pytest.mark.parametrize("mode", CUT_MODES[:2], ids=["raw", "envelope"])
def test_a_signal_prints_the_character_held_back(sim, configured, follower, mode):
    content, printed, tail = CUT_TAILS[0]
    sim.script(log_round(content, 0))
    f = follower("--task-id", "t1", "--new-only", "--interval", "30s", *mode, env=configured)
    f.wait_for((lambda out: out == b"ok ") if mode else complete_envelope)
    code, _, err = f.stop(signal.SIGTERM)
    assert code == 143, err
    assert_printed_with_tail(mode, f.out, [printed, tail])


def test_help_lists_the_follow_flags(run):
    r = run("task", "logs", "--help")
    assert r.status == 0
    assert r.out.startswith(
        "Get task logs\n\nUsage:\n  quoll task logs [flags]\n\nExamples:\n"
        '  quoll task logs --task-id "task_xxx"\n'
        '  quoll task logs --task-id "task_xxx" --follow --interval 2s --timeout 1m\n'
        '  quoll task logs --task-id "task_xxx" --raw --no-request-log\n'
        '  quoll task logs --task-id "task_xxx" --raw --tail 100\n'
        "  quoll task logs --task-id \"task_xxx\" --raw --grep 'reward=' -C 1\n\nFlags:\n")
    for line in ("      --follow              follow log updates\n",
                 "      --interval duration   poll interval when --follow (default 2s)\n",
                 "      --no-request-log      suppress request metadata on stderr\n",
                 "      --raw                 output raw log content, no JSON envelope; the log is printed"
                 " exactly as the server gives it, control characters included\n",
                 "      --task-id string      task id (required)\n",
                 "      --timeout duration    max follow time, 0 means no limit\n",
                 "  -C, --context int         lines around each match\n",
                 "      --tail int            only the last N lines (as tail -n prints them)\n"):
        assert line in r.out
    assert "request timeout, e.g. 30s" not in r.out


def test_help_says_which_follow_flags_combine(run):
    out = run("task", "logs", "--help").out
    assert "--until-done " in out and "--new-only " in out
    assert "with --follow: stop once the task is finished, failed or stopped" in out
    assert "with --follow: print only log text not printed before (combines with --until-done, --raw)" in out
