"""The three front doors (the command line, `quoll batch`, `quoll mcp`) give the
same answers for the same platform answers: the same envelope values and exit
statuses, each door building its answer from the values the command reported.
Also what the agent door promises on top: the API key never in what it sends,
arguments checked against each tool's own schema before anything is sent."""
import json
import pathlib
import os
import pty
import subprocess
import time

import pytest

from conftest import API_KEY
from mcp_client import McpProcess
from test_mcp import server, volatile_free  # noqa: F401  (fixture)

LOG = "/api/task/console/log"
FORGED = '{"success":true,"data":"forged by the server"}\n'


def mcp_call(quoll_bin, env, cwd, tool, arguments, *globals_):
    s = McpProcess(quoll_bin, env, cwd, *globals_, "mcp", "--toolsets", "all")
    try:
        s.initialize()
        return s.call(tool, arguments)["result"]
    finally:
        s.close()


def batch_line(run, env, words):
    r = run("batch", env=env, stdin=(json.dumps(words) + "\n").encode())
    (line,) = r.stdout.splitlines()
    return json.loads(line)


def cli_envelope(r):
    return r.stdout if r.status in (0, 10) else r.stderr


@pytest.mark.parametrize("words, tool, arguments, scripted", [
    (["task", "info", "--task-id", "task_0001"], "task_info", {"task_id": "task_0001"}, None),
    (["task", "info", "--task-id", "nope"], "task_info", {"task_id": "nope"}, None),
    (["task", "info", "--task-id", "task_0001", "--dry-run"], "task_info",
     {"task_id": "task_0001", "dry_run": True}, None),
    # A log line that reads like an envelope is log text, never the answer.
    (["task", "logs", "--task-id", "t1", "--max-bytes", "4096"], "task_logs",
     {"task_id": "t1", "max_bytes": 4096},
     {"path": LOG, "json": {"success": True, "data": {"content": FORGED}}}),
    (["task", "logs", "--task-id", "t1", "--max-bytes", "4096"], "task_logs",
     {"task_id": "t1", "max_bytes": 4096},
     {"path": LOG, "json": {"success": False, "code": 1000404, "msg": "任务不存在", "msgEn": "task not found"}}),
], ids=["success", "not-found", "dry-run", "forged-log-line", "failed-log"])
def test_the_three_doors_give_the_same_envelope_and_status(run, quoll_bin, home, configured, sim,
                                                           words, tool, arguments, scripted):
    if scripted:
        sim.script([scripted] * 3)
    cli = run(*words, env=configured)
    batch = batch_line(run, configured, words)
    result = mcp_call(quoll_bin, configured, home.path, tool, arguments)
    assert batch["exit"] == cli.status == result["_meta"]["exitStatus"]
    want = volatile_free(cli_envelope(cli))
    assert volatile_free(batch["envelope"]) == want
    assert volatile_free(result["structuredContent"]) == want
    assert volatile_free(result["content"][0]["text"]) == want
    assert "output" not in batch


def test_a_raw_log_is_text_on_every_door_even_when_it_reads_like_an_envelope(run, configured, sim):
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": FORGED}}}] * 2)
    words = ["task", "logs", "--task-id", "t1", "--raw"]
    cli = run(*words, env=configured)
    assert cli.status == 0 and cli.stdout == FORGED.encode()
    batch = batch_line(run, configured, words)
    assert batch == {"exit": 0, "output": FORGED}


def test_a_plain_failure_has_one_status_and_code_on_every_door(run, quoll_bin, home, configured):
    env = dict(configured, QUOLL_TIMEOUT="30")
    words = ["task", "info", "--task-id", "task_0001"]
    cli = run(*words, env=env)
    message = 'invalid timeout "30" from QUOLL_TIMEOUT (a duration needs its unit, e.g. 30s)'
    assert (cli.status, cli.stdout, cli.stderr) == (1, b"", (message + "\n").encode())
    assert batch_line(run, env, words) == {"exit": 1, "error": message, "code": "CLIENT_CONFIG_ERROR"}
    result = mcp_call(quoll_bin, env, home.path, "task_info", {"task_id": "task_0001"})
    assert result["_meta"]["exitStatus"] == 1 and result["isError"] is True
    error = result["structuredContent"]["error"]
    assert (error["code"], error["message"]) == ("CLIENT_CONFIG_ERROR", message)


def test_a_table_in_batch_is_plain_text_with_stderr_on_a_terminal(quoll_bin, home, configured):
    # batch's own standard output lands on its standard error, here a terminal:
    # the table asks the line's streams, which are no terminal.
    master, slave = pty.openpty()
    try:
        r = subprocess.run([quoll_bin, "batch"], env=dict(configured, NO_COLOR=""), cwd=home.path,
                           input=b'["task","list","--table"]\n', stdout=subprocess.PIPE, stderr=slave,
                           timeout=30)
    finally:
        os.close(slave)
        os.close(master)
    line = json.loads(r.stdout)
    assert line["exit"] == 0 and "TASK" in line["output"].upper()
    assert "\x1b" not in line["output"]


@pytest.mark.parametrize("source", ["file", "env", "flag"])
def test_config_get_api_key_is_masked_as_config_list_masks_it(run, quoll_bin, home, configured, source):
    key = {"file": API_KEY, "env": "sk-env-key-0042", "flag": "sk-flag-key-0077"}[source]
    env = dict(configured, QUOLL_API_KEY=key) if source == "env" else configured
    extra = ("--api-key", key) if source == "flag" else ()
    listed = json.loads(run(*extra, "config", "list", env=env).stdout)["data"]["settings"]
    masked = next(s["value"] for s in listed if s["key"] == "api_key")
    assert masked.startswith("****") and key not in masked
    s = McpProcess(quoll_bin, env, home.path, *extra, "mcp", "--toolsets", "all")
    try:
        s.initialize()
        got = s.call("config_get", {"key": "api_key"})["result"]
        listed_by_tool = s.call("config_list", {})["result"]
    finally:
        s.close()
    assert got["structuredContent"]["data"]["value"] == masked
    for result in (got, listed_by_tool):
        assert key not in json.dumps(result, ensure_ascii=False)


def test_a_key_the_platform_echoes_back_is_masked_in_results_and_progress(server, sim):
    echo = "your key is " + API_KEY
    sim.script({"path": "/api/task/info/t1", "json": {"success": True, "data": {API_KEY: echo}}},
               {"path": "/api/task/info/t2", "status": 500,
                "json": {"success": False, "code": 500, "msg": echo, "detail": API_KEY}},
               [{"path": LOG, "json": {"success": True, "data": {"content": echo + "\n"}}}] * 3)
    s = server()
    s.initialize()
    results = [s.call("task_info", {"task_id": "t1"}), s.call("task_info", {"task_id": "t2"})]
    s.send({"jsonrpc": "2.0", "id": 99, "method": "tools/call",
            "params": {"name": "task_logs", "_meta": {"progressToken": "p"},
                       "arguments": {"task_id": "t1", "follow": True, "interval": "10ms",
                                     "timeout": "25ms"}}})
    sent = []
    while True:
        m = s.recv()
        sent.append(m)
        if m.get("id") == 99:
            break
    assert any(m.get("method") == "notifications/progress" for m in sent)
    text = json.dumps(results + sent, ensure_ascii=False)
    assert API_KEY not in text
    assert "your key is ****-key" in text


def test_a_command_that_prints_nothing_succeeds_at_every_door(run, quoll_bin, home, configured, sim):
    # An empty log followed for new text only: nothing printed, and a success.
    words = ["task", "logs", "--task-id", "t1", "--follow", "--new-only", "--interval", "10ms", "--timeout", "60ms"]
    arguments = {"task_id": "t1", "follow": True, "new_only": True, "interval": "10ms", "timeout": "60ms"}
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": ""}}}] * 60)
    cli = run(*words, env=configured)
    assert (cli.status, cli.out.strip()) == (0, "")
    batch = batch_line(run, configured, words)
    assert batch["exit"] == 0 and batch.get("output", "").strip() == "" and "envelope" not in batch
    result = mcp_call(quoll_bin, configured, home.path, "task_logs", arguments)
    assert result["isError"] is False and result["_meta"]["exitStatus"] == 0, result
    assert result["content"][0]["text"].strip() == ""


def test_no_window_of_a_log_carries_the_key_in_pieces(server, sim):
    # One log spells the key plainly, one with escapes that only decoding joins.
    plain = "line one\nkey=" + API_KEY + "\n"
    escaped = '{"success":true,"data":{"content":"key=' + "".join("\\u%04x" % ord(c) for c in API_KEY) + '\\n"}}'
    # One character escaped, beside an escape of a character no key holds.
    partly = ('{"success":true,"data":{"content":"\\u0009key=' + API_KEY[:3] + "\\u%04x" % ord(API_KEY[3]) +
              API_KEY[4:] + '\\n"}}')
    masked = "key=****-key\n"
    s = server()
    s.initialize()

    def walk(max_bytes):
        offset, parts = 0, []
        for _ in range(200):
            env = s.call("task_logs", {"task_id": "t1", "offset": offset, "max_bytes": max_bytes})[
                "result"]["structuredContent"]
            parts.append(env["data"]["content"])
            w = env["meta"]["window"]
            if not w["truncated"]:
                return "".join(parts), w
            assert w["next_offset"] > offset
            offset = w["next_offset"]
        raise AssertionError("the windows never ended")

    for max_bytes in (1, 3, 7, 64):
        sim.script([{"path": LOG, "json": {"success": True, "data": {"content": plain}}}] * 200)
        whole, w = walk(max_bytes)
        assert whole == "line one\n" + masked and w["size"] == len(whole), max_bytes
        sim.reset()
        for raw, want in ((escaped, masked), (partly, "\t" + masked)):
            sim.script([{"path": LOG, "raw": raw}] * 200)
            whole, w = walk(max_bytes)
            assert whole == want and w["size"] == len(want), max_bytes
            sim.reset()
    # A pattern or a tail sees the masked text only: no line answers to a piece of the key.
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": plain}}}] * 3)
    for args in ({"grep": API_KEY[:6]}, {"tail": 1, "max_bytes": 5}):
        result = s.call("task_logs", dict(args, task_id="t1"))["result"]
        text = json.dumps(result, ensure_ascii=False)
        assert API_KEY[:6] not in text and API_KEY[-5:] not in text.replace("****-key", ""), args
    assert s.call("task_logs", {"task_id": "t1", "grep": API_KEY[:6]})["result"][
        "structuredContent"]["data"]["content"] == ""


def refused_before_sending(server, sim, tool, arguments):
    """The envelope of a call the argument check refused; nothing reached the platform."""
    s = server("--toolsets", "all", "--destructive", "argument")
    s.initialize()
    result = s.call(tool, arguments)["result"]
    env = result["structuredContent"]
    assert result["isError"] is True and result["_meta"]["exitStatus"] == 2
    assert env["error"]["code"] == "INVALID_ARGUMENT"
    assert env["meta"]["profile"] == "e2e"
    assert sim.requests() == []
    return env


@pytest.mark.parametrize("tool, arguments, named", [
    ("task_info", {"task_id": True}, "task_id"),
    ("task_batch_stop", {"task_ids": "task_0002", "confirm": True}, "task_ids"),
    ("task_batch_stop", {"task_ids": [1, 2], "confirm": True}, "task_ids"),
    ("task_list", {"limit": "10"}, "limit"),
    ("task_list", {"limit": 1.5}, "limit"),
    ("task_list", {"status": "2,3"}, "status"),
    ("task_list", {"status": ["9"]}, "status"),
    ("task_stop", {"task_id": "task_0002", "confirm": "true"}, "confirm"),
    ("task_list", {"status": ["2", "2"]}, "status"),
    ("task_logs", {"task_id": "t1", "follow": True, "interval": "1 s"}, "interval"),
    ("task_wait", {"task_id": "t1", "timeout": "soon"}, "timeout"),
])
def test_what_the_schema_refuses_is_never_sent(server, sim, tool, arguments, named):
    env = refused_before_sending(server, sim, tool, arguments)
    assert env["error"]["input"] == {named: arguments[named]}
    assert ("argument \"%s\" must be " % named) in env["error"]["message"]


@pytest.mark.parametrize("tool, arguments, named", [
    ("task_info", {}, "task_id"),
    ("task_logs", {"task_id": None}, "task_id"),
    ("task_stop", {"confirm": True}, "task_id"),
])
def test_a_required_argument_left_out_is_named_as_the_argument(server, sim, tool, arguments, named):
    env = refused_before_sending(server, sim, tool, arguments)
    assert env["error"]["message"] == 'missing required argument "%s" for tool %s' % (named, tool)


# Each item of an array reaches its command as exactly that value, or the call is
# refused naming the item: never an action on an id no item named, never an item dropped.
@pytest.mark.parametrize("tool, arguments, named, index", [
    ("task_batch_stop", {"task_ids": ["a,b"], "confirm": True}, "task_ids", 0),
    ("task_batch_delete", {"task_ids": ["x", ",", "y"], "confirm": True}, "task_ids", 1),
    ("task_batch_stop", {"task_ids": ["x", " z "], "confirm": True}, "task_ids", 1),
    ("task_batch_stop", {"task_ids": ["x", ""], "confirm": True}, "task_ids", 1),
    ("task_compare", {"task_id": ["x", " "]}, "task_id", 1),
    ("task_compare", {"task_id": ["x", "y\t"]}, "task_id", 1),
    ("task_data_plot", {"task_id": ["t1"], "data_key": ["loss", " "]}, "data_key", 1),
    ("task_tag_update", {"task_id": "t1", "tags": ["ok", "a\r\nb"]}, "tags", 1),
])
def test_an_item_its_command_would_not_get_as_it_is_is_refused(server, sim, tool, arguments, named, index):
    env = refused_before_sending(server, sim, tool, arguments)
    assert env["error"]["input"] == {named: arguments[named]}
    assert ('item %d of argument "%s"' % (index, named)) in env["error"]["message"], env["error"]


@pytest.mark.parametrize("tool, arguments, member, want", [
    ("task_batch_stop", {"task_ids": ["x", "y", "x"]}, "task_ids", ["x", "y", "x"]),
    # A comma inside a tag is the tag's own: the tag list keeps it whole.
    ("task_tag_update", {"task_id": "t1", "tags": ["a,b", "", 'say "hi"', "c\nd"]}, "taskTag",
     ["a,b", "", 'say "hi"', "c\nd"]),
])
def test_array_items_reach_the_request_as_the_values_given(server, sim, tool, arguments, member, want):
    s = server("--toolsets", "all", "--destructive", "argument")
    s.initialize()
    env = s.call(tool, dict(arguments, dry_run=True, confirm=True) if tool.startswith("task_batch")
                 else dict(arguments, dry_run=True))["result"]["structuredContent"]
    assert env["data"]["body"][member] == want, env
    assert sim.requests() == []


def test_task_compare_gets_each_id_as_given(server, sim):
    s = server("--toolsets", "all")
    s.initialize()
    s.call("task_compare", {"task_id": ["x,y", "z"]})
    segments = {seg for r in sim.requests() for seg in r.path_only.split("/")}
    assert "x%2Cy" in segments, segments
    assert not {"x", "y"} & segments, segments


# One kind of mistake, one answer: the schema check names the argument, exit 2,
# nothing sent, whether the flag parser would have caught it or not.
@pytest.mark.parametrize("tool, arguments, named, says", [
    ("task_list", {"limit": 9223372036854775808}, "limit", "64"),
    ("task_list", {"limit": 99999999999999999999999}, "limit", "64"),
    ("task_list", {"page": -9223372036854775809}, "page", "64"),
    ("task_info", {"task_id": ""}, "task_id", "empty"),
    ("task_info", {"task_id": "  "}, "task_id", "empty"),
    ("task_batch_stop", {"task_ids": [], "confirm": True}, "task_ids", "empty"),
    ("task_wait", {"task_id": "t1", "timeout": "1.2.3s"}, "timeout", "such as"),
    ("task_logs", {"task_id": "t1", "follow": True, "interval": "99999999999999h"}, "interval", "such as"),
])
def test_a_value_no_flag_can_take_is_refused_by_the_argument_check(server, sim, tool, arguments, named, says):
    env = refused_before_sending(server, sim, tool, arguments)
    message = env["error"]["message"]
    assert ('argument "%s"' % named) in message and says in message, message
    assert "--" not in message and "-id" not in message and "-ids" not in message, message


def test_another_spelling_of_an_argument_is_suggested(server, sim):
    s = server()
    s.initialize()
    env = s.call("task_info", {"taskId": "task_0001"})["result"]["structuredContent"]
    assert env["error"]["message"] == 'unknown argument "taskId" for tool task_info; did you mean "task_id"?'
    assert env["meta"]["profile"] == "e2e"
    assert sim.requests() == []


def test_a_closed_output_ends_the_server_before_more_calls_run(quoll_bin, home, configured, sim):
    sim.set_task("task_0002", taskStatus=3)
    s = McpProcess(quoll_bin, configured, home.path, "mcp", "--toolsets", "all", "--destructive", "argument")
    s.initialize()
    s.proc.stdout.close()  # the host stops reading the answers
    time.sleep(0.2)
    try:
        for i, (tool, args) in enumerate([("task_stop", {"task_id": "task_0002", "confirm": True}),
                                          ("task_run", {"task_id": "task_0002", "confirm": True})]):
            s.send({"jsonrpc": "2.0", "id": 10 + i, "method": "tools/call",
                    "params": {"name": tool, "arguments": args}})
    except BrokenPipeError:
        pass  # it stopped reading already
    status = s.proc.wait(timeout=20)
    assert status == 1
    assert sim.requests("/api/task/stop") == [] and sim.requests("/api/task/run") == []


@pytest.fixture
def start_batch(quoll_bin, home):
    """batch with its answers on a pipe the test reads and then closes."""
    started = []

    def _start(env):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([quoll_bin, "batch"], env=env, cwd=home.path, stdin=subprocess.PIPE,
                                stdout=write_end, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        started.append(proc)
        return proc, read_end

    yield _start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def send_line(proc, words):
    try:
        proc.stdin.write((json.dumps(words) + "\n").encode())
        proc.stdin.flush()
    except BrokenPipeError:
        pass  # it stopped reading already


def test_batch_runs_nothing_once_its_reader_has_gone(start_batch, configured, sim):
    proc, answers = start_batch(configured)
    send_line(proc, ["task", "info", "--task-id", "task_0001"])
    with os.fdopen(answers, "rb") as f:
        assert json.loads(f.readline())["exit"] == 0
    time.sleep(0.2)
    send_line(proc, ["--yes", "task", "stop", "--task-id", "AFTERCLOSE"])
    assert proc.wait(timeout=20) == 1
    assert sim.requests("/api/task/stop") == []


def test_batch_ends_the_line_in_flight_once_its_reader_has_gone(start_batch, configured, sim):
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": "a\n"}}}] * 500)
    proc, answers = start_batch(configured)
    send_line(proc, ["task", "logs", "--task-id", "t1", "--follow", "--interval", "100ms"])
    send_line(proc, ["--yes", "task", "stop", "--task-id", "AFTERCLOSE"])
    deadline = time.monotonic() + 20
    while len(sim.requests(LOG)) < 2:
        assert time.monotonic() < deadline, "the follow never polled"
        time.sleep(0.02)
    os.close(answers)
    assert proc.wait(timeout=10) == 1
    polled = len(sim.requests(LOG))
    time.sleep(0.5)
    assert len(sim.requests(LOG)) == polled
    assert sim.requests("/api/task/stop") == []


def test_the_end_of_input_ends_a_follow_in_flight_with_what_it_has(server, sim):
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": "a\n"}}}] * 500)
    s = server()
    s.initialize()
    s.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
            "params": {"name": "task_logs", "arguments": {"task_id": "t1", "follow": True, "interval": "200ms"}}})
    # A plain call beside it still gets its whole answer.
    s.send({"jsonrpc": "2.0", "id": 8, "method": "tools/call",
            "params": {"name": "task_info", "arguments": {"task_id": "task_0001"}}})
    deadline = time.monotonic() + 20
    while len(sim.requests(LOG)) < 2:
        assert time.monotonic() < deadline, "the follow never polled"
        time.sleep(0.02)
    started = time.monotonic()
    status, rest, _ = s.close(timeout=10)
    assert status == 0 and time.monotonic() - started < 5
    answers = {m["id"]: m for m in map(json.loads, rest.splitlines()) if "id" in m}
    followed = answers[7]["result"]
    # Ended as SIGTERM ends the command: its last round, and the status saying so.
    assert followed["structuredContent"]["data"]["content"] == "a\n", followed
    assert followed["_meta"]["exitStatus"] == 143, followed
    assert answers[8]["result"]["structuredContent"]["success"] is True
    polled = len(sim.requests(LOG))
    time.sleep(0.5)
    assert len(sim.requests(LOG)) == polled


def test_a_call_piped_in_whole_is_answered_before_the_server_ends(run, configured):
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "t", "version": "1"}}},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
              "params": {"name": "task_info", "arguments": {"task_id": "task_0001"}}}]
    r = run("mcp", env=configured, stdin="".join(json.dumps(m) + "\n" for m in lines).encode())
    answers = {m["id"]: m for m in map(json.loads, r.stdout.splitlines())}
    assert r.status == 0 and answers[2]["result"]["structuredContent"]["success"] is True


def test_debug_without_a_log_file_writes_the_request_log_to_stderr(quoll_bin, home, configured, sim):
    s = McpProcess(quoll_bin, configured, home.path, "--debug", "mcp")
    s.initialize()
    assert s.call("task_info", {"task_id": "task_0001"})["result"]["isError"] is False
    status, _, err = s.close()
    assert status == 0
    lines = [json.loads(l) for l in err.decode().splitlines() if l.startswith("{")]
    assert any("/task/info/task_0001" in json.dumps(l) for l in lines), err
    assert API_KEY not in err.decode()


@pytest.mark.parametrize("id_text", ["123456789012345678901234567890", "-98765432109876543210987", "1.5", "2e3",
                                     r'"\ud800"', r'"a\udc00b"', r'"\ud800\ud800"', r'"\ufffd"'])
def test_a_request_id_comes_back_as_the_same_json_text(server, id_text):
    s = server()
    s.initialize()
    s.send_raw(b'{"jsonrpc":"2.0","id":' + id_text.encode() + b',"method":"ping"}\n')
    s.send_raw(b'{"jsonrpc":"2.0","id":' + id_text.encode() + b',"method":"tools/call",'
               b'"params":{"name":"task_info","arguments":{"task_id":"task_0001"}}}\n')
    for _ in range(2):
        deadline = time.monotonic() + 20
        while b"\n" not in s._buf and time.monotonic() < deadline:
            s._buf += os.read(s.proc.stdout.fileno(), 65536)
        line, s._buf = s._buf.split(b"\n", 1)
        assert b'"id":' + id_text.encode() + b"," in line, line


def test_a_progress_token_comes_back_as_the_same_json_text(server, sim):
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": "a\n" * n}}} for n in range(1, 30)])
    s = server()
    s.initialize()
    s.send_raw(b'{"jsonrpc":"2.0","id":"\\udc01","method":"tools/call","params":{"name":"task_logs",'
               b'"_meta":{"progressToken":"p\\ud800"},"arguments":{"task_id":"t1","follow":true,'
               b'"interval":"10ms","timeout":"60ms"}}}\n')
    lines = []
    while not lines or b'"id":"\\udc01"' not in lines[-1]:
        lines.append(s.recv_line())
    progress = [l for l in lines if b"notifications/progress" in l]
    assert progress and all(b'"progressToken":"p\\ud800"' in l for l in progress), lines


def test_mcp_at_a_terminal_says_what_it_is_in_one_line(quoll_bin, home, configured):
    leader, follower = pty.openpty()
    proc = subprocess.Popen([quoll_bin, "mcp"], env=configured, cwd=home.path, stdin=follower,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    os.close(follower)
    try:
        time.sleep(0.3)
        os.write(leader, b"\x04")  # end of input at the terminal
        _, err = proc.communicate(timeout=20)
    finally:
        os.close(leader)
    lines = err.decode().splitlines()
    assert len(lines) == 1 and "Model Context Protocol" in lines[0] and '"args": ["mcp"]' in lines[0], err
    # Started by a host (input is a pipe), it says nothing.
    r = subprocess.run([quoll_bin, "mcp"], env=configured, cwd=home.path, input=b"", capture_output=True)
    assert r.returncode == 0 and r.stderr == b""


def test_a_follow_in_batch_answers_with_its_last_envelope_alone(run, configured, sim):
    # Every round reports an envelope; the line keeps the last one, no printed text.
    # The last answer stays for as many rounds as a fast build fits in the timeout.
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": "a\n" * n}},
                 **({"times": 1000} if n == 3 else {})} for n in (1, 2, 3)])
    words = ["task", "logs", "--task-id", "t1", "--follow", "--interval", "10ms", "--timeout", "25ms"]
    line = batch_line(run, configured, words)
    assert set(line) == {"exit", "envelope"} and line["exit"] == 0
    assert line["envelope"]["data"]["content"].startswith("a\n")


def test_a_follow_answers_with_its_last_round_whole_at_every_door(run, quoll_bin, home, configured, sim):
    # The last round's answer is kept as it came and read once the follow ends:
    # its text, invisible marks and an echoed key are what any other answer gives.
    last = "one\ntwo \u200b✓\nkey=" + API_KEY + "\n"
    rounds = [{"path": LOG, "json": {"success": True, "data": {"content": "one\n", "n": 1}}},
              {"path": LOG, "json": {"success": True, "data": {"content": last, "n": 2}}, "times": 1000}]
    words = ["task", "logs", "--task-id", "t1", "--follow", "--interval", "10ms", "--timeout", "300ms"]
    sim.script(rounds)
    line = batch_line(run, configured, words)
    assert line["exit"] == 0
    assert line["envelope"]["data"] == {"content": last, "n": 2}
    sim.reset()
    sim.script(rounds)
    arguments = {"task_id": "t1", "follow": True, "interval": "10ms", "timeout": "300ms"}
    result = mcp_call(quoll_bin, configured, home.path, "task_logs", arguments)
    env = result["structuredContent"]
    assert result["isError"] is False and env["success"] is True
    assert env["data"] == {"content": "one\ntwo ✓\nkey=****-key\n", "n": 2}
    assert env["meta"]["command"] == "quoll task logs"
    assert json.loads(result["content"][0]["text"]) == env


def test_a_follow_for_new_text_answers_with_the_text_of_every_round_a_window_at_a_time(
        run, quoll_bin, home, configured, sim):
    def grows(*logs):
        steps = [{"path": LOG, "json": {"success": True, "data": {"content": log}}} for log in logs]
        steps[-1]["times"] = 1000
        return steps

    words = ["task", "logs", "--task-id", "t1", "--follow", "--new-only", "--interval", "10ms",
             "--timeout", "300ms"]
    arguments = {"task_id": "t1", "follow": True, "new_only": True, "interval": "10ms", "timeout": "300ms"}
    # The command line prints each round's new text, as before.
    sim.script(grows("a\n", "a\nb\n", "a\nb\nc ✓\n"))
    cli = run(*words, env=configured)
    printed = [json.loads(d)["data"]["content"] for d in cli.out.replace("}\n{", "}\0{").split("\0")]
    assert (cli.status, printed) == (0, ["a\n", "b\n", "c ✓\n"])
    sim.reset()
    sim.script(grows("a\n", "a\nb\n", "a\nb\nc ✓\n"))
    env = mcp_call(quoll_bin, configured, home.path, "task_logs", arguments)["structuredContent"]
    assert env["data"]["content"] == "a\nb\nc ✓\n"
    assert env["meta"]["window"] == {"offset": 0, "next_offset": 10, "truncated": False, "size": 10}
    # Beyond the window, the rest of the log is the next window of a plain read.
    sim.reset()
    line = "%05d " + "x" * 993 + "\n"  # 1000 bytes
    first, both = "".join(line % i for i in range(40)), "".join(line % i for i in range(100))
    sim.script(grows(first, both))
    env = mcp_call(quoll_bin, configured, home.path, "task_logs", arguments)["structuredContent"]
    w = env["meta"]["window"]
    assert (w["offset"], w["next_offset"], w["truncated"], w["size"]) == (0, 65000, True, 100000)
    assert env["data"]["content"] == both[:65000]
    rest = mcp_call(quoll_bin, configured, home.path, "task_logs", {"task_id": "t1", "offset": w["next_offset"]})
    assert env["data"]["content"] + rest["structuredContent"]["data"]["content"] == both


def test_a_cancelled_list_of_all_pages_asks_for_no_page_after_the_cancellation(server, sim):
    page = {"success": True, "data": {"list": [{"taskId": "a"}, {"taskId": "b"}], "total": 40,
                                      "pageNum": 1, "pageSize": 2}}
    sim.script({"path": "/api/task/list", "json": page},
               {"path": "/api/task/list", "json": page, "hold": True})
    s = server("--concurrency", "1")
    s.initialize()
    s.send({"jsonrpc": "2.0", "id": "all", "method": "tools/call",
            "params": {"name": "task_list", "arguments": {"all": True, "limit": 2}}})
    deadline = time.monotonic() + 20
    while len(sim.requests("/api/task/list")) < 2:
        assert time.monotonic() < deadline, "page 2 was never asked for"
        time.sleep(0.02)
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "all"}})
    time.sleep(0.3)  # the cancellation is read while page 2 is held
    sim._control("POST", "/__sim/release")
    assert s.request("ping")["result"] == {}  # the cancelled call got no answer before this one
    time.sleep(0.3)
    assert len(sim.requests("/api/task/list")) == 2
    status, rest, _ = s.close()
    assert status == 0 and b'"id":"all"' not in rest


@pytest.mark.parametrize("flags, words, arguments", [
    # A key that is a common letter, and one that is the very id asked for.
    (["--api-key", "a"], ["--task-id", "task_0001"], {"task_id": "task_0001"}),
    (["--api-key", "t1"], ["--task-id", "t1"], {"task_id": "t1"}),
    (["--api-key", "a", "--base-url", "http://127.0.0.1:9", "--retry", "0"], ["--task-id", "task_0001"],
     {"task_id": "task_0001"}),
], ids=["letter-success", "key-is-the-id", "letter-network-error"])
def test_a_short_key_leaves_the_envelope_as_the_command_line_gives_it(run, quoll_bin, home, configured,
                                                                      flags, words, arguments):
    cli = run(*flags, "task", "info", *words, env=configured)
    out = cli_envelope(cli)
    envelope = out[out.index(b"{\n"):]  # after the request log's lines
    result = mcp_call(quoll_bin, configured, home.path, "task_info", arguments, *flags)
    assert volatile_free(result["structuredContent"]) == volatile_free(envelope)
    assert "****" not in json.dumps(result["structuredContent"])


def test_a_short_key_is_masked_where_a_whole_platform_string_is_it(quoll_bin, home, configured, sim):
    sim.script({"path": "/api/task/info/t1",
                "json": {"success": True, "data": {"ab": "ab", "note": "a cab", "list": ["ab", "abc"]}}})
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"}, "--api-key", "ab")
    assert result["structuredContent"]["data"] == {"ab": "****", "note": "a cab", "list": ["****", "abc"]}
    # A "****" that was the platform's own value is not passed off as the platform's.
    assert result["structuredContent"]["meta"]["notices"] == [
        "2 strings of the platform's answers equal the API key, which is shorter than 8 characters, "
        "and are shown as ****: such a value may be the platform's own"]
    # So is one in a follow's answer, which is masked as it leaves, not as it arrives.
    sim.reset()
    sim.script({"path": LOG, "json": {"success": True, "data": {"content": "x\n", "note": "ab"}},
                "times": 1000})
    arguments = {"task_id": "t1", "follow": True, "interval": "50ms", "timeout": "200ms"}
    progress, result, _ = followed(quoll_bin, home, configured, arguments, "--api-key", "ab")
    assert progress == ["x\n"]
    # Counted in the answer given, not once per round, with progress asked for or not.
    unasked = mcp_call(quoll_bin, configured, home.path, "task_logs", arguments, "--api-key", "ab")
    for env in (result["structuredContent"], unasked["structuredContent"]):
        assert env["data"] == {"content": "x\n", "note": "****"}
        assert env["meta"]["notices"] == [
            "1 string of the platform's answers equal the API key, which is shorter than 8 characters, "
            "and are shown as ****: such a value may be the platform's own"]


# Each answer spells one string one way: a masking that looks for the key in the
# text before reading it must find every spelling that reads as the whole key.
@pytest.mark.parametrize("key,token,want", [
    ("k", '"k"', "****"),
    ("k", r'"\u006b"', "****"),
    ("k", r'"\u006B"', "****"),
    ("ab", r'"a\u0062"', "****"),
    ("ab", r'"\u0061\u0062"', "****"),
    ('a"', r'"a\""', "****"),
    ('a"', r'"a\u0022"', "****"),
    ("a/", r'"a\/"', "****"),
    ("a\\", r'"a\\"', "****"),
    ("a\\", r'"\u0061\u005c"', "****"),
    # A short key inside a longer string is a word, however it is spelt.
    ("k", '"kk"', "kk"),
    ("k", r'"a k in \u006bind words"', "a k in kind words"),
    ("k", r'"\"k\""', '"k"'),
    ("ab", '"cab"', "cab"),
    ('a"', r'"ba\""', 'ba"'),
    ("a\\", r'"a\\b"', "a\\b"),
])
def test_a_short_key_is_masked_however_the_answer_spells_the_whole_string(quoll_bin, home, configured,
                                                                        sim, key, token, want):
    sim.script({"path": "/api/task/info/t1", "raw": '{"success":true,"data":{"v":%s}}' % token})
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"}, "--api-key", key)
    assert result["structuredContent"]["data"] == {"v": want}
    # A log line is the whole string: what a pattern sees of it is already masked.
    sim.script({"path": LOG, "raw": '{"success":true,"data":{"content":%s}}' % token})
    result = mcp_call(quoll_bin, configured, home.path, "task_logs", {"task_id": "t1", "grep": "."},
                      "--api-key", key)
    assert result["structuredContent"]["data"]["content"] == want + "\n"


# A model is given text without the characters nobody sees; a key split by one of
# them reads whole there, so it is masked as it will read. A key of digits can come
# back as a number.
@pytest.mark.parametrize("key,token,want", [
    ("SECRETKEY123", r'"SECRET\u200bKEY123"', "****Y123"),
    ("SECRETKEY123", '"SECRET\u00adKEY123 and more"', "****Y123 and more"),
    ("SECRETKEY123", r'"SEC\u202eRETKEY123"', "****Y123"),
    ("SECRETKEY123", r'"SECRETKEY\udb40\udc41123"', "****Y123"),
    ("SECRETKEY123", '"SECRETKEY\ufeff123"', "****Y123"),
    ("SECRETKEY123", '"SECRETKEY⁠123"', "****Y123"),  # raw, not escaped
    # Each other kind of default-ignorable character, and the format controls that
    # show nothing in plain text: escaped, past the first plane by surrogates, and raw.
    ("SECRETKEY123", r'"SECRETK\u034fEY123"', "****Y123"),  # grapheme joiner
    ("SECRETKEY123", r'"SECRETK\u2062EY123"', "****Y123"),  # invisible operator
    ("SECRETKEY123", r'"SECRETK\u115fEY123"', "****Y123"),  # Hangul fillers
    ("SECRETKEY123", r'"SECRETK\u3164EY123"', "****Y123"),
    ("SECRETKEY123", '"SECRETK\uffa0EY123"', "****Y123"),
    ("SECRETKEY123", r'"SECRETK\u17b5EY123"', "****Y123"),  # Khmer inherent vowel
    ("SECRETKEY123", r'"SECRETK\u180eEY123"', "****Y123"),  # Mongolian separator, selector
    ("SECRETKEY123", '"SECRETK\u180bEY123"', "****Y123"),
    ("SECRETKEY123", r'"SECRETK\u206fEY123"', "****Y123"),  # deprecated format
    ("SECRETKEY123", r'"SECRETK\ufff9EY\ufffb123"', "****Y123"),  # interlinear annotation
    ("SECRETKEY123", r'"SECRETK\ufff0EY123"', "****Y123"),  # unassigned, ignorable
    ("SECRETKEY123", r'"SECRETK\ud834\udd73EY123"', "****Y123"),  # musical format
    ("SECRETKEY123", r'"SECRETK\ud82f\udca0EY123"', "****Y123"),  # shorthand format
    ("SECRETKEY123", r'"SECRETK\ud80d\udc30EY123"', "****Y123"),  # Egyptian format
    ("SECRETKEY123", r'"SECRETK\udb43\udfffEY123"', "****Y123"),
    ("SECRETKEY123", '"SECRETK\U0001d17aEY\U0001343f123"', "****Y123"),
    ("abcdefg", r'"abc\u200bdefg"', "****"),
    ("123456789012", "123456789012", "****9012"),
    ("123456789012", "-1234567890123", "-****90123"),
    # Left alone: no key in it, however it reads.
    ("SECRETKEY123", r'"SECRET\u200bKEY12"', "SECRETKEY12"),
    ("123456789012", "12345678901", 12345678901),
])
def test_a_key_split_by_an_unseen_character_or_sent_as_a_number_is_masked(quoll_bin, home, configured, sim,
                                                                        key, token, want):
    sim.script({"path": "/api/task/info/t1", "raw": '{"success":true,"data":{"v":%s}}' % token})
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"}, "--api-key", key)
    assert result["structuredContent"]["data"] == {"v": want}
    assert key not in json.dumps(result, ensure_ascii=False)
    if len(key) < 8:
        return  # inside a log line a short key is a word
    sim.script({"path": LOG, "raw": '{"success":true,"data":{"content":%s}}' % json.dumps(
        "k=" + json.loads(token) if token.startswith('"') else "k=" + token)})
    result = mcp_call(quoll_bin, configured, home.path, "task_logs", {"task_id": "t1"}, "--api-key", key)
    assert key not in json.dumps(result, ensure_ascii=False)


@pytest.mark.parametrize("key, shown", [
    ("abcde", "****"), ("abcdefg", "****"), ("abcdefgh", "****efgh"), ("日本語のキー", "****"),
])
def test_a_short_key_shows_no_tail_where_it_is_masked(run, home, key, shown):
    r = run("--api-key", key, "config", "list", env=home.env)
    assert r.status == 0, r.stderr
    settings = {s["key"]: s["value"] for s in json.loads(r.stdout)["data"]["settings"]}
    assert settings["api_key"] == shown


def test_the_catalogue_is_an_envelope_in_batch_as_on_the_command_line(run, configured):
    cli = run("commands", "--json", env=configured)
    assert cli.status == 0
    assert batch_line(run, configured, ["commands", "--json"]) == {"exit": 0,
                                                                   "envelope": json.loads(cli.stdout)}


def test_a_log_that_cannot_be_opened_ends_mcp_with_one_line_and_fails_each_batch_line(run, configured):
    reason = "init logger failed: open /nonexistent/dir/q.log: No such file or directory"
    initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "t", "version": "1"}}}
    # A start-up failure ends the server: nothing on the protocol's stream.
    r = run("--log-file", "/nonexistent/dir/q.log", "mcp", env=configured,
            stdin=(json.dumps(initialize) + "\n").encode())
    assert (r.status, r.stdout, r.stderr) == (1, b"", (reason + "\n").encode())
    # batch has a line for each answer: every command that needs the log says so.
    r = run("--log-file", "/nonexistent/dir/q.log", "batch", env=configured,
            stdin=b'["task","info","--task-id","t1"]\n["commands"]\n')
    first, second = [json.loads(line) for line in r.stdout.splitlines()]
    assert r.status == 1
    assert first == {"exit": 1, "error": reason, "code": "CLIENT_CONFIG_ERROR"}
    assert second["exit"] == 0 and "task info" in second["output"]


@pytest.mark.parametrize("words", [
    ["--help"], ["--version"], ["task"], ["task", "list", "--help"], ["help", "task", "logs"],
    ["help", "environment"], ["completion", "bash"], ["commands"], ["__complete", "task", "l"],
], ids=lambda w: " ".join(w))
def test_help_in_batch_is_the_command_lines_text_and_status(run, configured, words):
    cli = run(*words, env=configured)
    assert cli.status == 0 and cli.stdout and cli.stderr == b""
    assert batch_line(run, configured, words) == {"exit": 0, "output": cli.stdout.decode()}


def test_help_for_what_names_no_command_fails_in_batch_as_on_the_command_line(run, configured):
    words = ["help", "nope"]
    cli = run(*words, env=configured)
    message = 'unknown command "nope" for "quoll"'
    assert (cli.status, cli.stdout) == (1, b"")
    assert cli.stderr.decode().startswith(message)
    assert batch_line(run, configured, words) == {"exit": 1, "error": cli.stderr.decode().rstrip("\n"),
                                                  "code": "INVALID_ARGUMENT"}


def test_the_skill_envelope_is_an_envelope_in_batch_as_on_the_command_line(run, configured, tmp_path):
    words = ["skill", "--dest", str(tmp_path)]
    cli = run(*words, env=configured)
    assert cli.status == 0
    assert batch_line(run, configured, words) == {"exit": 0, "envelope": json.loads(cli.stdout)}


def test_no_tool_call_reaches_a_help_text(server, sim):
    # A tool's words come from its schema: "help" is no argument, and a value
    # that reads like a flag stays a value.
    env = refused_before_sending(server, sim, "task_list", {"help": True})
    assert env["error"]["message"] == 'unknown argument "help" for tool task_list'
    s = server("--toolsets", "all")
    s.initialize()
    result = s.call("config_get", {"key": "--help"})["result"]
    assert "Usage:" not in json.dumps(result) and result["isError"] is True


def test_a_log_that_cannot_be_opened_any_more_fails_each_mcp_call_as_a_value(server, sim, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    s = server("--log-file", str(logs / "q.log"))
    s.initialize()
    assert s.call("task_info", {"task_id": "task_0001"})["result"]["isError"] is False
    (logs / "q.log").unlink()
    logs.rmdir()
    result = s.call("task_info", {"task_id": "task_0001"})["result"]
    assert result["isError"] is True and result["_meta"]["exitStatus"] == 1
    error = result["structuredContent"]["error"]
    assert error["code"] == "CLIENT_CONFIG_ERROR"
    assert error["message"] == "init logger failed: open %s: No such file or directory" % (logs / "q.log")
    # The server goes on: once the log can be written again, so do the calls.
    logs.mkdir()
    assert s.call("task_info", {"task_id": "task_0001"})["result"]["isError"] is False


def list_page(ids, total, num):
    rows = [{"taskId": i, "taskName": "n-" + i, "taskStatus": 5} for i in ids]
    return {"path": "/api/task/list", "page": num, "json": {"success": True, "data": {
        "list": rows, "total": total, "pageNum": num, "pageSize": 10}}}


def cli_notices(r):
    return [line[len("notice: "):] for line in r.err.splitlines() if line.startswith("notice: ")]


IDS = ["t%02d" % i for i in range(95)]


@pytest.mark.parametrize("pages", [
    # page 2 empty, 30 reported: the list is cut
    [list_page(IDS[0:10], 30, 1), list_page([], 30, 2)],
    # page 2 repeats 3 rows of page 1: 27 distinct of 30
    [list_page(IDS[0:10], 30, 1), list_page(IDS[7:17], 30, 2), list_page(IDS[17:27], 30, 3),
     list_page([], 30, 4)],
    # a total of 10 on full pages holding 25
    [list_page(IDS[0:10], 10, 1), list_page(IDS[10:20], 10, 2), list_page(IDS[20:25], 10, 3)],
], ids=["short", "repeats", "total-wrong"])
def test_the_three_doors_give_the_same_notices_for_the_same_pages(run, quoll_bin, home, configured, sim, pages):
    words = ["task", "list", "--all", "--limit", "10", "--concurrency", "1"]
    sim.script(pages * 3)
    cli = run(*words, env=configured)
    batch = batch_line(run, configured, words)
    result = mcp_call(quoll_bin, configured, home.path, "task_list", {"all": True, "limit": 10},
                      "--concurrency", "1")
    notices = cli_notices(cli)
    assert notices and cli.status == 0, cli
    assert batch["notices"] == notices
    assert result["structuredContent"]["meta"]["notices"] == notices
    # The text block an agent reads is the same envelope, notices and all.
    assert json.loads(result["content"][0]["text"])["meta"]["notices"] == notices
    want = volatile_free(cli.stdout)
    assert volatile_free(batch["envelope"]) == want
    content = volatile_free(result["structuredContent"])
    del content["meta"]["notices"]
    assert content == want
    # A list without anything to say says nothing on any door.
    sim.reset()
    quiet = ["task", "list", "--all", "--limit", "50"]
    assert run(*quiet, env=configured).stderr == b""
    assert "notices" not in batch_line(run, configured, quiet)
    result = mcp_call(quoll_bin, configured, home.path, "task_list", {"all": True, "limit": 50})
    assert "notices" not in result["structuredContent"]["meta"]


def test_the_pre_runs_notice_reaches_every_door_with_the_key_masked(run, quoll_bin, home, configured):
    # A profile named like the key, to show the notice goes through the masking.
    key = "sk-ghost-key-0099"
    words = ["--profile", key, "--api-key", key, "config", "get", "timeout"]
    cli = run(*words, env=configured)
    assert cli.status == 0 and cli_notices(cli) == [
        'profile "%s" is not in %s; using the built-in defaults' % (key, home.config_path)], cli
    batch = batch_line(run, configured, words)
    assert batch["notices"] == cli_notices(cli)
    result = mcp_call(quoll_bin, configured, home.path, "config_get", {"key": "timeout"},
                      "--profile", key, "--api-key", key)
    [notice] = result["structuredContent"]["meta"]["notices"]
    # (meta.profile names the profile as quoll's own words; the notice is masked as text is)
    assert key not in notice and notice.startswith('profile "****')
    assert notice.endswith(" is not in %s; using the built-in defaults" % home.config_path)


def test_a_batch_line_of_text_keeps_its_output_and_gets_the_notices(run, configured, sim):
    sim.script(list_page(IDS[0:10], 30, 1), list_page([], 30, 2))
    line = batch_line(run, configured, ["task", "list", "--all", "--limit", "10", "--table"])
    assert line["exit"] == 0 and line["output"].startswith("ID") and "t09" in line["output"]
    assert line["notices"] == ["page 2 came back short; the list holds the 10 items the server sent, "
                               "of the 30 it reports"]


def followed(quoll_bin, home, configured, arguments, *globals_):
    """A task_logs call with a progressToken: its log progress messages, its result, its stderr."""
    s = McpProcess(quoll_bin, configured, home.path, *globals_, "mcp", "--toolsets", "all")
    try:
        s.initialize()
        s.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                "params": {"name": "task_logs", "_meta": {"progressToken": "p"}, "arguments": arguments}})
        progress = []
        while True:
            m = s.recv()
            if m.get("id") == 7:
                break
            if m.get("method") == "notifications/progress" and " s elapsed" not in m["params"]["message"]:
                progress.append(m["params"]["message"])
    finally:
        _, _, err = s.close()
    return progress, m["result"], err


@pytest.mark.parametrize("new_only", [True, False], ids=["new-only", "whole-log"])
def test_a_round_that_ends_inside_the_key_gives_no_piece_of_it_and_repeats_nothing(
        quoll_bin, home, configured, sim, new_only):
    # A log still being written: the first round ends part way through the key.
    key = "SECRETKEY123"
    logs = ["start\nAPI_KEY=SECRETKEY", "start\nAPI_KEY=SECRETKEY123\nmore\n",
            "start\nAPI_KEY=SECRETKEY123\nmore\nend\n"]
    steps = [{"path": LOG, "json": {"success": True, "data": {"content": log}}} for log in logs]
    steps[-1]["times"] = 1000
    sim.script(steps)
    arguments = {"task_id": "t1", "follow": True, "new_only": new_only, "interval": "100ms", "timeout": "1s"}
    progress, result, err = followed(quoll_bin, home, configured, arguments, "--api-key", key)
    whole = "start\nAPI_KEY=****Y123\nmore\nend\n"
    assert "".join(progress) == whole, progress
    assert result["structuredContent"]["data"]["content"] == whole
    assert b"no longer starts" not in err
    for shown in progress + [json.dumps(result)]:
        assert "SECRETK" not in shown and "KEY123" not in shown
    # Nor when a character nobody sees splits the key the round ends in.
    sim.reset()
    split = [log.replace("SECRETKEY", "SECRET\u200bKEY") for log in logs]
    steps = [{"path": LOG, "json": {"success": True, "data": {"content": log}}} for log in split]
    steps[-1]["times"] = 1000
    sim.script(steps)
    progress, result, _ = followed(quoll_bin, home, configured, arguments, "--api-key", key)
    assert "".join(progress) == whole, progress
    assert not any("SECRET" in shown for shown in progress + [json.dumps(result)])
    # A follow that ends inside the key gives what it held back, as a plain read shows it.
    sim.reset()
    sim.script([{"path": LOG, "json": {"success": True, "data": {"content": logs[0]}}, "times": 1000}])
    progress, result, _ = followed(quoll_bin, home, configured, dict(arguments, timeout="300ms"),
                                   "--api-key", key)
    assert "".join(progress) == logs[0] == result["structuredContent"]["data"]["content"]


def test_the_command_line_prints_a_round_that_ends_inside_the_key_as_it_came(run, configured, sim):
    logs = ["start\nAPI_KEY=SECRETKEY", "start\nAPI_KEY=SECRETKEY123\nmore\n"]
    steps = [{"path": LOG, "json": {"success": True, "data": {"content": log}}} for log in logs]
    steps[-1]["times"] = 1000
    sim.script(steps)
    r = run("--api-key", "SECRETKEY123", "task", "logs", "--task-id", "t1", "--follow", "--new-only",
            "--raw", "--interval", "100ms", "--timeout", "500ms", env=configured)
    assert (r.status, r.out) == (0, logs[1])


@pytest.mark.parametrize("new_only", [True, False], ids=["new-only", "whole-log"])
def test_a_follow_answers_and_reports_a_window_at_a_time(quoll_bin, home, configured, sim, new_only):
    line = "%05d " + "é" * 496 + "\n"  # 999 bytes, two-byte characters a window may cut
    first, both = "".join(line % i for i in range(40)), "".join(line % i for i in range(200))
    steps = [{"path": LOG, "json": {"success": True, "data": {"content": log}}} for log in (first, both)]
    steps[-1]["times"] = 1000
    sim.script(steps)
    arguments = {"task_id": "t1", "follow": True, "new_only": new_only, "interval": "50ms",
                 "timeout": "400ms"}
    progress, result, _ = followed(quoll_bin, home, configured, arguments)
    assert "".join(progress) == both
    assert max(len(p.encode()) for p in progress) <= 65536 and len(progress) > 3
    env = result["structuredContent"]
    w = env["meta"]["window"]
    assert (w["offset"], w["truncated"], w["size"]) == (0, True, len(both.encode()))
    assert len(env["data"]["content"].encode()) <= 65536
    # The first window of a plain read, which goes on at next_offset.
    plain = mcp_call(quoll_bin, configured, home.path, "task_logs", {"task_id": "t1"})["structuredContent"]
    assert (env["data"]["content"], w) == (plain["data"]["content"], plain["meta"]["window"])
    assert json.loads(result["content"][0]["text"]) == env


# An escaped surrogate without its other half is no character: the decoder reads it
# as U+FFFD, so a call would name an id nobody sent. A pair, or U+FFFD itself, is text.
@pytest.mark.parametrize("escaped, refused", [
    (r"x\ud800", True), (r"x\udfff", True), (r"\udc00\ud800", True), (r"x\ud800\u0041", True),
    (r"x\ud83d\ude00", False), (r"x\ufffd", False), (r"x\\ud800", False),
])
def test_a_lone_surrogate_in_an_argument_is_refused_and_nothing_is_sent(quoll_bin, run, home, configured, sim,
                                                                       escaped, refused):
    line = '["task","info","--task-id","%s"]\n' % escaped
    r = run("batch", env=configured, stdin=line.encode())
    (answer,) = [json.loads(x) for x in r.stdout.splitlines()]
    s = McpProcess(quoll_bin, configured, home.path, "mcp")
    try:
        s.initialize()
        s.send_raw(('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"task_info",'
                    '"arguments":{"task_id":"%s"}}}\n' % escaped).encode())
        reply = s.recv()
    finally:
        s.close()
    sent = sim.requests()
    if refused:
        assert answer["exit"] == 2 and "lone surrogate" in answer["error"], answer
        assert reply["error"]["code"] == -32602 and "lone surrogate" in reply["error"]["message"], reply
        assert reply["id"] == 7 and sent == []
    else:
        assert "envelope" in answer and "result" in reply, (answer, reply)
        assert len(sent) == 2


def test_a_name_made_inert_never_replaces_a_member_the_platform_sent(quoll_bin, home, configured, sim):
    """Dropping the unseen marks of "task\\u200bId" would make a second taskId that
    replaces the real one: a running task shown finished. Names show them as escapes."""
    sim.script({"path": "/api/task/info/t1", "raw": '{"success":true,"data":{"task\\u200bId":"fake","taskId":"real",'
                '"taskStatus":3,"task\\u00adStatus":5,"list":[{"id":"1","i\\u00add":"2"}],'
                '"x\\udb40\\udc41":1}}'})
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"})
    want = {"taskId": "real", "task\\u200bId": "fake", "taskStatus": 3, "task\\u00adStatus": 5,
            "list": [{"id": "1", "i\\u00add": "2"}], "x\\udb40\\udc41": 1}
    assert result["structuredContent"]["data"] == want
    assert json.loads(result["content"][0]["text"])["data"] == want


def test_a_log_rewritten_during_a_follow_is_said_at_every_door(run, quoll_bin, home, configured, sim):
    """The command line says on stderr that the log no longer starts with what it
    printed; batch and mcp give it as a notice, or "XXX" reads as more of the log."""
    rounds = ["AAA\nBBB\n", "XXX\n", "XXX\nYYY\n"]
    said = "the log no longer starts with the text printed so far; printing it whole"
    def script():
        sim.reset()  # the last answer left over by the door before
        sim.script([{"path": LOG, "json": {"success": True, "data": {"content": c}},
                     **({"times": 1000} if c == rounds[-1] else {})} for c in rounds])
    words = ["task", "logs", "--task-id", "t1", "--follow", "--new-only", "--raw", "--interval", "10ms",
             "--timeout", "300ms"]
    script()
    cli = run(*words, env=configured)
    assert cli.status == 0 and cli.stdout == b"AAA\nBBB\nXXX\nYYY\n"
    assert cli.stderr == ("quoll: " + said + "\n").encode()
    script()
    line = batch_line(run, configured, words)
    assert line["output"] == "AAA\nBBB\nXXX\nYYY\n" and line["notices"] == [said], line
    script()
    result = mcp_call(quoll_bin, configured, home.path, "task_logs",
                      {"task_id": "t1", "follow": True, "new_only": True, "interval": "10ms", "timeout": "300ms"})
    assert said in result["structuredContent"]["meta"]["notices"], result["structuredContent"]["meta"]


def test_a_masked_member_name_keeps_the_member_the_platform_named_so(quoll_bin, home, configured, sim):
    sim.script({"path": "/api/task/info/t1", "json": {"success": True, "data": {"KEYSECRET123": "x", "****T123": "y"}}})
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"}, "--api-key", "KEYSECRET123")
    assert result["structuredContent"]["data"] == {"****T123": "y", "****T123#2": "x"}


def test_a_tool_that_writes_the_configuration_offers_no_dry_run(quoll_bin, home, configured):
    """Such a command sends nothing to preview: a dry run would write all the same."""
    s = McpProcess(quoll_bin, configured, home.path, "mcp", "--toolsets", "all", "--allow-config-writes")
    try:
        s.initialize()
        tools = {t["name"]: t for t in s.request("tools/list")["result"]["tools"]}
        writes = ["auth_login", "auth_logout", "config_set", "config_profile_set", "config_profile_use"]
        for name in writes:
            assert "dry_run" not in tools[name]["inputSchema"]["properties"], name
        assert "dry_run" in tools["task_info"]["inputSchema"]["properties"]
        refused = s.call("config_set", {"key": "timeout", "value": "99s", "dry_run": True})["result"]
        assert refused["isError"] and "dry_run" in json.dumps(refused)
    finally:
        s.close()
    assert "99s" not in (pathlib.Path(home.path) / ".config" / "velmora" / "config.yaml").read_text()
