"""Training records (model, params, hp, env, data): exact requests, local
refusals in their order, dry runs, and a session against the simulated platform."""
import json

import pytest
from e2e_util import OK, assert_local_failure, dry_run_envelope, local_error

PAGING = '"pageNum":1,"pageSize":10,"page_num":1,"page_size":10'
ID_HINT = "use --task-id or --file/--data with taskId"


@pytest.mark.parametrize(
    "args, method, path, body",
    [
        # model list: id and paging under both key forms, paging always written
        (["model", "list", "--task-id", "t1"], "POST", "/api/task/model/info",
         '{%s,"taskId":"t1","task_id":"t1"}' % PAGING),
        (["model", "list", "--task-id", " t1 ", "--checkpoint", " 3000 ", "--limit", "1"], "POST",
         "/api/task/model/info",
         '{"checkpoint":"3000","pageNum":1,"pageSize":1,"page_num":1,"page_size":1,"taskId":"t1","task_id":"t1"}'),
        (["model", "list", "--data", '{"task_id":"t2","pageSize":99,"extra":[1,"<"]}'], "POST",
         "/api/task/model/info", '{"extra":[1,"\\u003c"],%s,"task_id":"t2"}' % PAGING),
        (["model", "list", "--data", '{"taskId":""}', "--page", "-2", "--limit", "0"], "POST",
         "/api/task/model/info", '{"pageNum":-2,"pageSize":0,"page_num":-2,"page_size":0,"taskId":""}'),
        (["model", "list", "--data", '{"taskId":"b"}', "--task-id", "f", "--checkpoint", "  "], "POST",
         "/api/task/model/info", '{%s,"taskId":"f","task_id":"f"}' % PAGING),
        # params: task_id as typed, only when not blank; the content passes through
        (["params", "submit", "--task-id", " t1 "], "POST", "/api/task/hp/up", '{"task_id":" t1 "}'),
        (["params", "update"], "POST", "/api/task/hp/edit", "{}"),
        (["params", "update", "--task-id", "t1", "--data", '{"hp_file_content":"lr: 3e-4\\n","task_id":"x"}'],
         "POST", "/api/task/hp/edit", '{"hp_file_content":"lr: 3e-4\\n","task_id":"t1"}'),
        (["params", "submit", "--task-id", "   ", "--data", '{"task_id":"keep"}'], "POST", "/api/task/hp/up",
         '{"task_id":"keep"}'),
        (["params", "submit", "--data", "null"], "POST", "/api/task/hp/up", "{}"),
        # reads by id: trimmed, escaped as one path segment, no body
        (["hp", "get", "--task-id", "a b"], "GET", "/api/task/hp/info/a%20b", ""),
        (["env", "get", "--task-id", " t1 "], "GET", "/api/task/run/env/t1", ""),
        (["data", "keys", "--task-id", "x/y;z?"], "GET", "/api/task/data/keys/x%2Fy%3Bz%3F", ""),
        (["data", "download", "--task-id", "é$&+:=@~"], "GET", "/api/task/data/download/%C3%A9$&+:=@~", ""),
        # data get: trimmed strings, sampling mode as typed, positive point limits only
        (["data", "get", "--task-id", " t1 ", "--data-key", "Train/loss", "--sampling-mode", "accelerate"], "POST",
         "/api/task/data/info", '{"data_key":"Train/loss","sampling_mode":"accelerate","task_id":"t1"}'),
        (["data", "get", "--task-id", "t1", "--data-key", "k", "--sampling-mode", "precise", "--end-time",
          " 2026-03-19 15:00:00 ", "--session", " s1 ", "--max-data-points", "10000"], "POST", "/api/task/data/info",
         '{"data_key":"k","end_time":"2026-03-19 15:00:00","max_data_points":10000,"sampling_mode":"precise",'
         '"session":"s1","task_id":"t1"}'),
        (["data", "get", "--data", '{"task_id":null,"data_key":"k","max_data_points":5}', "--max-data-points", "-1"],
         "POST", "/api/task/data/info", '{"data_key":"k","max_data_points":5,"task_id":null}'),
        (["data", "get", "--data", '{"task_id":"t","data_key":"k","sampling_mode":"weird"}', "--sampling-mode", " "],
         "POST", "/api/task/data/info", '{"data_key":"k","sampling_mode":"weird","task_id":"t"}'),
    ],
)
def test_request(run, sim, configured, args, method, path, body):
    sim.script({"path": "*", "json": OK})
    r = run("task", *args, env=configured)
    assert r.status == 0, r
    assert r.json()["data"] == {"ok": 1}
    (req,) = sim.requests()
    assert (req.method, req.path, req.body.decode()) == (method, path, body)


@pytest.mark.parametrize(
    "args, expected",
    [
        (["model", "list"], local_error("quoll task model list", "task-id is required", ID_HINT, task_id="")),
        (["model", "list", "--task-id", "  "],
         local_error("quoll task model list", "task-id is required", ID_HINT, task_id="  ")),
        (["model", "list", "--data", '{"taskId":null,"task_id":null}'],
         local_error("quoll task model list", "task-id is required", ID_HINT, task_id="")),
        (["model", "list", "--data", "{}", "--file", "b.json"],
         local_error("quoll task model list", "use either --data or --file, not both", "use --data or --file with JSON")),
        (["params", "update", "--task-id", "t1", "--data", "{}", "--file", "b.json"],
         local_error("quoll task params update", "use either --data or --file, not both",
                     "use --data or --file with valid JSON")),
        (["hp", "get", "--task-id", "   "],
         local_error("quoll task hp get", "task-id is required", "use --task-id <id>", task_id="")),
        (["env", "get"], local_error("quoll task env get", "task-id is required", "use --task-id <id>", task_id="")),
        (["data", "keys", "--task-id", "\t"],
         local_error("quoll task data keys", "task-id is required", "use --task-id <id>", task_id="")),
        (["data", "download"],
         local_error("quoll task data download", "task-id is required", "use --task-id <id>", task_id="")),
        # data get, in the order the checks run
        (["data", "get", "--sampling-mode", "nope", "--data", "{}", "--file", "b.json"],
         local_error("quoll task data get", "use either --data or --file, not both", "use --data or --file with JSON")),
        (["data", "get", "--sampling-mode", "Precise"],
         local_error("quoll task data get", 'invalid sampling-mode "Precise", must be precise|accelerate',
                     "use --sampling-mode precise or --sampling-mode accelerate", sampling_mode="Precise")),
        (["data", "get", "--task-id", "t1", "--data-key", "k", "--sampling-mode", " precise"],
         local_error("quoll task data get", 'invalid sampling-mode " precise", must be precise|accelerate',
                     "use --sampling-mode precise or --sampling-mode accelerate", sampling_mode=" precise")),
        (["data", "get", "--sampling-mode", 'a"b\\\t'],
         local_error("quoll task data get", 'invalid sampling-mode "a\\"b\\\\\\t", must be precise|accelerate',
                     "use --sampling-mode precise or --sampling-mode accelerate", sampling_mode='a"b\\\t')),
        (["data", "get", "--data-key", "k", "--task-id", "   "],
         local_error("quoll task data get", "task-id is required", "use --task-id <id>", task_id="   ")),
        (["data", "get", "--task-id", "t1", "--data-key", " "],
         local_error("quoll task data get", "data-key is required", "use --data-key <key>", data_key=" ")),
        (["data", "get", "--data", '{"data_key":"k"}'],
         local_error("quoll task data get", "task-id is required", "use --task-id <id>", task_id="")),
    ],
)
def test_local_refusal(run, sim, configured, args, expected):
    label, error = expected
    assert_local_failure(run("task", *args, env=configured), sim, label, error)


@pytest.mark.parametrize(
    "args, label, hint",
    [
        (["model", "list", "--task-id", "t1"], "quoll task model list", "use --data or --file with JSON"),
        (["params", "submit"], "quoll task params submit", "use --data or --file with valid JSON"),
        (["data", "get", "--task-id", "t1", "--data-key", "k"], "quoll task data get",
         "use --data or --file with JSON"),
    ],
)
@pytest.mark.parametrize(
    "body_args, message",
    [
        (["--data", "[1,2]"], "invalid json body: "),
        (["--data", "{} x"], "invalid json body: "),
        (["--file", "missing.json"], "read body file failed: "),
    ],
)
def test_unreadable_body(run, sim, configured, args, label, hint, body_args, message):
    r = run("task", *args, *body_args, env=configured)
    assert_local_failure(r, sim, *local_error(label, message, hint))
    if "missing.json" in body_args:
        assert "missing.json" in json.loads(r.stderr)["error"]["message"]


def test_body_file_is_read(run, sim, configured, home):
    with open(home.path + "/params.json", "w") as f:
        f.write('{"hp_file_content": "seed: 1\\n"}')
    sim.script({"path": "*", "json": OK})
    r = run("task", "params", "submit", "--task-id", "t9", "--file", "./params.json", env=configured)
    assert r.status == 0, r
    assert sim.last_request().body == b'{"hp_file_content":"seed: 1\\n","task_id":"t9"}'


@pytest.mark.parametrize(
    "args, label, method, endpoint, body",
    [
        (["model", "list", "--task-id", "t1", "--checkpoint", "3000"], "quoll task model list", "POST",
         "/task/model/info", {"checkpoint": "3000", "pageNum": 1, "pageSize": 10, "page_num": 1, "page_size": 10,
                              "taskId": "t1", "task_id": "t1"}),
        (["params", "update"], "quoll task params update", "POST", "/task/hp/edit", {}),
        (["hp", "get", "--task-id", " a b "], "quoll task hp get", "GET", "/task/hp/info/a%20b", None),
        (["data", "get", "--task-id", "t1", "--data-key", "k", "--max-data-points", "3"], "quoll task data get",
         "POST", "/task/data/info", {"data_key": "k", "max_data_points": 3, "task_id": "t1"}),
    ],
)
def test_dry_run(run, sim, configured, args, label, method, endpoint, body):
    r = run("task", *args, "--dry-run", env=configured)
    assert r.status == 10, r
    assert json.loads(r.stdout) == dry_run_envelope(label, method, endpoint, body)
    assert sim.requests() == []


def test_validation_runs_before_dry_run(run, sim, configured):
    r = run("task", "data", "get", "--task-id", "t1", "--sampling-mode", "fast", "--dry-run", env=configured)
    assert r.status == 2
    assert json.loads(r.stderr)["error"]["input"] == {"sampling-mode": "fast"}


def test_session_against_the_platform(run, sim, configured):
    """Read a finished task's records the way an agent would."""

    def ok(*args):
        r = run("task", *args, env=configured)
        assert r.status == 0, r
        return r.json()["data"]

    keys = ok("data", "keys", "--task-id", "task_0002")
    assert "Train/mean_reward" in keys
    series = ok("data", "get", "--task-id", "task_0002", "--data-key", keys[0], "--sampling-mode", "accelerate",
                "--max-data-points", "5")
    assert series["dataKey"] == keys[0] and len(series["points"]) <= 5
    models = ok("model", "list", "--task-id", "task_0002", "--limit", "1")
    assert len(models["list"]) == 1
    assert ok("data", "download", "--task-id", "task_0002")["fileName"] == "task_0002-chart-data.zip"
    r = run("task", "hp", "get", "--task-id", "task_9999", env=configured)
    assert r.status == 3 and r.stdout == b""


def test_group_help_lists_subcommands(run):
    r = run("task", "data")
    assert r.status == 0
    assert ("Available Commands:\n"
            "  download    Get task chart download link\n"
            "  get         Get task chart data\n"
            "  keys        Get task chart keys\n") in r.out
    r = run("task", "data", "get", "--help")
    assert "      --end-time string        end time, format: YYYY-MM-DD HH:mm:ss (required)\n" in r.out
    assert "      --max-data-points int    max sampled data points\n" in r.out
